// The Monitor section's pages and the events that feed them: the GNSS page takes the receiver's data
// only while a receiver is connected; the output view takes every line and byte.
import { text } from "./format";
import type { PageState } from "./frame";
import { GnssPage } from "./gnss_page";
import { mountOutputView, type OutputView } from "./output_view";
import type { Payload } from "./runtime";

const $ = (id: string) => document.getElementById(id)!;
const isObject = (v: unknown): v is Payload => !!v && typeof v === "object" && !Array.isArray(v);

export class Monitor {
  readonly gnss: GnssPage;
  readonly output: OutputView;
  private page = "gnss";

  constructor(private readonly state: PageState) {
    this.gnss = new GnssPage($("page-gnss"), $("plot-controls"));
    this.output = mountOutputView($("page-output"), $("output-controls"), () => this.page === "output");
  }

  // Handlers of the events; `on` subscribes one.
  subscribe(on: (name: string, handler: (p: Payload) => void) => void): void {
    on("position.update", (p) => {
      if (!this.state.deviceConnected) return;
      this.state.position = p;
      this.gnss.position(p);
    });
    on("gsv.update", (p) => {
      if (this.state.deviceConnected) this.gnss.satellites.view(p);
    });
    on("satellite.update", (p) => {
      if (this.state.deviceConnected) this.gnss.satellites.engine(p);
    });
    on("stream.line", (p) => {
      this.output.line(p.kind, p.text);
      if (this.state.deviceConnected && text(p.kind).trim().toUpperCase() === "ASCII") this.gnss.line(text(p.text));
    });
    on("stream.raw", (p) => this.output.raw(p.hex));
  }

  // After the frame has taken a "snapshot.state": its position and engine satellites.
  snapshot(p: Payload): void {
    if (!this.state.deviceConnected) {
      if (isObject(p.position)) this.gnss.lastKnown(p.position);
      return;
    }
    this.gnss.position(this.state.position);
    if (isObject(p.satellite)) this.gnss.satellites.engine(p.satellite);
  }

  // A new link starts with an empty output view: what an earlier receiver sent is not this one's.
  deviceConnected(): void {
    this.gnss.deviceConnected();
    this.output.clear();
  }

  deviceDisconnected(): void {
    this.gnss.deviceDisconnected();
  }

  engineActive(active: boolean): void {
    this.gnss.satellites.setEngineActive(active);
  }

  pageOpened(page: string): void {
    this.page = page;
    this.gnss.setShown(page === "gnss");
    if (page === "output") this.output.render();
  }
}
