// The point plot: recent horizontal solutions east and north of a reference point, with its scale
// list, wheel, drag and double-click, and the reference dialog.
import { boxOf, centredText, fitCanvas, FrameDraw } from "./canvas";
import { readNumber } from "./format";
import { PointSolutionStore, type Reference } from "./point_store";
import { fixQualityTable } from "./position";
import type { Payload } from "./runtime";

// Half heights of the plot in metres.
export const scales = [0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50];
export const defaultScale = 10;
export const referenceError = "Enter valid latitude, longitude, and altitude values.";

export const scaleText = (s: number) => `${s} m`;

// One wheel step: down to the next larger scale, up to the next smaller one, clamped to the list.
export function stepScale(scale: number, wheelDown: boolean): number {
  const i = Math.max(0, scales.indexOf(scale));
  return scales[Math.min(scales.length - 1, Math.max(0, i + (wheelDown ? 1 : -1)))];
}

export function gridDecimals(scale: number): number {
  return scale < 0.1 ? 3 : scale < 0.5 ? 2 : scale < 5 ? 1 : 0;
}

// A grid value: "" for the values that are zero up to rounding, 0 for those below half a unit of the
// last decimal, so that no "-0.00" appears.
export function gridLabel(value: number, scale: number): string {
  if (Math.abs(value) <= scale * 1e-9) return "";
  const d = gridDecimals(scale);
  return Math.abs(value) < 0.5 * 10 ** -d ? (0).toFixed(d) : value.toFixed(d);
}

// The grid's values strictly between lo and hi: the multiples of step, so that the lines sit on
// round distances (and on 0) however wide the plot is and wherever it is panned.
export function gridValues(lo: number, hi: number, step: number): number[] {
  const out: number[] = [];
  for (let k = Math.floor(lo / step) + 1; k * step < hi - step * 1e-9; k++) {
    if (k * step > lo + step * 1e-9) out.push(k * step);
  }
  return out;
}

// The dialog's three fields as a reference, or undefined when any is not a number or out of range.
export function readReference(lat: string, lon: string, alt: string): [number, number, number] | undefined {
  const [a, b, h] = [readNumber(lat), readNumber(lon), readNumber(alt)];
  if (a === undefined || b === undefined || h === undefined) return undefined;
  if (a < -90 || a > 90 || b < -180 || b > 180) return undefined;
  return [a, b, h];
}

export interface View {
  width: number;
  height: number;
  scale: number;
  panEast: number;
  panNorth: number;
}

export function describe(count: number, scale: number): string {
  return count === 0
    ? "Horizontal position point plot waiting for position"
    : `Horizontal position point plot with ${count} solution points at ${scale} metre scale`;
}

const fixColour = (state: number) => fixQualityTable[state]?.colour ?? "#808080";
const rad = Math.PI / 180;

export function paintPoints(ctx: CanvasRenderingContext2D, v: View, store: PointSolutionStore): void {
  const f = plotFrame(v);
  paintGrid(ctx, v, f);
  const ref = store.reference;
  if (store.size === 0 || !ref) {
    centredText(ctx, "Waiting for position", v.width / 2, v.height / 2);
    return;
  }
  paintTrack(ctx, v, projectSolutions(store, ref, v, f));
}

// Where the plot's top left corner lies, east and north in metres, and the pixel of a distance.
interface PlotFrame {
  aspect: number;
  e0: number;
  n0: number;
  px: (e: number) => number;
  py: (n: number) => number;
}

function plotFrame(v: View): PlotFrame {
  const { width: w, height: h, scale: S } = v;
  const aspect = w / h;
  const e0 = v.panEast - S * aspect;
  const n0 = v.panNorth + S;
  return {
    aspect,
    e0,
    n0,
    px: (e: number) => ((e - e0) / (2 * S * aspect)) * w,
    py: (n: number) => ((n0 - n) / (2 * S)) * h,
  };
}

