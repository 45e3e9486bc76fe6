// The page command gate: every bridge action of the main page passes here. Receiver commands go one at
// a time and only with a receiver connected; every failed page call is shown in its panel and in the
// main status line.
import { readNumber, text } from "./format";
import type { Payload } from "./runtime";

export type Tone = "neutral" | "waiting" | "done" | "error";

export const receiverCommands: ReadonlySet<string> = new Set([
  "msg_bulk_poll", "msg_bulk_set", "cfgfixedllax_poll", "cfgfixedllax_set", "cfgsurvey_set", "cfgfixed_unlock",
  "cfgmsg_poll", "cfgmsg_set", "rate_poll", "apply_rate", "elev_poll", "elev_set", "simple_rst_set", "cfg_save",
  "cfg_load", "send_cmd_file", "fw_version", "fw_upgrade",
]);

export type Panel =
  | "Messages" | "Fixed Position" | "CFG-MSG" | "Output Rate" | "Elevation Mask" | "Simple Test" | "CFG-CFG"
  | "Send Commands" | "Generate command file" | "Firmware Upgrade";

const panels: Record<string, Panel> = {
  msg_bulk_poll: "Messages", msg_bulk_set: "Messages",
  cfgfixedllax_poll: "Fixed Position", cfgfixedllax_set: "Fixed Position", cfgsurvey_set: "Fixed Position",
  cfgfixed_unlock: "Fixed Position",
  cfgmsg_poll: "CFG-MSG", cfgmsg_set: "CFG-MSG",
  rate_poll: "Output Rate", apply_rate: "Output Rate",
  elev_poll: "Elevation Mask", elev_set: "Elevation Mask",
  simple_rst_set: "Simple Test",
  cfg_save: "CFG-CFG", cfg_load: "CFG-CFG",
  send_cmd_file: "Send Commands",
  generate_command_file: "Generate command file",
  fw_version: "Firmware Upgrade", fw_upgrade: "Firmware Upgrade",
};

export function panelOf(action: string): Panel | undefined {
  return Object.hasOwn(panels, action) ? panels[action] : undefined;
}

// The receiver answers these after the core's command.ok, so the core holds the receiver on and says
// when it lets go ("command.released" with the command's id): the buttons come back then, when a press
// will be taken.
const heldAfterReply: ReadonlySet<string> = new Set([
  "cfgmsg_poll", "cfgmsg_set", "rate_poll", "elev_poll", "elev_set", "simple_rst_set",
]);

// The core's refusal because the receiver was busy: it held nothing for the command, and will not
// release it.
export function isBusyRefusal(error: string): boolean {
  return error.startsWith("receiver command ") && error.endsWith(" is still pending");
}

const untimed: ReadonlySet<string> = new Set(["send_cmd_file", "fw_upgrade"]);
const slow: ReadonlySet<string> = new Set(["fw_version", "msg_bulk_poll", "msg_bulk_set"]);
export const slowTimeoutMs = 30000;
export const timeoutMs = 10000;

export const uiTimeoutText = "No response before the UI timeout; reconnect before sending another command";
export const connectionLostText = "Connection lost; command outcome is unknown";
export const uiCommandError = "ui-command-error";

export interface CommandError {
  action: string;
  error: string;
}

// What the gate needs of the page.
export interface GateHost {
  sendCommand(action: string, payload: Payload): Promise<string>;
  // Where "ui-command-error" is published (the window in the page).
  events: EventTarget;
  panelStatus(panel: Panel, message: string, tone: Tone): void;
  mainStatus(message: string, tone: Tone): void;
  // Receiver-command buttons enabled; the header's connect button held back by a firmware action.
  buttons(receiverCommandsEnabled: boolean, connectHeld: boolean): void;
  // Identifiers answered so far during the message poll.
  pollAnswered?(): number;
  // The message poll ends (by an outcome or a failure).
  pollEnded?(): void;
  // Page-specific effects of an outcome (progress bars, firmware log, NTRIP state).
  outcome?(action: string, ok: boolean, error: string): void;
}

export function reportError(events: EventTarget, action: string, error: unknown): void {
  events.dispatchEvent(new CustomEvent<CommandError>(uiCommandError, { detail: { action, error: String(error) } }));
}

export function completionText(action: string, payload: Payload, answered: number): string {
  if (action === "msg_bulk_poll") {
    const naks = readNumber(payload.naks) ?? 0;
    const acks = readNumber(payload.acks) ?? answered;
    return naks > 0 ? `Polled (${acks} ACK + ${naks} NAK / 20)` : `Polled (${answered}/20)`;
  }
  if (action === "msg_bulk_set") {
    return `Applied (ACK=${readNumber(payload.acks) ?? 0} NAK=${readNumber(payload.naks) ?? 0})`;
  }
  if (action === "cfg_save") return "Saved";
  if (action === "cfg_load") return "Loaded";
  if (action === "send_cmd_file") return "Completed — ACK tracking finished";
  if (action === "fw_version") return "Version read";
  if (action === "fw_upgrade") return "Upgrade completed";
  if (action.endsWith("_poll")) return "Polled";
  return "Applied";
}

