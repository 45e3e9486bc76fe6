// The SNR chart: one bar per satellite signal from 20 to 55 dB-Hz, grouped by satellite, dimmed when
// 2 s old; its layout is computed apart from the drawing so that it can be checked without a canvas.
import { centredText } from "./canvas";
import { systemColour, type VisibleSignal } from "./satellites";

export const snrMin = 20;
export const snrMax = 55;
export const margin = { left: 40, right: 12, top: 24, bottom: 30 };
const barWidth = 8;
const barPitch = 9;
const satelliteGap = 6;
const firstBar = 5;
const minScale = 1 / 3;
// Below this pitch the bars' values would run into each other: the chart leaves them out.
const labelledPitch = 7;
const classFactors = [1, 1, 0.86, 0.74, 0.62];
const staleFactor = 0.86;
export const emptySnrText = "No SNR yet · Enable GSV or RTCM observation output";
// The summary counts only the satellites the chart draws (of the ticked systems); the Status
// panel's count is the receiver's own for its whole fix.
export const snrSummaryTitle = "Satellites in this chart: those marked used in the fix / all drawn";

export interface SnrBar {
  key: string;
  x: number;
  top: number;
  bottom: number;
  colour: string;
  label: string;
  labelColour: string;
  alpha: number;
}

export interface SnrSatellite {
  satellite: string;
  label: string;
  centre: number;
  colour: string;
  alpha: number;
}

export interface SnrLayout {
  width: number;
  height: number;
  barWidth: number;
  bars: SnrBar[];
  satellites: SnrSatellite[];
  summary: string;
  summaryDescription: string;
  chartDescription: string;
  source: string;
}

// A system colour scaled by `factor`, each byte cut to a whole number and kept in 0..255.
export function scaledColour(hex: string, factor: number): string {
  const v = Number.parseInt(hex.slice(1), 16);
  const byte = (shift: number) => Math.min(255, Math.max(0, Math.floor(((v >> shift) & 0xff) * factor)));
  return `rgb(${byte(16)}, ${byte(8)}, ${byte(0)})`;
}

export function snrY(snr: number, height: number): number {
  const clamped = Math.min(snrMax, Math.max(snrMin, snr));
  const plot = height - margin.top - margin.bottom;
  return margin.top + ((snrMax - clamped) / (snrMax - snrMin)) * plot;
}

export function snrLayout(signals: VisibleSignal[], engineActive: boolean, panelWidth: number, height: number): SnrLayout {
  const groups: VisibleSignal[][] = [];
  for (const s of signals) {
    const last = groups.at(-1);
    if (last && last[0].satellite === s.satellite) last.push(s);
    else groups.push([s]);
  }
  const n = signals.length;
  const g = groups.length;
  // Every satellite tracked stays in the panel: bars, pitch and gaps narrow together as far as a
  // third of their size; only a sky fuller than that widens the chart past the panel.
  const natural = n > 0 ? barPitch * (n - 1) + barWidth + satelliteGap * (g - 1) : 0;
  const room = panelWidth - margin.left - firstBar - margin.right;
  const scale = natural > 0 ? Math.min(1, Math.max(minScale, room / natural)) : 1;
  const pitch = barPitch * scale;
  const gap = satelliteGap * scale;
  const bw = barWidth * scale;
  const width = Math.max(panelWidth, n > 0 ? Math.ceil(margin.left + firstBar + natural * scale + margin.right) : 0);
  const bars: SnrBar[] = [];
  const satellites: SnrSatellite[] = [];
  let x = margin.left + firstBar;
  const bottom = snrY(snrMin, height);
  for (const group of groups) {
    const alpha = group[0].used === false ? 0.35 : 1;
    const start = x;
    for (const s of group) {
      const factor = (classFactors[s.frequencyClass] ?? 1) * (s.stale ? staleFactor : 1);
      bars.push({
        key: s.key,
        x,
        top: snrY(s.snr, height),
        bottom,
        colour: scaledColour(systemColour(s.system), factor),
        label: String(s.snr),
        labelColour: s.stale ? "#2a2a2a" : "#555555",
        alpha,
      });
      x += pitch;
    }
    const end = x - pitch + bw;
    const sat = group[0].satellite;
    satellites.push({ satellite: sat, label: sat.slice(1), centre: (start + end) / 2, colour: systemColour(group[0].system), alpha });
    x += gap;
  }

  const visible = g;
  const marked = signals.some((s) => s.used !== undefined);
  const used = new Set(signals.filter((s) => s.used === true).map((s) => s.satellite)).size;
  const usedText = marked ? String(used) : "—";
  let source = "—";
  if (engineActive) source = "PRTK";
  else if (signals.some((s) => s.source === "prtk")) source = "PRTK";
  else if (signals.some((s) => s.source === "rtcm")) source = "RTCM";
  else if (n > 0) source = "NMEA";
  return {
    width,
    height,
    barWidth: bw,
    bars,
    satellites,
    summary: n > 0 ? `${usedText} used / ${visible} in chart` : "— used / — in chart",
    summaryDescription: n > 0 ? `${usedText} used satellites of ${visible} satellites in the chart` : "No satellite usage data",
    chartDescription:
      n > 0 ? `Satellite SNR chart with ${usedText} used of ${visible} satellites` : "No SNR yet. Enable GSV or RTCM observation output in Messages.",
    source,
  };
}

export function paintSnr(ctx: CanvasRenderingContext2D, l: SnrLayout): void {
  const { width, height } = l;
  ctx.clearRect(0, 0, width, height);
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, width, height);
  ctx.font = "10px system-ui, sans-serif";
  ctx.textBaseline = "middle";
  for (let v = snrMin; v <= snrMax; v += 5) {
    const y = Math.round(snrY(v, height)) + 0.5;
    ctx.strokeStyle = v === snrMin ? "#555555" : "#E4E4E4";
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(margin.left, y);
    ctx.lineTo(width - margin.right, y);
    ctx.stroke();
    ctx.fillStyle = "#555555";
    ctx.textAlign = "right";
    ctx.fillText(String(v), margin.left - 6, y);
  }
  ctx.strokeStyle = "#555555";
  ctx.beginPath();
  ctx.moveTo(margin.left + 0.5, margin.top);
  ctx.lineTo(margin.left + 0.5, snrY(snrMin, height));
  ctx.stroke();

  if (l.bars.length === 0) {
    const across = width - margin.left - margin.right;
    const middle = margin.left + across / 2;
    centredText(ctx, emptySnrText, middle, (margin.top + height - margin.bottom) / 2, undefined, across);
    return;
  }
  ctx.textAlign = "center";
  const labelled = l.barWidth >= barWidth * (labelledPitch / barPitch);
  for (const b of l.bars) {
    ctx.globalAlpha = b.alpha;
    ctx.fillStyle = b.colour;
    ctx.fillRect(b.x, b.top, l.barWidth, b.bottom - b.top);
    if (!labelled) continue;
    ctx.fillStyle = b.labelColour;
    ctx.font = "9px system-ui, sans-serif";
    ctx.textBaseline = "bottom";
    ctx.fillText(b.label, b.x + l.barWidth / 2, b.top - 2);
  }
  ctx.font = "10px system-ui, sans-serif";
  ctx.textBaseline = "top";
  for (const s of l.satellites) {
    ctx.globalAlpha = s.alpha;
    ctx.fillStyle = s.colour;
    ctx.fillText(s.label, s.centre, height - margin.bottom + 6);
  }
  ctx.globalAlpha = 1;
}
