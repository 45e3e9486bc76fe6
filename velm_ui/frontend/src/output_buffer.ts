// The receiver output's buffers: a ring of decoded line summaries and a ring of raw bytes, both of
// fixed size so that a fast receiver cannot exhaust the page, and their rendering per filter.

export const outputFilters = [
  { value: "Streams", label: "All" },
  { value: "ASCII", label: "ASCII" },
  { value: "RTCM", label: "RTCM" },
  { value: "ZOD", label: "ZOD/TLX" },
  { value: "HEX", label: "HEX" },
] as const;
export type OutputFilter = (typeof outputFilters)[number]["value"];

export const maxLines = 4000;
export const maxChars = 2_000_000;
export const maxLineChars = 16384;
export const maxBytes = 200_000;
export const renderLines = 1200;
export const renderBytes = 38400;

const takenKinds = new Set(["ASCII", "RTCM", "ZOD", "UBX"]);

interface Entry {
  kind: string;
  text: string;
}

export class OutputBuffer {
  entries: (Entry | undefined)[] = new Array(maxLines);
  entryStart = 0;
  entryCount = 0;
  entryChars = 0;
  hexBytes = new Uint8Array(maxBytes);
  hexWrite = 0;
  hexByteCount = 0;

  // Takes one "stream.line"; false when its kind is not shown or its text is empty.
  addLine(kind: unknown, text: unknown): boolean {
    const k = String(kind ?? "").trim().toUpperCase();
    const t = String(text ?? "").trim().slice(0, maxLineChars);
    if (!takenKinds.has(k) || t === "") return false;
    while (this.entryCount >= maxLines || (this.entryCount > 0 && this.entryChars + t.length > maxChars)) {
      this.dropOldest();
    }
    const slot = (this.entryStart + this.entryCount) % maxLines;
    this.entries[slot] = { kind: k, text: t };
    this.entryCount++;
    this.entryChars += t.length;
    return true;
  }

  private dropOldest(): void {
    const e = this.entries[this.entryStart];
    this.entryChars -= e?.text.length ?? 0;
    this.entries[this.entryStart] = undefined;
    this.entryStart = (this.entryStart + 1) % maxLines;
    this.entryCount--;
  }

  // Takes one "stream.raw": hexadecimal text, anything else in it ignored, an odd last digit dropped.
  addRaw(hex: unknown): number {
    const digits = String(hex ?? "").replace(/[^0-9a-fA-F]/g, "");
    const n = digits.length >> 1;
    for (let i = 0; i < n; i++) {
      this.hexBytes[this.hexWrite] = Number.parseInt(digits.substr(i * 2, 2), 16);
      this.hexWrite = (this.hexWrite + 1) % maxBytes;
    }
    this.hexByteCount = Math.min(maxBytes, this.hexByteCount + n);
    return n;
  }

  // The held lines, oldest first.
  *lines(): IterableIterator<Entry> {
    for (let i = 0; i < this.entryCount; i++) yield this.entries[(this.entryStart + i) % maxLines]!;
  }

  // The newest `limit` held bytes, oldest first.
  newestBytes(limit = renderBytes): Uint8Array {
    const n = Math.min(limit, this.hexByteCount);
    const out = new Uint8Array(n);
    const start = (this.hexWrite - n + maxBytes) % maxBytes;
    const first = Math.min(n, maxBytes - start);
    out.set(this.hexBytes.subarray(start, start + first), 0);
    out.set(this.hexBytes.subarray(0, n - first), first);
    return out;
  }

  clear(): void {
    this.entries = new Array(maxLines);
    this.entryStart = 0;
    this.entryCount = 0;
    this.entryChars = 0;
    this.hexWrite = 0;
    this.hexByteCount = 0;
  }
}

// The newest `limit` lines that `pick` turns into text, oldest first; walks back from the newest.
function newestLines(buf: OutputBuffer, pick: (e: Entry) => string | undefined, limit = renderLines): string {
  const out: string[] = [];
  for (let i = buf.entryCount - 1; i >= 0 && out.length < limit; i--) {
    const s = pick(buf.entries[(buf.entryStart + i) % maxLines]!);
    if (s !== undefined) out.push(s);
  }
  return out.reverse().join("\n");
}

function isNavPvt(text: string): boolean {
  return /nav-pvt/i.test(text) || text.includes("01/07");
}

export function asciiText(bytes: Uint8Array): string {
  const pieces: string[] = [];
  // Built in pieces so that no single call gets an argument list of 38,400.
  for (let off = 0; off < bytes.length; off += 2048) {
    const codes = Array.from(bytes.subarray(off, off + 2048), (b) =>
      b === 9 || b === 10 || b === 13 || (b >= 0x20 && b <= 0x7e) ? b : 0x2e,
    );
    pieces.push(String.fromCharCode(...codes));
  }
  return pieces.join("");
}

const hexDigits = Array.from({ length: 256 }, (_, b) => b.toString(16).toUpperCase().padStart(2, "0"));

// Two digits a byte, eight to a group, four groups (32 bytes) to a line.
export function hexText(bytes: Uint8Array): string {
  const lines: string[] = [];
  for (let off = 0; off < bytes.length; off += 32) {
    const groups: string[] = [];
    for (let g = off; g < Math.min(off + 32, bytes.length); g += 8) {
      const group: string[] = [];
      for (let i = g; i < Math.min(g + 8, bytes.length); i++) group.push(hexDigits[bytes[i]]);
      groups.push(group.join(" "));
    }
    lines.push(groups.join("  "));
  }
  return lines.join("\n");
}

export function renderOutput(buf: OutputBuffer, filter: OutputFilter): string {
  let s: string;
  switch (filter) {
    case "Streams":
      s = newestLines(buf, (e) => `[${e.kind}] ${e.text}`);
      break;
    case "RTCM":
      s = newestLines(buf, (e) => (e.kind === "RTCM" ? e.text : undefined));
      break;
    case "ZOD":
      s = newestLines(buf, (e) =>
        e.kind === "ZOD" ? e.text : e.kind === "UBX" && isNavPvt(e.text) ? `[UBX-NAV-PVT] ${e.text}` : undefined,
      );
      break;
    case "ASCII":
      s = asciiText(buf.newestBytes());
      break;
    case "HEX":
      s = hexText(buf.newestBytes());
      break;
  }
  return s === "" ? `No ${filter} output` : s;
}
