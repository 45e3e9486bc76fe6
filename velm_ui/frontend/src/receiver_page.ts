// The "Receiver" page (output rate, elevation masks, navigation restart, configuration save) and the
// "Fixed-Position" page (survey-in or a known latitude, longitude and height for a base receiver).
import { readNumber } from "./format";
import type { Payload } from "./runtime";
import {
  byId, esc, inRange, numberOr, panelHtml, panelStatus, rangeMessage, selectHtml, statusLine, type PageHost,
} from "./panel";

const rates = ["1", "5", "10"];
const masks = ["0", "5", "10", "15"];
const resets: [string, string][] = [["0", "0x00 Reset"], ["1", "0x01 Cold Start"], ["2", "0x02 Warm Start"], ["3", "0x03 Hot Start"]];

export const surveyIn = { duralimi_s: 60, acclim_mm: 10000 };
const surveyText = "Survey-in: 60 s / 10 m";

// A number written with at most six decimals, trailing zeros dropped.
export function shortNumber(v: number): string {
  return String(Number(v.toFixed(6)));
}

// How a polled elevation mask is shown: the list entry to select, and whether it is an extra entry;
// undefined for a value that is no mask.
export function elevationEntry(v: unknown): { value: string; extra: boolean } | undefined {
  const n = readNumber(v);
  if (n === undefined || n < 0 || n > 90) return undefined;
  const whole = Math.round(n);
  // The tolerance is exactly one decimal: 9.9 lies within it, though its binary difference exceeds 0.1.
  if (masks.includes(String(whole)) && Math.abs(n - whole) <= 0.1 + 1e-9) return { value: String(whole), extra: false };
  return { value: shortNumber(n), extra: true };
}

export interface Fixed {
  lat: string;
  lon: string;
  h: string;
}

// The three coordinates checked in order: the payload, or the first failure with its field.
export function checkFixed(f: Fixed): { lat: number; lon: number; h: number } | { field: keyof Fixed; message: string } {
  const limits: [keyof Fixed, string, number, number][] = [
    ["lat", "Latitude", -90, 90],
    ["lon", "Longitude", -180, 180],
    ["h", "Ellipsoidal height", -10000, 100000],
  ];
  const out: Record<string, number> = {};
  for (const [key, label, min, max] of limits) {
    const v = inRange(f[key], min, max);
    if (v === undefined) return { field: key, message: rangeMessage(label, min, max) };
    out[key] = v;
  }
  return out as { lat: number; lon: number; h: number };
}

export const noCurrentPosition = "No current position: the receiver has not reported one yet";

// The position "Get current" may load: a reported, valid latitude and longitude (0/0 is what the core
// holds before any position, and an engine epoch without a solution is marked not valid).
export function currentFixed(pos: Payload): { lat: number; lon: number; h: number } | undefined {
  const lat = readNumber(pos.lat);
  const lon = readNumber(pos.lon);
  if (lat === undefined || lon === undefined || !Number.isFinite(lat) || !Number.isFinite(lon)) return undefined;
  if ((lat === 0 && lon === 0) || pos.valid === false) return undefined;
  if (Math.abs(lat) > 90 || Math.abs(lon) > 180) return undefined;
  const h = readNumber(pos.alt) ?? readNumber(pos.height) ?? readNumber(pos.h);
  if (h === undefined || !Number.isFinite(h)) return undefined;
  return { lat, lon, h };
}

// The fixed-position rule: blocked without a receiver or in Rover mode.
export function fixedAvailability(deviceConnected: boolean, messagesMode: string, llh: boolean) {
  const blocked = !deviceConnected || messagesMode === "Rover";
  const status = !deviceConnected
    ? "Connect a device to configure fixed position"
    : messagesMode === "Rover" ? "Disabled in Rover mode" : llh ? "Fixed LLH mode" : surveyText;
  return { blocked, llhControls: !blocked && llh, status };
}

const unit = (u: string) => `<span class="unit">${u}</span>`;
const options = (vs: string[]) => vs.map((v) => [v, v] as [string, string]);

