// The "NTRIP Client" page: the core's client settings, the caster's mountpoints, and the connection
// that feeds the caster's corrections to the receiver. The core keeps the settings and the stored
// password; the page sends a password only when one was typed and never shows the stored one.
import { readNumber, showBytes, text } from "./format";
import { uiCommandError, type CommandError, type Tone } from "./gate";
import type { Payload } from "./runtime";
import { byId, selectHtml, showStatus, type PageHost } from "./panel";

export interface NtripForm {
  server: string;
  port: string;
  mountpoint: string;
  user: string;
  password: string;
  version: string;
  enabled: boolean;
  autoConnect: boolean;
  sendGGA: boolean;
  logToFile: boolean;
}

type Check<T> = { ok: T } | { field: "server" | "port" | "mountpoint"; message: string };

// What is wrong with a caster's server field: it names a host (a name or an address) and nothing
// else; the scheme, the user and the path have fields or defaults of their own. Empty when it is fine.
export function serverProblem(server: string): string {
  if (server === "") return "Server is required";
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(server)) return "Server must be a host name or address, without a scheme such as http://";
  if (server.includes("@")) return "Server must be a host name or address, without a user (use the User field)";
  if (server.includes("/")) return "Server must be a host name or address, without a path";
  if (/\s/.test(server)) return "Server must be a host name or address, without spaces";
  if (server.length > 253) return "Server must be at most 253 characters";
  return "";
}

// Server and port, as save and refresh need them.
export function checkCaster(f: NtripForm): Check<{ base_url: string; port: number }> {
  const server = f.server.trim();
  const problem = serverProblem(server);
  if (problem !== "") return { field: "server", message: problem };
  const t = f.port.trim();
  const port = Number(t);
  if (t === "" || !Number.isInteger(port) || port < 1 || port > 65535) {
    return { field: "port", message: "Port must be between 1 and 65535" };
  }
  return { ok: { base_url: server, port } };
}

export function savePayload(f: NtripForm): Check<Payload> {
  const caster = checkCaster(f);
  if (!("ok" in caster)) return caster;
  const mountpoint = f.mountpoint.trim().replace(/^\/+/, "");
  if (mountpoint === "") return { field: "mountpoint", message: "Mountpoint is required" };
  const payload: Payload = {
    ...caster.ok,
    mountpoint,
    user: f.user.trim(),
    sendGGA: f.sendGGA,
    log_to_file: f.logToFile,
    enabled: f.enabled,
    auto_connect: f.autoConnect,
    ntrip_ver: f.version,
  };
  // An empty field keeps the stored password.
  if (f.password !== "") payload.password = f.password;
  return { ok: payload };
}

export function sourceTablePayload(f: NtripForm): Check<Payload> {
  const caster = checkCaster(f);
  if (!("ok" in caster)) return caster;
  const payload: Payload = { ...caster.ok };
  const user = f.user.trim();
  if (user !== "") payload.user = user;
  if (f.password !== "") payload.password = f.password;
  return { ok: payload };
}

// The mountpoint names of a source-table event, in their order.
export function mountpoints(p: Payload): string[] {
  const list = Array.isArray(p.mountpoints) ? p.mountpoints : [];
  return list
    .map((m) => (m && typeof m === "object" ? text((m as Payload).mountpoint) : ""))
    .filter((m) => m !== "");
}

// Why the client's last attempt failed while it tries again ("connecting" at level "error"), or
// nothing while it is on its way or connected.
export function retryFailure(p: Payload): string {
  if (text(p.state) !== "connecting" || text(p.level) !== "error") return "";
  return text(p.reason) || "connection failed";
}

export function ntripHtml(): string {
  const field = (label: string, control: string, cls = "") =>
    `<label class="field${cls ? ` ${cls}` : ""}"><span>${label}</span>${control}</label>`;
  const check = (id: string, label: string, checked: boolean) =>
    `<label class="check"><input type="checkbox" id="${id}"${checked ? " checked" : ""} />${label}</label>`;
  return `<div class="panels"><section class="panel wide ntrip">
    <div class="ntrip-head"><p class="intro">Download RTCM corrections from a caster and write them to the connected receiver.</p>
      <button type="submit" form="ntrip-form" id="ntrip-save">Save</button>
      <button type="button" id="ntrip-connect" class="primary">Connect</button>
      <p class="panel-status tone-neutral" id="ntrip-form-status" role="status"></p></div>
    <div class="ntrip-strip"><span class="dot" id="ntrip-dot" data-state="disconnected"></span>
      <span id="ntrip-state">Disconnected</span><span id="ntrip-traffic">Rx 0 B · Tx 0 B</span></div>
    <form id="ntrip-form" novalidate autocomplete="off">
      <div class="form-grid">
      ${field("Server", `<input id="ntrip-server" type="text" maxlength="253" required placeholder="caster.example.net" spellcheck="false" />`)}
      ${field("Port", `<input id="ntrip-port" type="number" min="1" max="65535" step="1" value="2101" required />`)}
      ${field("Mountpoint", `<span class="with-button"><input id="ntrip-mount" type="text" maxlength="255" required list="ntrip-mounts"
          placeholder="Select or enter mountpoint" spellcheck="false" /><datalist id="ntrip-mounts"></datalist>
        <button type="button" id="ntrip-refresh" class="small" title="Refresh mountpoints" aria-label="Refresh mountpoints">↻</button></span>`)}
      ${field("Username", `<input id="ntrip-user" type="text" maxlength="512" spellcheck="false" />`)}
      ${field("Password", `<input id="ntrip-password" type="password" maxlength="512" placeholder="Optional" autocomplete="new-password" />`)}
      ${field("NTRIP Version", selectHtml("ntrip-version", [["v1", "NTRIP v1"], ["v2", "NTRIP v2"]], "v1"))}
      </div>
      <div class="row">${check("ntrip-enabled", "Enabled", true)}${check("ntrip-auto", "Auto Connect", true)}
        ${check("ntrip-gga", "Send GGA", true)}${check("ntrip-log", "Log to File", false)}</div>
    </form></section></div>`;
}

