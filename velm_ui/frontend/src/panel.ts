// What the configuration and tools pages share: the frame they live in, panels with a status line in
// one of four tones, and the small readers of their form fields.
import type { CommandGate, Panel, Tone } from "./gate";
import type { PageState } from "./frame";

// The part of the main window frame that a page uses.
export interface PageHost {
  readonly state: PageState;
  readonly gate: CommandGate;
  // The main status line of the footer.
  status(message: string, tone?: Tone): void;
  openPage(page: string): void;
  readonly page: string;
  // Re-applies every page's availability rule (fixed position, NTRIP, firmware).
  refresh(): void;
}

export function esc(s: string): string {
  return s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

export const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;

export function showStatus(el: HTMLElement | null, message: string, tone: Tone = "neutral"): void {
  if (!el) return;
  el.textContent = message;
  el.className = `panel-status tone-${tone}`;
}

// The status line of a panel that owns receiver actions (the gate writes to it as well).
export function panelStatus(panel: Panel, message: string, tone: Tone): void {
  showStatus(document.querySelector<HTMLElement>(`[data-panel-status="${panel}"]`), message, tone);
}

export function statusLine(attr: string, initial = "", tone: Tone = "neutral"): string {
  return `<p class="panel-status tone-${tone}" ${attr} role="status">${esc(initial)}</p>`;
}

export function panelHtml(title: string, intro: string, body: string, extraClass = ""): string {
  return `<section class="panel${extraClass ? ` ${extraClass}` : ""}"><h3>${esc(title)}</h3>${
    intro ? `<p class="intro">${intro}</p>` : ""
  }${body}</section>`;
}

export function selectHtml(id: string, options: [string, string][], selected: string, attrs = ""): string {
  return `<select id="${id}"${attrs ? ` ${attrs}` : ""}>${options
    .map(([v, t]) => `<option value="${esc(v)}"${v === selected ? " selected" : ""}>${esc(t)}</option>`)
    .join("")}</select>`;
}

// A form value as a number, or the fallback when it is not one.
export function numberOr(value: string, fallback: number): number {
  if (value.trim() === "") return fallback;
  const n = Number(value);
  return Number.isFinite(n) ? n : fallback;
}

export function rangeMessage(label: string, min: number, max: number): string {
  return `${label} must be between ${min} and ${max}`;
}

// A number field checked against its range: the value, or the range message.
export function inRange(value: string, min: number, max: number): number | undefined {
  if (value.trim() === "") return undefined;
  const n = Number(value);
  return Number.isFinite(n) && n >= min && n <= max ? n : undefined;
}

// The file name of a path of either platform.
export function baseName(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1];
}