export function receiverHtml(): string {
  const rate = panelHtml(
    "Output Rate",
    "Receiver measurement and output cadence.",
    `<div class="row"><label class="field"><span>Rate</span>${selectHtml("rate-select", options(rates), "1")}${unit("Hz")}</label></div>
    <div class="actions"><button type="button" id="rate-poll" data-receiver-command="true">Poll</button>
      <button type="button" id="rate-set" class="primary" data-receiver-command="true">Set</button>
      ${statusLine('data-panel-status="Output Rate"', "Ready")}</div>`,
  );
  const reset = panelHtml(
    "Simple Test",
    "Restart the receiver navigation engine with the selected reset depth.",
    `<div class="row"><label class="field"><span>Action</span>${selectHtml("reset-select", resets, "3")}</label></div>
    <div class="actions"><button type="button" id="reset-set" class="primary" data-receiver-command="true">Set</button>
      ${statusLine('data-panel-status="Simple Test"', "Ready")}</div>`,
  );
  const elev = panelHtml(
    "Elevation Mask",
    "Minimum satellite elevation used for tracking and navigation.",
    `<div class="row"><label class="field"><span>Track</span>${selectHtml("elev-track", options(masks), "0")}${unit("deg")}</label>
      <label class="field"><span>Navigation</span>${selectHtml("elev-navi", options(masks), "0")}${unit("deg")}</label></div>
    <div class="actions"><button type="button" id="elev-poll" data-receiver-command="true">Poll</button>
      <button type="button" id="elev-set" class="primary" data-receiver-command="true">Set</button>
      ${statusLine('data-panel-status="Elevation Mask"', "Ready")}</div>`,
  );
  const save = panelHtml(
    "CFG-CFG",
    "Persist the current receiver configuration to flash.",
    `<div class="actions"><button type="button" id="cfg-save" class="primary" data-receiver-command="true">Save</button>
      ${statusLine('data-panel-status="CFG-CFG"', "Ready")}</div>`,
  );
  return `<div class="panels columns"><div class="column">${rate}${reset}</div><div class="column">${elev}${save}</div></div>`;
}

export function fixedHtml(): string {
  const coord = (id: string, label: string, min: number, max: number, value: string, step: string, u = "") =>
    `<label class="field"><span>${esc(label)}</span><input id="${id}" type="number" min="${min}" max="${max}"
      step="${step}" value="${value}" />${u}</label>`;
  return `<div class="panels">${panelHtml(
    "Fixed Position",
    "",
    `<p class="notice"><span class="badge">BASE</span>In Base mode, set the receiver's known fixed position using
      Survey-in or manually entered coordinates. Not all receiver models support this feature.</p>
    <div class="row"><label class="field"><span>Mode</span>${selectHtml("fixed-mode", [["auto", "Auto"], ["llh", "Fixed LLH"]], "auto")}</label></div>
    <div class="row">${coord("fixed-lat", "Latitude", -90, 90, "0.00000000", "any")}
      ${coord("fixed-lon", "Longitude", -180, 180, "0.00000000", "any")}
      ${coord("fixed-h", "Ellipsoidal height", -10000, 100000, "0.000", "any", unit("m"))}</div>
    <div class="actions"><button type="button" id="fixed-current">Get current</button>
      <button type="button" id="fixed-poll" data-receiver-command="true">Poll</button>
      <button type="button" id="fixed-unlock" data-receiver-command="true">Unlock</button>
      <button type="button" id="fixed-set" class="primary" data-receiver-command="true">Set</button>
      ${statusLine('data-panel-status="Fixed Position"', surveyText)}</div>`,
    "wide",
  )}</div>`;
}

export class ReceiverPages {
  // The rule's status last shown: the rule runs again on many events (the connect sequence's among
  // them), and only a change of the rule may replace what the panel says, such as a refused value.
  private ruleStatus = "";

  constructor(
    private readonly host: PageHost,
    private readonly messagesMode: () => string,
  ) {}

  mount(): void {
    byId("page-receiver").insertAdjacentHTML("beforeend", receiverHtml());
    byId("page-fixed").insertAdjacentHTML("beforeend", fixedHtml());
  }

  wire(): void {
    const send = this.host.gate.send.bind(this.host.gate);
    const on = (id: string, fn: () => void) => byId(id).addEventListener("click", fn);
    on("rate-poll", () => {
      panelStatus("Output Rate", "Polling…", "waiting");
      void send("rate_poll");
    });
    on("rate-set", () => {
      panelStatus("Output Rate", "Applying…", "waiting");
      void send("apply_rate", { hz: numberOr(byId<HTMLSelectElement>("rate-select").value, 1) });
    });
    on("elev-poll", () => {
      panelStatus("Elevation Mask", "Polling…", "waiting");
      void send("elev_poll");
    });
    on("elev-set", () => {
      panelStatus("Elevation Mask", "Applying…", "waiting");
      void send("elev_set", {
        trk_deg: numberOr(byId<HTMLSelectElement>("elev-track").value, 0),
        navi_deg: numberOr(byId<HTMLSelectElement>("elev-navi").value, 0),
      });
    });
    on("reset-set", () => {
      panelStatus("Simple Test", "Applying…", "waiting");
      void send("simple_rst_set", { mode: numberOr(byId<HTMLSelectElement>("reset-select").value, 3) });
    });
    on("cfg-save", () => {
      panelStatus("CFG-CFG", "Saving…", "waiting");
      void send("cfg_save");
    });
    on("fixed-current", () => this.getCurrent());
    on("fixed-poll", () => {
      panelStatus("Fixed Position", "Polling…", "waiting");
      void send("cfgfixedllax_poll");
    });
    on("fixed-unlock", () => {
      panelStatus("Fixed Position", "Applying…", "waiting");
      void send("cfgfixed_unlock");
    });
    on("fixed-set", () => void this.setFixed());
    byId("fixed-mode").addEventListener("change", () => this.host.refresh());
  }

