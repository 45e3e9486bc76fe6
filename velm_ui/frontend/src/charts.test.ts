import { describe, expect, it } from "vitest";
import { gridLabel, gridValues, readReference, stepScale } from "./point_plot";
import type { SkyEntry, VisibleSignal } from "./satellites";
import { skyLayout } from "./sky";
import { scaledColour, snrLayout, snrY } from "./snr";

const signal = (satellite: string, snr: number, extra: Partial<VisibleSignal> = {}): VisibleSignal => ({
  key: satellite, satellite, system: satellite[0], frequencyClass: 1, snr, updatedAt: 0, sourceRank: 1, source: "nmea",
  stale: false, ...extra,
});

describe("SNR chart layout", () => {
  it("draws an SNR of 60 to 55 labelled 60, and one of 10 as an empty bar at 20", () => {
    const l = snrLayout([signal("G05", 60), signal("G12", 10)], false, 300, 200);
    expect(l.bars[0].top).toBe(snrY(55, 200));
    expect(l.bars[0].top).toBe(24);
    expect(l.bars[0].label).toBe("60");
    expect(l.bars[1].top).toBe(l.bars[1].bottom);
    expect(l.bars[1].bottom).toBe(200 - 30);
  });

  it("places bars 9 px apart within a satellite and 6 more between satellites where the panel has room", () => {
    const sigs = [
      signal("G05", 40), signal("G05", 40, { frequencyClass: 2 }), signal("R06", 40), signal("E11", 40),
    ];
    const l = snrLayout(sigs, false, 1000, 150);
    expect(l.bars.map((b) => b.x)).toEqual([45, 54, 69, 84]);
    expect(l.width).toBe(1000);
    expect(l.barWidth).toBe(8);
    expect(l.satellites.map((s) => [s.label, s.centre])).toEqual([["05", (45 + 62) / 2], ["06", 73], ["11", 88]]);
    // A panel too small even for bars a third of their size: the chart widens past it.
    expect(snrLayout(sigs, false, 50, 150).width).toBe(Math.ceil(57 + (9 * 3 + 8 + 6 * 2) / 3));
  });

  // 23 satellites of 3 signals in the SNR chart of the smallest window (860x620: the chart measures
  // 408 x 157 px there in Chromium): every satellite inside it.
  it("narrows the bars so that every satellite stays inside the panel", () => {
    const sigs: VisibleSignal[] = [];
    for (let i = 1; i <= 23; i++) {
      const sat = `${i <= 12 ? "G" : i <= 18 ? "E" : "J"}${String(i).padStart(2, "0")}`;
      for (const c of [1, 2, 3]) sigs.push(signal(sat, 40, { key: `${sat}-${c}`, frequencyClass: c }));
    }
    const l = snrLayout(sigs, false, 408, 157);
    expect(l.width).toBe(408);
    expect(l.satellites).toHaveLength(23);
    const lastBar = l.bars.at(-1)!;
    expect(lastBar.x + l.barWidth).toBeLessThanOrEqual(408 - 12 + 1e-9);
    expect(l.barWidth).toBeLessThan(8);
    for (let i = 1; i < l.satellites.length; i++) {
      expect(l.satellites[i].centre - l.satellites[i - 1].centre).toBeGreaterThanOrEqual(12); // room for "07"
    }
  });

  it("colours by system, class and age, cutting each byte down", () => {
    expect(scaledColour("#006600", 1)).toBe("rgb(0, 102, 0)");
    expect(scaledColour("#EE9900", 0.86)).toBe("rgb(204, 131, 0)");
    const l = snrLayout(
      [signal("G01", 40, { frequencyClass: 4, stale: true }), signal("J02", 40, { frequencyClass: 3 })], false, 300, 150,
    );
    // 102 * 0.62 * 0.86 = 54.38; 170 * 0.74 = 125.8.
    expect(l.bars.map((b) => b.colour)).toEqual(["rgb(0, 54, 0)", "rgb(0, 0, 125)"]);
    expect(l.bars[0].labelColour).not.toBe(l.bars[1].labelColour);
  });

  it("summarises the chart's used and drawn satellites, saying so, and names the source", () => {
    const empty = snrLayout([], false, 300, 150);
    expect([empty.summary, empty.summaryDescription, empty.chartDescription, empty.source]).toEqual([
      "— used / — in chart", "No satellite usage data", "No SNR yet. Enable GSV or RTCM observation output in Messages.", "—",
    ]);
    expect(snrLayout([], true, 300, 150).source).toBe("PRTK");
    const noMarks = snrLayout([signal("G01", 40), signal("G01", 41), signal("G02", 40, { source: "rtcm" })], false, 300, 150);
    expect([noMarks.summary, noMarks.source]).toEqual(["— used / 2 in chart", "RTCM"]);
    const marked = snrLayout(
      [signal("G01", 40, { used: false }), signal("G02", 40, { used: true }), signal("G03", 40, { used: true, source: "prtk" })],
      false, 300, 150,
    );
    expect([marked.summary, marked.summaryDescription, marked.chartDescription, marked.source]).toEqual([
      "2 used / 3 in chart", "2 used satellites of 3 satellites in the chart",
      "Satellite SNR chart with 2 used of 3 satellites", "PRTK",
    ]);
    expect(marked.bars.map((b) => b.alpha)).toEqual([0.35, 1, 1]);
  });
});

