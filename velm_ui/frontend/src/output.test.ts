import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { asciiText, hexText, maxBytes, OutputBuffer, renderOutput } from "./output_buffer";
import { OutputView } from "./output_view";

describe("output buffer", () => {
  it("takes the four kinds with text, trimmed, upper-cased and cut to 16,384 characters", () => {
    const b = new OutputBuffer();
    expect(b.addLine("log", "core started")).toBe(false);
    expect(b.addLine("ascii", "   ")).toBe(false);
    expect(b.addLine(" ascii ", " $GPGGA,1 ")).toBe(true);
    expect(b.addLine("RTCM", "x".repeat(20000))).toBe(true);
    expect([...b.lines()].map((e) => [e.kind, e.text.length])).toEqual([["ASCII", 8], ["RTCM", 16384]]);
    expect(b.entryChars).toBe(8 + 16384);
  });

  it("keeps the newest 4,000 lines and at most 2,000,000 characters", () => {
    const b = new OutputBuffer();
    for (let i = 0; i <= 4000; i++) b.addLine("ZOD", `line ${i}`);
    expect(b.entryCount).toBe(4000);
    expect([...b.lines()][0].text).toBe("line 1");
    expect([...b.lines()].at(-1)!.text).toBe("line 4000");

    const c = new OutputBuffer();
    for (let i = 0; i < 130; i++) c.addLine("RTCM", String(i % 10).repeat(16384));
    expect(c.entryChars).toBeLessThanOrEqual(2_000_000);
    expect(c.entryCount).toBe(Math.floor(2_000_000 / 16384));
    expect([...c.lines()].at(-1)!.text[0]).toBe("9");
  });

  it("stores raw hex as bytes, dropping an odd last digit and anything not hexadecimal", () => {
    const b = new OutputBuffer();
    expect(b.addRaw("0a1")).toBe(1);
    expect([...b.newestBytes()]).toEqual([0x0a]);
    b.addRaw("d3 00-13 zz ff");
    expect([...b.newestBytes()]).toEqual([0x0a, 0xd3, 0x00, 0x13, 0xff]);
  });

  it("wraps the byte ring at 200,000 and renders the newest 38,400 bytes", () => {
    const b = new OutputBuffer();
    const chunk = "41".repeat(150000);
    b.addRaw(chunk);
    b.addRaw("42".repeat(60000) + "0d0a");
    expect(b.hexByteCount).toBe(maxBytes);
    const newest = b.newestBytes(5);
    expect([...newest]).toEqual([0x42, 0x42, 0x42, 0x0d, 0x0a]);
    const ascii = renderOutput(b, "ASCII");
    expect(ascii.length).toBe(38400);
    expect(ascii.endsWith("BB\r\n")).toBe(true);
  });

  it("renders lines per filter", () => {
    const b = new OutputBuffer();
    b.addLine("ASCII", "$GNGGA,092725.00");
    b.addLine("RTCM", "RTCM 1074 (120)");
    b.addLine("ZOD", "ZOD 0x0643 (6)");
    b.addLine("UBX", "UBX 01/07 NAV-PVT (92)");
    b.addLine("UBX", "UBX 02/15 (100)");
    b.addLine("ubx", "ubx nav-pvt lower");
    expect(renderOutput(b, "Streams").split("\n")).toEqual([
      "[ASCII] $GNGGA,092725.00", "[RTCM] RTCM 1074 (120)", "[ZOD] ZOD 0x0643 (6)", "[UBX] UBX 01/07 NAV-PVT (92)",
      "[UBX] UBX 02/15 (100)", "[UBX] ubx nav-pvt lower",
    ]);
    expect(renderOutput(b, "RTCM")).toBe("RTCM 1074 (120)");
    expect(renderOutput(b, "ZOD").split("\n")).toEqual([
      "ZOD 0x0643 (6)", "[UBX-NAV-PVT] UBX 01/07 NAV-PVT (92)", "[UBX-NAV-PVT] ubx nav-pvt lower",
    ]);
    expect(renderOutput(b, "ASCII")).toBe("No ASCII output");
    expect(renderOutput(new OutputBuffer(), "ZOD")).toBe("No ZOD output");
    for (let i = 0; i < 1500; i++) b.addLine("RTCM", `frame ${i}`);
    const rtcm = renderOutput(b, "RTCM").split("\n");
    expect(rtcm).toHaveLength(1200);
    expect([rtcm[0], rtcm.at(-1)]).toEqual(["frame 300", "frame 1499"]);
  });

  it("shows bytes as text and as hex, 32 to a line in groups of eight", () => {
    expect(asciiText(new Uint8Array([0x24, 0x09, 0x00, 0x7e, 0x7f, 0xd3, 0x0d, 0x0a]))).toBe("$\t.~..\r\n");
    const forty = Uint8Array.from({ length: 40 }, (_, i) => i);
    expect(hexText(forty).split("\n")).toEqual([
      "00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F  10 11 12 13 14 15 16 17  18 19 1A 1B 1C 1D 1E 1F",
      "20 21 22 23 24 25 26 27",
    ]);
  });
});

describe("output view over time", () => {
  let shown: string[];
  let visible: boolean;
  const make = () =>
    new OutputView({ show: (t) => shown.push(t), visible: () => visible });

  beforeEach(() => {
    vi.useFakeTimers();
    shown = [];
    visible = true;
  });
  afterEach(() => vi.useRealTimers());

  it("renders once per 100 ms while lines flow, and only while shown", () => {
    const v = make();
    for (let ms = 0; ms < 1000; ms += 5) {
      v.line("ASCII", `$GPGGA,${ms}`);
      vi.advanceTimersByTime(5);
    }
    expect(shown).toHaveLength(10);
    expect(shown.at(-1)!.split("\n").at(-1)).toBe("[ASCII] $GPGGA,995");
    visible = false;
    v.line("RTCM", "RTCM 1005 (19)");
    vi.advanceTimersByTime(500);
    expect(shown).toHaveLength(10);
  });

  it("renders raw data only for the byte views", () => {
    const v = make();
    v.raw("2447");
    vi.advanceTimersByTime(200);
    expect(shown).toHaveLength(0);
    v.setFilter("HEX");
    expect(shown).toEqual(["24 47"]);
    v.raw("0d0a");
    vi.advanceTimersByTime(99);
    expect(shown).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(shown.at(-1)).toBe("24 47 0D 0A");
  });

  it("pause freezes the view while data is buffered; resume shows it; clear shows the empty text at once", () => {
    const v = make();
    v.line("RTCM", "RTCM 1074 (100)");
    v.pause();
    vi.advanceTimersByTime(1000);
    expect(shown).toHaveLength(0);
    v.line("RTCM", "RTCM 1084 (90)");
    vi.advanceTimersByTime(1000);
    expect(shown).toHaveLength(0);
    v.resume();
    expect(shown).toEqual(["[RTCM] RTCM 1074 (100)\n[RTCM] RTCM 1084 (90)"]);
    v.pause();
    v.setFilter("RTCM");
    v.clear();
    expect(shown.at(-1)).toBe("No RTCM output");
    expect(v.paused).toBe(true);
  });
});
