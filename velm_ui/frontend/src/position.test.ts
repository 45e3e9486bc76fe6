import { describe, expect, it } from "vitest";
import { fixQuality, parseHeading, readout, showTimeOfDay } from "./position";

describe("fix quality", () => {
  it.each([
    ["RTK Float", "float"],
    ["RTK Fixed", "fixed"],
    ["No Fix", "none"],
    ["Invalid", "none"],
    ["Single", "single"],
    ["DGPS", "dgps"],
    ["PPP", "ppp"],
    ["Dead Reckoning", "dr"],
    ["fix", "fixed"],
    ["3D", "single"],
    ["3D fix", "single"],
    ["sbas", "sbas"],
    ["Differential", "dgps"],
    [" 4 ", "dgps"],
    [2, "float"],
    ["8", undefined],
    ["", undefined],
    ["A", undefined],
  ])("%j is %s", (input, key) => {
    expect(fixQuality(input)?.key).toBe(key);
  });

  it("solution_state wins over quality, and the core's texts name the quality otherwise", () => {
    expect(readout({ solution_state: 1, quality: "RTK Float" }).State.value).toBe("RTK Fixed");
    expect(readout({ quality: "RTK Float" }).quality?.colour).toBe("#ffaa00");
    expect(readout({ solution_state: 8 }).State.value).toBe("-");
  });
});

describe("position readout", () => {
  it("shows a GGA position with the height from sea level and geoid separation", () => {
    const r = readout({
      lat: 35.66872333, lon: 139.76279667, msl: 40.5, geoid_sep: 39.6, alt: 1, quality: "Single", satellites: 8.7,
      source: "NMEA", time_utc: "092725.00", hacc: 1.23456, pdop: 1.84, age: 0, station_id: "0000", speed: 0.0021,
    });
    expect(r.Lat).toEqual({ value: "35.66872333", unit: "°" });
    expect(r.Lon.value).toBe("139.76279667");
    expect(r.Alt).toEqual({ value: "80.100", unit: "m" });
    expect(r.Sats.value).toBe("8");
    expect(r.Time.value).toBe("09:27:25.0");
    expect(r.hAcc).toEqual({ value: "1.235", unit: "m" });
    expect(r.vAcc.value).toBe("-");
    expect(r.PDOP).toEqual({ value: "1.8", unit: "" });
    expect(r.Age).toEqual({ value: "0.0", unit: "s" });
    expect(r.StaID.value).toBe("-");
    expect(r.Speed).toEqual({ value: "0.002", unit: "m/s" });
  });

  it("shows '-' for a position at 0,0 and for blank or non-finite numbers", () => {
    const r = readout({ lat: 0, lon: 0, alt: 12, satellites: 0, hacc: "", vacc: "NaN", station_id: "0" });
    expect([r.Lat.value, r.Lon.value, r.Alt.value, r.Sats.value, r.hAcc.value, r.vAcc.value, r.StaID.value]).toEqual(
      Array(7).fill("-"),
    );
    expect(readout({ lat: 0, lon: 1, alt: 2 }).Alt.value).toBe("2.000");
  });

  it("reads binary solutions' speed in millimetres per second and the station text", () => {
    expect(readout({ source: "ZOD", speed: 1234 }).Speed.value).toBe("1.234");
    expect(readout({ source: "ubx_nav_pvt", speed: 500 }).Speed.value).toBe("0.500");
    expect(readout({ diff_station: " 0042 " }).StaID.value).toBe("0042");
  });

  it.each([
    ["235959.96", "00:00:00.0"],
    ["09:05:07.34", "09:05:07.3"],
    ["090507", "09:05:07.0"],
    ["120000.05", "12:00:00.1"],
    ["240000", "-"],
    ["126000", "-"],
    ["120060", "-"],
    ["12:3", "-"],
    ["", "-"],
  ])("time %s shows %s", (t, shown) => {
    expect(showTimeOfDay(t)).toBe(shown);
  });
});

describe("heading sentence", () => {
  it("reads baseline, yaw, pitch and mode", () => {
    expect(parseHeading("$PORLOBLS,1,2,3,4,1.2346,123.456,-1.5,fixed*3A")).toEqual({
      yaw: "123.46 °", pitch: "-1.50 °", baseline: "1.235 m", mode: "F",
    });
    expect(parseHeading("$PORLOBLS,1,2,3,4,,,,")).toBeUndefined();
    expect(parseHeading("$PORLOBLS,1,2,3,4,1.2,3.4")).toBeUndefined();
    expect(parseHeading("$PORLOBLS,1,2,3,4,,10,")).toEqual({ yaw: "10.00 °", pitch: "-", baseline: "-", mode: "-" });
    expect(parseHeading("$GPGGA,1,2,3,4,5,6,7,8")).toBeUndefined();
  });
});