// The white ground, the grid, its values, the axes through 0 and their titles.
function paintGrid(ctx: CanvasRenderingContext2D, v: View, f: PlotFrame): void {
  const { width: w, height: h, scale: S } = v;
  const { aspect, e0, n0, px, py } = f;
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, w, h);

  const grid = "#A8AFB8";
  ctx.lineWidth = 0.6;
  ctx.strokeStyle = grid;
  ctx.fillStyle = "#687180";
  ctx.font = "9px system-ui, sans-serif";
  const line = (x0: number, y0: number, x1: number, y1: number, dashed: boolean) => {
    ctx.setLineDash(dashed ? [2, 2] : []);
    ctx.beginPath();
    ctx.moveTo(x0, y0);
    ctx.lineTo(x1, y1);
    ctx.stroke();
  };
  line(0, 0, 0, h, false);
  line(w, 0, w, h, false);
  line(0, 0, w, 0, false);
  line(0, h, w, h, false);
  // One step both ways: a square grid of four rows at the plot's height.
  const step = S / 2;
  for (const e of gridValues(e0, e0 + 2 * S * aspect, step)) {
    const x = px(e);
    line(x, 0, x, h, true);
    ctx.textAlign = "center";
    ctx.textBaseline = "bottom";
    ctx.fillText(gridLabel(e, S), x, h - 3);
  }
  for (const n of gridValues(n0 - 2 * S, n0, step)) {
    const y = py(n);
    line(0, y, w, y, true);
    ctx.textAlign = "left";
    ctx.textBaseline = "bottom";
    ctx.fillText(gridLabel(n, S), 3, y - 2);
  }
  ctx.setLineDash([]);
  ctx.lineWidth = 1;
  const ax = px(0);
  const ay = py(0);
  const xIn = ax >= 0 && ax <= w;
  const yIn = ay >= 0 && ay <= h;
  if (xIn) line(ax, 0, ax, h, false);
  if (yIn) line(0, ay, w, ay, false);
  if (xIn && yIn) {
    ctx.textAlign = "left";
    ctx.textBaseline = "top";
    ctx.fillText("0", ax + 3, ay + 3);
  }
  ctx.fillStyle = "#3F4650";
  ctx.font = "11px system-ui, sans-serif";
  ctx.textAlign = "right";
  ctx.textBaseline = "bottom";
  ctx.fillText("E (m)", w - 4, h - 14);
  ctx.save();
  ctx.translate(14, 4);
  ctx.rotate(-Math.PI / 2);
  ctx.textAlign = "right";
  ctx.textBaseline = "top";
  ctx.fillText("N (m)", 0, 0);
  ctx.restore();
}

// Every kept solution's pixel and fix state, in order.
interface Track {
  xs: Float32Array;
  ys: Float32Array;
  states: Uint8Array;
}

// East and north of every kept solution, with the reference's rotation worked out once.
function projectSolutions(
  store: PointSolutionStore,
  ref: Reference,
  v: View,
  f: PlotFrame,
): Track {
  const { width: w, height: h, scale: S } = v;
  const { aspect, e0, n0 } = f;
  const n = store.size;
  const xs = new Float32Array(n);
  const ys = new Float32Array(n);
  const states = new Uint8Array(n);
  const [sl, cl] = [Math.sin(ref.lon * rad), Math.cos(ref.lon * rad)];
  const [sp, cp] = [Math.sin(ref.lat * rad), Math.cos(ref.lat * rad)];
  const [rx, ry, rz] = ref.ecef;
  const sx = w / (2 * S * aspect);
  const sy = h / (2 * S);
  for (let i = 0; i < n; i++) {
    const s = store.points[store.head + i];
    const dx = s.ecef[0] - rx;
    const dy = s.ecef[1] - ry;
    const dz = s.ecef[2] - rz;
    xs[i] = (-sl * dx + cl * dy - e0) * sx;
    ys[i] = (n0 - (-sp * cl * dx - sp * sl * dy + cp * dz)) * sy;
    states[i] = s.solutionState;
  }
  return { xs, ys, states };
}

// The line through the solutions, their dots and the latest one ringed, inside the plot.
function paintTrack(ctx: CanvasRenderingContext2D, v: View, t: Track): void {
  const { width: w, height: h } = v;
  const { xs, ys, states } = t;
  const n = xs.length;
  ctx.save();
  ctx.beginPath();
  ctx.rect(0, 0, w, h);
  ctx.clip();
  // The line through the solutions in order; a vertex less than half a pixel from the last one drawn
  // changes nothing on screen, and a receiver standing still gives thousands of those.
  ctx.strokeStyle = "#7A838F";
  ctx.lineWidth = 1;
  ctx.beginPath();
  let [px0, py0] = [xs[0], ys[0]];
  ctx.moveTo(px0, py0);
  for (let k = 1; k < n; k++) {
    if (k < n - 1 && Math.abs(xs[k] - px0) < 0.5 && Math.abs(ys[k] - py0) < 0.5) continue;
    [px0, py0] = [xs[k], ys[k]];
    ctx.lineTo(px0, py0);
  }
  ctx.stroke();
  ctx.drawImage(dotLayer(xs, ys, states, w, h), 0, 0, w, h);
  const lx = xs[n - 1];
  const ly = ys[n - 1];
  const colour = fixColour(states[n - 1]);
  ctx.beginPath();
  ctx.arc(lx, ly, 3.5, 0, 2 * Math.PI);
  ctx.fillStyle = "#ffffff";
  ctx.fill();
  ctx.strokeStyle = colour;
  ctx.lineWidth = 1.5;
  ctx.stroke();
  ctx.beginPath();
  ctx.arc(lx, ly, 2, 0, 2 * Math.PI);
  ctx.fillStyle = colour;
  ctx.fill();
  ctx.restore();
}

