// The call module of both windows: bound methods of the desktop process as promises, events from
// it as callbacks, and the shell's own operations.

export type Payload = Record<string, unknown>;
type Callback = (payload: Payload) => void;

let nextId = 1;

// This page's own part of every call's key: random, so that no other page, nor this one loaded
// again, gives a key of its own.
const pageKey = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, "0")).join("");

// The pauses before each further try of a call that brought no answer. HTTP/1.1 gives a request sent
// on a kept-alive connection just as the desktop process closes it as idle no answer at all (a loaded
// machine widens that moment), and an answer can be lost with its connection too. Each try carries
// the call's key: the desktop process runs a key's method once and gives a repeat that run's answer,
// so a call that did arrive is never run twice.
const retryPausesMs = [50, 250, 1000, 2000];

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// Calls a bound method; resolves with its result, rejects with the text of its error.
export async function call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  const id = nextId++;
  const body = JSON.stringify({ id, key: `${pageKey}-${id}`, method, args });
  let answer: { id?: unknown; ok?: boolean; result?: T; error?: unknown };
  for (let tries = 0; ; tries++) {
    try {
      const res = await fetch("/api/call", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body,
      });
      if (res.status === 403) throw `${method}: the desktop process refused the call`;
      answer = await res.json();
      break;
    } catch (err) {
      // A TypeError is the browser's word for a request or answer lost on the way; anything else
      // (a refusal, an answer that is no JSON) came from the desktop process and stands.
      if (err instanceof TypeError && tries < retryPausesMs.length) {
        await pause(retryPausesMs[tries]);
        continue;
      }
      throw typeof err === "string" ? err : `${method}: ${String(err)}`;
    }
  }
  if (!answer.ok) throw String(answer.error ?? `${method} failed`);
  return answer.result as T;
}

// One event stream for every subscription of the page.
let source: EventSource | null = null;
const listeners = new Map<string, Set<Callback>>();

const openListeners = new Set<() => void>();
const lostListeners = new Set<(ended: boolean) => void>();

function stream(): EventSource {
  if (!source) {
    const s = new EventSource("/events");
    source = s;
    s.addEventListener("open", () => {
      for (const cb of [...openListeners]) cb();
    });
    // The stream ended or could not be opened. The browser tries again by itself (the state then
    // comes back with the next open) unless the server refused the stream: a desktop process that
    // ended took its secret with it, and no later one answers this page.
    s.addEventListener("error", () => {
      const ended = s.readyState === EventSource.CLOSED;
      for (const cb of [...lostListeners]) cb(ended);
    });
  }
  return source;
}

// Calls `callback` each time the event stream (re)opens: from then on every event reaches the
// page, so a state replay asked for at that moment is not lost.
export function onEventsOpen(callback: () => void): void {
  openListeners.add(callback);
  if (stream().readyState === EventSource.OPEN) callback();
}

// Calls `callback` each time the event stream is lost (and again at each failed attempt to open it):
// from then on the page hears nothing of the desktop process until the stream opens again. `ended`
// says the browser gave the stream up for good.
export function onEventsLost(callback: (ended: boolean) => void): void {
  lostListeners.add(callback);
  stream();
}

// Subscribes to a named event; `count` -1 means every occurrence. Returns the unsubscriber.
export function subscribe(name: string, callback: Callback, count = -1): () => void {
  let left = count;
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
    const own = set;
    stream().addEventListener(name, (ev) => {
      const payload = decodePayload((ev as MessageEvent).data);
      for (const cb of [...own]) cb(payload);
    });
  }
  const wrapped: Callback = (p) => {
    if (left === 0) return;
    if (left > 0 && --left === 0) set!.delete(wrapped);
    callback(p);
  };
  set.add(wrapped);
  return () => set!.delete(wrapped);
}

export function decodePayload(data: string): Payload {
  try {
    const v = JSON.parse(data);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Payload) : {};
  } catch {
    return {};
  }
}

// Opens a web address in the system's browser, outside the window: the window hands every address of
// another origin to the system (in browser mode the page's own browser opens it).
export function openLink(url: string): void {
  window.open(url, "_blank", "noopener");
}

export interface Environment {
  platform: string;
  [key: string]: unknown;
}

export function environment(): Promise<Environment> {
  return call<Environment>("Shell.Environment");
}

export function quit(): Promise<void> {
  return call<void>("Shell.Quit");
}

// Records that cross the binding.
export interface CommandFileOptions {
  enabledMessages: string[];
  surveyIn: boolean;
  elevationMask: boolean;
  elevationMaskDeg: number;
  outputRate: boolean;
  outputRateHz: number;
  configSave: boolean;
}

export interface UpdateCheckResult {
  status: string;
  current_version: string;
  latest_version: string;
  download_url: string;
  md5sum: string;
  message: string;
}

export interface PrtkPos2Setting {
  key: string;
  value: string;
}

export type PrtkPathKind = "config" | "output_1" | "output_2" | "output_rtcm3";

// One call per bound method of the desktop process, as the pages call them.
export const App = {
  SendCommand: (action: string, payload: Payload = {}) => call<string>("SendCommand", action, payload),
  FrontendReady: () => call<null>("FrontendReady"),
  PublishPluginConfig: () => call<null>("PublishPluginConfig"),
  DismissSettingsNotice: (refusal: Payload) => call<null>("DismissSettingsNotice", refusal),
  SelectCommandFile: () => call<string>("SelectCommandFile"),
  SelectFirmwareFile: () => call<string>("SelectFirmwareFile"),
  GenerateCommandFile: (options: CommandFileOptions) => call<string>("GenerateCommandFile", options),
  CheckForUpdate: () => call<UpdateCheckResult>("CheckForUpdate"),
  InstallApplicationLauncher: () => call<string>("InstallApplicationLauncher"),
  OpenPrtkSettings: () => call<null>("OpenPrtkSettings"),
  LoadPrtkSettings: () => call<Payload>("LoadPrtkSettings"),
  SavePrtkSettings: (config: Payload) => call<null>("SavePrtkSettings", config),
  LoadPrtkPos2Settings: (path: string) => call<PrtkPos2Setting[]>("LoadPrtkPos2Settings", path),
  SavePrtkPos2Settings: (path: string, settings: PrtkPos2Setting[]) =>
    call<null>("SavePrtkPos2Settings", path, settings),
  SelectPrtkPath: (kind: PrtkPathKind) => call<string>("SelectPrtkPath", kind),
};

export type CallModule = typeof App;
