// The "Messages" page: which output messages the receiver sends, as twenty boxes with two presets, a
// poll that reads the receiver's settings into them and a set that writes them; and the CFG-MSG panel,
// which reads or sets one message's period by its raw group and class.
import { readNumber, text } from "./format";
import type { Payload } from "./runtime";
import {
  byId, esc, inRange, numberOr, panelHtml, panelStatus, rangeMessage, selectHtml, showStatus, statusLine,
  type PageHost,
} from "./panel";

export type Kind = "nmea" | "rtcm" | "nav";

export interface MessageBox {
  name: string;
  label: string;
  id: number;
  kind: Kind;
}

const box = (kind: Kind, name: string, label: string, id: number): MessageBox => ({ kind, name, label, id });

// 1046 is reported as 0xF82D (the receiver's table), though its label shows 0x2E.
export const messageBoxes: readonly MessageBox[] = [
  box("nmea", "GGA", "GGA (0x00)", 0xf000),
  box("nmea", "GSA", "GSA (0x02)", 0xf002),
  box("nmea", "GSV", "GSV (0x04)", 0xf004),
  box("nmea", "RMC", "RMC (0x05)", 0xf005),
  box("nmea", "ZDA", "ZDA (0x07)", 0xf007),
  box("nmea", "VTG", "VTG (0x06)", 0xf006),
  box("nmea", "GST", "GST (0x08)", 0xf008),
  box("nmea", "TXT", "TXT (0x20)", 0xf020),
  box("rtcm", "1005", "1005 (0x05)", 0xf805),
  box("rtcm", "1019", "1019 (0x13)", 0xf813),
  box("rtcm", "1020", "1020 (0x14)", 0xf814),
  box("rtcm", "1042", "1042 (0x2A)", 0xf82a),
  box("rtcm", "1044", "1044 (0x2C)", 0xf82c),
  box("rtcm", "1046", "1046 (0x2E)", 0xf82d),
  box("rtcm", "1077", "1077 (0x4D)", 0xf84d),
  box("rtcm", "1087", "1087 (0x57)", 0xf857),
  box("rtcm", "1097", "1097 (0x61)", 0xf861),
  box("rtcm", "1117", "1117 (0x75)", 0xf875),
  box("rtcm", "1127", "1127 (0x7F)", 0xf87f),
  box("nav", "NAV-PVT", "NAV-PVT (0xC2)", 0x01c2),
];

export const modes = ["", "Base", "Rover", "Custom"] as const;

const presets: Record<string, ReadonlySet<string>> = {
  Base: new Set(["1005", "1077", "1087", "1097", "1117", "1127"]),
  Rover: new Set(["GGA", "GSA", "GSV", "RMC"]),
};

const helps: Record<string, string> = {
  Base: "RTCM3 MSM raw measurements; ephemeris outputs remain optional.",
  Rover: "NMEA output defaults; add other messages manually if required.",
  Custom: "Configure any output combination.",
};

export function modeHelp(mode: string): string {
  return Object.hasOwn(helps, mode) ? helps[mode] : "";
}

// The boxes a mode sets, or undefined when it leaves them as they are.
export function preset(mode: string): ReadonlySet<string> | undefined {
  return Object.hasOwn(presets, mode) ? presets[mode] : undefined;
}

// The three selections as the core reads them: every box's state, keyed by name.
export function selection(checked: (name: string) => boolean): { nmea: Payload; rtcm: Payload; nav: Payload } {
  const out = { nmea: {} as Payload, rtcm: {} as Payload, nav: {} as Payload };
  for (const b of messageBoxes) out[b.kind][b.name] = checked(b.name);
  return out;
}

// One or two hexadecimal digits, as the class of CFG-MSG; undefined otherwise.
export function parseClassId(value: string): number | undefined {
  const t = value.trim();
  return /^[0-9a-fA-F]{1,2}$/.test(t) ? parseInt(t, 16) : undefined;
}

