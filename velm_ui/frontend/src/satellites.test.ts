import { describe, expect, it } from "vitest";
import {
  engineFrequencyClass, nmeaFrequencyClass, parseGsa, rtcmFrequencyClass, satelliteId, SkySatelliteStore, SnrSignalStore,
} from "./satellites";
import { snrLayout } from "./snr";

// NMEA sentences with their checksums.
function nmea(body: string): string {
  let x = 0;
  for (const c of body) x ^= c.charCodeAt(0);
  return `$${body}*${x.toString(16).toUpperCase().padStart(2, "0")}`;
}

const all = () => true;

describe("satellite identifiers", () => {
  it.each([
    ["GN", { prn: 70 }, "R06"],
    ["GP", { prn: 70 }, "G70"],
    ["GN", { prn: 5 }, "G05"],
    ["GN", { prn: 195 }, "J03"],
    ["GN", { prn: 220 }, "C20"],
    ["GN", { prn: 305 }, "E05"],
    ["GN", { prn: 140 }, "G140"],
    ["GL", { prn: 65 }, "R01"],
    ["GL", { prn: 3 }, "R03"],
    ["GA", { prn: 336 }, "E36"],
    ["GA", { prn: 12 }, "E12"],
    ["BD", { prn: 263 }, "C63"],
    ["GB", { prn: 19 }, "C19"],
    ["QZ", { prn: 199 }, "J07"],
    ["GQ", { prn: 2 }, "J02"],
    ["GI", { prn: 4 }, "I04"],
    [undefined, { prn: 70 }, "R06"],
    ["GP", { id: "12", prn: "" }, "G12"],
    ["GP", { id: " S23 " }, "S23"],
    ["GP", { id: "7.5" }, "7.5"],
  ])("talker %s with %j is %s", (talker, entry, id) => {
    expect(satelliteId(talker, entry)).toBe(id);
  });
});

describe("frequency classes", () => {
  it.each([
    ["nmea", "G", "1", 1], ["nmea", "G", "6", 2], ["nmea", "G", "8", 3], ["nmea", "G", "", 0], ["nmea", "G", "0", 0],
    ["nmea", "R", "3", 2], ["nmea", "E", "1", 3], ["nmea", "E", "7", 1], ["nmea", "E", "2", 2], ["nmea", "E", "5", 4],
    ["nmea", "C", "b", 2], ["nmea", "C", "5", 3], ["nmea", "C", "A", 4], ["nmea", "J", "A", 4], ["nmea", "S", "5", 1],
    ["rtcm", "G", "2", 1], ["rtcm", "G", "F", 2], ["rtcm", "G", "16", 3], ["rtcm", "G", "1F", 1], ["rtcm", "G", "21", 1],
    ["rtcm", "E", "C", 4], ["rtcm", "J", "1E", 1], ["rtcm", "C", "E", 2], ["rtcm", "R", "9", 2], ["rtcm", "S", "2", 1],
    ["rtcm", "G", "zz", 1],
  ] as const)("%s %s signal %s is class %d", (kind, system, id, cls) => {
    expect(kind === "nmea" ? nmeaFrequencyClass(system, id) : rtcmFrequencyClass(system, id)).toBe(cls);
  });

  it("reads engine bands, then the signal code", () => {
    expect(engineFrequencyClass("E", "e5-a", "5Q")).toBe(2);
    expect(engineFrequencyClass("J", "L6", "6Z")).toBe(4);
    expect(engineFrequencyClass("C", "B2_b", "7D")).toBe(2);
    expect(engineFrequencyClass("G", "XX", "5X")).toBe(3);
    expect(engineFrequencyClass("G", "XX", "9")).toBe(1);
  });
});

