// The satellites of the GNSS page: identifiers from NMEA talkers and RTCM records, frequency classes,
// the GSA sentences that mark satellites used, and the two stores behind the SNR chart and the sky
// plot. Entries age out, so both views show only what was heard recently.
import { readNumber, text } from "./format";
import type { Payload } from "./runtime";

export const systemColours: Record<string, string> = {
  G: "#006600",
  R: "#EE9900",
  E: "#CC00CC",
  J: "#0000AA",
  C: "#CC0000",
  I: "#007777",
  S: "#777777",
};
export const systemColour = (system: string) => systemColours[system] ?? "#777777";
const knownSystems = "GREJCIS";

// Constellations the operator can show or hide; NavIC and SBAS are stored but never shown.
export const constellationFilter = [
  { system: "G", label: "GPS" },
  { system: "J", label: "QZSS" },
  { system: "E", label: "GAL" },
  { system: "C", label: "BDS" },
  { system: "R", label: "GLO" },
] as const;

export const snrEntryMs = 30000;
export const rtcmPrecedenceMs = 30000;
export const skyEntryMs = 30000;
export const usedSetMs = 10000;
export const staleMs = 2000;
export const positionlessMs = 30000;

const two = (n: number) => String(n).padStart(2, "0");
const within = (n: number, lo: number, hi: number) => n >= lo && n <= hi;

// "G05", "R06", ... from a talker and a satellite entry {id, prn}.
export function satelliteId(talker: unknown, entry: Payload): string {
  const prn = entry.prn;
  const given = prn !== undefined && prn !== null && String(prn).trim() !== "";
  const n = readNumber(given ? prn : entry.id);
  if (n === undefined || !Number.isInteger(n) || n < 0) return text(entry.id).trim();
  const t = (text(talker).trim() || "GN").slice(0, 2).toUpperCase();
  const shifted = (letter: string, lo: number, hi: number, offset: number) =>
    letter + two(within(n, lo, hi) ? n - offset : n);
  switch (t) {
    case "GP":
      return "G" + two(n);
    case "GL":
      return shifted("R", 65, 96, 64);
    case "GA":
      return shifted("E", 301, 336, 300);
    case "GB":
    case "BD":
      return shifted("C", 201, 263, 200);
    case "GQ":
    case "QZ":
      return shifted("J", 193, 199, 192);
    case "GI":
      return "I" + two(n);
  }
  if (within(n, 1, 32)) return "G" + two(n);
  if (within(n, 65, 96)) return "R" + two(n - 64);
  if (within(n, 193, 199)) return "J" + two(n - 192);
  if (within(n, 201, 263)) return "C" + two(n - 200);
  if (within(n, 301, 336)) return "E" + two(n - 300);
  return "G" + two(n);
}

export const satelliteNumber = (id: string) => {
  const n = Number.parseInt(id.slice(1), 10);
  return Number.isFinite(n) ? n : 0;
};

// Frequency class of an NMEA signal id: 1 is the L1 band, 2 to 4 the others, 0 when unknown.
const nmeaClasses: Record<string, [string[], string[], string[]]> = {
  G: [["5", "6"], ["7", "8"], []],
  R: [["3"], [], []],
  E: [["2", "3"], ["1"], ["4", "5"]],
  C: [["6", "7", "B", "C"], ["5"], ["8", "9", "A"]],
  J: [["5", "6"], ["7", "8"], ["9", "A"]],
};

export function nmeaFrequencyClass(system: string, signalId: unknown): number {
  const id = (typeof signalId === "number" ? String(signalId) : text(signalId)).trim().toUpperCase();
  if (id === "" || id === "0") return 0;
  const groups = nmeaClasses[system];
  if (!groups) return 1;
  const i = groups.findIndex((g) => g.includes(id));
  return i >= 0 ? i + 2 : 1;
}

// Frequency class of an RTCM MSM signal id (hexadecimal text).
const rtcmGroups: Record<string, number[][]> = {
  G: [[2, 3, 4, 30, 31, 32], [8, 9, 10, 15, 16, 17], [22, 23, 24]],
  R: [[2, 3], [8, 9]],
  E: [[2, 3, 4, 5, 6], [14, 15, 16, 18, 19, 20], [22, 23, 24], [8, 9, 10, 11, 12]],
  J: [[2, 30, 31, 32], [15, 16, 17], [22, 23, 24], [9, 10, 11]],
  C: [[2, 3, 4, 30, 31, 32], [14, 15, 16], [22, 23, 24], [8, 9, 10]],
};

export function rtcmFrequencyClass(system: string, signalId: unknown): number {
  const s = (typeof signalId === "number" ? signalId.toString(16) : text(signalId)).trim();
  const id = /^[0-9a-fA-F]+$/.test(s) ? Number.parseInt(s, 16) : NaN;
  if (!(id >= 1 && id <= 32)) return 1;
  const i = (rtcmGroups[system] ?? []).findIndex((g) => g.includes(id));
  return i >= 0 ? i + 1 : 1;
}

