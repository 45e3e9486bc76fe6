// The position readout of the GNSS page: fix qualities, the readout's values from a position payload,
// the time of day, and the dual-antenna heading sentence.
import { readNumber, text } from "./format";
import type { Payload } from "./runtime";

export interface FixQuality {
  value: number;
  key: string;
  label: string;
  colour: string;
}

// Fix values as the core and the engine send them.
export const fixQualityTable: readonly FixQuality[] = [
  { value: 0, key: "none", label: "No Solution", colour: "#c0c0c0" },
  { value: 1, key: "fixed", label: "RTK Fixed", colour: "#008000" },
  { value: 2, key: "float", label: "RTK Float", colour: "#ffaa00" },
  { value: 3, key: "sbas", label: "SBAS", colour: "#ff00ff" },
  { value: 4, key: "dgps", label: "DGPS", colour: "#0000ff" },
  { value: 5, key: "single", label: "Single", colour: "#ff0000" },
  { value: 6, key: "ppp", label: "PPP", colour: "#0080ff" },
  { value: 7, key: "dr", label: "Dead Reckoning", colour: "#808080" },
];

// The quality of a text or number: digits are the table's value; otherwise the receivers' and the
// core's own words. The order matters: "RTK Float" must not be read as fixed.
export function fixQuality(v: unknown): FixQuality | undefined {
  const s = (typeof v === "number" ? String(v) : text(v)).trim();
  if (s === "") return undefined;
  if (/^[0-9]+$/.test(s)) return fixQualityTable[Number(s)];
  const l = s.toLowerCase();
  const has = (...words: string[]) => words.some((w) => l.includes(w));
  let value: number;
  if (l === "none" || has("no fix", "no solution", "invalid")) value = 0;
  else if (has("float")) value = 2;
  else if (l === "fix" || has("fixed", "rtk fix")) value = 1;
  else if (has("sbas")) value = 3;
  else if (has("ppp")) value = 6;
  else if (has("dgps", "dgnss", "differential")) value = 4;
  else if (has("single", "spp", "autonomous", "2d fix", "3d fix") || l === "2d" || l === "3d") value = 5;
  else if (l === "dr" || has("dead reckoning", "dead reconing")) value = 7;
  else return undefined;
  return fixQualityTable[value];
}

// The first of `keys` that holds a number.
export function firstNumber(p: Payload, ...keys: string[]): number | undefined {
  for (const k of keys) {
    const n = readNumber(p[k]);
    if (n !== undefined) return n;
  }
  return undefined;
}

export function positionQuality(p: Payload): FixQuality | undefined {
  const state = p.solution_state;
  const given = state !== undefined && state !== null && String(state).trim() !== "";
  return fixQuality(given ? state : p.quality);
}

function source(p: Payload): string {
  return text(p.source).trim().toLowerCase();
}

// Ellipsoidal height: NMEA positions carry the height above sea level and the geoid separation.
export function positionHeight(p: Payload): number | undefined {
  const src = source(p);
  if (src === "nmea" || src === "nmea_gga") {
    const msl = firstNumber(p, "msl", "hmsl", "alt_msl");
    if (msl !== undefined) return msl + (firstNumber(p, "geoid_sep", "geoid") ?? 0);
  }
  return firstNumber(p, "alt", "height", "h");
}

const timePattern = /^(\d{2})(\d{2})(\d{2})(\.\d*)?/;

// Seconds of day of a time text such as "092725.00" or "09:27:25.3"; `exact` refuses trailing text.
export function secondsOfDay(v: unknown, exact = false): number | undefined {
  const s = (typeof v === "number" ? String(v) : text(v)).trim().replaceAll(":", "");
  const m = timePattern.exec(s);
  if (!m || (exact && m[0].length !== s.length)) return undefined;
  const [h, min, sec] = [Number(m[1]), Number(m[2]), Number(m[3] + (m[4] && m[4] !== "." ? m[4] : ""))];
  if (h > 23 || min > 59 || sec >= 60) return undefined;
  return h * 3600 + min * 60 + sec;
}

// "09:05:07.3", rounded to a tenth and wrapped at midnight (235959.96 shows 00:00:00.0).
export function showTimeOfDay(v: unknown): string {
  const t = secondsOfDay(v);
  if (t === undefined) return "-";
  const tenths = Math.round(t * 10) % 864000;
  const h = Math.floor(tenths / 36000);
  const m = Math.floor((tenths % 36000) / 600);
  const s = ((tenths % 600) / 10).toFixed(1).padStart(4, "0");
  return `${String(h).padStart(2, "0")}:${String(m).padStart(2, "0")}:${s}`;
}

