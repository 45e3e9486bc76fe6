// The "Commands" page (write a command file from chosen settings; send a picked command file and track
// the receiver's acknowledgements), the "Firmware" page (version read and upgrade over the connected
// serial port) and the "About" page (product, version, update check).
import { readNumber, tcpEntry, text } from "./format";
import type { CommandFileOptions, Payload, UpdateCheckResult } from "./runtime";
import { byId, baseName, esc, numberOr, panelHtml, panelStatus, selectHtml, showStatus, statusLine, type PageHost } from "./panel";

export interface ToolCalls {
  SelectCommandFile(): Promise<string>;
  SelectFirmwareFile(): Promise<string>;
  GenerateCommandFile(options: CommandFileOptions): Promise<string>;
  CheckForUpdate(): Promise<UpdateCheckResult>;
  openLink(url: string): void;
}

export const generatorGroups: [string, string[]][] = [
  ["NMEA", ["GGA", "GSA", "GSV", "RMC", "ZDA", "VTG", "GST"]],
  ["RTCM Ephemeris / Reference", ["1019", "1020", "1042", "1044", "1046", "1005"]],
  ["RTCM MSM7", ["1077", "1087", "1097", "1117", "1127"]],
];
const generatorMessages = generatorGroups.flatMap(([, names]) => names);

export interface GeneratorChoices {
  checked: (name: string) => boolean;
  surveyIn: boolean;
  elevationMask: boolean;
  elevationMaskDeg: string;
  outputRate: boolean;
  outputRateHz: string;
  configSave: boolean;
}

export function generatorOptions(c: GeneratorChoices): CommandFileOptions {
  return {
    enabledMessages: generatorMessages.filter((n) => c.checked(n)),
    surveyIn: c.surveyIn,
    elevationMask: c.elevationMask,
    outputRate: c.outputRate,
    configSave: c.configSave,
    elevationMaskDeg: numberOr(c.elevationMaskDeg, 0),
    outputRateHz: numberOr(c.outputRateHz, 1),
  };
}

// Progress of a command file: done of sent, in whole percent up to 100.
export function batchProgress(p: Payload): { percent: number; text: string } {
  const sent = readNumber(p.sent) ?? 0;
  const done = readNumber(p.done) ?? 0;
  const percent = sent > 0 ? Math.min(100, (done * 100) / sent) : 0;
  const acks = readNumber(p.acks) ?? 0;
  const naks = readNumber(p.naks) ?? 0;
  return { percent, text: `ACK ${done}/${sent} · ACK=${acks} NAK=${naks}` };
}

// Why the firmware tab is closed, or empty text when it is open.
export function firmwareBlock(device: string, ntripActive: boolean): string {
  if (device === tcpEntry) return "Firmware is unavailable in TCPCLI mode";
  if (ntripActive) return "Disconnect NTRIP Client before opening Firmware";
  return "";
}

export const aboutTexts = {
  version: "0.9.rc2",
  build: "260825 17:24",
  engine: "Positioning engine: PRTK — CLAS positioning with ORLO-series receiver optimizations.",
};

// The open-source projects the desktop window is built on.
export const references: [string, string][] = [
  ["WebKitGTK", "https://webkitgtk.org/"],
  ["OpenSSL", "https://www.openssl.org/"],
];

const check = (id: string, label: string) =>
  `<label class="check"><input type="checkbox" id="${id}" data-without-device="true" />${esc(label)}</label>`;

