// The "GNSS" page of the Monitor section: the position readout with the dual-antenna heading, the
// point plot, the sky plot and the SNR chart, and the point plot's controls in the tab row.
import { boxOf, fitCanvas } from "./canvas";
import { PointPlot } from "./point_plot";
import { emptyReadout, parseHeading, readout, readoutFields, readoutLabels, type Readout } from "./position";
import { ReadoutAge, readoutAgeMs, type ReadoutMark } from "./readout_age";
import type { Payload } from "./runtime";
import { SatelliteViews } from "./satellite_views";
import { constellationFilter, systemColour, type SkyEntry, type VisibleSignal } from "./satellites";
import { paintSky, skyLayout } from "./sky";
import { paintSnr, snrLayout, snrSummaryTitle } from "./snr";

const $ = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;

function pageHtml(): string {
  const label = (f: (typeof readoutFields)[number]) => {
    const l = readoutLabels[f];
    return l ? `<span class="ro-label" title="${l.title}">${l.label}</span>` : `<span class="ro-label">${f}</span>`;
  };
  const fields = readoutFields
    .map(
      (f) => `<div class="ro-field">${label(f)}<span class="ro-value" id="ro-${f}">-</span>${
        f === "State" ? `<span class="fix-square" id="ro-fix" hidden></span>` : `<span class="ro-unit" id="ro-${f}-unit"></span>`
      }</div>`,
    )
    .join("");
  const heading = [["Y", "yaw"], ["P", "pitch"], ["BL", "baseline"], ["Mode", "mode"]]
    .map(([label, id]) => `<div class="ro-field"><span class="ro-label">${label}</span><span class="ro-value" id="hd-${id}">-</span></div>`)
    .join("");
  const systems = constellationFilter
    .map(
      (c) => `<label class="sys" style="color:${systemColour(c.system)}"><input type="checkbox" data-system="${c.system}" checked />${c.label}</label>`,
    )
    .join("");
  return `
  <div class="gnss-grid">
    <section class="panel" id="panel-status"><h3>Status</h3>
      <p class="ro-stale" id="ro-stale" hidden>Last known position · receiver disconnected</p>
      <div class="readout" id="readout">${fields}</div>
      <p class="ro-engine" id="ro-engine" role="status" hidden></p>
      <div class="heading" id="heading-readout" hidden><h4>Dual-antenna heading</h4><div class="readout">${heading}</div></div>
    </section>
    <section class="panel" id="panel-point"><h3>Point</h3>
      <div class="canvas-box" id="point-box"><canvas id="point-plot" role="img" aria-label="Horizontal position point plot waiting for position"></canvas></div>
    </section>
    <section class="panel" id="panel-sky"><h3>Sky</h3>
      <div class="canvas-box" id="sky-box"><canvas id="sky-plot" role="img" aria-label="No satellites"></canvas></div>
    </section>
    <section class="panel" id="panel-snr"><div class="panel-head"><h3>SNR</h3>
        <span id="snr-summary" class="snr-summary" aria-label="No satellite usage data"
          title="${snrSummaryTitle}">— used / — in chart</span></div>
      <div class="snr-bar"><span class="systems">${systems}</span><span class="spacer"></span>
        <span id="snr-source" class="snr-source" title="Source of the signal strengths">—</span></div>
      <div class="canvas-box snr-box" id="snr-box"><canvas id="snr-chart" role="img"
        aria-label="No SNR yet. Enable GSV or RTCM observation output in Messages."></canvas></div>
    </section>
  </div>`;
}

const controlsHtml = `
  <button type="button" id="point-reference-btn" class="tab-button" title="Set Point reference" aria-label="Set Point reference" disabled>
    <svg viewBox="0 0 24 24" aria-hidden="true"><circle cx="12" cy="12" r="7" /><path d="M12 2v5M12 17v5M2 12h5M17 12h5" /></svg></button>
  <label class="tab-field"><span>Scale</span><select id="point-scale"></select></label>`;

const dialogHtml = `
  <form class="dialog-body" novalidate>
    <header><h3>Point reference</h3><button type="button" class="dialog-x" data-close aria-label="Close">×</button></header>
    <label>Latitude<input name="lat" type="text" inputmode="decimal" autocomplete="off" /></label>
    <label>Longitude<input name="lon" type="text" inputmode="decimal" autocomplete="off" /></label>
    <label>Ellipsoidal altitude<input name="alt" type="text" inputmode="decimal" autocomplete="off" /></label>
    <p class="dialog-error" role="alert"></p>
    <footer><button type="button" data-close>Cancel</button><button type="submit" class="primary">OK</button></footer>
  </form>`;

export class GnssPage {
  readonly plot: PointPlot;
  readonly satellites: SatelliteViews;
  private visible = true;
  // The readout holds a position a receiver reported.
  private positionShown = false;
  private readonly age = new ReadoutAge((mark) => this.showMark(mark));

