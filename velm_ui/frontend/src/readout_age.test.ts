import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ReadoutAge, readoutAgeMs, type ReadoutMark } from "./readout_age";
import { SatelliteViews } from "./satellite_views";

// The Status readout's age on fake timers: `marks` records each mark the page is told to show.
let marks: ReadoutMark[];
let age: ReadoutAge;
const last = () => marks.at(-1);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
  marks = [];
  age = new ReadoutAge((m) => marks.push(m));
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("the readout's age on a link that stays up", () => {
  it("goes old once no new position has come for the whole age, and current with the next one", () => {
    age.connected();
    age.position(true);
    vi.advanceTimersByTime(readoutAgeMs - 1);
    expect(last()).toBe("live");
    vi.advanceTimersByTime(1);
    expect(last()).toBe("aged");
    vi.advanceTimersByTime(10 * readoutAgeMs);
    expect(age.current).toBe("aged");
    age.position(true);
    expect(last()).toBe("live");
    vi.advanceTimersByTime(readoutAgeMs);
    expect(last()).toBe("aged");
  });

  it("stays current while new positions keep coming", () => {
    age.connected();
    for (let t = 0; t < 3 * readoutAgeMs; t += 1000) {
      age.position(true);
      vi.advanceTimersByTime(1000);
    }
    expect(marks).not.toContain("aged");
  });

  it("takes the same position again (the core's refresh, a snapshot) as no news", () => {
    // A page loaded on a link whose receiver has fallen silent: its first position starts the clock.
    age.connected();
    age.position(true);
    for (let t = 0; t < readoutAgeMs; t += 5000) {
      vi.advanceTimersByTime(5000);
      age.position(false);
    }
    expect(last()).toBe("aged");
    age.position(false);
    vi.advanceTimersByTime(readoutAgeMs);
    expect(age.current).toBe("aged");
  });

  it("stops ageing when the link ends, and a new link has nothing to age until a position comes", () => {
    age.connected();
    age.position(true);
    vi.advanceTimersByTime(readoutAgeMs / 2);
    age.disconnected();
    vi.advanceTimersByTime(2 * readoutAgeMs);
    expect(marks).toEqual(["live", "live", "disconnected"]);

    age.connected();
    vi.advanceTimersByTime(2 * readoutAgeMs);
    expect(last()).toBe("live");
    expect(age.current).toBe("live");
  });

  it("goes old when the sky plot and the SNR chart empty, not before", () => {
    vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => setTimeout(() => cb(Date.now()), 16));
    const sky: number[] = [];
    const snr: number[] = [];
    const views = new SatelliteViews({ snr: (s) => snr.push(s.length), sky: (e) => sky.push(e.length) }, () => true);
    views.start();
    try {
      // The receiver's last position and satellite view, then nothing.
      age.connected();
      age.position(true);
      views.view({
        talker: "GP", source: "nmea", signal_id: "1",
        satellites: [{ id: "5", prn: 5, elevation: 45, azimuth: 120, snr: 40, signal_id: "1" }],
      });
      vi.advanceTimersByTime(readoutAgeMs - 100);
      expect([last(), sky.at(-1), snr.at(-1)]).toEqual(["live", 1, 1]);
      vi.advanceTimersByTime(1100);
      expect([last(), sky.at(-1), snr.at(-1)]).toEqual(["aged", 0, 0]);
    } finally {
      views.stop();
    }
  });
});