// The identifier of a "cfgmsg.update": its full_id, else group and class put together.
export function updateId(p: Payload): number {
  const full = readNumber(p.full_id);
  if (full !== undefined) return full;
  return (((readNumber(p.group) ?? 0) & 255) << 8) | ((readNumber(p.class_id) ?? 0) & 255);
}

export const groups: [string, string][] = [["240", "NMEA (0xF0)"], ["248", "RTCM (0xF8)"], ["1", "NAV (0x01)"]];

function boxHtml(b: MessageBox): string {
  return `<label class="check"><input type="checkbox" id="msg-${b.name}" data-msg="${b.name}" />${esc(b.label)}</label>`;
}

function boxesHtml(kind: Kind, from: number, to: number): string {
  return `<div class="checks">${messageBoxes
    .filter((b) => b.kind === kind)
    .slice(from, to)
    .map(boxHtml)
    .join("")}</div>`;
}

export function messagesHtml(): string {
  const modeOptions = modes.map((m) => [m, m] as [string, string]);
  const messages = panelHtml(
    "Messages",
    "",
    `<div class="row"><label class="field"><span>Mode</span>${selectHtml("msg-mode", modeOptions, "")}</label>
      <span class="help" id="msg-mode-help"></span></div>
    <div class="msg-groups">
      <fieldset><legend>NMEA · 0xF0</legend>${boxesHtml("nmea", 0, 8)}</fieldset>
      <fieldset><legend>RTCM · 0xF8</legend><h4>Ephemeris / Reference</h4>${boxesHtml("rtcm", 0, 6)}
        <h4>MSM7 observations</h4>${boxesHtml("rtcm", 6, 11)}</fieldset>
      <fieldset><legend>NAV · 0x01</legend>${boxesHtml("nav", 0, 1)}</fieldset>
    </div>
    <div class="actions"><button type="button" id="msg-poll" data-receiver-command="true">Poll</button>
      <button type="button" id="msg-set" class="primary" data-receiver-command="true">Set</button>
      ${statusLine('data-panel-status="Messages"')}</div>`,
    "wide",
  );
  const cfgmsg = panelHtml(
    "CFG-MSG",
    "Read or set one output message by its ZOD/TLX group and class identifiers.",
    `<div class="row">
      <label class="field"><span>Group ID</span>${selectHtml("cfgmsg-group", groups, "240")}</label>
      <label class="field"><span>Class ID (hex)</span><input id="cfgmsg-class" type="text" value="00" maxlength="2"
        size="3" spellcheck="false" autocomplete="off" /></label>
      <label class="field"><span>Period</span><input id="cfgmsg-period" type="number" min="0" max="255" step="1"
        value="1" /></label></div>
    <div class="actions"><button type="button" id="cfgmsg-poll" data-receiver-command="true">Poll</button>
      <button type="button" id="cfgmsg-set" class="primary" data-receiver-command="true">Set</button>
      ${statusLine('data-panel-status="CFG-MSG"')}</div>`,
  );
  return `<div class="panels">${messages}${cfgmsg}</div>`;
}

export class MessagesPage {
  constructor(private readonly host: PageHost) {}

  mount(): void {
    byId("page-messages").insertAdjacentHTML("beforeend", messagesHtml());
  }

  wire(): void {
    byId("msg-mode").addEventListener("change", () => this.chooseMode());
    byId("msg-poll").addEventListener("click", () => void this.poll());
    byId("msg-set").addEventListener("click", () => void this.set());
    byId("cfgmsg-poll").addEventListener("click", () => void this.cfgmsg(false));
    byId("cfgmsg-set").addEventListener("click", () => void this.cfgmsg(true));
  }

  get mode(): string {
    return byId<HTMLSelectElement>("msg-mode").value;
  }

  private boxOf(name: string): HTMLInputElement | null {
    return messageBoxes.some((b) => b.name === name) ? byId<HTMLInputElement>(`msg-${name}`) : null;
  }