const engineBands: Record<string, Record<string, number>> = {
  G: { L1: 1, L2: 2, L5: 3 },
  J: { L1: 1, L2: 2, L5: 3, L6: 4 },
  R: { G1: 1, L1: 1, G2: 2, L2: 2, G3: 3, L3: 3 },
  E: { E1: 1, E5A: 2, E5B: 3, E5AB: 3, E6: 4 },
  C: { B1: 1, B1I: 1, B1C: 1, B2: 2, B2I: 2, B2A: 2, B2B: 2, B3: 3, B3I: 3 },
};
const codeClasses: Record<string, number> = { "1": 1, "2": 2, "5": 3, "6": 4, "7": 3, "8": 3 };

export function engineFrequencyClass(system: string, band: string, code: string): number {
  const b = band.toUpperCase().replace(/[-_]/g, "");
  return engineBands[system]?.[b] ?? codeClasses[code.charAt(0)] ?? 1;
}

export interface UsedSet {
  ids: Set<string>;
  time: number;
}

const gsaSlots = 12;
const gsaSystems: Record<string, string> = { "1": "GP", "2": "GL", "3": "GA", "4": "GB", "5": "GQ", "6": "GI" };
const talkerSystems: Record<string, string> = { GP: "G", GL: "R", GA: "E", GB: "C", BD: "C", GQ: "J", QZ: "J", GI: "I" };

// $GNGSA,A,3,05,12,25,,,,,,,,,,1.8,1.0,1.5,1*33: the satellites used in the solution, per system.
export function parseGsa(line: string): { system: string; ids: Set<string>; full: boolean } | undefined {
  const s = line.trim();
  if (!s.startsWith("$")) return undefined;
  const star = s.indexOf("*");
  let body = s.slice(1);
  if (star >= 0) {
    body = s.slice(1, star);
    const sum = s.slice(star + 1, star + 3);
    if (!/^[0-9a-fA-F]{2}$/.test(sum)) return undefined;
    let x = 0;
    for (let i = 0; i < body.length; i++) x ^= body.charCodeAt(i);
    if (x !== Number.parseInt(sum, 16)) return undefined;
  }
  const f = body.split(",");
  if (!f[0].toUpperCase().endsWith("GSA") || f.length < 18) return undefined;
  const talker = gsaSystems[(f[18] ?? "").trim()] ?? f[0].slice(0, 2).toUpperCase();
  const ids = new Set<string>();
  let filled = 0;
  for (const field of f.slice(3, 3 + gsaSlots)) {
    const id = field.trim();
    if (id === "") continue;
    ids.add(satelliteId(talker, { id }));
    filled++;
  }
  const system = talkerSystems[talker] ?? [...ids][0]?.charAt(0) ?? "";
  return { system, ids, full: filled === gsaSlots };
}

// The used sets of the systems, one per system letter, from the receiver's GSA sentences. A GSA
// holds at most twelve satellites, so a receiver using more of one system sends several in a row,
// every one full but the last; the next sentence then adds to the set, any other starts it anew.
export class UsedSets {
  sets = new Map<string, UsedSet>();
  // The system of the line before, when that line was a full GSA.
  private continues: string | undefined;

  // True when the line was a GSA sentence.
  read(line: string, now: number): boolean {
    const gsa = parseGsa(line);
    const open = this.continues;
    this.continues = gsa?.full ? gsa.system : undefined;
    if (!gsa) return false;
    const set = this.sets.get(gsa.system);
    if (set && open === gsa.system) {
      for (const id of gsa.ids) set.ids.add(id);
      set.time = now;
    } else {
      this.sets.set(gsa.system, { ids: gsa.ids, time: now });
    }
    return true;
  }

  // Marked used by its system's set, or no mark when that system has none.
  used(system: string, satellite: string): boolean | undefined {
    const set = this.sets.get(system);
    return set ? set.ids.has(satellite) : undefined;
  }

  age(now: number): void {
    dropAged(this.sets, (u) => u.time, now, usedSetMs);
  }

  clear(): void {
    this.sets.clear();
    this.continues = undefined;
  }
}

function dropAged<T>(map: Map<string, T>, time: (v: T) => number, now: number, ms: number): void {
  for (const [k, v] of map) if (now - time(v) >= ms) map.delete(k);
}

function isEngineSnapshot(p: Payload): boolean {
  return text(p.source).trim().toLowerCase() === "prtk" && p.complete === true;
}

function list(v: unknown): Payload[] {
  return Array.isArray(v) ? v.filter((x): x is Payload => !!x && typeof x === "object" && !Array.isArray(x)) : [];
}

