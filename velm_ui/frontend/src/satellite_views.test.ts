import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SatelliteViews } from "./satellite_views";
import type { SkyEntry, VisibleSignal } from "./satellites";

// The live views on fake timers, with display frames every 16 ms; the painters record what each
// drawing would show.
let snrDraws: { signals: VisibleSignal[]; engine: boolean }[];
let skyDraws: { entries: SkyEntry[]; positionless: boolean }[];
let shown: boolean;
let views: SatelliteViews;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
  vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => setTimeout(() => cb(Date.now()), 16));
  snrDraws = [];
  skyDraws = [];
  shown = true;
  views = new SatelliteViews(
    {
      snr: (signals, engine) => snrDraws.push({ signals, engine }),
      sky: (entries, positionless) => skyDraws.push({ entries, positionless }),
    },
    () => shown,
  );
  views.start();
});

afterEach(() => {
  views.stop();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const gsv = (prns: number[], snr = 40) => ({
  talker: "GP", source: "nmea", signal_id: "1",
  satellites: prns.map((prn) => ({ id: String(prn), prn, elevation: 40, azimuth: 10 * prn, snr, signal_id: "1" })),
});
const snap = (ids: string[]) => ({
  source: "prtk", complete: true,
  satellites: ids.map((id) => ({ id, elevation: 50, azimuth: 100, used: true, signals: [{ code: "1C", band: "L1", snr: 47 }] })),
});
const lastSnr = () => snrDraws.at(-1)!;
const lastSky = () => skyDraws.at(-1)!;

describe("SNR chart and sky plot over time", () => {
  it("redraw at most once per display frame while data flows", () => {
    for (let i = 0; i < 50; i++) views.view(gsv([1 + (i % 8)]));
    vi.advanceTimersByTime(16);
    expect([snrDraws.length, skyDraws.length]).toEqual([1, 1]);
    // 2 s of data every 5 ms: no more drawings than frames, and the ageing tick adds none of its own.
    for (let ms = 0; ms < 2000; ms += 5) {
      views.view(gsv([3]));
      vi.advanceTimersByTime(5);
    }
    expect(snrDraws.length).toBeLessThanOrEqual(1 + Math.ceil(2000 / 16));
    expect(snrDraws.length).toBeGreaterThan(100);
  });

  it("draw nothing while the page is hidden", () => {
    shown = false;
    views.view(gsv([1, 2]));
    vi.advanceTimersByTime(5000);
    expect([snrDraws.length, skyDraws.length]).toEqual([0, 0]);
    shown = true;
    views.redraw();
    vi.advanceTimersByTime(16);
    expect(lastSnr().signals).toHaveLength(2);
  });

  it("dim the bars of a silent receiver after 2 s and empty both views after 30 s", () => {
    views.view(gsv([5, 12]));
    vi.advanceTimersByTime(16);
    expect(lastSnr().signals.map((s) => s.stale)).toEqual([false, false]);
    vi.advanceTimersByTime(2000);
    expect(lastSnr().signals.map((s) => s.stale)).toEqual([true, true]);
    expect(lastSky().entries).toHaveLength(2);
    vi.advanceTimersByTime(28000);
    expect(lastSnr().signals).toEqual([]);
    expect(lastSky().entries).toEqual([]);
  });

  it("take the engine's satellites while PRTK is active, and the sky plot ignores GSV", () => {
    views.view(gsv([5, 12]));
    views.setEngineActive(true);
    vi.advanceTimersByTime(16);
    expect(lastSnr()).toEqual({ signals: [], engine: true });
    views.engine(snap(["G07", "E11"]));
    vi.advanceTimersByTime(16);
    expect(lastSnr().signals.map((s) => [s.key, s.source])).toEqual([["G07#L1", "prtk"], ["E11#L1", "prtk"]]);
    views.view(gsv([5]));
    views.engine({ ...snap(["J02"]), complete: false });
    vi.advanceTimersByTime(16);
    expect(lastSky().entries.map((e) => e.satellite)).toEqual(["G07", "E11"]);
    // A receiver bar may come in between; the next engine snapshot replaces it.
    expect(lastSnr().signals.map((s) => s.key)).toEqual(["G05#F1", "G07#L1", "E11#L1"]);
    views.engine(snap(["G07"]));
    vi.advanceTimersByTime(16);
    expect(lastSnr().signals.map((s) => s.key)).toEqual(["G07#L1"]);
    views.setEngineActive(false);
    views.view(gsv([5]));
    vi.advanceTimersByTime(16);
    expect(lastSky().entries.map((e) => e.satellite)).toEqual(["G05"]);
    expect(lastSnr().engine).toBe(false);
  });

  it("show only the checked constellations", () => {
    views.view({ talker: "GN", satellites: [{ prn: 5, elevation: 10, azimuth: 10, snr: 40 }, { prn: 70, elevation: 10, azimuth: 10, snr: 40 }] });
    views.setSystem("R", false);
    vi.advanceTimersByTime(16);
    expect(lastSnr().signals.map((s) => s.satellite)).toEqual(["G05"]);
    expect(lastSky().entries.map((s) => s.satellite)).toEqual(["G05"]);
  });
});