export function commandsHtml(): string {
  const dialogGroups = generatorGroups
    .map(([title, names]) => `<fieldset><legend>${esc(title)}</legend><div class="checks">${names
      .map((n) => check(`gen-${n}`, n))
      .join("")}</div></fieldset>`)
    .join("");
  const generate = panelHtml(
    "Generate command file",
    "",
    `<div class="actions"><button type="button" id="gen-configure" data-without-device="true">Configure</button>
      <button type="button" id="gen-generate" class="primary" data-without-device="true">Generate</button>
      ${statusLine('data-panel-status="Generate command file"', "Files are saved to cmds/cmds_YYMMDDHHmm.txt.")}</div>
    <dialog id="gen-dialog" aria-labelledby="gen-dialog-title">
      <header><h3 id="gen-dialog-title">Command file configuration</h3>
        <button type="button" id="gen-close" class="close" aria-label="Close" data-without-device="true">×</button></header>
      <p class="intro">Checked messages use rate 1; unchecked messages are explicitly written with rate 0.</p>
      <h4>Messages</h4><div class="msg-groups">${dialogGroups}</div>
      <h4>CFG</h4><div class="row">${check("gen-survey", "Survey-in")}
        ${check("gen-elev", "cfg-elevmask")}${selectHtml("gen-elev-deg", ["0", "5", "10", "15"].map((v) => [v, v]), "0", 'data-without-device="true"')}<span class="unit">deg</span>
        ${check("gen-rate", "Output rate")}${selectHtml("gen-rate-hz", ["1", "5", "10"].map((v) => [v, v]), "1", 'data-without-device="true"')}<span class="unit">Hz</span></div>
      <h4>Save</h4><div class="row">${check("gen-save", "cfg-save")}</div>
      <div class="actions"><button type="button" id="gen-done" class="primary" data-without-device="true">Done</button></div>
    </dialog>`,
  );
  const send = panelHtml(
    "Send Commands",
    "Send every command in a trusted <code>.cmd</code> or <code>.txt</code> file and track device acknowledgements. Plain hex and <code>!HEX</code> lines are supported.",
    `<div class="row"><label class="field grow"><span>Command file</span><input id="command-file" type="text" readonly
        placeholder="Choose a .cmd or .txt file" /></label>
      <button type="button" id="command-browse">Browse…</button></div>
    <div class="row"><label class="field"><span>Interval</span>${selectHtml(
      "interval-select", ["100", "150", "200", "250", "300"].map((v) => [v, v]), "200")}<span class="unit">ms</span></label>
      <button type="button" id="command-send" class="primary" data-receiver-command="true">Send file</button>
      <progress id="command-progress" max="100" value="0"></progress></div>
    ${statusLine('data-panel-status="Send Commands"', "No command file selected")}`,
  );
  return `<div class="panels">${generate}${send}</div>`;
}

export function firmwareHtml(): string {
  const upgrade = panelHtml(
    "Firmware Upgrade",
    "Read the connected receiver version or install a trusted <code>.cyfm</code> / <code>.bin</code> firmware image. Keep receiver power and USB connected until the upgrade completes.",
    `<div class="row"><label class="field grow"><span>Firmware file</span><input id="firmware-file" type="text" readonly
        placeholder="Choose a .cyfm or .bin file" /></label>
      <button type="button" id="firmware-browse" data-without-device="true">Browse…</button></div>
    <div class="actions"><button type="button" id="firmware-version" data-receiver-command="true">Read Version</button>
      <button type="button" id="firmware-start" class="primary" data-receiver-command="true">Start Upgrade</button>
      <progress id="firmware-progress" max="100" value="0"></progress></div>
    ${statusLine('data-panel-status="Firmware Upgrade"', "Connect a device to continue")}`,
  );
  const output = panelHtml(
    "Firmware Output",
    "",
    `<pre id="firmware-log" class="log placeholder">Firmware output will appear here.</pre>`,
  );
  return `<div class="panels">${upgrade}${output}</div>`;
}