// The identifier of an engine satellite: its "id", else system letter and number.
function engineSatelliteId(sat: Payload): string {
  const id = text(sat.id).trim().toUpperCase();
  if (id !== "") return id;
  const n = readNumber(sat.prn);
  const system = text(sat.system).trim().toUpperCase();
  return n === undefined ? "" : system + two(n);
}

const knownSystem = (id: string) => id !== "" && knownSystems.includes(id.charAt(0));

export type Source = "nmea" | "rtcm" | "prtk";

export interface SignalEntry {
  key: string;
  satellite: string;
  system: string;
  frequencyClass: number;
  snr: number;
  updatedAt: number;
  sourceRank: number;
  source: Source;
  used?: boolean;
  satelliteUsed?: boolean;
}

export interface VisibleSignal extends SignalEntry {
  stale: boolean;
}

const systemOrder = (order: string) => (s: string) => {
  const i = order.indexOf(s);
  return i < 0 ? order.length : i;
};
const snrSystemRank = systemOrder("GREJC");
const skySystemRank = systemOrder("GREJCIS");

export class SnrSignalStore {
  signals = new Map<string, SignalEntry>();
  rtcmSatellites = new Map<string, number>();
  usedSatellites = new UsedSets();
  prtkSourceActive = false;

  // A "gsv.update": NMEA GSV satellites, or RTCM signals, which take precedence for 30 s.
  applyView(p: Payload, now: number): boolean {
    const rtcm = text(p.source).trim().toLowerCase() === "rtcm";
    const rank = rtcm ? 2 : 1;
    let changed = false;
    for (const sat of list(p.satellites)) {
      const id = satelliteId(p.talker ?? sat.talker, sat);
      const snr = readNumber(sat.snr);
      if (id === "" || snr === undefined || snr < 0) continue;
      const system = id.charAt(0);
      const signal = sat.signal_id ?? p.signal_id;
      const frequencyClass = rtcm ? rtcmFrequencyClass(system, signal) : nmeaFrequencyClass(system, signal);
      const key = frequencyClass > 0 ? `${id}#F${frequencyClass}` : id;
      if (!rtcm) {
        const heard = this.rtcmSatellites.get(id);
        if (heard !== undefined && now - heard < rtcmPrecedenceMs) continue;
      }
      const old = this.signals.get(key);
      if (old && now - old.updatedAt < snrEntryMs && old.sourceRank > rank) continue;
      this.signals.set(key, {
        key, satellite: id, system, frequencyClass, snr: Math.round(snr), updatedAt: now, sourceRank: rank,
        source: rtcm ? "rtcm" : "nmea",
      });
      if (rtcm) this.rtcmSatellites.set(id, now);
      changed = true;
    }
    return changed;
  }

  // A complete engine snapshot replaces everything the receiver reported.
  applyEngine(p: Payload, now: number): boolean {
    if (!isEngineSnapshot(p)) return false;
    this.clear();
    this.prtkSourceActive = true;
    for (const sat of list(p.satellites)) {
      const id = engineSatelliteId(sat);
      if (!knownSystem(id)) continue;
      const system = id.charAt(0);
      const satelliteUsed = typeof sat.used === "boolean" ? sat.used : undefined;
      for (const sig of list(sat.signals)) {
        const code = text(sig.code).trim();
        const band = text(sig.band).trim();
        const snr = readNumber(sig.snr);
        if (code === "" || band === "" || snr === undefined || snr <= 0) continue;
        const key = `${id}#${band}`;
        this.signals.set(key, {
          key, satellite: id, system, frequencyClass: engineFrequencyClass(system, band, code),
          snr: Math.round(snr), updatedAt: now, sourceRank: 3, source: "prtk",
          used: typeof sig.used === "boolean" ? sig.used : satelliteUsed, satelliteUsed,
        });
      }
    }
    return true;
  }

  applyLine(line: string, now: number): boolean {
    return this.usedSatellites.read(line, now);
  }

  setEngineActive(active: boolean): boolean {
    if (active === this.prtkSourceActive) return false;
    this.clear();
    this.prtkSourceActive = active;
    return true;
  }

  age(now: number): void {
    dropAged(this.signals, (e) => e.updatedAt, now, snrEntryMs);
    dropAged(this.rtcmSatellites, (t) => t, now, rtcmPrecedenceMs);
    this.usedSatellites.age(now);
  }

  // What the chart shows: checked systems only, in system, number and class order. The receiver's
  // GSA names the satellites it uses whichever output carried their signals, so RTCM bars are
  // marked as GSV ones are; only the engine marks its own.
  visible(now: number, shown: (system: string) => boolean): VisibleSignal[] {
    this.age(now);
    const out: VisibleSignal[] = [];
    for (const e of this.signals.values()) {
      if (!shown(e.system)) continue;
      const used = e.source === "prtk" ? e.used : this.usedSatellites.used(e.system, e.satellite);
      out.push({ ...e, used, stale: now - e.updatedAt >= staleMs });
    }
    return out.sort(
      (a, b) =>
        snrSystemRank(a.system) - snrSystemRank(b.system) ||
        satelliteNumber(a.satellite) - satelliteNumber(b.satellite) ||
        a.frequencyClass - b.frequencyClass,
    );
  }