const formFields = [
  "ntrip-server", "ntrip-port", "ntrip-mount", "ntrip-user", "ntrip-password", "ntrip-version", "ntrip-enabled",
  "ntrip-auto", "ntrip-gga", "ntrip-log", "ntrip-refresh", "ntrip-save",
];

export class NtripPage {
  // A client runs (connecting, retrying or connected): the button stops it.
  private active = false;
  private connectAfterSave = false;
  // The failure last written to the main status line, so that each retry does not write it again.
  private shownFailure = "";
  // Fields the operator changed since the page was loaded: the stored settings, which may arrive
  // after the operator has begun typing on a busy machine, fill only the others.
  private readonly typed = new Set<string>();

  constructor(private readonly host: PageHost) {}

  mount(): void {
    byId("page-ntrip").insertAdjacentHTML("beforeend", ntripHtml());
  }

  wire(): void {
    byId("ntrip-form").addEventListener("submit", (ev) => {
      ev.preventDefault();
      this.connectAfterSave = false;
      void this.save();
    });
    byId("ntrip-form").addEventListener("input", (ev) => {
      const id = (ev.target as HTMLElement | null)?.id;
      if (id) this.typed.add(id);
    });
    byId("ntrip-connect").addEventListener("click", () => void this.connectOrDisconnect());
    byId("ntrip-refresh").addEventListener("click", () => void this.refreshMountpoints());
    // A call the desktop process refused ends "Saving…" or "Fetching…" with its reason.
    window.addEventListener(uiCommandError, (ev) => {
      const { action, error } = (ev as CustomEvent<CommandError>).detail;
      if (action.startsWith("ntrip_")) this.status(error, "error");
    });
  }

  private status(message: string, tone: Tone = "neutral"): void {
    showStatus(byId("ntrip-form-status"), message, tone);
  }

  private input(id: string): HTMLInputElement {
    return byId<HTMLInputElement>(id);
  }

  form(): NtripForm {
    return {
      server: this.input("ntrip-server").value,
      port: this.input("ntrip-port").value,
      mountpoint: this.input("ntrip-mount").value,
      user: this.input("ntrip-user").value,
      password: this.input("ntrip-password").value,
      version: byId<HTMLSelectElement>("ntrip-version").value,
      enabled: this.input("ntrip-enabled").checked,
      autoConnect: this.input("ntrip-auto").checked,
      sendGGA: this.input("ntrip-gga").checked,
      logToFile: this.input("ntrip-log").checked,
    };
  }

  private refused(c: { field: string; message: string }): void {
    this.status(c.message, "error");
    this.input(c.field === "mountpoint" ? "ntrip-mount" : `ntrip-${c.field}`).focus();
  }

  // The page is loaded from the core each time it is opened.
  open(): void {
    if (!this.host.state.bridgeConnected) {
      this.status("Core bridge unavailable", "error");
      return;
    }
    this.status("Loading configuration…", "waiting");
    this.typed.clear();
    void this.host.gate.send("ntrip_get");
    void this.host.gate.send("ntrip_status");
  }

  private async save(): Promise<boolean> {
    const checked = savePayload(this.form());
    if (!("ok" in checked)) {
      this.refused(checked);
      return false;
    }
    this.status("Saving…", "waiting");
    const id = await this.host.gate.send("ntrip_save", checked.ok);
    // A failed save keeps what was typed, the password included.
    if (id !== "") this.input("ntrip-password").value = "";
    return id !== "";
  }

  private async connectOrDisconnect(): Promise<void> {
    if (this.active) {
      this.status("Disconnecting…", "waiting");
      await this.host.gate.send("ntrip_disconnect");
      return;
    }
    if (!this.host.state.deviceConnected) {
      this.status("Connect a receiver first", "error");
      return;
    }
    // The connection is asked for when the core confirms the save.
    this.connectAfterSave = true;
    if (!(await this.save())) this.connectAfterSave = false;
  }