describe("GSA sentences", () => {
  it("marks the used satellites of the sentence's system and refuses a bad checksum", () => {
    const good = nmea("GNGSA,A,3,05,12,,,,,,,,,,,1.8,1.0,1.5,1");
    expect(parseGsa(good)).toEqual({ system: "G", ids: new Set(["G05", "G12"]), full: false });
    expect(parseGsa(good.slice(0, -2) + "00")).toBeUndefined();
    expect(parseGsa(good.slice(0, -2) + "Z1")).toBeUndefined();
    // Without a checksum there is nothing to check; without a system field the talker decides.
    expect(parseGsa("$GLGSA,A,3,65,66,,,,,,,,,,,1.8,1.0,1.5")).toEqual({ system: "R", ids: new Set(["R01", "R02"]), full: false });
    expect(parseGsa(nmea("GNGSA,A,3,05,1.8,1.0,1.5"))).toBeUndefined();
    expect(parseGsa(nmea("GNGGA,A,3,05,12,,,,,,,,,,,1.8,1.0,1.5,1"))).toBeUndefined();
  });

  it("a GSA with a wrong checksum changes no used marks", () => {
    const s = new SnrSignalStore();
    s.applyView({ talker: "GP", satellites: [{ prn: 5, snr: 40 }, { prn: 12, snr: 41 }] }, 0);
    s.applyLine(nmea("GPGSA,A,3,05,,,,,,,,,,,,1.8,1.0,1.5,1"), 0);
    expect(s.visible(0, all).map((v) => v.used)).toEqual([true, false]);
    const wrong = nmea("GPGSA,A,3,12,,,,,,,,,,,,1.8,1.0,1.5,1").replace(/\*..$/, "*00");
    expect(s.applyLine(wrong, 1)).toBe(false);
    expect(s.visible(1, all).map((v) => v.used)).toEqual([true, false]);
    // The used set lasts 10 s; then the bars carry no mark.
    expect(s.visible(10000, all).map((v) => v.used)).toEqual([undefined, undefined]);
  });
});

const rtcmView = (prn: number, snr: number, signal = "2") => ({
  talker: "GP", source: "rtcm", rtcm_type: 1074, satellites: [{ talker: "GP", prn, signal_id: signal, snr }],
});
const gsvView = (prn: number, snr: number, extra: Record<string, unknown> = {}) => ({
  talker: "GP", source: "nmea", signal_id: "1", satellites: [{ id: String(prn), prn, elevation: 45, azimuth: 120, snr, ...extra }],
});

describe("SNR store", () => {
  it("lets RTCM bars stand against NMEA for 30 s", () => {
    const s = new SnrSignalStore();
    s.applyView(rtcmView(5, 45.4), 0);
    s.applyView(gsvView(5, 30), 10000);
    expect(s.visible(10000, all).map((v) => [v.key, v.snr, v.source])).toEqual([["G05#F1", 45, "rtcm"]]);
    s.applyView(gsvView(5, 31), 30000);
    expect(s.visible(30000, all).map((v) => [v.key, v.snr, v.source])).toEqual([["G05#F1", 31, "nmea"]]);
  });

  it("keeps only entries with an identifier and an snr of 0 or more, rounded", () => {
    const s = new SnrSignalStore();
    s.applyView({ talker: "GP", satellites: [{ id: "", snr: 40 }, { prn: 3, snr: -1 }, { prn: 4, snr: "x" }, { prn: 6, snr: 38.5 }] }, 0);
    expect(s.visible(0, all).map((v) => [v.key, v.snr])).toEqual([["G06", 39]]);
  });

  it("orders by system, number and class, shows checked systems only and marks stale bars", () => {
    const s = new SnrSignalStore();
    s.applyView({ talker: "GN", satellites: [{ prn: 220, snr: 40 }, { prn: 70, snr: 40 }, { prn: 12, snr: 40 }, { prn: 5, snr: 40 }] }, 0);
    s.applyView({ talker: "GP", signal_id: "8", satellites: [{ prn: 5, snr: 30 }] }, 1500);
    s.applyView({ talker: "GI", satellites: [{ prn: 3, snr: 30 }] }, 1500);
    const v = s.visible(2000, (sys) => sys !== "I");
    expect(v.map((e) => e.key)).toEqual(["G05", "G05#F3", "G12", "R06", "C20"]);
    expect(v.map((e) => e.stale)).toEqual([true, false, true, true, true]);
    expect(s.visible(2000, (sys) => sys === "R").map((e) => e.key)).toEqual(["R06"]);
    expect(s.visible(30000, all).map((e) => e.key)).toEqual(["G05#F3", "I03"]);
    expect(s.visible(31500, all)).toEqual([]);
  });

  it("an engine snapshot replaces the receiver's bars, unless it is incomplete", () => {
    const s = new SnrSignalStore();
    s.applyView(gsvView(5, 30), 0);
    const snap = {
      source: "prtk", complete: true,
      satellites: [
        { system: "G", prn: 7, used: true, signals: [{ code: "1C", band: "L1", snr: 44 }, { code: "2W", band: "L2", snr: 35, used: false }] },
        { id: "j02", used: false, signals: [{ code: "1C", band: "L1", snr: 40 }, { code: "6Z", band: "L6", snr: 0 }] },
        { id: "X01", signals: [{ code: "1C", band: "L1", snr: 40 }] },
      ],
    };
    expect(s.applyEngine({ ...snap, complete: false }, 0)).toBe(false);
    expect(s.applyEngine({ ...snap, source: "nmea" }, 0)).toBe(false);
    expect(s.visible(0, all).map((v) => v.key)).toEqual(["G05#F1"]);
    expect(s.applyEngine(snap, 100)).toBe(true);
    expect(s.prtkSourceActive).toBe(true);
    expect(s.visible(100, all).map((v) => [v.key, v.frequencyClass, v.used, v.source])).toEqual([
      ["G07#L1", 1, true, "prtk"],
      ["G07#L2", 2, false, "prtk"],
      ["J02#L1", 1, false, "prtk"],
    ]);
  });
});

