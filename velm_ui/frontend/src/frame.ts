// The main window's frame: header with the receiver link controls and the application menu, the
// navigation of sections and pages, the NTRIP receive bar, the footer, and the page state that every
// page of the window reads.
import { deviceEntries, ntripCycle, ntripCycleBytes, readNumber, segments, showBytes, tcpEntry, text } from "./format";
import { CommandGate, type Panel, type Tone } from "./gate";
import type { Payload } from "./runtime";

export interface PageState {
  bridgeConnected: boolean;
  deviceConnected: boolean;
  position: Payload;
  modePollSeen: Set<number>;
  modePollPending: boolean;
  tcpAddr: string;
  rawLogEnabled: boolean;
  rawLogActive: boolean;
  rawLogPath: string; // the open raw log file, relative to the folder Korvane was started from
  ntripActive: boolean;
  // Why the core ended the receiver link (a firmware failure, a lost port), until a link comes up.
  linkClosed: string;
  // The page hears nothing from the desktop process (its event stream is lost): nothing shown is
  // live, and nothing that needs the desktop process can be done.
  desktopLost: boolean;
}

export function newPageState(): PageState {
  return {
    bridgeConnected: false,
    deviceConnected: false,
    position: {},
    modePollSeen: new Set(),
    modePollPending: false,
    tcpAddr: "",
    rawLogEnabled: false,
    rawLogActive: false,
    rawLogPath: "",
    ntripActive: false,
    linkClosed: "",
    desktopLost: false,
  };
}

export const sections = [
  { id: "monitor", label: "Monitor", pages: [["gnss", "GNSS"], ["output", "Output"]] },
  { id: "configuration", label: "Configuration", pages: [["messages", "Messages"], ["receiver", "Receiver"], ["fixed", "Fixed-Position"]] },
  { id: "tools", label: "Tools", pages: [["commands", "Commands"], ["ntrip", "NTRIP Client"], ["firmware", "Firmware"], ["about", "About"]] },
] as const;

export const bauds = [9600, 115200, 230400, 460800, 921600];
const defaultBaud = 230400;
// The commands of a connect, whose completion says less than the link's own state.
const linkActions: ReadonlySet<string> = new Set(["tcp_set", "serial_set", "connect"]);

const plugIcon = (joined: boolean) =>
  joined
    ? `<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M7 12h4m2 0h4M9 8v8M15 8v8M3 12h4M17 12h4" /></svg>`
    : `<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M6 8v8M10 8v8M3 12h3M18 12h3M14 8v8M18 8v8M10 12h1M13 12h1" /></svg>`;

const logo = `<svg class="logo" viewBox="0 0 32 32" aria-hidden="true"><circle cx="16" cy="16" r="14" /><path d="M16 4v24M4 16h24M8 8l16 16" /></svg>`;