// One readout field: its value and its unit (empty when the value is "-" or has none).
export interface Shown {
  value: string;
  unit: string;
}

export interface Readout {
  Time: Shown;
  Lat: Shown;
  State: Shown;
  Lon: Shown;
  Sats: Shown;
  Alt: Shown;
  Age: Shown;
  hAcc: Shown;
  Speed: Shown;
  vAcc: Shown;
  PDOP: Shown;
  StaID: Shown;
  quality?: FixQuality;
}

export const readoutFields = [
  "Time", "Lat", "State", "Lon", "Sats", "Alt", "Age", "hAcc", "Speed", "vAcc", "PDOP", "StaID",
] as const;

// What a field's label says where its name alone would mislead: the satellite count is the
// receiver's own for its fix (the SNR chart counts only what it draws), and heights are above the
// ellipsoid, not sea level.
export const readoutLabels: Partial<Record<(typeof readoutFields)[number], { label: string; title: string }>> = {
  Sats: { label: "Sats used", title: "Satellites used in the receiver's fix, as it counts them" },
  Alt: { label: "Alt (ell.)", title: "Ellipsoidal height: height above the ellipsoid, not above sea level" },
};

const dash: Shown = { value: "-", unit: "" };
const shown = (n: number | undefined, digits: number, unit: string): Shown =>
  n === undefined ? dash : { value: n.toFixed(digits), unit };

export function emptyReadout(): Readout {
  return Object.fromEntries(readoutFields.map((f) => [f, dash])) as unknown as Readout;
}

// Receivers' binary solutions give the speed in millimetres per second.
const millimetreSources = new Set(["ubx", "zod", "ubx_nav_pvt", "zod_nav_pvt"]);

export function readout(p: Payload): Readout {
  const lat = readNumber(p.lat);
  const lon = readNumber(p.lon);
  const valid = lat !== undefined && lon !== undefined && !(lat === 0 && lon === 0);
  const height = valid ? positionHeight(p) : undefined;
  const sats = readNumber(p.satellites);
  const quality = positionQuality(p);
  const speed = readNumber(p.speed);
  const station = (typeof p.station_id === "number" ? String(p.station_id) : text(p.station_id ?? p.diff_station)).trim();
  const stationText = station === "" || station === "0" || station === "0000" ? "-" : station;
  return {
    Time: { value: showTimeOfDay(p.time_utc), unit: "" },
    Lat: shown(valid ? lat : undefined, 8, "°"),
    State: quality ? { value: quality.label, unit: "" } : dash,
    Lon: shown(valid ? lon : undefined, 8, "°"),
    Sats: sats !== undefined && sats > 0 ? { value: String(Math.trunc(sats)), unit: "" } : dash,
    Alt: shown(height, 3, "m"),
    Age: shown(readNumber(p.age), 1, "s"),
    hAcc: shown(readNumber(p.hacc), 3, "m"),
    Speed: shown(speed === undefined ? undefined : millimetreSources.has(source(p)) ? speed / 1000 : speed, 3, "m/s"),
    vAcc: shown(readNumber(p.vacc), 3, "m"),
    PDOP: shown(readNumber(p.pdop), 1, ""),
    StaID: { value: stationText, unit: "" },
    quality,
  };
}

export interface Heading {
  yaw: string;
  pitch: string;
  baseline: string;
  mode: string;
}

// $PORLOBLS,<...>,<...>,<...>,<...>,<baseline>,<yaw>,<pitch>,<mode>: the receiver's dual-antenna
// heading. Fields count from 0 after the split; the checksum is cut off unchecked.
export function parseHeading(line: string): Heading | undefined {
  let s = line.trim();
  const star = s.indexOf("*");
  if (star >= 0) s = s.slice(0, star);
  if (!s.startsWith("$PORLOBLS,")) return undefined;
  const f = s.split(",");
  if (f.length < 8) return undefined;
  const baseline = readNumber(f[5]);
  const yaw = readNumber(f[6]);
  const pitch = readNumber(f[7]);
  const mode = (f[8] ?? "").trim().charAt(0).toUpperCase();
  if (baseline === undefined && yaw === undefined && pitch === undefined && mode === "") return undefined;
  const deg = (n: number | undefined) => (n === undefined ? "-" : `${n.toFixed(2)} °`);
  return {
    yaw: deg(yaw),
    pitch: deg(pitch),
    baseline: baseline === undefined ? "-" : `${baseline.toFixed(3)} m`,
    mode: mode || "-",
  };
}
