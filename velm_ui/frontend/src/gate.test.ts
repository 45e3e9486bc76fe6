import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CommandGate, connectionLostText, uiTimeoutText, type GateHost, type Panel, type Tone } from "./gate";
import type { Payload } from "./runtime";
import { engineLine } from "./frame";

// The gate on a fake call module: commands sent are recorded, their answers are settled by the test,
// and what the page would show is recorded too.
function setup() {
  const sent: { action: string; payload: Payload; resolve: (id: string) => void; reject: (e: string) => void }[] = [];
  const panels: [Panel, string, Tone][] = [];
  const main: [string, Tone][] = [];
  const buttons: [boolean, boolean][] = [];
  const host: GateHost = {
    sendCommand: (action, payload) =>
      new Promise<string>((resolve, reject) => sent.push({ action, payload, resolve, reject })),
    events: new EventTarget(),
    panelStatus: (p, m, t) => panels.push([p, m, t]),
    mainStatus: (m, t) => main.push([m, t]),
    buttons: (enabled, held) => buttons.push([enabled, held]),
  };
  const gate = new CommandGate(host);
  return { gate, host, sent, panels, main, buttons, lastMain: () => main.at(-1)?.[0], lastPanel: () => panels.at(-1) };
}

// Sends an action and lets the fake call module accept it.
async function accepted(t: ReturnType<typeof setup>, action: string, payload: Payload = {}) {
  const id = t.gate.send(action, payload);
  t.sent.at(-1)!.resolve(`velm-1-${t.sent.length}`);
  return id;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("page command gate", () => {
  it("refuses receiver commands without a receiver and while another is pending, and sends nothing", async () => {
    const t = setup();
    expect(await t.gate.send("cfg_save")).toBe("");
    expect(t.sent).toHaveLength(0);
    expect(t.lastPanel()).toEqual(["CFG-CFG", "Error — Device is not connected", "error"]);
    expect(t.lastMain()).toBe("cfg_save: Device is not connected");

    t.gate.setDeviceConnected(true);
    expect(await accepted(t, "msg_bulk_set", { messages: {} })).toBe("velm-1-1");
    expect(t.buttons.at(-1)).toEqual([false, false]);
    expect(await t.gate.send("apply_rate", { rate: 5 })).toBe("");
    expect(t.sent).toHaveLength(1);
    expect(t.lastPanel()).toEqual(["Output Rate", "Error — Wait for msg_bulk_set to finish", "error"]);
    // Link actions are not receiver commands: they pass while one is pending.
    expect(await accepted(t, "serial_list")).toBe("velm-1-2");
  });

  it("a refusal by the desktop process releases the reservation at once and is shown", async () => {
    const t = setup();
    t.gate.setDeviceConnected(true);
    const id = t.gate.send("cfgsurvey_set", { min_dur: 60 });
    expect(t.gate.pending).toBe("cfgsurvey_set");
    t.sent[0].reject("bridge protocol is not verified");
    expect(await id).toBe("");
    expect(t.gate.pending).toBe("");
    expect(t.lastPanel()).toEqual(["Fixed Position", "Error — bridge protocol is not verified", "error"]);
    expect(t.lastMain()).toBe("cfgsurvey_set: bridge protocol is not verified");
    expect(t.buttons.at(-1)).toEqual([true, false]);
  });

  it.each([
    ["cfg_save", 10000],
    ["rate_poll", 10000],
    ["fw_version", 30000],
    ["msg_bulk_poll", 30000],
    ["msg_bulk_set", 30000],
  ])("%s times out on the page after %i ms and stays pending", async (action, ms) => {
    const t = setup();
    t.gate.setDeviceConnected(true);
    await accepted(t, action);
    vi.advanceTimersByTime(ms - 1);
    expect(t.main.some(([m]) => m.includes("UI timeout"))).toBe(false);
    vi.advanceTimersByTime(1);
    expect(t.lastMain()).toBe(`${action}: ${uiTimeoutText}`);
    expect(t.gate.pending).toBe(action);
    expect(await t.gate.send("elev_poll")).toBe("");
    expect(t.lastMain()).toBe(`elev_poll: Wait for ${action} to finish`);
  });

  it.each(["send_cmd_file", "fw_upgrade"])("%s is never timed out by the page", async (action) => {
    const t = setup();
    t.gate.setDeviceConnected(true);
    await accepted(t, action);
    vi.advanceTimersByTime(30 * 60 * 1000);
    expect(t.gate.pending).toBe(action);
    expect(t.main).toHaveLength(0);
    // A firmware action holds the header's connect button back.
    if (action === "fw_upgrade") expect(t.buttons.at(-1)).toEqual([false, true]);
  });

  it("a late command.ok after the UI timeout still releases and shows Saved", async () => {
    const t = setup();
    t.gate.setDeviceConnected(true);
    await accepted(t, "cfg_save");
    vi.advanceTimersByTime(10000);
    expect(t.lastPanel()).toEqual(["CFG-CFG", `Error — ${uiTimeoutText}`, "error"]);
    vi.advanceTimersByTime(25000);
    t.gate.outcome(true, { id: "velm-1-1", action: "cfg_save" });
    expect(t.gate.pending).toBe("");
    expect(t.lastPanel()).toEqual(["CFG-CFG", "Saved", "done"]);
    expect(t.lastMain()).toBe("Command completed: cfg_save");
    expect(t.buttons.at(-1)).toEqual([true, false]);
  });

  it("losing the link while pending tells the owning panel and unblocks the gate", async () => {
    const t = setup();
    t.gate.setDeviceConnected(true);
    await accepted(t, "cfgsurvey_set");
    t.gate.setDeviceConnected(false);
    expect(t.gate.pending).toBe("");
    expect(t.lastPanel()).toEqual(["Fixed Position", `Error — ${connectionLostText}`, "error"]);
    expect(t.lastMain()).toBe(`cfgsurvey_set: ${connectionLostText}`);
    // The cancelled UI timer never fires for the lost action.
    vi.advanceTimersByTime(60000);
    expect(t.lastMain()).toBe(`cfgsurvey_set: ${connectionLostText}`);
    t.gate.setDeviceConnected(true);
    await accepted(t, "cfgsurvey_set");
    expect(t.gate.pending).toBe("cfgsurvey_set");
  });

  // The receiver answers the held actions after the core's command.ok: they are released only by the
  // core's command.released with their own id; every other receiver command by its outcome.
  it.each([
    ["cfgmsg_poll", true],
    ["cfgmsg_set", true],
    ["rate_poll", true],
    ["elev_poll", true],
    ["elev_set", true],
    ["simple_rst_set", true],
    ["msg_bulk_poll", false],
    ["msg_bulk_set", false],
    ["cfgfixedllax_poll", false],
    ["cfgfixedllax_set", false],
    ["cfgsurvey_set", false],
    ["cfgfixed_unlock", false],
    ["apply_rate", false],
    ["cfg_save", false],
    ["cfg_load", false],
    ["send_cmd_file", false],
    ["fw_version", false],
    ["fw_upgrade", false],
  ])("%s after its command.ok: held until released is %s", async (action, held) => {
    const t = setup();
    t.gate.setDeviceConnected(true);
    const id = await accepted(t, action);
    t.gate.outcome(true, { id, action });
    expect(t.gate.pending).toBe(held ? action : "");
    expect(t.buttons.at(-1)).toEqual([!held, false]);
    if (!held) return;
    t.gate.released({ id: "velm-9-9", action });
    expect(t.gate.pending).toBe(action);
    t.gate.released({ id, action });
    expect(t.gate.pending).toBe("");
    expect(t.buttons.at(-1)).toEqual([true, false]);
  });

  it("rate_poll is released when the core lets go of the receiver, not by its outcome", async () => {
    const t = setup();
    t.gate.setDeviceConnected(true);
    const id = await accepted(t, "rate_poll");
    t.gate.outcome(true, { id, action: "rate_poll" });
    expect(t.lastPanel()).toEqual(["Output Rate", "Polled", "done"]);
    vi.advanceTimersByTime(60000);
    expect(await t.gate.send("cfg_save")).toBe("");
    expect(t.lastMain()).toBe("cfg_save: Wait for rate_poll to finish");
    expect(t.buttons.at(-1)).toEqual([false, false]);
    // Another command's release, or one without an id, frees nothing.
    t.gate.released({ id: "velm-9-9", action: "rate_poll" });
    t.gate.released({ action: "rate_poll" });
    expect(t.gate.pending).toBe("rate_poll");
    t.gate.released({ id, action: "rate_poll" });
    expect(t.gate.pending).toBe("");
    expect(t.buttons.at(-1)).toEqual([true, false]);
    expect(await accepted(t, "cfg_save")).not.toBe("");
  });

  it("a settings command the core refused as busy is released by the refusal", async () => {
    const t = setup();
    t.gate.setDeviceConnected(true);
    const id = await accepted(t, "elev_set", { trk_deg: 5, navi_deg: 10 });
    t.gate.outcome(false, { id, action: "elev_set", error: "receiver command cfg_save is still pending" });
    expect(t.gate.pending).toBe("");
    // Any other failure held the receiver in the core: wait for its release.
    const again = await accepted(t, "elev_set", { trk_deg: 5, navi_deg: 10 });
    t.gate.outcome(false, { id: again, action: "elev_set", error: "missing payload.trk_deg/navi_deg" });
    expect(t.gate.pending).toBe("elev_set");
    t.gate.released({ id: again, action: "elev_set" });
    expect(t.gate.pending).toBe("");
  });

  it("a late release never frees a later reservation", async () => {
    const t = setup();
    t.gate.setDeviceConnected(true);
    const first = await accepted(t, "elev_set");
    t.gate.outcome(true, { id: first, action: "elev_set" });
    t.gate.setDeviceConnected(false);
    t.gate.setDeviceConnected(true);
    await accepted(t, "elev_set");
    t.gate.released({ id: first, action: "elev_set" });
    expect(t.gate.pending).toBe("elev_set");
  });

  it("shows the outcomes in the owning panel and the main status", async () => {
    const t = setup();
    t.gate.setDeviceConnected(true);
    const cases: [string, boolean, Payload, string][] = [
      ["msg_bulk_set", true, { acks: 18, naks: 2 }, "Applied (ACK=18 NAK=2)"],
      ["msg_bulk_poll", true, { acks: 17, naks: 3 }, "Polled (17 ACK + 3 NAK / 20)"],
      ["msg_bulk_poll", true, {}, "Polled (0/20)"],
      ["cfgfixedllax_poll", true, {}, "Polled"],
      ["cfgfixed_unlock", true, {}, "Applied"],
      ["send_cmd_file", true, {}, "Completed — ACK tracking finished"],
      ["fw_version", true, {}, "Version read"],
      ["fw_upgrade", true, {}, "Upgrade completed"],
      ["cfg_save", false, { error: "NAK from receiver" }, "Error — NAK from receiver"],
    ];
    for (const [action, ok, extra, shown] of cases) {
      await accepted(t, action);
      t.gate.outcome(ok, { action, ...extra });
      expect(t.lastPanel()?.[1]).toBe(shown);
      expect(t.lastMain()).toBe(ok ? `Command completed: ${action}` : `Command failed: ${action}`);
      expect(t.gate.pending).toBe("");
    }
    // Actions without a panel only write the main status.
    const before = t.panels.length;
    t.gate.outcome(false, { action: "ntrip_connect", error: "refused" });
    expect(t.panels.length).toBe(before);
    expect(t.lastMain()).toBe("Command failed: ntrip_connect");
  });

  it("an outcome for another action releases nothing", async () => {
    const t = setup();
    t.gate.setDeviceConnected(true);
    await accepted(t, "cfgmsg_set");
    t.gate.outcome(true, { action: "cfg_save" });
    t.gate.outcome(true, { action: 7 });
    vi.advanceTimersByTime(1000);
    expect(t.gate.pending).toBe("cfgmsg_set");
  });

  it("a poll's answer shown before its command.ok stands; one shown for an earlier poll does not", async () => {
    const t = setup();
    t.gate.setDeviceConnected(true);
    await accepted(t, "elev_poll");
    // The receiver answered before the core reported the command done.
    t.host.panelStatus("Elevation Mask", "Polled — Track 10° Navi 10°", "done");
    t.gate.answered("elev_poll");
    t.gate.outcome(true, { action: "elev_poll" });
    expect(t.lastPanel()).toEqual(["Elevation Mask", "Polled — Track 10° Navi 10°", "done"]);
    expect(t.lastMain()).toBe("Command completed: elev_poll");

    // The usual order: command.ok, then the answer (the slot is still held then).
    t.gate.released({ id: "velm-1-1", action: "elev_poll" });
    await accepted(t, "rate_poll");
    t.gate.outcome(true, { action: "rate_poll" });
    expect(t.lastPanel()).toEqual(["Output Rate", "Polled", "done"]);
    t.gate.answered("rate_poll");
    t.gate.released({ id: "velm-1-2", action: "rate_poll" });
    // The next poll's completion is shown again, and a failure always is.
    await accepted(t, "rate_poll");
    t.gate.outcome(true, { action: "rate_poll" });
    expect(t.lastPanel()).toEqual(["Output Rate", "Polled", "done"]);
    t.gate.released({ id: "velm-1-3", action: "rate_poll" });
    await accepted(t, "elev_poll");
    t.gate.answered("elev_poll");
    t.gate.outcome(false, { action: "elev_poll", error: "port closed" });
    expect(t.lastPanel()).toEqual(["Elevation Mask", "Error — port closed", "error"]);
  });
});

describe("engine line of the footer", () => {
  // The engine that could not start: its reason outlives the stop and the statuses that follow it,
  // until the next connect says the engine starts or is off.
  it("keeps a failure until the next connect decides anew", () => {
    const grid = "PRTK error: rtk_create failed: read_grid_def failed: data/clas_grid.def";
    const cases: [string, string, { failure: string; shown: string }][] = [
      ["starting", "PRTK starting", { failure: "", shown: "PRTK starting" }],
      ["off", "PRTK off", { failure: "", shown: "" }],
    ];
    for (const [state, message, expected] of cases) {
      let line = engineLine("", "error", grid);
      expect(line).toEqual({ failure: grid, shown: grid });
      for (const [s, m] of [["stopped", "PRTK stopped"], ["waiting_correction", "PRTK waiting for corrections"], ["", ""]]) {
        line = engineLine(line.failure, s, m);
        expect(line.shown).toBe(grid);
      }
      expect(engineLine(line.failure, state, message)).toEqual(expected);
    }
    expect(engineLine("", "error", "").shown).toBe("PRTK error");
    expect(engineLine("", "stopped", "PRTK stopped").shown).toBe("PRTK stopped");
  });
});
