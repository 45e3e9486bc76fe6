// The engine settings window: the "prtk" section of app.json in a form, and the pos2-* settings of
// the chosen CLAS profile in a dialog. It calls only the settings window's bound methods and quits
// the window when done.
import "./style.css";
import "./prtk.css";
import { App, call, quit, type PrtkPathKind, type PrtkPos2Setting } from "./runtime";
import {
  choicesFor,
  composeOutput,
  keptSettings,
  readCoordinate,
  readOutput,
  refusedKey,
  streamTypes,
  type Kept,
  type OutputView,
} from "./prtk_form";

type Tone = "neutral" | "waiting" | "done" | "error";

const outputs: { kind: Exclude<PrtkPathKind, "config">; label: string; initial: string }[] = [
  { kind: "output_1", label: "Output 1", initial: "file" },
  { kind: "output_2", label: "Output 2", initial: "tcpcli" },
  { kind: "output_rtcm3", label: "RTCM3 output", initial: "tcpsvr" },
];

const root = document.getElementById("app")!;
root.innerHTML = `
<header class="prtk-header">
  <div>
    <h1>PRTK Settings</h1>
    <p>Configure the PRTK runtime parameters stored in app.json.</p>
  </div>
  <span class="prtk-file">app.json</span>
  <button type="button" class="prtk-close" id="prtk-close" aria-label="Close PRTK Settings" title="Close PRTK Settings">×</button>
</header>
<form id="prtk-form" class="prtk-form" novalidate>
  <div class="prtk-scroll">
    <div class="prtk-row">
      <label class="prtk-check"><input type="checkbox" id="prtk-enabled" /> Enable PRTK</label>
      <label class="prtk-inline">Trace level
        <input type="text" id="prtk-trace" class="prtk-trace" value="0" maxlength="1" pattern="[0-5]" required
          inputmode="numeric" title="Enter a trace level from 0 to 5" /></label>
    </div>
    <fieldset>
      <legend>General</legend>
      <div class="prtk-line">
        <label for="prtk-config">Configuration file</label>
        <input type="text" id="prtk-config" placeholder="data/clas_L1CL5.conf" spellcheck="false" />
        <button type="button" class="prtk-browse" id="prtk-config-browse" title="Select PRTK Configuration File">...</button>
        <button type="button" id="prtk-pos2" disabled>Settings</button>
      </div>
    </fieldset>
    <fieldset>
      <legend>Outputs</legend>
      ${outputs
        .map(
          (o) => `
      <div class="prtk-line">
        <label for="${o.kind}-path">${o.label}</label>
        <select id="${o.kind}-type" aria-label="${o.label} type"></select>
        <input type="text" id="${o.kind}-path" spellcheck="false" />
        <button type="button" class="prtk-browse" id="${o.kind}-browse" title="Select Output File">...</button>
      </div>`,
        )
        .join("")}
    </fieldset>
    <fieldset>
      <legend>Position</legend>
      <div class="prtk-row">
        <label class="prtk-check"><input type="checkbox" id="prtk-vrs" /> Use VRS position</label>
        <label class="prtk-check"><input type="checkbox" id="prtk-known" /> Use known position</label>
      </div>
      <div class="prtk-row prtk-coords">
        <label>Latitude <input type="text" id="prtk-lat" inputmode="decimal" value="0" /></label>
        <label>Longitude <input type="text" id="prtk-lon" inputmode="decimal" value="0" /></label>
        <label>Height <input type="text" id="prtk-height" inputmode="decimal" value="0" /> m</label>
      </div>
    </fieldset>
  </div>
  <footer class="prtk-footer">
    <span id="prtk-status" class="prtk-status tone-waiting" role="status">Loading settings…</span>
    <button type="button" id="prtk-cancel">Cancel</button>
    <button type="submit" id="prtk-ok" class="prtk-primary" disabled>OK</button>
  </footer>
</form>
<dialog id="pos2-dialog" class="pos2-dialog" aria-labelledby="pos2-title">
  <form method="dialog" id="pos2-form">
    <header class="pos2-header">
      <div>
        <h2 id="pos2-title">Positioning options</h2>
        <p>Edit all pos2-* parameters in the selected CLAS configuration.</p>
      </div>
      <button type="button" class="prtk-close" id="pos2-close" aria-label="Close positioning options" title="Close">×</button>
    </header>
    <div class="pos2-grid" id="pos2-grid"></div>
    <footer class="prtk-footer">
      <span id="pos2-status" class="prtk-status tone-neutral" role="status"></span>
      <button type="button" id="pos2-cancel">Cancel</button>
      <button type="button" id="pos2-ok" class="prtk-primary">OK</button>
    </footer>
  </form>
</dialog>`;