export function aboutHtml(): string {
  return `<div class="panels">${panelHtml(
    "About",
    "",
    `<div class="about"><h1>Korvane</h1>
      <p>This application is designed to evaluate and test ORLO-series GNSS receivers.</p>
      <p>${esc(aboutTexts.engine)}</p>
      <dl><dt>Version</dt><dd><span id="about-version">${aboutTexts.version}</span>
        <a href="#" id="update-check" role="button">Check and update</a></dd>
        <dt>Build</dt><dd id="about-build">${esc(aboutTexts.build)}</dd></dl>
      <p class="panel-status tone-neutral" id="update-status" role="status"></p>
      <p class="references">Built on open-source software: ${references
        .map(([name, url]) => `<a href="${esc(url)}" data-link="${esc(url)}">${esc(name)}</a>`)
        .join(" · ")}</p></div>`,
  )}</div>`;
}

// A failed update check in a sentence: whether the server could not be reached or its answer was no
// use; the desktop's error text names the request, the address and the network library's cause.
export function updateFailure(error: string): string {
  const http = /update service returned HTTP (\d+)/.exec(error);
  if (http) return `The update server could not answer the check (HTTP ${http[1]}). Try again later.`;
  if (/update manifest/.test(error)) return "The update server's answer could not be read. Try again later.";
  return "The update check could not reach the update server. Check the network connection and try again.";
}

export class ToolPages {
  private updateRunning = false;
  private generating = false;
  // A command file was picked on this page; the field is emptied when the bridge goes.
  private commandPicked = false;
  private firmwareReason: string | undefined;
  // The last firmware operation's failure, shown again beside the link's end that follows it.
  private firmwareError = "";

  constructor(
    private readonly host: PageHost,
    private readonly calls: ToolCalls,
  ) {}

  mount(): void {
    byId("page-commands").insertAdjacentHTML("beforeend", commandsHtml());
    byId("page-firmware").insertAdjacentHTML("beforeend", firmwareHtml());
    byId("page-about").insertAdjacentHTML("beforeend", aboutHtml());
  }

  wire(): void {
    const on = (id: string, fn: () => void) => byId(id).addEventListener("click", fn);
    const dialog = byId<HTMLDialogElement>("gen-dialog");
    on("gen-configure", () => dialog.showModal());
    on("gen-done", () => dialog.close());
    on("gen-close", () => dialog.close());
    // A click on the backdrop lands on the dialog itself, outside its content box.
    dialog.addEventListener("click", (ev) => {
      const r = dialog.getBoundingClientRect();
      const inside = ev.clientX >= r.left && ev.clientX <= r.right && ev.clientY >= r.top && ev.clientY <= r.bottom;
      if (ev.target === dialog && !inside) dialog.close();
    });
    on("gen-generate", () => void this.generate());
    on("command-browse", () => void this.browseCommand());
    on("command-send", () => void this.sendFile());
    on("firmware-browse", () => void this.browseFirmware());
    on("firmware-version", () => void this.readVersion());
    on("firmware-start", () => void this.upgrade());
    byId("update-check").addEventListener("click", (ev) => {
      ev.preventDefault();
      void this.checkUpdate();
    });
    for (const a of document.querySelectorAll<HTMLAnchorElement>("#page-about [data-link]")) {
      a.addEventListener("click", (ev) => {
        ev.preventDefault();
        this.calls.openLink(a.dataset.link!);
      });
    }
  }

  // ---- Commands ----

  private async generate(): Promise<void> {
    const button = byId<HTMLButtonElement>("gen-generate");
    const status = document.querySelector<HTMLElement>('[data-panel-status="Generate command file"]');
    const box = (id: string) => byId<HTMLInputElement>(id).checked;
    const options = generatorOptions({
      checked: (n) => box(`gen-${n}`),
      surveyIn: box("gen-survey"),
      elevationMask: box("gen-elev"),
      elevationMaskDeg: byId<HTMLSelectElement>("gen-elev-deg").value,
      outputRate: box("gen-rate"),
      outputRateHz: byId<HTMLSelectElement>("gen-rate-hz").value,
      configSave: box("gen-save"),
    });
    button.disabled = true;
    this.generating = true;
    showStatus(status, "Generating in the cmds directory…", "waiting");
    const path = await this.calls.GenerateCommandFile(options).catch((err) => {
      this.host.gate.report("generate_command_file", err);
      return "";
    });
    this.generating = false;
    button.disabled = this.host.state.desktopLost;
    if (path !== "") showStatus(status, `Generated file: ${baseName(path)}`, "done");
    else if (!status?.classList.contains("tone-error")) showStatus(status, "Generation cancelled");
  }