  private get llh(): boolean {
    return byId<HTMLSelectElement>("fixed-mode").value === "llh";
  }

  // "rate.update" {hz}
  onRate(p: Payload): void {
    const hz = readNumber(p.hz);
    if (hz === undefined || hz <= 0) {
      panelStatus("Output Rate", "Invalid rate response", "error");
      return;
    }
    // A rate outside the list leaves the list without a selection.
    byId<HTMLSelectElement>("rate-select").value = String(hz);
    panelStatus("Output Rate", `Polled — ${hz} Hz`, "done");
    this.host.gate.answered("rate_poll");
  }

  // "elev.update" {trk_deg, navi_deg}
  onElevation(p: Payload): void {
    const shown: string[] = [];
    let valid = true;
    for (const [id, key] of [["elev-track", "trk_deg"], ["elev-navi", "navi_deg"]] as const) {
      const select = byId<HTMLSelectElement>(id);
      const entry = elevationEntry(p[key]);
      if (!entry) {
        valid = false;
        continue;
      }
      for (const o of [...select.options]) if (o.dataset.polled === "true") o.remove();
      if (entry.extra) {
        const o = new Option(`${entry.value} (Polled)`, entry.value);
        o.dataset.polled = "true";
        select.add(o);
      }
      select.value = entry.value;
      shown.push(entry.value);
    }
    if (valid) panelStatus("Elevation Mask", `Polled — Track ${shown[0]}° Navi ${shown[1]}°`, "done");
    else panelStatus("Elevation Mask", "Invalid elevation mask response", "error");
    this.host.gate.answered("elev_poll");
  }

  // "fixedllax.update" {lat, lon, h}
  onFixed(p: Payload): void {
    this.fill(readNumber(p.lat) ?? 0, readNumber(p.lon) ?? 0, readNumber(p.h) ?? 0);
    panelStatus("Fixed Position", "Polled", "done");
  }

  private fill(lat: number, lon: number, h: number): void {
    byId<HTMLInputElement>("fixed-lat").value = lat.toFixed(8);
    byId<HTMLInputElement>("fixed-lon").value = lon.toFixed(8);
    byId<HTMLInputElement>("fixed-h").value = h.toFixed(3);
  }

  private getCurrent(): void {
    const current = currentFixed(this.host.state.position);
    if (!current) {
      // The fields stay as they are: a Set must never send a position nobody measured.
      panelStatus("Fixed Position", noCurrentPosition, "error");
      return;
    }
    this.fill(current.lat, current.lon, current.h);
    panelStatus("Fixed Position", "Loaded current position", "done");
  }

  private async setFixed(): Promise<void> {
    panelStatus("Fixed Position", "Applying…", "waiting");
    if (!this.llh) {
      await this.host.gate.send("cfgsurvey_set", { ...surveyIn });
      return;
    }
    const checked = checkFixed({
      lat: byId<HTMLInputElement>("fixed-lat").value,
      lon: byId<HTMLInputElement>("fixed-lon").value,
      h: byId<HTMLInputElement>("fixed-h").value,
    });
    if ("field" in checked) {
      panelStatus("Fixed Position", checked.message, "error");
      byId(`fixed-${checked.field}`).focus();
      return;
    }
    await this.host.gate.send("cfgfixedllax_set", checked);
  }

  // The fixed-position rule; the gate then settles the receiver-command buttons.
  availability(): void {
    const rule = fixedAvailability(this.host.state.deviceConnected, this.messagesMode(), this.llh);
    byId<HTMLSelectElement>("fixed-mode").disabled = rule.blocked;
    for (const id of ["fixed-current", "fixed-lat", "fixed-lon", "fixed-h"]) {
      byId<HTMLInputElement>(id).disabled = !rule.llhControls;
    }
    byId("fixed-poll").dataset.available = String(rule.llhControls);
    byId("fixed-set").dataset.available = String(!rule.blocked);
    byId("fixed-unlock").dataset.available = String(!rule.blocked);
    if (rule.status === this.ruleStatus) return;
    this.ruleStatus = rule.status;
    panelStatus("Fixed Position", rule.status, "neutral");
  }
}
