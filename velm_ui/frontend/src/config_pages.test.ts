import { describe, expect, it } from "vitest";
import { batchProgress, firmwareBlock, generatorOptions, updateFailure } from "./commands_page";
import { messageBoxes, modeHelp, parseClassId, preset, selection, updateId } from "./msg_config_page";
import { mountpoints, retryFailure, savePayload, sourceTablePayload, type NtripForm } from "./ntrip_page";
import { checkFixed, currentFixed, elevationEntry, fixedAvailability, shortNumber } from "./receiver_page";

// The rules of the configuration and tools pages that decide what is sent and what is shown; the
// pages themselves are driven end to end in Chromium (tests/browser/config_pages.test.mjs).

describe("message configuration", () => {
  it("has twenty boxes, 1046 under the receiver's identifier 0xF82D", () => {
    expect(messageBoxes).toHaveLength(20);
    expect(new Set(messageBoxes.map((b) => b.id)).size).toBe(20);
    expect(messageBoxes.find((b) => b.name === "1046")).toMatchObject({ id: 0xf82d, label: "1046 (0x2E)" });
    expect(updateId({ group: 0xf8, class_id: 0x2d })).toBe(0xf82d);
    expect(updateId({ full_id: 0x01c2, group: 0xf0, class_id: 0 })).toBe(0x01c2);
  });

  it("presets set their boxes and Custom or no mode leave them", () => {
    expect([...preset("Base")!]).toEqual(["1005", "1077", "1087", "1097", "1117", "1127"]);
    expect([...preset("Rover")!]).toEqual(["GGA", "GSA", "GSV", "RMC"]);
    expect(preset("Custom")).toBeUndefined();
    expect(preset("")).toBeUndefined();
    expect(modeHelp("Custom")).toBe("Configure any output combination.");
    expect(modeHelp("")).toBe("");
  });

  it("sends every box's state in its group", () => {
    const s = selection((n) => n === "GGA" || n === "1046" || n === "NAV-PVT");
    expect(Object.keys(s.nmea)).toEqual(["GGA", "GSA", "GSV", "RMC", "ZDA", "VTG", "GST", "TXT"]);
    expect(Object.keys(s.rtcm)).toHaveLength(11);
    expect(s.nmea.GGA).toBe(true);
    expect(s.nmea.GSA).toBe(false);
    expect(s.rtcm["1046"]).toBe(true);
    expect(s.nav).toEqual({ "NAV-PVT": true });
  });

  it.each([
    ["f", 15],
    [" 0A ", 10],
    ["ff", 255],
    ["00", 0],
    ["1G", undefined],
    ["", undefined],
    ["100", undefined],
    ["-1", undefined],
    ["0x1", undefined],
  ])("class %j reads as %j", (text, value) => {
    expect(parseClassId(text)).toBe(value);
  });
});