  private async browseCommand(): Promise<void> {
    const path = await this.calls.SelectCommandFile().catch((err) => {
      this.host.gate.report("send_cmd_file", err);
      return "";
    });
    if (path === "") return;
    byId<HTMLInputElement>("command-file").value = path;
    this.commandPicked = true;
    // What the line said of an earlier file (its run's end) is not this one's.
    byId<HTMLProgressElement>("command-progress").value = 0;
    panelStatus("Send Commands", "Command file selected", "done");
  }

  private async sendFile(): Promise<void> {
    const file = byId<HTMLInputElement>("command-file").value;
    if (file === "") {
      panelStatus("Send Commands", "Select a .cmd or .txt file first", "error");
      return;
    }
    byId<HTMLProgressElement>("command-progress").value = 15;
    panelStatus("Send Commands", "Sending…", "waiting");
    await this.host.gate.send("send_cmd_file", {
      file,
      interval_ms: numberOr(byId<HTMLSelectElement>("interval-select").value, 200),
    });
  }

  // "command.batch" {action, sent, done, acks, naks}
  onBatch(p: Payload): void {
    if (text(p.action) !== "send_cmd_file") return;
    const b = batchProgress(p);
    byId<HTMLProgressElement>("command-progress").value = b.percent;
    panelStatus("Send Commands", b.text, "waiting");
  }

  // ---- Firmware ----

  private log(line: string): void {
    if (line === "") return;
    const el = byId("firmware-log");
    if (el.classList.contains("placeholder")) {
      el.classList.remove("placeholder");
      el.textContent = "";
    }
    el.textContent += line;
    el.scrollTop = el.scrollHeight;
  }

  private async browseFirmware(): Promise<void> {
    const path = await this.calls.SelectFirmwareFile().catch((err) => {
      this.host.gate.report("fw_upgrade", err);
      return "";
    });
    if (path === "") return;
    byId<HTMLInputElement>("firmware-file").value = path;
    panelStatus("Firmware Upgrade", "Firmware file selected", "done");
  }

  private async readVersion(): Promise<void> {
    this.log("[fw] query version via current port\n");
    panelStatus("Firmware Upgrade", "Reading version…", "waiting");
    await this.host.gate.send("fw_version", { verify: false, debug: false });
  }

  private async upgrade(): Promise<void> {
    const field = byId<HTMLInputElement>("firmware-file");
    const file = field.value.trim();
    if (file === "") {
      panelStatus("Firmware Upgrade", "Select a .cyfm or .bin file first", "error");
      return;
    }
    this.log(`[fw] start upgrade via current port: ${baseName(file)}\n`);
    byId<HTMLProgressElement>("firmware-progress").value = 0;
    panelStatus("Firmware Upgrade", "Starting upgrade…", "waiting");
    const baud = numberOr(byId<HTMLSelectElement>("baud-select")?.value ?? "", 230400);
    const id = await this.host.gate.send("fw_upgrade", { file, baud_new: baud, verify: false, debug: false });
    // The desktop process has used the file's authorisation up: another upgrade needs another pick.
    if (id !== "") field.value = "";
  }

  onFwLog(p: Payload): void {
    this.log(text(p.text));
  }

  onFwProgress(p: Payload): void {
    const percent = Math.min(100, Math.max(0, readNumber(p.percent) ?? 0));
    byId<HTMLProgressElement>("firmware-progress").value = percent;
    panelStatus("Firmware Upgrade", `Upgrading… ${Math.round(percent)}%`, "waiting");
  }

