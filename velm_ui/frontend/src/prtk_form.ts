// The engine settings page's rules without the page: how an output text maps to its stream type and
// path and back, which pos2-* keys get a list and what it offers, and the record that "OK" sends.

export interface StreamType {
  label: string; // the list text
  value: string; // the scheme, "" for none
  placeholder: string;
}

export const streamTypes: StreamType[] = [
  { label: "NONE", value: "", placeholder: "Disabled" },
  { label: "FILE", value: "file", placeholder: "/path/to/file" },
  { label: "TCPCLI", value: "tcpcli", placeholder: "host:port" },
  { label: "TCPSVR", value: "tcpsvr", placeholder: ":port" },
  { label: "UDP", value: "udp", placeholder: "host:port" },
];

// One output as the page shows it. An address whose scheme the page has no type for (serial,
// ntripcli, ntripsvr) is kept as it is stored: `kept` holds it whole and the page shows it read-only,
// so that saving never turns it into a file path.
export interface OutputView {
  type: string; // a streamTypes value, or kept.scheme
  path: string;
  kept?: { scheme: string; text: string };
}

const schemePattern = /^([A-Za-z][A-Za-z0-9+.-]*):\/\//;

export function readOutput(stored: unknown): OutputView {
  const text = typeof stored === "string" ? stored.trim() : "";
  if (text === "") return { type: "", path: "" };
  const m = schemePattern.exec(text);
  if (!m) return { type: "file", path: text };
  const scheme = m[1].toLowerCase();
  const rest = text.slice(m[0].length);
  if (streamTypes.some((t) => t.value === scheme)) return { type: scheme, path: rest };
  return { type: scheme, path: rest, kept: { scheme, text } };
}

export function composeOutput(view: OutputView): string {
  if (view.kept && view.type === view.kept.scheme) return view.kept.text;
  if (view.type === "") return "";
  const path = view.path.trim();
  return path === "" ? "" : `${view.type}://${path}`;
}

export interface Choice {
  value: string;
  label: string;
}

const choiceLists: Record<string, Choice[]> = {
  "pos2-isb": [
    { value: "off", label: "Off" },
    { value: "table", label: "Table" },
  ],
  "pos2-phasshft": [
    { value: "off", label: "Off" },
    { value: "table", label: "Table" },
  ],
  "pos2-qzsarmode": [
    { value: "off", label: "Off" },
    { value: "on", label: "On" },
    { value: "gps-qzs", label: "GPS + QZSS" },
  ],
  "pos2-aralpha": ["0.1%", "0.5%", "1%", "5%", "10%", "20%"].map((v) => ({ value: v, label: v })),
  "pos2-prnadpt": [
    { value: "off", label: "Off" },
    { value: "on", label: "On" },
  ],
  "pos2-l6mrg": [
    { value: "0", label: "0 — Off" },
    { value: "1", label: "1 — On" },
  ],
};

// The list for `key` with `current` among it, or undefined for a key edited as text. A current value
// the list lacks comes first, marked as the current one; an empty one selects nothing.
export function choicesFor(key: string, current: string): Choice[] | undefined {
  const list = choiceLists[key];
  if (!list) return undefined;
  if (current === "" || list.some((c) => c.value === current)) return list;
  return [{ value: current, label: `${current} — Current` }, ...list];
}

// A coordinate field's number: empty text is 0; anything else must be a finite number.
export function readCoordinate(text: string): number | undefined {
  const t = text.trim();
  if (t === "") return 0;
  const n = Number(t);
  return Number.isFinite(n) ? n : undefined;
}

// The settings that have no control keep what was loaded.
export interface Kept {
  cycle_ms: number;
  reset_cssr_sec: number;
  reset_rtk_sec: number;
}

export function keptSettings(loaded: Record<string, unknown>): Kept {
  const int = (v: unknown, fallback: number) => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
  return {
    cycle_ms: int(loaded.cycle_ms, 20),
    reset_cssr_sec: int(loaded.reset_cssr_sec, 0),
    reset_rtk_sec: int(loaded.reset_rtk_sec, 0),
  };
}

// The key the settings writer refused, named in its reason as `PRTK setting "pos2-…" …`, so that the
// dialog can point at the field; undefined when the reason names none.
export function refusedKey(reason: string): string | undefined {
  return /PRTK setting "([^"\\]+)"/.exec(reason)?.[1];
}