function $<T extends HTMLElement = HTMLInputElement>(id: string): T {
  return document.getElementById(id) as T;
}

function show(el: HTMLElement, text: string, tone: Tone): void {
  el.textContent = text;
  el.className = `prtk-status tone-${tone}`;
}

const form = $<HTMLFormElement>("prtk-form");
const status = $<HTMLSpanElement>("prtk-status");
const okButton = $<HTMLButtonElement>("prtk-ok");
const settingsButton = $<HTMLButtonElement>("prtk-pos2");
const configField = $("prtk-config");
const knownBox = $("prtk-known");
const coordinates = ["prtk-lat", "prtk-lon", "prtk-height"].map((id) => $(id));

let loaded = false;
let kept: Kept = keptSettings({});
const views = new Map<string, OutputView>();

// ---------------------------------------------------------------------------------------------
// Outputs.

function outputControls(kind: string) {
  return {
    type: $<HTMLSelectElement>(`${kind}-type`),
    path: $(`${kind}-path`),
    browse: $<HTMLButtonElement>(`${kind}-browse`),
  };
}

// Fills the type list (with the kept scheme, when there is one) and shows the view.
function showOutput(kind: string, view: OutputView): void {
  views.set(kind, view);
  const c = outputControls(kind);
  c.type.replaceChildren(
    ...streamTypes.map((t) => new Option(t.label, t.value)),
    ...(view.kept ? [new Option(view.kept.scheme.toUpperCase(), view.kept.scheme)] : []),
  );
  c.type.value = view.type;
  c.path.value = view.path;
  followType(kind);
}

// The placeholder and what may be edited follow the stream type.
function followType(kind: string): void {
  const view = views.get(kind)!;
  const c = outputControls(kind);
  view.type = c.type.value;
  const keptShown = view.kept !== undefined && view.type === view.kept.scheme;
  if (keptShown) c.path.value = view.kept!.text.slice(view.kept!.scheme.length + 3);
  else if (view.kept && c.path.readOnly) c.path.value = "";
  c.path.placeholder = streamTypes.find((t) => t.value === view.type)?.placeholder ?? "";
  c.path.disabled = view.type === "";
  c.path.readOnly = keptShown;
  c.path.title = keptShown ? "Kept as stored; choose another type to replace it" : "";
  c.browse.disabled = view.type !== "file";
}

function outputText(kind: string): string {
  const view = views.get(kind)!;
  return composeOutput({ ...view, path: outputControls(kind).path.value });
}

for (const o of outputs) {
  showOutput(o.kind, { type: o.initial, path: "" });
  outputControls(o.kind).type.addEventListener("change", () => followType(o.kind));
}

// ---------------------------------------------------------------------------------------------
// Form state.

function followKnownPosition(): void {
  for (const f of coordinates) f.disabled = !knownBox.checked;
}

function followSettingsButton(): void {
  settingsButton.disabled = !loaded || configField.value.trim() === "";
}

function edited(): void {
  if (!loaded) return;
  show(status, "Unsaved changes", "neutral");
}