  private checked = (name: string) => this.boxOf(name)?.checked === true;

  private chooseMode(): void {
    const mode = this.mode;
    byId("msg-mode-help").textContent = modeHelp(mode);
    const on = preset(mode);
    if (on) for (const b of messageBoxes) this.boxOf(b.name)!.checked = on.has(b.name);
    this.host.refresh();
  }

  private async poll(): Promise<void> {
    const state = this.host.state;
    state.modePollSeen.clear();
    state.modePollPending = true;
    // Every box takes part; a mark from the last poll stays until this one answers for it.
    for (const b of messageBoxes) this.boxOf(b.name)!.disabled = false;
    panelStatus("Messages", "Polling…", "waiting");
    await this.host.gate.send("msg_bulk_poll", selection(this.checked));
  }

  private async set(): Promise<void> {
    panelStatus("Messages", "Applying…", "waiting");
    const hz = numberOr(byId<HTMLSelectElement>("rate-select")?.value ?? "", 1);
    const interval = numberOr(byId<HTMLSelectElement>("interval-select")?.value ?? "", 200);
    await this.host.gate.send("msg_bulk_set", {
      ...selection(this.checked),
      mode: this.mode,
      hz,
      interval_ms: interval,
      incremental: true,
    });
  }

  private async cfgmsg(set: boolean): Promise<void> {
    const status = document.querySelector<HTMLElement>('[data-panel-status="CFG-MSG"]');
    showStatus(status, set ? "Applying…" : "Polling…", "waiting");
    const classId = parseClassId(byId<HTMLInputElement>("cfgmsg-class").value);
    if (classId === undefined) {
      showStatus(status, "Class ID must be 00–FF hexadecimal", "error");
      return;
    }
    const group = Number(byId<HTMLSelectElement>("cfgmsg-group").value);
    if (!set) {
      await this.host.gate.send("cfgmsg_poll", { group, class_id: classId });
      return;
    }
    const field = byId<HTMLInputElement>("cfgmsg-period");
    const period = inRange(field.value, 0, 255);
    if (period === undefined) {
      showStatus(status, rangeMessage("Period", 0, 255), "error");
      field.focus();
      return;
    }
    await this.host.gate.send("cfgmsg_set", { group, class_id: classId, period });
  }

  // "cfgmsg.update" {group, class_id, rate, full_id}
  onUpdate(p: Payload): void {
    const id = updateId(p);
    const state = this.host.state;
    if (state.modePollPending) {
      state.modePollSeen.add(id);
      panelStatus("Messages", `Polling… ${state.modePollSeen.size}/20`, "waiting");
    }
    const rate = readNumber(p.rate);
    const entry = messageBoxes.find((b) => b.id === id);
    if (entry && rate !== undefined) {
      const el = this.boxOf(entry.name)!;
      if (rate === -1) {
        el.dataset.unsupported = "true";
        el.disabled = true;
        el.title = "The receiver did not report this message";
      } else {
        delete el.dataset.unsupported;
        el.title = "";
        el.disabled = !state.deviceConnected;
        el.checked = rate > 0;
      }
    }
    const group = Number(byId<HTMLSelectElement>("cfgmsg-group").value);
    const cls = parseClassId(byId<HTMLInputElement>("cfgmsg-class").value) ?? 0;
    if (rate !== undefined && rate >= 0 && readNumber(p.group) === group && readNumber(p.class_id) === cls) {
      byId<HTMLInputElement>("cfgmsg-period").value = String(rate);
      showStatus(document.querySelector<HTMLElement>('[data-panel-status="CFG-MSG"]'), "Polled", "done");
    }
    this.host.refresh();
  }

  // "msg.checkbox" {name, checked}
  onCheckbox(p: Payload): void {
    const el = this.boxOf(text(p.name));
    if (el) el.checked = p.checked === true;
    this.host.refresh();
  }
}
