import { describe, expect, it } from "vitest";
import { dateMidnight, eastNorth, PointSolutionStore, reference, toEcef } from "./point_store";

const fix = (time: string, extra: Record<string, unknown> = {}) => ({
  lat: 35.6, lon: 139.7, alt: 40, quality: "RTK Fixed", time_utc: time, ...extra,
});
const epochs = (s: PointSolutionStore) => [...s].map((p) => p.epochSec);

describe("point store", () => {
  it("plots a solution reported twice once, by epoch or by sequence", () => {
    const s = new PointSolutionStore();
    expect(s.offer(fix("120000.00"))).toBe(true);
    expect(s.offer(fix("12:00:00"))).toBe(false);
    expect(s.offer(fix("120001", { sequence: 7, source: " PRTK " }))).toBe(true);
    expect(s.offer(fix("120002", { sequence: "7", source: "prtk" }))).toBe(false);
    expect(s.offer(fix("120002", { sequence: "7", source: "nmea" }))).toBe(true);
    expect([...s].map((p) => p.epochKey)).toEqual(["epoch:43200.000", "sequence:prtk:7", "sequence:nmea:7"]);
  });

  it("counts days without a date so that 23:59:59 then 00:00:01 stay in order", () => {
    const s = new PointSolutionStore();
    s.offer(fix("235959"));
    s.offer(fix("000001"));
    s.offer(fix("000000.5"));
    expect(epochs(s)).toEqual([86399, 86401, 86400.5]);
    // With a date the epoch is absolute; both date forms name the same day.
    const d = new PointSolutionStore();
    d.offer(fix("000001", { date: "141226" }));
    d.offer(fix("000002", { date: "20261214" }));
    expect(epochs(d)).toEqual([Date.UTC(2026, 11, 14) / 1000 + 1, Date.UTC(2026, 11, 14) / 1000 + 2]);
  });

  it.each([
    ["141226", Date.UTC(2026, 11, 14) / 1000],
    ["010180", Date.UTC(1980, 0, 1) / 1000],
    ["290224", Date.UTC(2024, 1, 29) / 1000],
    ["290223", undefined],
    ["20261301", undefined],
    ["1412", undefined],
  ])("date %s", (text, midnight) => {
    expect(dateMidnight(text)).toBe(midnight);
  });

  it("takes only fixed, float, single and PPP solutions with valid coordinates and time", () => {
    const s = new PointSolutionStore();
    expect(s.offer(fix("1", { quality: "DGPS" }))).toBe(false);
    expect(s.offer(fix("120000", { quality: "DGPS" }))).toBe(false);
    expect(s.offer(fix("120000", { lat: 91 }))).toBe(false);
    expect(s.offer(fix("120000", { lon: -180.5 }))).toBe(false);
    expect(s.offer(fix("120000", { alt: "" }))).toBe(false);
    expect(s.offer(fix("12000"))).toBe(false);
    expect(s.offer(fix("120000x"))).toBe(false);
    expect(s.size).toBe(0);
    for (const q of ["RTK Float", "Single", "PPP", 1]) expect(s.offer(fix(`1200${s.size}0`, { quality: q }))).toBe(true);
  });

  it("keeps the first solution as reference and drops what is an hour behind the newest", () => {
    const s = new PointSolutionStore();
    s.offer(fix("100000", { lat: 10 }));
    s.offer(fix("103000"));
    expect(s.reference?.lat).toBe(10);
    s.offer(fix("110000"));
    expect(s.size).toBe(3);
    s.offer(fix("110000.1"));
    expect(epochs(s)).toEqual([37800, 39600, 39600.1]);
    expect(s.seenEpochs.has("epoch:36000.000")).toBe(false);
    // The reference stays when the solution that set it is dropped.
    expect(s.reference?.lat).toBe(10);
  });

  it("keeps at most the limit, moving the head and compacting once the dropped half is large", () => {
    const s = new PointSolutionStore(3600, 36000);
    const day = Date.UTC(2026, 11, 14) / 1000;
    let bounded = true;
    for (let i = 0; i < 50000; i++) {
      const t = i / 20; // 20 Hz: 50,000 solutions in 2,500 s
      const hh = String(Math.floor(t / 3600)).padStart(2, "0");
      const mm = String(Math.floor((t % 3600) / 60)).padStart(2, "0");
      const ss = (t % 60).toFixed(2).padStart(5, "0");
      s.offer(fix(`${hh}${mm}${ss}`, { date: "20261214" }));
      bounded &&= s.head < 4096 || s.head * 2 < s.points.length;
    }
    expect(bounded).toBe(true);
    expect(s.size).toBe(36000);
    expect(s.seenEpochs.size).toBe(36000);
    expect(s.latest()?.epochSec).toBeCloseTo(day + 49999 / 20, 6);
    expect([...s][0].epochSec).toBeCloseTo(day + 14000 / 20, 6);
  });

  it("clears solutions, reference and day counting", () => {
    const s = new PointSolutionStore();
    s.offer(fix("235959"));
    s.offer(fix("000001"));
    s.clear();
    expect(s.size).toBe(0);
    expect(s.reference).toBeUndefined();
    s.offer(fix("000001"));
    expect(epochs(s)).toEqual([1]);
  });
});

describe("east and north of the reference", () => {
  it("matches the local geometry of the ellipsoid", () => {
    const ref = reference(35.6, 139.7, 40);
    // A hundred-thousandth of a degree is about 1.11 m north and 0.90 m east at this latitude.
    const [e1, n1] = eastNorth(ref, toEcef(35.60001, 139.7, 40));
    expect(e1).toBeCloseTo(0, 6);
    expect(n1).toBeCloseTo(1.109516, 4);
    const [e2, n2] = eastNorth(ref, toEcef(35.6, 139.70001, 40));
    expect(e2).toBeCloseTo(0.906174, 4);
    expect(Math.abs(n2)).toBeLessThan(1e-6);
    // Height does not move the point horizontally.
    const [e3, n3] = eastNorth(ref, toEcef(35.6, 139.7, 140));
    expect(Math.hypot(e3, n3)).toBeLessThan(1e-6);
  });

  it("puts the equator and prime meridian on the semi-major axis", () => {
    expect(toEcef(0, 0, 0)).toEqual([6378137, 0, 0]);
    const [, , z] = toEcef(90, 0, 0);
    expect(z).toBeCloseTo(6356752.314245, 5);
  });
});