describe("receiver and fixed position", () => {
  it.each([
    [7.5, { value: "7.5", extra: true }],
    [10, { value: "10", extra: false }],
    [9.95, { value: "10", extra: false }],
    [9.9, { value: "10", extra: false }],
    [9.85, { value: "9.85", extra: true }],
    [15.05, { value: "15", extra: false }],
    [20, { value: "20", extra: true }],
    [1 / 3, { value: "0.333333", extra: true }],
    ["5", { value: "5", extra: false }],
    [-1, undefined],
    [90.5, undefined],
    [null, undefined],
    ["", undefined],
  ])("elevation %j shows as %j", (v, entry) => {
    expect(elevationEntry(v)).toEqual(entry);
  });

  it("writes numbers with at most six decimals", () => {
    expect(shortNumber(12.3456789)).toBe("12.345679");
    expect(shortNumber(7.5)).toBe("7.5");
  });

  it("checks latitude, longitude and height in order", () => {
    expect(checkFixed({ lat: "91", lon: "500", h: "0" })).toEqual({
      field: "lat",
      message: "Latitude must be between -90 and 90",
    });
    expect(checkFixed({ lat: "35", lon: "-180.5", h: "x" })).toEqual({
      field: "lon",
      message: "Longitude must be between -180 and 180",
    });
    expect(checkFixed({ lat: "35", lon: "139", h: "" })).toEqual({
      field: "h",
      message: "Ellipsoidal height must be between -10000 and 100000",
    });
    expect(checkFixed({ lat: "-90", lon: "180", h: "100000" })).toEqual({ lat: -90, lon: 180, h: 100000 });
  });

  // What the core holds before any position, a receiver that sends none, and an engine epoch without
  // a solution are no current position: "Get current" must not load 0 / 0 / 0 for a base receiver.
  it.each([
    [{ lat: 0, lon: 0, alt: 0, source: "", hacc: null }, undefined],
    [{}, undefined],
    [{ lat: null, lon: null }, undefined],
    [{ source: "prtk", valid: false, quality: "NONE", satellites: 0 }, undefined],
    [{ lat: 35.1, lon: 139.2, alt: 12, source: "prtk", valid: false }, undefined],
    [{ lat: 35.1, lon: 139.2, source: "NMEA" }, undefined],
    [{ lat: 35.1, lon: 139.2, alt: 76.5, source: "NMEA" }, { lat: 35.1, lon: 139.2, h: 76.5 }],
    [{ lat: 0, lon: 139.2, alt: -3, source: "UBX" }, { lat: 0, lon: 139.2, h: -3 }],
  ])("current position of %j is %j", (pos, want) => {
    expect(currentFixed(pos)).toEqual(want);
  });

  it.each([
    [false, "Base", false, { blocked: true, llhControls: false, status: "Connect a device to configure fixed position" }],
    [true, "Rover", true, { blocked: true, llhControls: false, status: "Disabled in Rover mode" }],
    [true, "Base", false, { blocked: false, llhControls: false, status: "Survey-in: 60 s / 10 m" }],
    [true, "", true, { blocked: false, llhControls: true, status: "Fixed LLH mode" }],
  ])("fixed position with device %j, mode %j, LLH %j", (device, mode, llh, rule) => {
    expect(fixedAvailability(device, mode, llh)).toEqual(rule);
  });
});

describe("commands and firmware", () => {
  it("generates from nothing checked as an empty list and false flags", () => {
    const none = generatorOptions({
      checked: () => false, surveyIn: false, elevationMask: false, elevationMaskDeg: "0", outputRate: false,
      outputRateHz: "1", configSave: false,
    });
    expect(none).toEqual({
      enabledMessages: [], surveyIn: false, elevationMask: false, elevationMaskDeg: 0, outputRate: false,
      outputRateHz: 1, configSave: false,
    });
  });

  it("lists checked messages in the generator's order", () => {
    const all = generatorOptions({
      checked: (n) => n !== "ZDA", surveyIn: true, elevationMask: true, elevationMaskDeg: "15", outputRate: true,
      outputRateHz: "", configSave: true,
    });
    expect(all.enabledMessages).toEqual([
      "GGA", "GSA", "GSV", "RMC", "VTG", "GST", "1019", "1020", "1042", "1044", "1046", "1005", "1077", "1087",
      "1097", "1117", "1127",
    ]);
    expect(all.elevationMaskDeg).toBe(15);
    expect(all.outputRateHz).toBe(1);
  });

  it.each([
    [{ sent: 10, done: 7, acks: 6, naks: 1 }, 70, "ACK 7/10 · ACK=6 NAK=1"],
    [{ sent: 0, done: 0 }, 0, "ACK 0/0 · ACK=0 NAK=0"],
    [{ sent: 4, done: 9, acks: 9, naks: 0 }, 100, "ACK 9/4 · ACK=9 NAK=0"],
  ])("batch %j shows %j and %j", (p, percent, text) => {
    expect(batchProgress(p)).toEqual({ percent, text });
  });

  it.each([
    ["TCPCLI", false, "Firmware is unavailable in TCPCLI mode"],
    ["TCPCLI", true, "Firmware is unavailable in TCPCLI mode"],
    ["/dev/ttyUSB0", true, "Disconnect NTRIP Client before opening Firmware"],
    ["/dev/ttyUSB0", false, ""],
  ])("firmware with %j and NTRIP active %j", (device, ntrip, reason) => {
    expect(firmwareBlock(device, ntrip)).toBe(reason);
  });
});