// The dots, stamped in solution order into a pixel layer: tens of thousands of small discs cost a
// canvas far more as paths than as stamps of one precomputed disc.
let layer: { canvas: HTMLCanvasElement; image: ImageData; pixels: Uint32Array } | undefined;
// The pixels a disc touches, as offsets from its centre pixel with their coverage.
const masks = new Map<number, { dx: Int32Array; dy: Int32Array; cover: Float32Array }>();

function discMask(radius: number): { dx: Int32Array; dy: Int32Array; cover: Float32Array } {
  let m = masks.get(radius);
  if (m) return m;
  const half = Math.ceil(radius + 0.5);
  const dx: number[] = [];
  const dy: number[] = [];
  const cover: number[] = [];
  for (let j = -half; j <= half; j++) {
    for (let i = -half; i <= half; i++) {
      const c = Math.min(1, Math.max(0, radius + 0.5 - Math.hypot(i, j)));
      if (c === 0) continue;
      dx.push(i);
      dy.push(j);
      cover.push(c);
    }
  }
  m = { dx: Int32Array.from(dx), dy: Int32Array.from(dy), cover: Float32Array.from(cover) };
  masks.set(radius, m);
  return m;
}

function dotLayer(xs: Float32Array, ys: Float32Array, states: Uint8Array, w: number, h: number): HTMLCanvasElement {
  const ratio = window.devicePixelRatio || 1;
  const W = Math.max(1, Math.round(w * ratio));
  const H = Math.max(1, Math.round(h * ratio));
  if (!layer || layer.canvas.width !== W || layer.canvas.height !== H) {
    const canvas = document.createElement("canvas");
    canvas.width = W;
    canvas.height = H;
    const image = new ImageData(W, H);
    layer = { canvas, image, pixels: new Uint32Array(image.data.buffer) };
  }
  const { image, pixels } = layer;
  const bytes = image.data;
  pixels.fill(0);
  const { dx, dy, cover } = discMask(1.5 * ratio);
  const rgb = fixQualityTable.map((q) => [1, 3, 5].map((o) => Number.parseInt(q.colour.slice(o, o + 2), 16)));
  // Opaque colours as whole pixels (RGBA in memory order on a little-endian machine).
  const whole = rgb.map(([r, g, b]) => ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0);
  const other = fixQualityTable.length;
  rgb.push([128, 128, 128]);
  whole.push(0xff808080);
  for (let k = 0; k < xs.length; k++) {
    const cx = Math.round(xs[k] * ratio - 0.5);
    const cy = Math.round(ys[k] * ratio - 0.5);
    const q = states[k] < other ? states[k] : other;
    const [r, g, b] = rgb[q];
    for (let m = 0; m < cover.length; m++) {
      const x = cx + dx[m];
      const y = cy + dy[m];
      if (x < 0 || y < 0 || x >= W || y >= H) continue;
      const p = y * W + x;
      const a = cover[m];
      if (a === 1) {
        pixels[p] = whole[q];
        continue;
      }
      // The edge of a disc over what is there: a plain mix of colours, coverage added.
      const o = p * 4;
      const da = bytes[o + 3] / 255;
      if (da === 0) {
        bytes[o] = r;
        bytes[o + 1] = g;
        bytes[o + 2] = b;
        bytes[o + 3] = a * 255;
      } else {
        bytes[o] += (r - bytes[o]) * a;
        bytes[o + 1] += (g - bytes[o + 1]) * a;
        bytes[o + 2] += (b - bytes[o + 2]) * a;
        bytes[o + 3] = (a + da * (1 - a)) * 255;
      }
    }
  }
  layer.canvas.getContext("2d")!.putImageData(image, 0, 0);
  return layer.canvas;
}

export interface PointPlotElements {
  canvas: HTMLCanvasElement;
  box: HTMLElement;
  scaleSelect: HTMLSelectElement;
  referenceButton: HTMLButtonElement;
  dialog: HTMLDialogElement;
}

