// How the pages read and print the numbers and lists of the core's payloads.

// A payload number read leniently: numbers and numeric text count; absent, blank and non-finite do not.
export function readNumber(v: unknown): number | undefined {
  if (typeof v === "number") return Number.isFinite(v) ? v : undefined;
  if (typeof v === "string" && v.trim() !== "") {
    const n = Number(v.trim());
    return Number.isFinite(n) ? n : undefined;
  }
  return undefined;
}

// A payload number for display, or "-" when there is none to show.
export function showNumber(v: unknown, digits?: number): string {
  const n = readNumber(v);
  if (n === undefined) return "-";
  return digits === undefined ? String(n) : n.toFixed(digits);
}

// A byte count with English thousands separators; negative or non-numeric counts as 0.
export function showBytes(v: unknown): string {
  const n = readNumber(v);
  if (n === undefined || n < 0) return "0";
  return Math.floor(n).toLocaleString("en-US");
}

export function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

export const tcpEntry = "TCPCLI";

// The Device list: the reported ports as text, in their order, with exactly one TCP entry, last.
export function deviceEntries(ports: unknown): string[] {
  const list = Array.isArray(ports) ? ports : [];
  const names = list.map((p) => String(p)).filter((p) => p !== tcpEntry && p !== "");
  return [...names, tcpEntry];
}

export type Segment = "full" | "half" | "empty";

// A bar of ten segments: value against maximum (a non-positive or non-numeric maximum means 100), in
// steps of half a segment rounded up.
export function segments(value: unknown, maximum?: unknown, count = 10): Segment[] {
  const maxN = readNumber(maximum);
  const max = maxN !== undefined && maxN > 0 ? maxN : 100;
  const v = Math.min(Math.max(readNumber(value) ?? 0, 0), max);
  const filled = Math.ceil((v / max) * count * 2) / 2;
  return Array.from({ length: count }, (_, i) => (filled - i >= 1 ? "full" : filled - i >= 0.5 ? "half" : "empty"));
}

export const ntripCycleBytes = 10485760;

// The NTRIP receive bar fills and starts again every 10 MiB.
export function ntripCycle(rx: unknown): number {
  const n = readNumber(rx);
  if (n === undefined || n < 0) return 0;
  return Math.floor(n) % ntripCycleBytes;
}