knownBox.addEventListener("change", followKnownPosition);
configField.addEventListener("input", followSettingsButton);
form.addEventListener("input", edited);
form.addEventListener("change", edited);

function fill(cfg: Record<string, unknown>): void {
  const known = (cfg.known_position ?? {}) as Record<string, unknown>;
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? String(v) : "0");
  $("prtk-enabled").checked = cfg.enabled === true;
  $("prtk-trace").value = typeof cfg.trace_level === "number" ? String(cfg.trace_level) : "0";
  configField.value = typeof cfg.config_file === "string" ? cfg.config_file : "";
  for (const o of outputs) showOutput(o.kind, readOutput(cfg[o.kind]));
  $("prtk-vrs").checked = cfg.vrs_position === true;
  knownBox.checked = known.enabled === true;
  $("prtk-lat").value = num(known.latitude);
  $("prtk-lon").value = num(known.longitude);
  $("prtk-height").value = num(known.height);
  kept = keptSettings(cfg);
  followKnownPosition();
}

async function load(): Promise<void> {
  try {
    const cfg = await App.LoadPrtkSettings();
    fill(cfg ?? {});
    loaded = true;
    okButton.disabled = false;
    followSettingsButton();
    show(status, "Ready", "neutral");
  } catch (err) {
    show(status, String(err), "error");
  }
}

// ---------------------------------------------------------------------------------------------
// Browsing.

async function browse(kind: PrtkPathKind, field: HTMLInputElement, button: HTMLButtonElement): Promise<void> {
  button.disabled = true;
  try {
    const path = await App.SelectPrtkPath(kind);
    if (path) {
      field.value = path;
      field.dispatchEvent(new Event("input", { bubbles: true }));
    }
  } catch (err) {
    show(status, String(err), "error");
  } finally {
    button.disabled = kind !== "config" && views.get(kind)?.type !== "file";
  }
}

$<HTMLButtonElement>("prtk-config-browse").addEventListener("click", (e) =>
  browse("config", configField, e.currentTarget as HTMLButtonElement),
);
for (const o of outputs) {
  const c = outputControls(o.kind);
  c.browse.addEventListener("click", () => browse(o.kind, c.path, c.browse));
}

// ---------------------------------------------------------------------------------------------
// Saving.

function record(): Record<string, unknown> | string {
  const numbers: number[] = [];
  for (const [i, name] of ["Latitude", "Longitude", "Height"].entries()) {
    const n = readCoordinate(coordinates[i].value);
    if (n === undefined) return `${name} must be a number`;
    numbers.push(n);
  }
  return {
    enabled: $("prtk-enabled").checked,
    config_file: configField.value.trim(),
    trace_level: Number($("prtk-trace").value),
    cycle_ms: kept.cycle_ms,
    output_1: outputText("output_1"),
    output_2: outputText("output_2"),
    output_rtcm3: outputText("output_rtcm3"),
    vrs_position: $("prtk-vrs").checked,
    known_position: { enabled: knownBox.checked, latitude: numbers[0], longitude: numbers[1], height: numbers[2] },
    reset_cssr_sec: kept.reset_cssr_sec,
    reset_rtk_sec: kept.reset_rtk_sec,
  };
}

form.addEventListener("submit", async (e) => {
  e.preventDefault();
  if (!loaded || okButton.disabled) return;
  // The form's own checks first: the browser shows its message and nothing is sent.
  if (!form.reportValidity()) return;
  const cfg = record();
  if (typeof cfg === "string") {
    show(status, cfg, "error");
    return;
  }
  show(status, "Saving…", "waiting");
  okButton.disabled = true;
  try {
    await App.SavePrtkSettings(cfg);
    show(status, "Saved", "done");
    await quit();
  } catch (err) {
    show(status, String(err), "error");
    okButton.disabled = false;
  }
});

for (const id of ["prtk-cancel", "prtk-close"]) $(id).addEventListener("click", () => void quit());