describe("sky store", () => {
  it("keeps satellites with a direction above the horizon and ignores GSV while the engine is active", () => {
    const s = new SkySatelliteStore();
    s.applyView({
      talker: "GP",
      satellites: [
        { prn: 1, elevation: 0, azimuth: 10, snr: 40 },
        { prn: 2, elevation: 90, azimuth: 0, snr: 40 },
        { prn: 3, elevation: 45, azimuth: 360, snr: 40 },
        { prn: 4, elevation: 45, azimuth: 359.5, snr: "" },
      ],
    }, 0);
    expect(s.visible(0, all).map((e) => [e.satellite, e.snr])).toEqual([["G02", 40], ["G04", undefined]]);
    s.applyView(rtcmView(5, 40), 0);
    expect(s.positionless(29999)).toBe(true);
    expect(s.positionless(30000)).toBe(false);

    s.setEngineActive(true);
    expect(s.visible(0, all)).toEqual([]);
    expect(s.applyView(gsvView(9, 40), 0)).toBe(false);
    s.applyEngine({
      source: "prtk", complete: true,
      satellites: [
        { id: "G07", elevation: 30, azimuth: 90, used: false, signals: [{ snr: 33 }, { snr: 41.6 }] },
        { id: "E11", elevation: -5, azimuth: 90 },
      ],
    }, 0);
    expect(s.visible(0, all)).toMatchObject([{ satellite: "G07", snr: 42, used: false, source: "prtk" }]);
    expect(s.positionless(0)).toBe(true);
    expect(s.visible(30000, all)).toEqual([]);
  });
});

// One epoch of a receiver that sends NMEA and RTCM together, as the page receives it: the core's
// "gsv.update" payloads (GSV satellites, and the signals of a GPS MSM4 with the satellite's mask
// position as "prn" and the signal's as "signal_id"), and the GSA sentences as ASCII lines.
const gsvOf = (talker: string, prns: number[]) => ({
  talker, source: "nmea", signal_id: "1",
  satellites: prns.map((prn) => ({ id: String(prn), prn, elevation: 40, azimuth: 100, snr: 40, signal_id: "1" })),
});
const msm4Of = (prns: number[]) => ({
  talker: "GP", sats_in_view: prns.length, source: "rtcm", rtcm_type: 1074,
  satellites: prns.flatMap((prn) => ["2", "F"].map((signal_id) => ({ talker: "GP", prn, signal_id, snr: 44 }))),
});
const gsaOf = (system: number, ids: number[]) =>
  nmea(`GNGSA,A,3,${[...ids.map((n) => String(n).padStart(2, "0")), ...Array(12 - ids.length).fill("")].join(",")},1.2,0.6,1.0,${system}`);