export class CommandGate {
  private connected = false;
  private pendingAction = "";
  private pendingId = "";
  private sequence = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;
  // The pending poll whose answer the page has shown already: the receiver's answer and the core's
  // command.ok come by different ways and either may be first, and the answer's status must stand.
  private answeredPoll = "";

  constructor(private readonly host: GateHost) {
    host.events.addEventListener(uiCommandError, (ev) => {
      const { action, error } = (ev as CustomEvent<CommandError>).detail;
      this.showError(action, error);
    });
  }

  get pending(): string {
    return this.pendingAction;
  }

  get deviceConnected(): boolean {
    return this.connected;
  }

  // Sends one bridge action; gives its command id, or empty text when it was refused or failed.
  async send(action: string, payload: Payload = {}): Promise<string> {
    const receiver = receiverCommands.has(action);
    if (receiver && !this.connected) {
      this.report(action, "Device is not connected");
      return "";
    }
    if (receiver && this.pendingAction !== "") {
      this.report(action, `Wait for ${this.pendingAction} to finish`);
      return "";
    }
    let seq = 0;
    if (receiver) seq = this.reserve(action);
    try {
      const id = await this.host.sendCommand(action, payload);
      if (receiver && this.sequence === seq) this.pendingId = id;
      return id;
    } catch (err) {
      if (receiver) this.release(action, seq);
      this.report(action, String(err));
      return "";
    }
  }

  report(action: string, error: unknown): void {
    reportError(this.host.events, action, error);
  }

  // "command.ok" and "command.error", matched by action: the ends of command batches carry no id.
  outcome(ok: boolean, payload: Payload): void {
    const action = text(payload.action);
    if (action === "") return;
    const error = text(payload.error);
    if (!heldAfterReply.has(action) || (!ok && isBusyRefusal(error))) this.release(action);
    const answered = this.host.pollAnswered?.() ?? 0;
    if (action === "msg_bulk_poll") this.host.pollEnded?.();
    const shownAnswer = this.answeredPoll === action;
    this.answeredPoll = "";
    const panel = panelOf(action);
    if (panel) {
      if (!ok) this.host.panelStatus(panel, `Error — ${error}`, "error");
      else if (!shownAnswer) this.host.panelStatus(panel, completionText(action, payload, answered), "done");
    }
    this.host.mainStatus(ok ? `Command completed: ${action}` : `Command failed: ${action}`, ok ? "done" : "error");
    this.host.outcome?.(action, ok, error);
  }

  // "command.released": the core has let go of the receiver after the command with this id.
  released(payload: Payload): void {
    const id = text(payload.id);
    if (id === "" || id !== this.pendingId) return;
    this.release(text(payload.action));
  }

  // The page has shown the receiver's answer to `action` (a poll).
  answered(action: string): void {
    if (this.pendingAction === action) this.answeredPoll = action;
  }

  // The receiver link came or went (a bridge loss counts as a link loss).
  setDeviceConnected(connected: boolean): void {
    if (!connected && this.pendingAction !== "") {
      const action = this.pendingAction;
      this.release();
      this.report(action, connectionLostText);
    }
    this.connected = connected;
    this.updateButtons();
  }

  release(action?: string, seq?: number): void {
    if (this.pendingAction === "") return;
    if (action !== undefined && action !== this.pendingAction) return;
    if (seq !== undefined && seq !== this.sequence) return;
    this.clearTimer();
    this.pendingAction = "";
    this.pendingId = "";
    this.sequence++;
    this.updateButtons();
  }

  updateButtons(): void {
    const firmware = this.pendingAction === "fw_version" || this.pendingAction === "fw_upgrade";
    this.host.buttons(this.connected && this.pendingAction === "", firmware);
  }

  private reserve(action: string): number {
    this.clearTimer();
    this.pendingAction = action;
    this.pendingId = "";
    this.answeredPoll = "";
    this.sequence++;
    this.updateButtons();
    if (!untimed.has(action)) {
      this.timer = setTimeout(
        () => {
          this.timer = undefined;
          // Only tells the operator: the action stays pending until its outcome or a link loss.
          if (this.pendingAction !== "") this.report(this.pendingAction, uiTimeoutText);
        },
        slow.has(action) ? slowTimeoutMs : timeoutMs,
      );
    }
    return this.sequence;
  }

  private clearTimer(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
  }

  private showError(action: string, error: string): void {
    if (action === "msg_bulk_poll") this.host.pollEnded?.();
    const panel = panelOf(action);
    if (panel) this.host.panelStatus(panel, `Error — ${error}`, "error");
    this.host.mainStatus(`${action}: ${error}`, "error");
  }
}