// The window has no frame: its header moves it.
document.querySelector(".prtk-header")!.addEventListener("mousedown", (e) => {
  const ev = e as MouseEvent;
  if (ev.button !== 0 || (ev.target as HTMLElement).closest("button")) return;
  ev.preventDefault();
  call("Shell.StartDrag").catch(() => undefined);
});

// ---------------------------------------------------------------------------------------------
// Positioning options dialog.

const dialog = $<HTMLDialogElement>("pos2-dialog");
const grid = $<HTMLDivElement>("pos2-grid");
const dialogStatus = $<HTMLSpanElement>("pos2-status");
const dialogOk = $<HTMLButtonElement>("pos2-ok");
let profile = "";

function buildRows(list: PrtkPos2Setting[]): void {
  const heads = ["Key", "Value", "Key", "Value"].map((t) => {
    const h = document.createElement("span");
    h.className = "pos2-head";
    h.textContent = t;
    return h;
  });
  const cells: HTMLElement[] = [];
  list.forEach((s, i) => {
    const id = `pos2-value-${i}`;
    const key = document.createElement("label");
    key.htmlFor = id;
    key.textContent = s.key;
    let value: HTMLInputElement | HTMLSelectElement;
    const choices = choicesFor(s.key, s.value);
    if (choices) {
      value = document.createElement("select");
      value.append(...choices.map((c) => new Option(c.label, c.value)));
      value.value = s.value;
      if (s.value === "") value.selectedIndex = -1;
    } else {
      value = document.createElement("input");
      value.type = "text";
      value.spellcheck = false;
      value.value = s.value;
    }
    value.id = id;
    value.dataset.key = s.key;
    cells.push(key, value);
  });
  grid.replaceChildren(...heads, ...cells);
}

settingsButton.addEventListener("click", async () => {
  const path = configField.value.trim();
  if (path === "") {
    show(status, "Select a CLAS configuration file first", "error");
    return;
  }
  settingsButton.disabled = true;
  show(status, "Loading positioning options…", "waiting");
  try {
    const list = await App.LoadPrtkPos2Settings(path);
    profile = path;
    buildRows(list ?? []);
    show(dialogStatus, `${(list ?? []).length} parameters`, "neutral");
    dialog.showModal();
    show(status, "Ready", "neutral");
  } catch (err) {
    show(status, String(err), "error");
  } finally {
    followSettingsButton();
  }
});

// The field a save refused is marked and brought into view (the list is longer than the dialog), until
// it is edited or saved again.
function markRefused(reason: string): void {
  for (const el of grid.querySelectorAll("[aria-invalid]")) el.removeAttribute("aria-invalid");
  const key = refusedKey(reason);
  const field = [...grid.querySelectorAll<HTMLElement>("[data-key]")].find((el) => el.dataset.key === key);
  if (!field) return;
  field.setAttribute("aria-invalid", "true");
  field.scrollIntoView({ block: "nearest" });
  field.focus({ preventScroll: true });
}

grid.addEventListener("input", (ev) => (ev.target as HTMLElement).removeAttribute("aria-invalid"));

dialogOk.addEventListener("click", async () => {
  const list: PrtkPos2Setting[] = [...grid.querySelectorAll<HTMLInputElement | HTMLSelectElement>("[data-key]")].map(
    (el) => ({ key: el.dataset.key!, value: el.value.trim() }),
  );
  dialogOk.disabled = true;
  show(dialogStatus, "Saving…", "waiting");
  try {
    await App.SavePrtkPos2Settings(profile, list);
    markRefused("");
    dialog.close();
    show(status, "CLAS configuration updated", "done");
  } catch (err) {
    show(dialogStatus, String(err), "error");
    markRefused(String(err));
  } finally {
    dialogOk.disabled = false;
  }
});

for (const id of ["pos2-cancel", "pos2-close"]) $(id).addEventListener("click", () => dialog.close());

void load();
