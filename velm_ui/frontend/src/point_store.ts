// The point plot's store: the last hour of accepted solutions (at most 36,000), keyed by epoch or
// sequence so that a solution reported twice is plotted once, with a reference point for east/north.
import { readNumber, text } from "./format";
import { positionHeight, positionQuality, secondsOfDay } from "./position";
import type { Payload } from "./runtime";

export type Ecef = [number, number, number];

export interface Solution {
  epochSec: number;
  epochKey: string;
  lat: number;
  lon: number;
  alt: number;
  ecef: Ecef;
  solutionState: number;
}

export interface Reference {
  lat: number;
  lon: number;
  alt: number;
  ecef: Ecef;
}

// WGS 84.
const semiMajor = 6378137;
const eccentricity2 = 0.0066943799901413165;
const rad = Math.PI / 180;

export function toEcef(latDeg: number, lonDeg: number, h: number): Ecef {
  const lat = latDeg * rad;
  const lon = lonDeg * rad;
  const sinLat = Math.sin(lat);
  const n = semiMajor / Math.sqrt(1 - eccentricity2 * sinLat * sinLat);
  return [
    (n + h) * Math.cos(lat) * Math.cos(lon),
    (n + h) * Math.cos(lat) * Math.sin(lon),
    (n * (1 - eccentricity2) + h) * sinLat,
  ];
}

export function reference(lat: number, lon: number, alt: number): Reference {
  return { lat, lon, alt, ecef: toEcef(lat, lon, alt) };
}

// East and north in metres of `ecef` from the reference.
export function eastNorth(ref: Reference, ecef: Ecef): [number, number] {
  const dx = ecef[0] - ref.ecef[0];
  const dy = ecef[1] - ref.ecef[1];
  const dz = ecef[2] - ref.ecef[2];
  const phi = ref.lat * rad;
  const lam = ref.lon * rad;
  const east = -Math.sin(lam) * dx + Math.cos(lam) * dy;
  const north = -Math.sin(phi) * Math.cos(lam) * dx - Math.sin(phi) * Math.sin(lam) * dy + Math.cos(phi) * dz;
  return [east, north];
}

// UTC midnight of a date text, "20261214" or "141226" (two-digit years from 80 are 19xx), in seconds
// since 1970; undefined unless it is a real calendar date.
export function dateMidnight(v: unknown): number | undefined {
  const s = (typeof v === "number" ? String(v) : text(v)).trim();
  let y: number, m: number, d: number;
  if (/^\d{8}$/.test(s)) {
    [y, m, d] = [Number(s.slice(0, 4)), Number(s.slice(4, 6)), Number(s.slice(6, 8))];
  } else if (/^\d{6}$/.test(s)) {
    [d, m, y] = [Number(s.slice(0, 2)), Number(s.slice(2, 4)), Number(s.slice(4, 6))];
    y += y >= 80 ? 1900 : 2000;
  } else {
    return undefined;
  }
  const ms = Date.UTC(y, m - 1, d);
  const back = new Date(ms);
  if (back.getUTCFullYear() !== y || back.getUTCMonth() !== m - 1 || back.getUTCDate() !== d) return undefined;
  return ms / 1000;
}

// Solutions worth plotting: RTK fixed, RTK float, single and PPP.
const plotted = new Set([1, 2, 5, 6]);

export class PointSolutionStore {
  points: Solution[] = [];
  head = 0;
  seenEpochs = new Set<string>();
  reference: Reference | undefined;
  latestEpoch = -Infinity;
  lastTimeOfDay: number | undefined;
  relativeDay = 0;

  constructor(
    readonly windowSeconds = 3600,
    readonly limit = 36000,
  ) {}

  get size(): number {
    return this.points.length - this.head;
  }

  // The kept solutions, oldest first, without copying.
  *[Symbol.iterator](): IterableIterator<Solution> {
    for (let i = this.head; i < this.points.length; i++) yield this.points[i];
  }

  latest(): Solution | undefined {
    return this.size > 0 ? this.points[this.points.length - 1] : undefined;
  }

  // Offers a position payload; true when it was added.
  offer(p: Payload): boolean {
    const quality = positionQuality(p);
    if (!quality || !plotted.has(quality.value)) return false;
    const lat = readNumber(p.lat);
    const lon = readNumber(p.lon);
    const alt = positionHeight(p);
    if (lat === undefined || lon === undefined || alt === undefined) return false;
    if (lat < -90 || lat > 90 || lon < -180 || lon > 180) return false;

    const sequence = (typeof p.sequence === "number" ? String(p.sequence) : text(p.sequence)).trim();
    const sequenceKey = sequence !== "" ? `sequence:${text(p.source).trim().toLowerCase()}:${sequence}` : "";
    if (sequenceKey !== "" && this.seenEpochs.has(sequenceKey)) return false;

    const epoch = this.epochOf(p);
    if (epoch === undefined) return false;
    const key = sequenceKey || `epoch:${epoch.toFixed(3)}`;
    if (this.seenEpochs.has(key)) return false;

    const ecef = toEcef(lat, lon, alt);
    if (!this.reference) this.reference = { lat, lon, alt, ecef };
    this.points.push({ epochSec: epoch, epochKey: key, lat, lon, alt, ecef, solutionState: quality.value });
    this.seenEpochs.add(key);
    if (epoch > this.latestEpoch) this.latestEpoch = epoch;
    this.dropOld();
    return true;
  }

  // Seconds since 1970 with a date; without one, days are counted from the times of day, so that
  // 23:59:59 then 00:00:01 stay in order.
  private epochOf(p: Payload): number | undefined {
    const t = secondsOfDay(p.time_utc, true);
    if (t === undefined) return undefined;
    const midnight = dateMidnight(p.date);
    let epoch: number;
    if (midnight !== undefined) {
      epoch = midnight + t;
    } else {
      if (this.lastTimeOfDay !== undefined && t < this.lastTimeOfDay - 43200) this.relativeDay += 86400;
      epoch = this.relativeDay + t;
    }
    this.lastTimeOfDay = t;
    return epoch;
  }

  // Moves the head past what is too old or too many; the list is compacted only when the dropped
  // entries are many and at least half of it, so each solution costs constant time on average.
  private dropOld(): void {
    const oldest = this.latestEpoch - this.windowSeconds;
    while (this.size > 0 && (this.points[this.head].epochSec < oldest || this.size > this.limit)) {
      this.seenEpochs.delete(this.points[this.head].epochKey);
      this.head++;
    }
    if (this.head >= 4096 && this.head * 2 >= this.points.length) {
      this.points = this.points.slice(this.head);
      this.head = 0;
    }
  }

  setReference(lat: number, lon: number, alt: number): void {
    this.reference = reference(lat, lon, alt);
  }

  clear(): void {
    this.points = [];
    this.head = 0;
    this.seenEpochs.clear();
    this.reference = undefined;
    this.latestEpoch = -Infinity;
    this.lastTimeOfDay = undefined;
    this.relativeDay = 0;
  }
}