  constructor(page: HTMLElement, controls: HTMLElement) {
    page.insertAdjacentHTML("beforeend", pageHtml());
    controls.insertAdjacentHTML("beforeend", controlsHtml);
    const dialog = document.createElement("dialog");
    dialog.id = "reference-dialog";
    dialog.className = "dialog";
    dialog.setAttribute("aria-label", "Point reference");
    dialog.innerHTML = dialogHtml;
    // Outside the page area, whose controls follow the receiver link.
    document.body.append(dialog);

    const shown = () => this.visible;
    this.plot = new PointPlot(
      {
        canvas: $<HTMLCanvasElement>("point-plot"),
        box: $("point-box"),
        scaleSelect: $<HTMLSelectElement>("point-scale"),
        referenceButton: $<HTMLButtonElement>("point-reference-btn"),
        dialog,
      },
      shown,
    );
    this.satellites = new SatelliteViews({ snr: (s, engine) => this.paintSnr(s, engine), sky: (e, p) => this.paintSky(e, p) }, shown);
    for (const box of page.querySelectorAll<HTMLInputElement>("[data-system]")) {
      box.addEventListener("change", () => this.satellites.setSystem(box.dataset.system!, box.checked));
    }
    const resized = new ResizeObserver(() => this.satellites.redraw());
    resized.observe($("sky-box"));
    resized.observe($("snr-box"));
    this.satellites.start();
    this.showReadout(emptyReadout());
  }

  // The frame says which page is open; the canvases draw only while this one is.
  setShown(shown: boolean): void {
    const was = this.visible;
    this.visible = shown;
    if (shown && !was) {
      this.plot.draw.request();
      this.satellites.redraw();
    }
  }

  // A position.update, or the position of a snapshot while the link is up. The core publishes its
  // current position again every few seconds and in every snapshot, also once the receiver has fallen
  // silent: only one that changes the readout is a new position.
  position(p: Payload): void {
    const changed = this.showReadout(readout(p));
    this.plot.offer(p);
    this.age.position(changed);
  }

  // An ASCII line: heading sentences for the readout, GSA sentences for the used marks.
  line(text: string): void {
    const heading = parseHeading(text);
    if (heading) {
      $("hd-yaw").textContent = heading.yaw;
      $("hd-pitch").textContent = heading.pitch;
      $("hd-baseline").textContent = heading.baseline;
      $("hd-mode").textContent = heading.mode;
      $("heading-readout").hidden = false;
    }
    this.satellites.line(text);
  }

  // A new link: what the last receiver reported is not this one's.
  deviceConnected(): void {
    this.plot.clear();
    this.showReadout(emptyReadout());
    this.age.connected();
  }

  // The link ended: its last known position stays on show, marked as no longer live.
  deviceDisconnected(): void {
    this.age.disconnected();
    $("heading-readout").hidden = true;
    this.satellites.clear();
  }

  // A page opened while no receiver is connected: the core's last known position, if it has one.
  lastKnown(p: Payload): void {
    const r = readout(p);
    if (r.Lat.value === "-") return;
    this.showReadout(r);
    this.age.disconnected();
  }

  // The engine's state and reason in full: the footer has room for the beginning only.
  showEngine(shown: string, failed: boolean): void {
    const el = $("ro-engine");
    el.hidden = shown === "";
    el.textContent = shown;
    el.className = `ro-engine tone-${failed ? "error" : "neutral"}`;
  }

  // Not live: the readout is dimmed, and a position that stays on show is named the last known one.
  // Without one (a first start, a receiver that never had a fix) there is no position to speak of.
  private showMark(mark: ReadoutMark): void {
    const live = mark === "live";
    const stale = $("ro-stale");
    stale.hidden = live || !this.positionShown;
    stale.textContent = `Last known position · ${
      mark === "aged" ? `no new one for ${readoutAgeMs / 1000} s` : "receiver disconnected"
    }`;
    $("readout").classList.toggle("stale", !live);
  }

  // Whether any field changed.
  private showReadout(r: Readout): boolean {
    const changed = readoutFields.some((f) => $(`ro-${f}`).textContent !== r[f].value);
    this.positionShown = r.Lat.value !== "-";
    for (const f of readoutFields) {
      $(`ro-${f}`).textContent = r[f].value;
      const unit = document.getElementById(`ro-${f}-unit`);
      if (unit) unit.textContent = r[f].value === "-" ? "" : r[f].unit;
    }
    const square = $("ro-fix");
    square.hidden = !r.quality;
    if (r.quality) {
      square.style.background = r.quality.colour;
      square.title = r.quality.label;
    }
    return changed;
  }

  private paintSnr(signals: VisibleSignal[], engine: boolean): void {
    // The client box leaves out the sideways scroll bar that a wide chart brings.
    const box = $("snr-box");
    const layout = snrLayout(signals, engine, box.clientWidth, box.clientHeight);
    const canvas = $<HTMLCanvasElement>("snr-chart");
    $("snr-summary").textContent = layout.summary;
    $("snr-summary").setAttribute("aria-label", layout.summaryDescription);
    $("snr-source").textContent = layout.source;
    canvas.setAttribute("aria-label", layout.chartDescription);
    const ctx = fitCanvas(canvas, layout.width, layout.height);
    if (ctx) paintSnr(ctx, layout);
  }

  private paintSky(entries: SkyEntry[], positionless: boolean): void {
    const { width, height } = boxOf($("sky-box"));
    const side = Math.min(width, height);
    const layout = skyLayout(entries, positionless, side, side);
    const canvas = $<HTMLCanvasElement>("sky-plot");
    canvas.setAttribute("aria-label", layout.description);
    const ctx = fitCanvas(canvas, side, side);
    if (ctx) paintSky(ctx, layout);
  }
}