  // The page's part of a command's outcome; the gate has written the panel and footer texts.
  outcome(action: string, ok: boolean, error: string): void {
    if (action === "send_cmd_file") byId<HTMLProgressElement>("command-progress").value = ok ? 100 : 0;
    if (action === "fw_version" || action === "fw_upgrade") {
      this.log(ok ? `[fw] ${action} OK\n` : `[fw] error: ${error}\n`);
      this.firmwareError = ok ? "" : error;
    }
    if (action === "fw_upgrade") byId<HTMLProgressElement>("firmware-progress").value = ok ? 100 : 0;
  }

  // The firmware rule: no upload over TCP nor beside a running NTRIP client.
  availability(): void {
    const device = byId<HTMLSelectElement>("device-select")?.value ?? "";
    const reason = firmwareBlock(device, this.host.state.ntripActive);
    const tab = byId<HTMLButtonElement>("tab-firmware");
    tab.disabled = reason !== "";
    tab.title = reason;
    if (reason !== "" && this.host.page === "firmware") this.host.openPage("commands");
    const lost = this.host.state.desktopLost;
    byId<HTMLButtonElement>("firmware-browse").disabled = reason !== "" || lost;
    if (!this.generating) byId<HTMLButtonElement>("gen-generate").disabled = lost;
    const update = byId("update-check");
    if (lost || this.updateRunning) update.setAttribute("aria-disabled", "true");
    else update.removeAttribute("aria-disabled");
    if (this.commandPicked && byId<HTMLInputElement>("command-file").value === "") {
      this.commandPicked = false;
      panelStatus("Send Commands", "No command file selected", "neutral");
    }
    for (const id of ["firmware-version", "firmware-start"]) byId(id).dataset.available = String(reason === "");
    // The status follows the rule only when the rule's outcome changes, so that a running
    // operation's progress text is not overwritten by an unrelated refresh.
    const { deviceConnected, linkClosed } = this.host.state;
    let shown = reason !== "" ? reason : deviceConnected ? "Ready" : "Connect a device to continue";
    let failed = reason !== "";
    if (reason === "" && !deviceConnected && linkClosed !== "") {
      // A failed operation ends the link: both stay in view until the operator connects again.
      shown = `Receiver link closed: ${linkClosed}`;
      if (this.firmwareError !== "") shown = `Error — ${this.firmwareError}. ${shown}`;
      failed = true;
    }
    if (deviceConnected) this.firmwareError = "";
    if (shown !== this.firmwareReason) {
      this.firmwareReason = shown;
      panelStatus("Firmware Upgrade", shown, failed ? "error" : "neutral");
    }
  }

  // ---- About ----

  private async checkUpdate(): Promise<void> {
    // The desktop process asks the update server: without it there is no answer to wait for.
    if (this.updateRunning || this.host.state.desktopLost) return;
    this.updateRunning = true;
    const link = byId("update-check");
    const status = byId("update-status");
    link.setAttribute("aria-disabled", "true");
    showStatus(status, "Checking for updates...", "waiting");
    status.title = "";
    try {
      const r = await this.calls.CheckForUpdate();
      const message = text(r?.message).trim() || "Update check completed.";
      const url = text(r?.download_url);
      if (r?.status === "available" && url !== "") {
        showStatus(status, `${message} `, "neutral");
        const a = document.createElement("a");
        a.href = "#";
        a.id = "update-download";
        const latest = text(r.latest_version);
        a.textContent = latest !== "" ? `Download ${latest}` : "Download update";
        a.addEventListener("click", (ev) => {
          ev.preventDefault();
          this.calls.openLink(url);
        });
        status.append(a);
      } else {
        showStatus(status, message, "done");
      }
    } catch (err) {
      showStatus(status, updateFailure(String(err)), "error");
      // The technical cause stays at hand for a report, out of the sentence.
      status.title = String(err);
    } finally {
      if (!this.host.state.desktopLost) link.removeAttribute("aria-disabled");
      this.updateRunning = false;
    }
  }
}