describe("used marks with NMEA and RTCM together", () => {
  // GPS 2, 5, 12, 25, 29 and GLONASS 65, 72, 80 in view, Galileo 4, 11 without a GSA; GPS 2, 5
  // and 25 also from MSM4, whose bars stand in for their GSV ones.
  const epoch = (s: SnrSignalStore, t: number, gsa: string[]) => {
    s.applyView(gsvOf("GP", [2, 5, 12, 25, 29]), t);
    s.applyView(gsvOf("GL", [65, 72, 80]), t);
    s.applyView(gsvOf("GA", [4, 11]), t);
    for (const line of gsa) s.applyLine(line, t);
    s.applyView(msm4Of([2, 5, 25]), t);
  };
  const chart = (s: SnrSignalStore, t: number) => {
    const visible = s.visible(t, all);
    const l = snrLayout(visible, false, 600, 200);
    const mark = (sat: string) => visible.filter((v) => v.satellite === sat).map((v) => v.used);
    return { summary: l.summary, source: l.source, mark, alpha: (sat: string) => l.satellites.find((x) => x.satellite === sat)?.alpha };
  };

  it("marks an RTCM-fed bar by its system's GSA, so that the chart counts what the receiver uses", () => {
    const s = new SnrSignalStore();
    // The MSM4 comes before and after the GSA: the order within the epoch does not matter.
    s.applyView(msm4Of([2, 5, 25]), 0);
    epoch(s, 0, [gsaOf(1, [5, 12, 25, 2]), gsaOf(2, [65, 80])]);
    const c = chart(s, 0);
    expect([c.summary, c.source]).toEqual(["6 used / 10 in chart", "RTCM"]);
    expect(c.mark("G02")).toEqual([true, true]);
    expect(c.mark("G29")).toEqual([false]);
    expect(c.mark("R08")).toEqual([false]);
    expect(c.mark("E04")).toEqual([undefined]);
    expect([c.alpha("G05"), c.alpha("G29"), c.alpha("E11")]).toEqual([1, 0.35, 1]);
    // An RTCM satellite the GSA leaves out is drawn not used, as a GSV one is.
    epoch(s, 1000, [gsaOf(1, [5, 12, 25]), gsaOf(2, [65, 80])]);
    expect([chart(s, 1000).summary, chart(s, 1000).alpha("G02")]).toEqual(["5 used / 10 in chart", 0.35]);
    // Once the GSA sets have aged out the RTCM bars carry no mark, like the others.
    s.applyView(msm4Of([2, 5, 25]), 11000);
    expect(chart(s, 11000).summary).toBe("— used / 10 in chart");
  });

  // A receiver using more than twelve satellites of one system lists them over several GSA sentences
  // in a row; the next epoch's first sentence starts the set anew.
  it.each([
    ["one sentence", [[1, 2, 3]], 3],
    ["twelve and two more", [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12], [13, 14]], 14],
    ["a second epoch of twelve", [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12], [13, 14], [1, 2, 3]], 3],
    ["twelve, then the other system", [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12], gsaOf(2, [65]), [13, 14]], 2],
    ["twelve, then a fix", [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12], nmea("GNGGA,,,,,,4,14,,,M,,M,,"), [13, 14]], 2],
  ] as const)("counts the used GPS satellites of %s", (_name, lines, used) => {
    const s = new SnrSignalStore();
    const prns = Array.from({ length: 14 }, (_, i) => i + 1);
    s.applyView(gsvOf("GP", prns), 0);
    for (const line of lines) s.applyLine(typeof line === "string" ? line : gsaOf(1, [...line]), 0);
    expect(chart(s, 0).summary).toBe(`${used} used / 14 in chart`);
  });
});