export class PointPlot {
  readonly store = new PointSolutionStore();
  readonly draw: FrameDraw;
  scale = defaultScale;
  panEast = 0;
  panNorth = 0;

  constructor(
    private readonly el: PointPlotElements,
    shown: () => boolean,
  ) {
    this.draw = new FrameDraw(() => this.paint(), shown);
    el.scaleSelect.replaceChildren(...scales.map((s) => new Option(scaleText(s), String(s), false, s === defaultScale)));
    el.scaleSelect.addEventListener("change", () => {
      this.scale = Number(el.scaleSelect.value);
      this.resetPan();
    });
    this.wirePointer();
    this.wireDialog();
    new ResizeObserver(() => this.draw.request()).observe(el.box);
    this.refreshButton();
  }

  offer(p: Payload): void {
    const hadReference = this.store.reference !== undefined;
    if (!this.store.offer(p)) return;
    if (!hadReference) this.refreshButton();
    this.draw.request();
  }

  clear(): void {
    this.store.clear();
    this.panEast = 0;
    this.panNorth = 0;
    this.refreshButton();
    this.draw.request();
  }

  private refreshButton(): void {
    this.el.referenceButton.disabled = this.store.reference === undefined;
  }

  private resetPan(): void {
    this.panEast = 0;
    this.panNorth = 0;
    this.draw.request();
  }

  setScale(scale: number): void {
    this.scale = scale;
    this.el.scaleSelect.value = String(scale);
    this.resetPan();
  }

  // Draws now; the page asks through `draw`, which coalesces to one per display frame.
  paint(): void {
    const { width, height } = boxOf(this.el.box);
    const ctx = fitCanvas(this.el.canvas, width, height);
    if (!ctx) return;
    paintPoints(ctx, { width, height, scale: this.scale, panEast: this.panEast, panNorth: this.panNorth }, this.store);
    this.el.canvas.setAttribute("aria-label", describe(this.store.size, this.scale));
  }

  private wirePointer(): void {
    const c = this.el.canvas;
    c.addEventListener(
      "wheel",
      (ev) => {
        ev.preventDefault();
        if (ev.deltaY === 0) return;
        this.setScale(stepScale(this.scale, ev.deltaY > 0));
      },
      { passive: false },
    );
    let drag: { x: number; y: number; east: number; north: number } | undefined;
    c.addEventListener("pointerdown", (ev) => {
      if (ev.button !== 0) return;
      drag = { x: ev.clientX, y: ev.clientY, east: this.panEast, north: this.panNorth };
      c.setPointerCapture(ev.pointerId);
    });
    c.addEventListener("pointermove", (ev) => {
      if (!drag) return;
      const { width, height } = boxOf(this.el.box);
      if (width < 1 || height < 1) return;
      const aspect = width / height;
      this.panEast = drag.east - ((ev.clientX - drag.x) * 2 * this.scale * aspect) / width;
      this.panNorth = drag.north + ((ev.clientY - drag.y) * 2 * this.scale) / height;
      this.draw.request();
    });
    const end = () => (drag = undefined);
    c.addEventListener("pointerup", end);
    c.addEventListener("pointercancel", end);
    c.addEventListener("dblclick", () => this.resetPan());
  }

  private wireDialog(): void {
    const d = this.el.dialog;
    const field = (name: string) => d.querySelector<HTMLInputElement>(`[name="${name}"]`)!;
    const error = d.querySelector<HTMLElement>(".dialog-error")!;
    this.el.referenceButton.addEventListener("click", () => {
      const ref = this.store.reference;
      if (!ref) return;
      field("lat").value = ref.lat.toFixed(9);
      field("lon").value = ref.lon.toFixed(9);
      field("alt").value = ref.alt.toFixed(4);
      error.textContent = "";
      d.showModal();
    });
    d.querySelector("form")!.addEventListener("submit", (ev) => {
      ev.preventDefault();
      const r = readReference(field("lat").value, field("lon").value, field("alt").value);
      if (!r) {
        error.textContent = referenceError;
        return;
      }
      this.setReference(...r);
      d.close();
    });
    for (const b of d.querySelectorAll<HTMLButtonElement>("[data-close]")) b.addEventListener("click", () => d.close());
    // A click on the backdrop lands on the dialog element itself.
    d.addEventListener("click", (ev) => {
      if (ev.target === d) d.close();
    });
  }

  setReference(lat: number, lon: number, alt: number): void {
    this.store.setReference(lat, lon, alt);
    this.resetPan();
  }
}