describe("sky plot layout", () => {
  const sat = (satellite: string, elevation: number, azimuth: number, used?: boolean): SkyEntry => ({
    satellite, system: satellite[0], elevation, azimuth, used, updatedAt: 0, source: "nmea",
  });

  it("puts the zenith in the middle and azimuths east of north", () => {
    const l = skyLayout([sat("G01", 90, 0), sat("G02", 0, 90), sat("G03", 30, 180, false), sat("G04", 60, 270)], false, 232, 232);
    expect(l.radius).toBe(100);
    const at = l.discs.map((d) => [Math.round(d.x), Math.round(d.y), d.hollow]);
    expect(at).toEqual([[116, 116, false], [216, 116, false], [116, 183, true], [83, 116, false]]);
    expect(l.description).toBe("Satellite sky plot with 4 satellites");
  });

  it("names why it is empty", () => {
    expect(skyLayout([], true, 100, 100).description).toBe("No azimuth/elevation data");
    expect(skyLayout([], false, 100, 100).emptyText).toBe("No satellites");
    expect(skyLayout([], false, 20, 20).radius).toBe(10);
  });
});

describe("point plot controls", () => {
  it("steps the scale list with the wheel, clamped to its ends", () => {
    expect(stepScale(10, true)).toBe(20);
    expect(stepScale(10, false)).toBe(5);
    expect(stepScale(50, true)).toBe(50);
    expect(stepScale(0.02, false)).toBe(0.02);
  });

  it.each([
    [0.2, 0.02, "0.200"],
    [-0.0004, 0.02, "0.000"],
    [1e-12, 0.02, ""],
    [2.5, 2, "2.5"],
    [-5, 10, "-5"],
    [0.123, 0.2, "0.12"],
  ])("grid value %d at scale %d reads %s", (v, s, text) => {
    expect(gridLabel(v, s)).toBe(text);
  });

  // The grid sits on round distances whatever the plot's width (the SNR-wide panel of the smallest
  // window is 2.3 times as wide as high) and wherever it is panned; its edges carry no line.
  it.each([
    [-23.3, 23.3, 5, [-20, -15, -10, -5, 0, 5, 10, 15, 20]],
    [-10, 10, 5, [-5, 0, 5]],
    [-8.2, 11.8, 5, [-5, 0, 5, 10]],
    [-0.05, 0.05, 0.01, [-0.04, -0.03, -0.02, -0.01, 0, 0.01, 0.02, 0.03, 0.04]],
  ])("grid between %d and %d every %d: %j", (lo, hi, step, want) => {
    const got = gridValues(lo, hi, step);
    expect(got).toHaveLength(want.length);
    got.forEach((v, i) => expect(v).toBeCloseTo(want[i], 9));
  });

  it("refuses a reference out of range or not a number", () => {
    expect(readReference("91", "0", "0")).toBeUndefined();
    expect(readReference("10", "180.1", "0")).toBeUndefined();
    expect(readReference("10", "20", "")).toBeUndefined();
    expect(readReference("10", "20", "abc")).toBeUndefined();
    expect(readReference(" -90 ", "180", "-12.5")).toEqual([-90, 180, -12.5]);
  });
});
