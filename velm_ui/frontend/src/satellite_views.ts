// The SNR chart and the sky plot as live views: the events feed both stores, each view is drawn at
// most once per display frame while the GNSS page is shown, and once a second the stores age so that
// silent satellites dim and then go.
import { FrameDraw } from "./canvas";
import { constellationFilter, SkySatelliteStore, SnrSignalStore, type SkyEntry, type VisibleSignal } from "./satellites";
import type { Payload } from "./runtime";

export interface SatellitePainters {
  snr(signals: VisibleSignal[], engineActive: boolean): void;
  sky(entries: SkyEntry[], positionless: boolean): void;
}

export const ageingMs = 1000;

export class SatelliteViews {
  readonly snrStore = new SnrSignalStore();
  readonly skyStore = new SkySatelliteStore();
  readonly systems = new Set<string>(constellationFilter.map((c) => c.system));
  readonly snrDraw: FrameDraw;
  readonly skyDraw: FrameDraw;
  private ageing: ReturnType<typeof setInterval> | undefined;

  constructor(
    painters: SatellitePainters,
    shown: () => boolean,
    private readonly now: () => number = () => Date.now(),
  ) {
    const visible = (system: string) => this.systems.has(system);
    this.snrDraw = new FrameDraw(
      () => painters.snr(this.snrStore.visible(this.now(), visible), this.snrStore.prtkSourceActive),
      shown,
    );
    this.skyDraw = new FrameDraw(() => {
      const t = this.now();
      painters.sky(this.skyStore.visible(t, visible), this.skyStore.positionless(t));
    }, shown);
  }

  start(): void {
    this.ageing ??= setInterval(() => this.redraw(), ageingMs);
  }

  stop(): void {
    clearInterval(this.ageing);
    this.ageing = undefined;
  }

  redraw(): void {
    this.snrDraw.request();
    this.skyDraw.request();
  }

  private changed(snr: boolean, sky: boolean): void {
    if (snr) this.snrDraw.request();
    if (sky) this.skyDraw.request();
  }

  // A "gsv.update".
  view(p: Payload): void {
    const t = this.now();
    this.changed(this.snrStore.applyView(p, t), this.skyStore.applyView(p, t));
  }

  // A "satellite.update", or the "satellite" of a "snapshot.state".
  engine(p: Payload): void {
    const t = this.now();
    this.changed(this.snrStore.applyEngine(p, t), this.skyStore.applyEngine(p, t));
  }

  // An ASCII "stream.line": GSA sentences mark the satellites used.
  line(text: string): void {
    const t = this.now();
    this.changed(this.snrStore.applyLine(text, t), this.skyStore.applyLine(text, t));
  }

  setEngineActive(active: boolean): void {
    this.changed(this.snrStore.setEngineActive(active), this.skyStore.setEngineActive(active));
  }

  setSystem(system: string, on: boolean): void {
    if (on) this.systems.add(system);
    else this.systems.delete(system);
    this.redraw();
  }

  clear(): void {
    this.snrStore.clear();
    this.skyStore.clear();
    this.redraw();
  }
}