  clear(): void {
    this.signals.clear();
    this.rtcmSatellites.clear();
    this.usedSatellites.clear();
  }
}

export interface SkyEntry {
  satellite: string;
  system: string;
  elevation: number;
  azimuth: number;
  snr?: number;
  used?: boolean;
  updatedAt: number;
  source: "nmea" | "prtk";
}

const validDirection = (el: number | undefined, az: number | undefined): boolean =>
  el !== undefined && az !== undefined && el > 0 && el <= 90 && az >= 0 && az < 360;

export class SkySatelliteStore {
  satellites = new Map<string, SkyEntry>();
  usedSatellites = new UsedSets();
  prtkSourceActive = false;
  positionlessUpdatedAt: number | undefined;

  applyView(p: Payload, now: number): boolean {
    if (this.prtkSourceActive) return false;
    const sats = list(p.satellites);
    if (text(p.source).trim().toLowerCase() === "rtcm") {
      // RTCM names satellites but gives no direction.
      if (sats.length > 0) this.positionlessUpdatedAt = now;
      return sats.length > 0;
    }
    let changed = false;
    for (const sat of sats) {
      const id = satelliteId(p.talker ?? sat.talker, sat);
      const elevation = readNumber(sat.elevation);
      const azimuth = readNumber(sat.azimuth);
      if (id === "" || !validDirection(elevation, azimuth)) continue;
      const snr = readNumber(sat.snr);
      this.satellites.set(id, {
        satellite: id, system: id.charAt(0), elevation: elevation!, azimuth: azimuth!,
        snr: snr !== undefined && snr >= 0 ? Math.round(snr) : undefined, updatedAt: now, source: "nmea",
      });
      changed = true;
    }
    return changed;
  }

  applyEngine(p: Payload, now: number): boolean {
    if (!isEngineSnapshot(p)) return false;
    this.clear();
    this.prtkSourceActive = true;
    let positionless = false;
    for (const sat of list(p.satellites)) {
      const id = engineSatelliteId(sat);
      const elevation = readNumber(sat.elevation);
      const azimuth = readNumber(sat.azimuth);
      if (!knownSystem(id) || !validDirection(elevation, azimuth)) {
        positionless = true;
        continue;
      }
      let snr: number | undefined;
      for (const sig of list(sat.signals)) {
        const v = readNumber(sig.snr);
        if (v !== undefined && v >= 0 && (snr === undefined || v > snr)) snr = v;
      }
      this.satellites.set(id, {
        satellite: id, system: id.charAt(0), elevation: elevation!, azimuth: azimuth!,
        snr: snr === undefined ? undefined : Math.round(snr), used: typeof sat.used === "boolean" ? sat.used : undefined,
        updatedAt: now, source: "prtk",
      });
    }
    this.positionlessUpdatedAt = positionless ? now : undefined;
    return true;
  }

  applyLine(line: string, now: number): boolean {
    return !this.prtkSourceActive && this.usedSatellites.read(line, now);
  }

  setEngineActive(active: boolean): boolean {
    if (active === this.prtkSourceActive) return false;
    this.clear();
    this.prtkSourceActive = active;
    return true;
  }

  age(now: number): void {
    dropAged(this.satellites, (e) => e.updatedAt, now, skyEntryMs);
    this.usedSatellites.age(now);
    if (this.positionlessUpdatedAt !== undefined && now - this.positionlessUpdatedAt >= positionlessMs) {
      this.positionlessUpdatedAt = undefined;
    }
  }

  visible(now: number, shown: (system: string) => boolean): SkyEntry[] {
    this.age(now);
    const out: SkyEntry[] = [];
    for (const e of this.satellites.values()) {
      if (!shown(e.system)) continue;
      out.push({ ...e, used: e.source === "prtk" ? e.used : this.usedSatellites.used(e.system, e.satellite) });
    }
    return out.sort(
      (a, b) => skySystemRank(a.system) - skySystemRank(b.system) || satelliteNumber(a.satellite) - satelliteNumber(b.satellite),
    );
  }

  // Positionless data came within the last 30 s.
  positionless(now: number): boolean {
    return this.positionlessUpdatedAt !== undefined && now - this.positionlessUpdatedAt < positionlessMs;
  }

  clear(): void {
    this.satellites.clear();
    this.usedSatellites.clear();
    this.positionlessUpdatedAt = undefined;
  }
}