function esc(s: string): string {
  return s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

export function frameHtml(): string {
  const nav = sections
    .map((s, i) => `<button type="button" class="section" role="tab" id="section-${s.id}" data-section="${s.id}"
        aria-pressed="${i === 0}" tabindex="${i === 0 ? 0 : -1}">${esc(s.label)}</button>`)
    .join("");
  const tabRows = sections
    .map((s, i) => `<div class="tabs" role="tablist" id="tabs-${s.id}" data-section="${s.id}"${i === 0 ? "" : " hidden"}>${s.pages
      .map(([id, label], j) => `<button type="button" role="tab" class="tab" id="tab-${id}" data-page="${id}"
          aria-controls="page-${id}" aria-selected="${j === 0}" tabindex="${j === 0 ? 0 : -1}">${esc(label)}</button>`)
      .join("")}</div>`)
    .join("");
  const pages = sections
    .flatMap((s) => s.pages.map(([id, label]) => `<section class="page" id="page-${id}" data-section="${s.id}" role="tabpanel"
        aria-labelledby="tab-${id}"${id === "gnss" ? "" : " hidden"}><h2>${esc(label)}</h2></section>`))
    .join("");
  return `
  <header class="app-header">
    <button type="button" id="brand" class="brand" title="Korvane">${logo}<span><strong>Korvane</strong><small>Receiver configuration</small></span></button>
    <span class="bridge" id="bridge-indicator"><span class="dot" id="bridge-dot"></span><span id="bridge-label" title="Bridge disconnected">Bridge</span></span>
    <label class="field"><span>Device</span><select id="device-select" disabled><option value="">Waiting for bridge…</option></select></label>
    <button type="button" id="refresh-ports" class="icon" title="Refresh serial ports" aria-label="Refresh serial ports" disabled>↻</button>
    <label class="field" id="baud-field"><span>Baud</span><select id="baud-select" disabled>${bauds
      .map((b) => `<option value="${b}"${b === defaultBaud ? " selected" : ""}>${b}</option>`)
      .join("")}</select></label>
    <label class="field" id="tcp-field" hidden><span>IP:Port</span><input id="tcp-addr" type="text" maxlength="320"
      placeholder="192.168.1.10:5000" spellcheck="false" autocomplete="off" disabled /></label>
    <button type="button" id="connect-btn" class="icon" title="Connect device" aria-label="Connect device" disabled>${plugIcon(false)}</button>
    <button type="button" id="rawlog-btn" class="icon rawlog" title="Connect a device to control raw recording"
      aria-label="Record raw device data to logs" aria-pressed="false" disabled><svg viewBox="0 0 24 24" aria-hidden="true"><circle cx="12" cy="12" r="6" /></svg><span class="mark" hidden></span></button>
    <span class="spacer"></span>
    <div class="menu-wrap">
      <button type="button" id="menu-btn" class="icon" title="Application menu" aria-label="Application menu"
        aria-haspopup="menu" aria-expanded="false">☰</button>
      <div id="app-menu" class="menu" role="menu" hidden>
        <button type="button" role="menuitem" id="menu-install" hidden>Install application launcher</button>
        <button type="button" role="menuitemcheckbox" id="menu-autolog" aria-checked="false" disabled>Auto log raw data<span
          class="menu-note" id="menu-autolog-where">${rawLogNote(newPageState())}</span></button>
        <button type="button" role="menuitem" id="menu-prtk" hidden>PRTK settings</button>
        <hr />
        <button type="button" role="menuitem" id="menu-exit">Exit</button>
      </div>
    </div>
  </header>
  <nav class="app-nav">
    <div class="sections" role="tablist">${nav}</div>
    <div class="ntrip-rx" title="0 B of 10 MiB cycle"><span>NTRIP</span><span class="bar" id="ntrip-bar">${"<i></i>".repeat(10)}</span></div>
  </nav>
  <div class="tab-row">${tabRows}<span class="spacer"></span><div id="output-controls" class="tab-controls" hidden></div><div id="plot-controls" class="tab-controls"></div></div>
  <main id="pages">${pages}</main>
  <div id="settings-alert" class="settings-alert" role="alert" hidden><span id="settings-alert-text"></span><button
    type="button" id="settings-alert-dismiss" title="Dismiss" aria-label="Dismiss">×</button></div>
  <footer class="app-footer"><span id="footer-link">Core bridge starting</span><span id="footer-status" class="tone-neutral">Ready</span><span id="footer-engine" role="status" hidden></span><span id="footer-io">Rx 0 B · Tx 0 B</span></footer>`;
}

const $ = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;

export interface FrameHooks {
  openLink(url: string): void;
  quit(): Promise<void>;
  installLauncher(): Promise<string>;
  openPrtkSettings(): Promise<unknown>;
  // Has the desktop process send the plugin flags again ("plugin.config"): they are set by hand.
  pluginConfig?(): Promise<unknown>;
  // The operator closed the notice of this refusal: a page loaded later is not shown it again.
  dismissSettingsNotice?(refusal: Payload): Promise<unknown>;
  environment(): Promise<{ platform: string }>;
  // Page-specific reactions that later pages plug in.
  deviceWentUp?(): void;
  deviceWentDown?(): void;
  availability?(): void;
  engineActive?(active: boolean): void;
  // The engine's state as the footer shows it (empty when none), to be shown whole elsewhere.
  engineShown?(shown: string, failed: boolean): void;
  pageOpened?(page: string): void;
  commandOutcome?(action: string, ok: boolean, error: string): void;
}

declare const __MAKER_SITE__: string;
export const makerSite = typeof __MAKER_SITE__ === "string" ? __MAKER_SITE__ : "https://korvane.example/";

// What the footer's engine field shows after an engine status. A failure (an "error" status) stands
// over the stop that follows it, until the next connect decides anew: the engine starts, or is off
// (no plugin, or switched off), which shows nothing.
export function engineLine(failure: string, state: string, message: string): { failure: string; shown: string } {
  if (state === "error") failure = message || "PRTK error";
  else if (state === "starting" || state === "off") failure = "";
  return { failure, shown: failure || (state === "off" ? "" : message) };
}

// Where the raw device log goes, said wherever it is switched on: the core writes it under logs/ in
// the folder Korvane was started from, one file per connection.
const rawLogFolder = "in the folder Korvane was started from";
export function rawLogText(s: Pick<PageState, "rawLogEnabled" | "rawLogActive" | "rawLogPath">): string {
  if (s.rawLogActive && s.rawLogPath !== "") return `Recording raw device data to ${s.rawLogPath} ${rawLogFolder}`;
  if (s.rawLogEnabled) return `Raw device data will be recorded under logs/ ${rawLogFolder} once a device connects`;
  return `Record raw device data under logs/ ${rawLogFolder}`;
}

// The same, short, under the menu's switch.
export function rawLogNote(s: Pick<PageState, "rawLogActive" | "rawLogPath">): string {
  return s.rawLogActive && s.rawLogPath !== "" ? `Recording to ${s.rawLogPath}` : `Into logs/ ${rawLogFolder}`;
}

export class Frame {
  readonly state = newPageState();
  readonly gate: CommandGate;
  private readonly remembered = new Map<string, string>();
  private currentSection = "monitor";
  private currentPage = "gnss";
  // The link's failure since the last connect. The completions of the connect's commands travel
  // another way than the link's state and may come after it: they must not hide it.
  private linkFailure = "";
  private lastPrtkStatus = ""; // state and message of the last engine status shown
  // Why the engine failed to start or stopped, kept on show until the next connect decides anew: the
  // status line below is taken over by every command's completion.
  private engineFailure = "";
  // The operator picked the device on this page: a core that comes back (restarted) does not change it.
  private deviceChosen = false;
  // The operator chose Exit: the end of the event stream that follows is the desktop's own end.
  private exiting = false;
  // A raw recording switch was sent and the core has not yet answered it: the switch is stored (or
  // refused) only then, and its controls stay held until that answer.
  private rawLogSwitching = false;
  // The refusal the settings notice shows, as the desktop process sent it.
  private shownRefusal: Payload | undefined;

  constructor(
    send: (action: string, payload: Payload) => Promise<string>,
    private readonly hooks: FrameHooks,
  ) {
    this.gate = new CommandGate({
      sendCommand: send,
      events: window,
      panelStatus: (panel, message, tone) => this.panelStatus(panel, message, tone),
      mainStatus: (message, tone) => this.status(message, tone),
      buttons: (enabled, held) => this.buttons(enabled, held),
      pollAnswered: () => this.state.modePollSeen.size,
      pollEnded: () => {
        this.state.modePollPending = false;
      },
      outcome: (action, ok, error) => {
        if (ok && this.linkFailure !== "" && linkActions.has(action)) this.status(this.linkFailure, "error");
        // The core reports the raw log's file before it completes the switch.
        if (ok && action === "raw_log_set") {
          this.status(this.state.rawLogEnabled ? rawLogText(this.state) : "Raw recording off", "done");
        }
        if (action === "raw_log_set") {
          this.rawLogSwitching = false;
          this.refreshRawLog();
        }
        this.hooks.commandOutcome?.(action, ok, error);
      },
    });
    for (const s of sections) this.remembered.set(s.id, s.pages[0][0]);
  }

  status(message: string, tone: Tone = "neutral"): void {
    const el = $("footer-status");
    el.textContent = message;
    el.className = `tone-${tone}`;
  }

  panelStatus(panel: Panel, message: string, tone: Tone): void {
    const el = document.querySelector<HTMLElement>(`[data-panel-status="${panel}"]`);
    if (!el) return;
    el.textContent = message;
    el.className = `panel-status tone-${tone}`;
  }

  // Builds the frame into the mount element.
  mount(root: HTMLElement): void {
    root.innerHTML = frameHtml();
    $("brand").addEventListener("click", () => this.hooks.openLink(makerSite));
  }

  // The application menu waits for the environment; the rest of the start-up goes on meanwhile.
  startMenu(): void {
    const install = $("menu-install");
    this.hooks
      .environment()
      .then((env) => (install.hidden = env?.platform !== "linux"))
      .catch(() => (install.hidden = true))
      .finally(() => this.wireMenu());
  }

  wire(): void {
    this.wireNavigation();
    this.wireLink();
    $("settings-alert-dismiss").addEventListener("click", () => {
      $("settings-alert").hidden = true;
      const refusal = this.shownRefusal;
      this.shownRefusal = undefined;
      if (refusal) void this.hooks.dismissSettingsNotice?.(refusal).catch(() => undefined);
    });
    this.setDevice({ connected: false });
  }

  // ---- events ----

  onBridgeConnection(p: Payload): void {
    const connected = p.connected === true;
    this.state.bridgeConnected = connected;
    $("bridge-dot").classList.toggle("on", connected);
    $("bridge-label").title = connected ? "Bridge connected" : "Bridge disconnected";
    $("bridge-indicator").dataset.connected = String(connected);
    if (!connected) {
      this.lastPrtkStatus = "";
      // A bridge loss is a link loss too; the footer then names the bridge, not the device.
      this.onLink({ connected: false });
      this.state.ntripActive = false;
      this.showNtripBar(0);
      for (const id of ["command-file", "firmware-file"]) {
        const f = document.getElementById(id) as HTMLInputElement | null;
        if (f) f.value = "";
      }
    }
    $("footer-link").textContent = connected ? "Core bridge connected" : "Core bridge unavailable";
    this.refreshControls();
  }

  // The event stream is lost, at its end or at a failed attempt to open it again. Every later attempt
  // comes here too: the page is put down once and only its words change. `ended`: the stream will not
  // come back.
  onEventsLost(ended: boolean): void {
    const first = !this.state.desktopLost;
    this.state.desktopLost = true;
    if (first) {
      // The bridge, the receiver link, the engine and the NTRIP client all lived in or behind the
      // desktop process: none of them can be taken as running any longer.
      this.onBridgeConnection({ connected: false });
      this.engineFailure = "";
      this.showEngine("off", "");
      this.hooks.engineActive?.(false);
      this.desktopMenu();
    }
    const over = ended || this.exiting;
    $("footer-link").textContent = over ? "Desktop process ended" : "Desktop process unavailable";
    if (this.exiting) this.status("Korvane has exited");
    else if (ended) this.status("The Korvane desktop process has ended", "error");
    else this.status("Lost the connection to the Korvane desktop process", "error");
  }

  // The event stream opened. After a loss it is the same desktop process (another one would refuse
  // this page's secret): the state it replays at FrontendReady fills the page again. A desktop that
  // is quitting may still take the stream back for a moment while it ends: Exit stays chosen.
  onEventsOpen(): void {
    if (!this.state.desktopLost) return;
    this.state.desktopLost = false;
    $("footer-link").textContent = "Core bridge unavailable";
    this.status("Connected to the Korvane desktop process again");
    this.desktopMenu();
    this.refreshControls();
  }

  // The menu's entries that call the desktop process (the raw recording switch follows the bridge).
  private desktopMenu(): void {
    const lost = this.state.desktopLost;
    $<HTMLButtonElement>("menu-install").disabled = lost;
    $<HTMLButtonElement>("menu-exit").disabled = lost;
    $<HTMLButtonElement>("menu-prtk").disabled = lost || this.state.deviceConnected;
  }

  onDaemonStatus(p: Payload): void {
    if (p.running === true) this.status("Ready");
    else this.status(text(p.message) || "Core not started", "error");
  }

  onPluginConfig(p: Payload): void {
    $("menu-prtk").hidden = p.prtk !== true;
  }

  onPrtkStatus(p: Payload): void {
    this.hooks.engineActive?.(engineActive(p.state));
    this.showEngine(text(p.state), text(p.message));
    // An engine that is not run is no news on the status line.
    if (p.state === "off") return;
    // The desktop repeats an unchanged status every few seconds to keep the core relaying; only a
    // change is news, so a repeat does not cover what the status line shows since.
    const shown = `${text(p.state)}\n${text(p.message)}`;
    if (shown === this.lastPrtkStatus) return;
    this.lastPrtkStatus = shown;
    this.status(text(p.message) || "PRTK status changed", p.state === "error" ? "error" : "neutral");
  }

  // The engine's state where it stays in view: an error and its reason until the next connect.
  private showEngine(state: string, message: string): void {
    const next = engineLine(this.engineFailure, state, message);
    this.engineFailure = next.failure;
    const el = $("footer-engine");
    el.hidden = next.shown === "";
    el.textContent = next.shown;
    // The field is cut to the footer's width: the whole reason stays one hover away.
    el.title = next.shown;
    el.className = next.failure !== "" ? "tone-error" : "tone-neutral";
    // A reason there is while the engine works or after it failed; a bare "stopped" needs no room.
    const worth = next.failure !== "" || engineActive(state);
    this.hooks.engineShown?.(worth ? next.shown : "", next.failure !== "");
  }

  onSerialPorts(p: Payload): void {
    const select = $<HTMLSelectElement>("device-select");
    const previous = select.value;
    const entries = deviceEntries(p.ports);
    select.replaceChildren(...entries.map((e) => new Option(e, e)));
    const device = text(p.device);
    let chosen: string;
    if (previous === tcpEntry || (previous !== "" && entries.includes(previous))) chosen = previous;
    else if (this.state.tcpAddr !== "") chosen = tcpEntry;
    else if (device !== "" && entries.includes(device)) chosen = device;
    else chosen = entries.length > 1 ? entries[0] : tcpEntry;
    select.value = chosen;
    this.selectBaud(p.baud);
    this.showLinkDetail();
    this.hooks.availability?.();
  }

  onSerialConfig(p: Payload): void {
    this.state.tcpAddr = "";
    const device = text(p.device);
    if (device !== "") this.selectDevice(device);
    this.selectBaud(p.baud);
    this.showLinkDetail(false);
  }

  onTcpConfig(p: Payload): void {
    this.state.tcpAddr = text(p.addr);
    this.chooseTcp(this.state.tcpAddr);
  }

  onRawLogStatus(p: Payload): void {
    this.state.rawLogEnabled = p.enabled === true;
    this.state.rawLogActive = p.active === true;
    this.state.rawLogPath = text(p.path);
    this.refreshRawLog();
    const error = text(p.error);
    if (error !== "") this.status(`Raw recording: ${error}`, "error");
  }

  onLink(p: Payload): void {
    const tcp = text(p.tcp_addr);
    if (tcp !== "") {
      this.state.tcpAddr = tcp;
      this.chooseTcp(tcp);
    }
    const up = typeof p.connected === "boolean" ? p.connected : p.state === "connected";
    const reason = text(p.reason);
    if (up) this.state.linkClosed = "";
    else if (reason !== "") this.state.linkClosed = reason;
    this.setDevice(p);
    const target = tcp || text(p.device) || text(p.target);
    $("footer-link").textContent = this.state.deviceConnected
      ? target !== "" ? `Device connected · ${target}` : "Device connected"
      : "Device disconnected";
    const error = text(p.error);
    if (this.state.deviceConnected) this.linkFailure = "";
    if (error !== "") {
      this.linkFailure = target !== "" ? `Connection failed (${target}): ${error}` : `Connection failed: ${error}`;
      this.status(this.linkFailure, "error");
    } else if (!up && reason !== "") {
      // The core ended the link itself: say why, or the link just seems to vanish.
      this.linkFailure = `Receiver link closed: ${reason}`;
      this.status(this.linkFailure, "error");
    }
  }

  onSnapshot(p: Payload): void {
    // A link that is up names its own target; otherwise the operator's choice here stands over the
    // core's default, which a restarted core starts again from.
    const keepChoice = this.deviceChosen && p.connected !== true;
    const tcp = keepChoice ? "" : text(p.tcp_addr);
    const device = text(p.device);
    if (!keepChoice && tcp === "" && device !== "") {
      this.state.tcpAddr = "";
      this.selectDevice(device);
      this.showLinkDetail(false);
    }
    const field = $<HTMLInputElement>("tcp-addr");
    const last = text(p.tcp_last_addr);
    if (field.value.trim() === "" && last !== "") field.value = last;
    if (!keepChoice) this.selectBaud(p.baud);
    this.onLink({ ...p, tcp_addr: tcp });
    if (this.state.deviceConnected) {
      const pos = p.position;
      this.state.position = pos && typeof pos === "object" && !Array.isArray(pos) ? (pos as Payload) : {};
    }
    const prtk = p.prtk as Payload | undefined;
    if (prtk && typeof prtk === "object" && "state" in prtk) this.hooks.engineActive?.(engineActive(prtk.state));
  }

  // The core could not store a setting in app.json (a file that no longer parses is left alone). The
  // status line is taken over by the next completion or device message: the refusal stays above the
  // footer until a later setting is stored (the file was mended) or the operator dismisses it.
  onAppConfigError(p: Payload): void {
    const path = text(p.path);
    const refusal = `Settings not saved${path !== "" ? ` to ${path}` : ""}: ${text(p.error)}`;
    this.status(refusal, "error");
    $("settings-alert-text").textContent = refusal;
    $("settings-alert").hidden = false;
    this.shownRefusal = p;
  }

  onAppConfigSaved(p: Payload): void {
    const alert = $("settings-alert");
    this.shownRefusal = undefined;
    if (alert.hidden) return;
    alert.hidden = true;
    const path = text(p.path);
    this.status(`Settings saved${path !== "" ? ` to ${path}` : ""}`, "done");
  }

  onDeviceInfo(p: Payload): void {
    const hw = text(p.hw);
    if (hw !== "") this.status(`Device firmware: ${hw}`);
  }

  onIoBytes(p: Payload): void {
    $("footer-io").textContent = `Rx ${showBytes(p.rx)} B · Tx ${showBytes(p.tx)} B`;
  }

  onNtripBytes(p: Payload): void {
    this.showNtripBar(ntripCycle(p.rx));
  }

  onNtripStatus(p: Payload): void {
    const state = text(p.state);
    if (state === "disconnected" || state === "error" || state === "skipped") this.showNtripBar(0);
  }

  // ---- link ----

  private setDevice(p: Payload): void {
    const was = this.state.deviceConnected;
    const connected = typeof p.connected === "boolean" ? p.connected : p.state === "connected";
    this.state.deviceConnected = connected;
    if (!was && connected) this.hooks.deviceWentUp?.();
    this.gate.setDeviceConnected(connected);
    const prtk = $("menu-prtk");
    prtk.toggleAttribute("disabled", connected || this.state.desktopLost);
    prtk.title = connected ? "Disconnect the device to edit PRTK settings" : "";
    this.disablePageArea(!connected);
    if (!connected) {
      this.state.position = {};
      this.hooks.deviceWentDown?.();
    }
    this.refreshControls();
  }

  private disablePageArea(disabled: boolean): void {
    for (const el of $("pages").querySelectorAll<HTMLInputElement>("input, select, button, textarea")) {
      if (el.dataset.unsupported === "true") el.disabled = true;
      else if (el.dataset.withoutDevice !== "true") el.disabled = disabled;
    }
  }

  private refreshControls(): void {
    const bridge = this.state.bridgeConnected;
    const linked = this.state.deviceConnected;
    const locked = !bridge || linked;
    for (const id of ["device-select", "refresh-ports", "baud-select", "tcp-addr"]) {
      $<HTMLInputElement>(id).disabled = locked;
    }
    const connect = $<HTMLButtonElement>("connect-btn");
    const title = linked ? "Disconnect device" : "Connect device";
    connect.title = title;
    connect.setAttribute("aria-label", title);
    connect.innerHTML = plugIcon(linked);
    connect.classList.toggle("joined", linked);
    this.gate.updateButtons();
    if (!bridge) connect.disabled = true;
    this.refreshRawLog();
    this.hooks.availability?.();
  }

  private buttons(receiverCommandsEnabled: boolean, connectHeld: boolean): void {
    for (const b of document.querySelectorAll<HTMLButtonElement>("[data-receiver-command]")) {
      b.disabled = !receiverCommandsEnabled || b.dataset.available === "false";
    }
    $<HTMLButtonElement>("connect-btn").disabled = !this.state.bridgeConnected || connectHeld;
  }

  private refreshRawLog(): void {
    const btn = $<HTMLButtonElement>("rawlog-btn");
    const { bridgeConnected, deviceConnected, rawLogEnabled, rawLogActive } = this.state;
    // A lost bridge answers no switch.
    if (!bridgeConnected) this.rawLogSwitching = false;
    const held = this.rawLogSwitching;
    btn.setAttribute("aria-pressed", String(rawLogEnabled));
    btn.classList.toggle("pressed", rawLogEnabled);
    btn.querySelector<HTMLElement>(".mark")!.hidden = !rawLogActive;
    btn.title = !deviceConnected ? "Connect a device to control raw recording" : rawLogText(this.state);
    btn.disabled = held || !(bridgeConnected && deviceConnected);
    const item = $<HTMLButtonElement>("menu-autolog");
    item.title = rawLogText(this.state);
    $("menu-autolog-where").textContent = rawLogNote(this.state);
    item.setAttribute("aria-checked", String(rawLogEnabled));
    item.disabled = held || !bridgeConnected;
  }

  private selectDevice(device: string): void {
    const select = $<HTMLSelectElement>("device-select");
    if ([...select.options].some((o) => o.value === device)) select.value = device;
  }

  private selectBaud(baud: unknown): void {
    const b = readNumber(baud);
    if (b === undefined || b === 0) return;
    const select = $<HTMLSelectElement>("baud-select");
    if (![...select.options].some((o) => o.value === String(b))) select.add(new Option(String(b), String(b)));
    select.value = String(b);
  }

  private chooseTcp(addr: string): void {
    const select = $<HTMLSelectElement>("device-select");
    for (const o of [...select.options]) if (o.value === tcpEntry || o.value === "") o.remove();
    select.add(new Option(tcpEntry, tcpEntry));
    select.value = tcpEntry;
    if (addr !== "") $<HTMLInputElement>("tcp-addr").value = addr;
    this.showLinkDetail(true);
  }

  private showLinkDetail(tcp = $<HTMLSelectElement>("device-select").value === tcpEntry): void {
    $("baud-field").hidden = tcp;
    $("tcp-field").hidden = !tcp;
  }

  private async connect(): Promise<void> {
    this.linkFailure = "";
    if (this.state.deviceConnected) {
      this.status("Disconnecting device…", "waiting");
      await this.gate.send("disconnect");
      return;
    }
    const device = $<HTMLSelectElement>("device-select").value;
    this.deviceChosen = true;
    if (device === tcpEntry) {
      const field = $<HTMLInputElement>("tcp-addr");
      const addr = field.value.trim();
      if (addr === "") {
        this.status("Enter TCP IP:Port before connecting", "error");
        field.focus();
        return;
      }
      if ((await this.gate.send("tcp_set", { addr })) === "") return;
    } else {
      if (device === "") return;
      const baud = Number($<HTMLSelectElement>("baud-select").value);
      const payload = { device, baud: Number.isFinite(baud) && baud > 0 ? baud : defaultBaud };
      if ((await this.gate.send("serial_set", payload)) === "") return;
    }
    this.status("Connecting device…", "waiting");
    await this.gate.send("connect");
  }

  private async toggleRawLog(): Promise<void> {
    const enabled = !this.state.rawLogEnabled;
    this.state.rawLogEnabled = enabled;
    this.rawLogSwitching = true;
    this.refreshRawLog();
    // The command's id only says the core took the command; its outcome (and the raw log's state
    // before it) comes later as an event, and until then the switch may still be refused.
    if ((await this.gate.send("raw_log_set", { enabled })) === "") {
      this.state.rawLogEnabled = !enabled;
      this.rawLogSwitching = false;
    }
    this.refreshRawLog();
  }

  private wireLink(): void {
    $("connect-btn").addEventListener("click", () => void this.connect());
    $("refresh-ports").addEventListener("click", () => void this.gate.send("serial_list"));
    $("device-select").addEventListener("change", () => {
      this.deviceChosen = true;
      this.showLinkDetail();
      this.hooks.availability?.();
    });
    $("rawlog-btn").addEventListener("click", () => void this.toggleRawLog());
  }

  private wireMenu(): void {
    const btn = $<HTMLButtonElement>("menu-btn");
    const menu = $("app-menu");
    const close = (focusButton = false) => {
      menu.hidden = true;
      btn.setAttribute("aria-expanded", "false");
      if (focusButton) btn.focus();
    };
    btn.addEventListener("click", () => {
      if (!menu.hidden) return close();
      menu.hidden = false;
      btn.setAttribute("aria-expanded", "true");
      if (!this.state.desktopLost) void this.hooks.pluginConfig?.().catch(() => undefined);
      const install = $("menu-install");
      if (!install.hidden) install.focus();
    });
    document.addEventListener("click", (ev) => {
      if (!menu.hidden && !menu.parentElement!.contains(ev.target as Node)) close();
    });
    document.addEventListener("keydown", (ev) => {
      if (ev.key === "Escape" && !menu.hidden) close(true);
    });
    const install = $<HTMLButtonElement>("menu-install");
    install.addEventListener("click", async () => {
      install.disabled = true;
      const result = await this.hooks.installLauncher().catch((err) => {
        this.gate.report("install_application_launcher", err);
        return "";
      });
      install.disabled = false;
      close();
      if (result) this.status("Application launcher installed", "done");
    });
    $("menu-autolog").addEventListener("click", () => void this.toggleRawLog());
    $("menu-prtk").addEventListener("click", async () => {
      close();
      const ok = await this.hooks.openPrtkSettings().then(
        () => true,
        (err) => {
          this.gate.report("open_prtk_settings", err);
          return false;
        },
      );
      if (ok) this.status("PRTK settings opened", "done");
    });
    $("menu-exit").addEventListener("click", () => {
      close();
      // Set before the call: the stream may end before the answer comes. The call fails only when
      // the desktop process is gone already (as it goes when it quits): the choice stands.
      this.exiting = true;
      void this.hooks.quit().catch(() => undefined);
    });
  }

  // ---- navigation ----

  private wireNavigation(): void {
    const sectionButtons = [...document.querySelectorAll<HTMLButtonElement>(".sections [data-section]")];
    for (const b of sectionButtons) {
      b.addEventListener("click", () => this.openSection(b.dataset.section!));
      b.addEventListener("keydown", (ev) => this.arrowKeys(ev, sectionButtons, (next) => {
        this.openSection(next.dataset.section!);
        next.focus();
      }));
    }
    for (const row of document.querySelectorAll<HTMLElement>(".tabs")) {
      const tabs = [...row.querySelectorAll<HTMLButtonElement>("[data-page]")];
      for (const t of tabs) {
        t.addEventListener("click", () => this.openPage(t.dataset.page!));
        t.addEventListener("keydown", (ev) => this.arrowKeys(ev, tabs.filter((x) => !x.disabled || x === t), (next) => {
          this.openPage(next.dataset.page!);
          next.focus();
        }));
      }
    }
  }

  private arrowKeys(ev: KeyboardEvent, items: HTMLButtonElement[], go: (el: HTMLButtonElement) => void): void {
    const i = items.indexOf(ev.currentTarget as HTMLButtonElement);
    let next = -1;
    if (ev.key === "ArrowLeft") next = (i - 1 + items.length) % items.length;
    else if (ev.key === "ArrowRight") next = (i + 1) % items.length;
    else if (ev.key === "Home") next = 0;
    else if (ev.key === "End") next = items.length - 1;
    if (next < 0) return;
    ev.preventDefault();
    go(items[next]);
  }

  openSection(id: string): void {
    const section = sections.find((s) => s.id === id);
    if (!section) return;
    this.currentSection = id;
    for (const b of document.querySelectorAll<HTMLButtonElement>(".sections [data-section]")) {
      const on = b.dataset.section === id;
      b.setAttribute("aria-pressed", String(on));
      b.tabIndex = on ? 0 : -1;
    }
    for (const row of document.querySelectorAll<HTMLElement>(".tabs")) row.hidden = row.dataset.section !== id;
    let page = this.remembered.get(id)!;
    if ($<HTMLButtonElement>(`tab-${page}`).disabled) {
      page = section.pages.map(([p]) => p).find((p) => !$<HTMLButtonElement>(`tab-${p}`).disabled) ?? page;
    }
    this.openPage(page);
  }

  openPage(page: string): void {
    const section = sections.find((s) => s.id === this.currentSection)!;
    const tab = document.getElementById(`tab-${page}`) as HTMLButtonElement | null;
    if (!tab || tab.disabled || !section.pages.some(([p]) => p === page)) return;
    this.remembered.set(section.id, page);
    this.currentPage = page;
    for (const t of document.querySelectorAll<HTMLButtonElement>(`#tabs-${section.id} [data-page]`)) {
      const on = t.dataset.page === page;
      t.setAttribute("aria-selected", String(on));
      t.tabIndex = on ? 0 : -1;
    }
    for (const p of document.querySelectorAll<HTMLElement>(".page")) p.hidden = p.id !== `page-${page}`;
    $("output-controls").hidden = page !== "output";
    $("plot-controls").hidden = page !== "gnss";
    if (page === "output") $("pages").scrollTop = 0;
    this.hooks.pageOpened?.(page);
  }

  get page(): string {
    return this.currentPage;
  }

  private showNtripBar(rx: number): void {
    const segs = segments(rx, ntripCycleBytes);
    const bar = $("ntrip-bar");
    bar.querySelectorAll("i").forEach((el, i) => (el.className = segs[i]));
    bar.parentElement!.title = `${showBytes(rx)} B of 10 MiB cycle`;
  }
}

export function engineActive(state: unknown): boolean {
  const s = text(state).trim().toLowerCase();
  return s === "starting" || s === "running" || s === "waiting_rov" || s === "waiting_correction";
}
