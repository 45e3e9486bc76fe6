// The Configuration pages (Messages, Receiver, Fixed-Position) and the Tools pages (Commands, NTRIP
// Client, Firmware, About) in one place for the main window: built into the frame's page sections,
// wired, fed with their events, and kept to their availability rules.
import "./config_pages.css";
import { ToolPages, type ToolCalls } from "./commands_page";
import type { Frame } from "./frame";
import { MessagesPage } from "./msg_config_page";
import { NtripPage } from "./ntrip_page";
import type { PageHost } from "./panel";
import { ReceiverPages } from "./receiver_page";
import type { Payload } from "./runtime";

export class ConfigPages {
  readonly messages: MessagesPage;
  readonly receiver: ReceiverPages;
  readonly tools: ToolPages;
  readonly ntrip: NtripPage;

  private readonly gate: Frame["gate"];

  constructor(frame: Frame, calls: ToolCalls) {
    this.gate = frame.gate;
    const host: PageHost = {
      state: frame.state,
      gate: frame.gate,
      status: (m, t) => frame.status(m, t),
      openPage: (p) => frame.openPage(p),
      get page() {
        return frame.page;
      },
      refresh: () => this.availability(),
    };
    this.messages = new MessagesPage(host);
    this.receiver = new ReceiverPages(host, () => this.messages.mode);
    this.tools = new ToolPages(host, calls);
    this.ntrip = new NtripPage(host);
  }

  // Before the frame is wired, so that its device-disconnected state covers these controls too.
  mount(): void {
    this.messages.mount();
    this.receiver.mount();
    this.tools.mount();
    this.ntrip.mount();
  }

  wire(): void {
    this.messages.wire();
    this.receiver.wire();
    this.tools.wire();
    this.ntrip.wire();
    this.availability();
  }

  // The events these pages read alone, by name (the frame shares "ntrip.status" and "ntrip.bytes").
  handlers(): Record<string, (p: Payload) => void> {
    return {
      "msg.checkbox": (p) => this.messages.onCheckbox(p),
      "cfgmsg.update": (p) => this.messages.onUpdate(p),
      "rate.update": (p) => this.receiver.onRate(p),
      "elev.update": (p) => this.receiver.onElevation(p),
      "fixedllax.update": (p) => this.receiver.onFixed(p),
      "command.batch": (p) => this.tools.onBatch(p),
      "fw.log": (p) => this.tools.onFwLog(p),
      "fw.progress": (p) => this.tools.onFwProgress(p),
      "ntrip.config": (p) => this.ntrip.onConfig(p),
      "ntrip.sourcetable": (p) => this.ntrip.onSourceTable(p),
    };
  }

  // The fixed-position, NTRIP and firmware rules, then the receiver-command buttons under them.
  availability(): void {
    this.receiver.availability();
    this.ntrip.availability();
    this.tools.availability();
    this.gate.updateButtons();
  }

  pageOpened(page: string): void {
    if (page === "ntrip") this.ntrip.open();
  }

  outcome(action: string, ok: boolean, error: string): void {
    this.tools.outcome(action, ok, error);
    this.ntrip.outcome(action, ok, error);
  }
}
