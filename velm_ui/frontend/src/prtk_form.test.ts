import { describe, expect, it } from "vitest";
import { choicesFor, composeOutput, keptSettings, readCoordinate, readOutput } from "./prtk_form";

describe("engine outputs", () => {
  it.each([
    // stored, shown view, saved back unchanged
    ["", { type: "", path: "" }, ""],
    ["  ", { type: "", path: "" }, ""],
    ["/var/log/sol.pos", { type: "file", path: "/var/log/sol.pos" }, "file:///var/log/sol.pos"],
    ["FILE:///a.pos", { type: "file", path: "/a.pos" }, "file:///a.pos"],
    ["tcpcli://127.0.0.1:2101", { type: "tcpcli", path: "127.0.0.1:2101" }, "tcpcli://127.0.0.1:2101"],
    ["TcpSvr://:2101", { type: "tcpsvr", path: ":2101" }, "tcpsvr://:2101"],
    ["udp://host:9000", { type: "udp", path: "host:9000" }, "udp://host:9000"],
    ["C:\\data\\x.pos", { type: "file", path: "C:\\data\\x.pos" }, "file://C:\\data\\x.pos"],
  ])("%j reads and writes back", (stored, view, saved) => {
    const v = readOutput(stored);
    expect(v).toEqual(view);
    expect(composeOutput(v)).toBe(saved);
  });

  it("keeps an address of another scheme as it is stored", () => {
    const stored = "ntripsvr://base:********@caster.example:2101/MNT";
    const v = readOutput(` ${stored} `);
    expect(v.type).toBe("ntripsvr");
    expect(v.kept).toEqual({ scheme: "ntripsvr", text: stored });
    expect(composeOutput({ ...v, path: "edited" })).toBe(stored);
    // Replaced only when the operator picks one of the page's own types.
    expect(composeOutput({ ...v, type: "tcpcli", path: "host:1" })).toBe("tcpcli://host:1");
    expect(composeOutput({ ...v, type: "", path: "" })).toBe("");
    expect(readOutput("serial://ttyUSB0:115200").kept?.text).toBe("serial://ttyUSB0:115200");
  });

  it("saves a typed output without a path as nothing", () => {
    expect(composeOutput({ type: "tcpcli", path: "  " })).toBe("");
    expect(composeOutput({ type: "", path: "/kept/when/disabled" })).toBe("");
  });
});

describe("positioning option lists", () => {
  it("puts a value the list lacks first, as the current one", () => {
    const list = choicesFor("pos2-aralpha", "2%")!;
    expect(list[0]).toEqual({ value: "2%", label: "2% — Current" });
    expect(list.map((c) => c.value)).toEqual(["2%", "0.1%", "0.5%", "1%", "5%", "10%", "20%"]);
    expect(choicesFor("pos2-aralpha", "1%")!.length).toBe(6);
    expect(choicesFor("pos2-aralpha", "")!.length).toBe(6);
  });

  it("offers lists for six keys and text for the rest", () => {
    expect(choicesFor("pos2-l6mrg", "1")!.map((c) => c.label)).toEqual(["0 — Off", "1 — On"]);
    expect(choicesFor("pos2-qzsarmode", "on")!.map((c) => c.label)).toEqual(["Off", "On", "GPS + QZSS"]);
    for (const key of ["pos2-isb", "pos2-phasshft", "pos2-prnadpt"]) expect(choicesFor(key, "off")).toBeDefined();
    expect(choicesFor("pos2-armode", "fix-and-hold")).toBeUndefined();
  });
});

describe("form values", () => {
  it("reads coordinates: empty is 0, other text must be a number", () => {
    expect(readCoordinate("")).toBe(0);
    expect(readCoordinate(" 35.5 ")).toBe(35.5);
    expect(readCoordinate("-1e2")).toBe(-100);
    expect(readCoordinate("north")).toBeUndefined();
    expect(readCoordinate("Infinity")).toBeUndefined();
  });

  it("keeps the settings without a control as loaded", () => {
    expect(keptSettings({})).toEqual({ cycle_ms: 20, reset_cssr_sec: 0, reset_rtk_sec: 0 });
    expect(keptSettings({ cycle_ms: 50, reset_cssr_sec: 3600, reset_rtk_sec: 60 })).toEqual({
      cycle_ms: 50,
      reset_cssr_sec: 3600,
      reset_rtk_sec: 60,
    });
  });
});