  private async refreshMountpoints(): Promise<void> {
    const checked = sourceTablePayload(this.form());
    if (!("ok" in checked)) {
      this.refused(checked);
      return;
    }
    this.status("Fetching mountpoints…", "waiting");
    await this.host.gate.send("ntrip_sourcetable", checked.ok);
  }

  // "ntrip.config": the stored settings; the stored password only shows as a placeholder.
  onConfig(p: Payload): void {
    const value = (id: string, v: string) => {
      if (!this.typed.has(id)) byId<HTMLInputElement | HTMLSelectElement>(id).value = v;
    };
    const checked = (id: string, v: boolean) => {
      if (!this.typed.has(id)) this.input(id).checked = v;
    };
    value("ntrip-server", text(p.base_url));
    value("ntrip-port", String(readNumber(p.port) ?? 2101));
    value("ntrip-mount", text(p.mountpoint));
    value("ntrip-user", text(p.user));
    value("ntrip-version", text(p.ntrip_ver) || "v1");
    checked("ntrip-enabled", p.enabled !== false);
    checked("ntrip-auto", p.auto_connect !== false);
    checked("ntrip-gga", p.sendGGA !== false);
    checked("ntrip-log", p.log_to_file === true);
    value("ntrip-password", "");
    this.input("ntrip-password").placeholder = p.password_configured === true ? "****" : "Optional";
  }

  // "ntrip.status" {state, display}
  onStatus(p: Payload): void {
    const state = text(p.state) || "disconnected";
    // A save is the settings' news, not the client's: the client's state stays as it was.
    if (state === "config_saved") return this.onSaved();
    const display = text(p.display) || text(p.state) || "Disconnected";
    const failure = retryFailure(p);
    byId("ntrip-dot").dataset.state = failure !== "" ? "error" : state;
    byId("ntrip-state").textContent = display;
    if (state === "connecting" || state === "connected") this.host.state.ntripActive = true;
    else if (state === "disconnected" || state === "error" || state === "skipped") this.host.state.ntripActive = false;
    this.active = this.host.state.ntripActive;
    this.host.refresh();
    if (failure === "") this.shownFailure = "";
    switch (state) {
      case "error":
        this.connectAfterSave = false;
        this.status(display, "error");
        break;
      case "connecting":
        if (failure === "") {
          this.status("Connecting…", "waiting");
          break;
        }
        // The last attempt failed (a refused login, an unreachable caster) and the client tries
        // again until it is stopped: a failure, shown as one here and once in the main status line.
        this.connectAfterSave = false;
        this.status(`Connection failed — ${failure}; retrying`, "error");
        if (failure !== this.shownFailure) {
          this.shownFailure = failure;
          this.host.status(`NTRIP: connection failed — ${failure}`, "error");
        }
        break;
      case "connected":
        this.connectAfterSave = false;
        this.status("Connected", "done");
        break;
      case "disconnected":
        this.status("Disconnected");
        break;
    }
  }

  private onSaved(): void {
    // What was typed is stored now: the settings that follow show it.
    this.typed.clear();
    this.status("Configuration saved", "done");
    if (this.connectAfterSave) {
      this.connectAfterSave = false;
      this.status("Connecting…", "waiting");
      void this.host.gate.send("ntrip_connect");
    }
  }

  // "ntrip.sourcetable" {mountpoints}
  onSourceTable(p: Payload): void {
    const names = mountpoints(p);
    if (names.length === 0) {
      this.status("No mountpoints returned", "error");
      return;
    }
    byId("ntrip-mounts").replaceChildren(...names.map((n) => new Option(n, n)));
    const field = this.input("ntrip-mount");
    if (field.value.trim() === "") field.value = names[0];
    this.status(`${names.length} mountpoints loaded`, "done");
  }

  // "ntrip.bytes" {rx, tx}
  onBytes(p: Payload): void {
    byId("ntrip-traffic").textContent = `Rx ${showBytes(p.rx)} B · Tx ${showBytes(p.tx)} B`;
  }

  // A failed NTRIP action reads as an error state of the client.
  outcome(action: string, ok: boolean, error: string): void {
    if (ok || !action.startsWith("ntrip_")) return;
    this.onStatus({ state: "error", display: error || "NTRIP command failed" });
  }

  // While a client runs (retrying included) the form is locked and the button stops the client.
  availability(): void {
    const { bridgeConnected, deviceConnected } = this.host.state;
    if (!bridgeConnected) this.active = false;
    const locked = !bridgeConnected || this.active;
    for (const id of formFields) this.input(id).disabled = locked;
    const button = byId<HTMLButtonElement>("ntrip-connect");
    button.textContent = this.active ? "Disconnect" : "Connect";
    button.classList.toggle("danger", this.active);
    button.classList.toggle("primary", !this.active);
    button.disabled = !(bridgeConnected && (deviceConnected || this.active));
    button.title = !bridgeConnected
      ? "Core bridge unavailable"
      : deviceConnected || this.active ? "" : "Connect a receiver first";
  }
}