describe("NTRIP client form", () => {
  const form = (f: Partial<NtripForm> = {}): NtripForm => ({
    server: " caster.example.net ", port: "2101", mountpoint: "//MP1", user: " rover ", password: "", version: "v2",
    enabled: true, autoConnect: false, sendGGA: true, logToFile: false, ...f,
  });

  it("saves without leading slashes and without a password key when none was typed", () => {
    expect(savePayload(form())).toEqual({
      ok: {
        base_url: "caster.example.net", port: 2101, mountpoint: "MP1", user: "rover", sendGGA: true,
        log_to_file: false, enabled: true, auto_connect: false, ntrip_ver: "v2",
      },
    });
    const typed = savePayload(form({ password: " s3cret " }));
    expect("ok" in typed && typed.ok.password).toBe(" s3cret ");
  });

  it.each([
    [{ server: "  " }, "server", "Server is required"],
    [{ server: "http://caster.example.com" }, "server", "Server must be a host name or address, without a scheme such as http://"],
    [{ server: "user@caster.example.com" }, "server", "Server must be a host name or address, without a user (use the User field)"],
    [{ server: "caster.example.com/MOUNT" }, "server", "Server must be a host name or address, without a path"],
    [{ server: "caster example" }, "server", "Server must be a host name or address, without spaces"],
    [{ server: "a".repeat(254) }, "server", "Server must be at most 253 characters"],
    [{ port: "0" }, "port", "Port must be between 1 and 65535"],
    [{ port: "65536" }, "port", "Port must be between 1 and 65535"],
    [{ port: "21.5" }, "port", "Port must be between 1 and 65535"],
    [{ port: "" }, "port", "Port must be between 1 and 65535"],
    [{ mountpoint: "/" }, "mountpoint", "Mountpoint is required"],
    [{ mountpoint: "  " }, "mountpoint", "Mountpoint is required"],
  ])("refuses %j at %s", (f, field, message) => {
    expect(savePayload(form(f))).toEqual({ field, message });
  });

  it("asks for the source table with the user and a typed password only", () => {
    expect(sourceTablePayload(form({ user: "" }))).toEqual({ ok: { base_url: "caster.example.net", port: 2101 } });
    expect(sourceTablePayload(form({ password: "pw" }))).toEqual({
      ok: { base_url: "caster.example.net", port: 2101, user: "rover", password: "pw" },
    });
    // The mountpoint is not needed to list them.
    expect("ok" in sourceTablePayload(form({ mountpoint: "" }))).toBe(true);
  });

  it.each([
    [{ state: "connecting", level: "error", reason: "HTTP/1.1 401 Unauthorized" }, "HTTP/1.1 401 Unauthorized"],
    [{ state: "connecting", level: "error" }, "connection failed"],
    [{ state: "connecting", level: "info" }, ""],
    [{ state: "connected", level: "error", reason: "x" }, ""],
    [{ state: "error", level: "error", reason: "device not connected" }, ""],
  ])("reads a retrying client's failure from %j", (p, failure) => {
    expect(retryFailure(p)).toBe(failure);
  });

  it("reads the mountpoints of a source table in order, without blanks", () => {
    expect(mountpoints({ mountpoints: [{ mountpoint: "B" }, { mountpoint: "" }, {}, "x", { mountpoint: "A" }] })).toEqual([
      "B",
      "A",
    ]);
    expect(mountpoints({})).toEqual([]);
  });
});

describe("update check", () => {
  // The desktop's errors as the bound call gives them; the page says in a sentence what happened.
  it.each([
    ['check for updates: Get "https://korvane.example/update.json": Could not resolve host: korvane.example', "could not reach the update server"],
    ['check for updates: Get "https://korvane.example/update.json": context deadline exceeded', "could not reach the update server"],
    ["update service returned HTTP 503", "could not answer the check (HTTP 503)"],
    ["parse update manifest: invalid character 'x' looking for beginning of value", "answer could not be read"],
  ])("%s", (error, sentence) => {
    const shown = updateFailure(error);
    expect(shown).toContain(sentence);
    expect(shown).not.toMatch(/Get "|context deadline|resolve host|invalid character/);
  });
});
