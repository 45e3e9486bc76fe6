import { describe, expect, it } from "vitest";
import { deviceEntries, ntripCycle, segments, showBytes, showNumber } from "./format";

describe("numbers from payloads", () => {
  it.each([
    [undefined, "-"], [null, "-"], ["", "-"], ["   ", "-"], [NaN, "-"], [Infinity, "-"], ["abc", "-"],
    [{}, "-"], [true, "-"], [0, "0"], [" 12.5 ", "12.5"], [-3, "-3"],
  ])("%j shows %s", (v, shown) => {
    expect(showNumber(v)).toBe(shown);
  });

  it.each([
    [1234567, "1,234,567"], [0, "0"], [-5, "0"], ["x", "0"], [undefined, "0"], ["2048", "2,048"], [999.9, "999"],
  ])("%j bytes show as %s", (v, shown) => {
    expect(showBytes(v)).toBe(shown);
  });
});

describe("Device list", () => {
  it.each([
    [["/dev/ttyUSB0", "/dev/ttyACM0"], ["/dev/ttyUSB0", "/dev/ttyACM0", "TCPCLI"]],
    [["TCPCLI", "/dev/ttyUSB0", "TCPCLI"], ["/dev/ttyUSB0", "TCPCLI"]],
    [[], ["TCPCLI"]],
    [undefined, ["TCPCLI"]],
    [[3, "COM1"], ["3", "COM1", "TCPCLI"]],
  ])("%j gives %j", (ports, entries) => {
    expect(deviceEntries(ports)).toEqual(entries);
  });
});

describe("segmented bars", () => {
  const full = (s: string[]) => s.filter((x) => x === "full").length;
  it("fills in half segments rounded up and clamps", () => {
    expect(segments(50, 100)).toEqual([...Array(5).fill("full"), ...Array(5).fill("empty")]);
    expect(segments(1, 100)[0]).toBe("half");
    expect(segments(6, 100).slice(0, 2)).toEqual(["full", "empty"]);
    expect(segments(250, 100).every((s) => s === "full")).toBe(true);
    expect(segments(-4, 100).every((s) => s === "empty")).toBe(true);
    expect(full(segments(50, 0))).toBe(5); // a maximum that is not positive means 100
    expect(full(segments("x", 100))).toBe(0);
  });

  it("the NTRIP receive bar starts again every 10 MiB", () => {
    const bar = (rx: number) => segments(ntripCycle(rx), 10485760);
    expect(bar(10485760).every((s) => s === "empty")).toBe(true);
    expect(bar(5242880)).toEqual([...Array(5).fill("full"), ...Array(5).fill("empty")]);
    expect(full(bar(10485760 + 5242880))).toBe(5);
    expect(bar(0).every((s) => s === "empty")).toBe(true);
  });
});
