// The sky plot: satellites by azimuth (east of north) and elevation (zenith in the middle, the horizon
// at the rim), each a disc in its system's colour, hollow when its system's GSA says it is not used.
import { centredText } from "./canvas";
import { systemColour, type SkyEntry } from "./satellites";

const discRadius = 9;

export interface SkyDisc {
  satellite: string;
  x: number;
  y: number;
  colour: string;
  hollow: boolean;
}

export interface SkyLayout {
  width: number;
  height: number;
  cx: number;
  cy: number;
  radius: number;
  discs: SkyDisc[];
  emptyText: string;
  description: string;
}

export function skyLayout(entries: SkyEntry[], positionless: boolean, width: number, height: number): SkyLayout {
  const cx = width / 2;
  const cy = height / 2;
  const radius = Math.max(10, Math.min(width, height) / 2 - 16);
  const discs = entries.map((e) => {
    const el = Math.min(90, Math.max(0, e.elevation));
    const d = (radius * (90 - el)) / 90;
    const a = (e.azimuth * Math.PI) / 180;
    return { satellite: e.satellite, x: cx + d * Math.sin(a), y: cy - d * Math.cos(a), colour: systemColour(e.system), hollow: e.used === false };
  });
  const emptyText = positionless ? "No azimuth/elevation data" : "No satellites";
  return {
    width,
    height,
    cx,
    cy,
    radius,
    discs,
    emptyText,
    description: discs.length > 0 ? `Satellite sky plot with ${discs.length} satellites` : emptyText,
  };
}

const rimLabel = (deg: number) => ({ 0: "N", 90: "E", 180: "S", 270: "W" })[deg] ?? String(deg);

export function paintSky(ctx: CanvasRenderingContext2D, l: SkyLayout): void {
  const { cx, cy, radius } = l;
  ctx.clearRect(0, 0, l.width, l.height);
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, l.width, l.height);
  ctx.lineWidth = 1;
  for (const [el, colour] of [[0, "#555555"], [30, "#CCCCCC"], [60, "#CCCCCC"]] as const) {
    ctx.strokeStyle = colour;
    ctx.beginPath();
    ctx.arc(cx, cy, (radius * (90 - el)) / 90, 0, 2 * Math.PI);
    ctx.stroke();
  }
  ctx.strokeStyle = "#CCCCCC";
  ctx.fillStyle = "#555555";
  ctx.font = "10px system-ui, sans-serif";
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  for (let deg = 0; deg < 360; deg += 30) {
    const a = (deg * Math.PI) / 180;
    ctx.beginPath();
    ctx.moveTo(cx, cy);
    ctx.lineTo(cx + radius * Math.sin(a), cy - radius * Math.cos(a));
    ctx.stroke();
    // The label stands outside the rim, turned with its azimuth.
    ctx.save();
    ctx.translate(cx + (radius + 8) * Math.sin(a), cy - (radius + 8) * Math.cos(a));
    ctx.rotate(a);
    ctx.fillText(rimLabel(deg), 0, 0);
    ctx.restore();
  }
  if (l.discs.length === 0) {
    centredText(ctx, l.emptyText, cx, cy);
    return;
  }
  ctx.font = "bold 8px system-ui, sans-serif";
  for (const d of l.discs) {
    ctx.beginPath();
    ctx.arc(d.x, d.y, discRadius, 0, 2 * Math.PI);
    ctx.fillStyle = d.hollow ? "#ffffff" : d.colour;
    ctx.fill();
    ctx.strokeStyle = d.colour;
    ctx.lineWidth = d.hollow ? 1.5 : 1;
    ctx.stroke();
    ctx.fillStyle = d.hollow ? "#1d2733" : "#ffffff";
    ctx.fillText(d.satellite, d.x, d.y + 0.5);
  }
}
