#!/usr/bin/python3
"""Compares engine_probe's time systems with independent sources: the leap-second table with
tzdata's leap-seconds.list, the GPS-UTC conversions with ERFA's dat (TAI-UTC), calendar
conversions with ERFA's cal2jd/jd2cal, and sidereal time with ERFA's gmst82.

Usage: time_oracle.py ENGINE_PROBE
"""
import calendar
import math
import random
import sys

import erfa

from oracle_batch import Batch

LEAP_LIST = "/usr/share/zoneinfo/leap-seconds.list"
NTP_TO_UNIX = 2208988800  # seconds from 1900-01-01 to 1970-01-01
MJD_UNIX = 40587  # modified Julian date of 1970-01-01
TAI_MINUS_GPS = 19


def tzdata_steps():
    """GPS-UTC steps from 1981-07-01 on: {(y, m, d): gps_minus_utc}."""
    steps = {}
    with open(LEAP_LIST) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            ntp, tai_utc = line.split()[:2]
            day = (int(ntp) - NTP_TO_UNIX) // 86400
            y, m, d, _ = erfa.jd2cal(2400000.5, MJD_UNIX + day)
            if (y, m, d) >= (1981, 7, 1):
                steps[(int(y), int(m), int(d))] = int(tai_utc) - TAI_MINUS_GPS
    return steps


def unix_of(y, m, d):
    _, mjd = erfa.cal2jd(y, m, d)
    return (int(mjd) - MJD_UNIX) * 86400


def gps_minus_utc(t):
    """From ERFA: TAI-UTC at the UTC instant t (whole seconds since 1970) less 19 s."""
    day, sec = divmod(t, 86400)
    y, m, d, _ = erfa.jd2cal(2400000.5, MJD_UNIX + day)
    return round(float(erfa.dat(y, m, d, sec / 86400.0))) - TAI_MINUS_GPS


def angle_close(got, want, tol):
    def check(answer):
        value = float(answer)
        diff = math.remainder(value - want, 2 * math.pi)
        if abs(diff) > tol or not 0 <= value < 2 * math.pi:
            return "oracle %.15f (diff %.3g rad)" % (want, diff)
        return None

    return check


def main():
    probe = sys.argv[1]
    rng = random.Random(31)
    batch = Batch()

    # The built-in table, newest first, against every step tzdata lists since 1981-07-01.
    steps = tzdata_steps()
    want = " ".join("%04d-%02d-%02dT00:00:00=%d" % (y, m, d, -v) for (y, m, d), v in sorted(steps.items(), reverse=True))
    batch.ask("leaps", want)

    # One second either side of each step, both ways.
    for y, m, d in steps:
        step = unix_of(y, m, d)
        for t in (step - 1, step, step + 1):
            g = t + gps_minus_utc(t)
            batch.ask("utc2gpst %d 0.25" % t, "%d 0.25" % g)
            batch.ask("gpst2utc %d 0.25" % g, "%d 0.25" % t)

    # Random instants 1970-2099 through the calendar.
    for _ in range(3000):
        y = rng.randint(1970, 2099)
        m = rng.randint(1, 12)
        d = rng.randint(1, calendar.monthrange(y, m)[1])
        h, mi = rng.randint(0, 23), rng.randint(0, 59)
        s = rng.choice([float(rng.randint(0, 59)), rng.randint(0, 59999) / 1000.0])
        t = unix_of(y, m, d) + h * 3600 + mi * 60 + math.floor(s)
        frac = s - math.floor(s)
        batch.ask("cal2time %d %d %d %d %d %r" % (y, m, d, h, mi, s), "%d %r" % (t, frac) if frac else "%d 0" % t)

        t = rng.randint(0, unix_of(2099, 12, 31) + 86399)
        day, sec = divmod(t, 86400)
        y, m, d, _ = erfa.jd2cal(2400000.5, MJD_UNIX + day)
        want = "%d %d %d %d %d %d" % (y, m, d, sec // 3600, sec % 3600 // 60, sec % 60)
        batch.ask("time2cal %d 0" % t, want)

    # Greenwich mean sidereal time (IAU 1982) within 1e-9 rad.
    for _ in range(2000):
        t = rng.randint(unix_of(1970, 1, 2), unix_of(2099, 12, 31))
        frac = rng.random()
        ut1_utc = rng.uniform(-0.9, 0.9)
        tut = t + frac + ut1_utc
        day = math.floor(tut / 86400)
        want = float(erfa.gmst82(2440587.5 + day, (tut - day * 86400) / 86400))
        batch.ask("gmst %d %r %r" % (t, frac, ut1_utc), angle_close(None, want, 1e-9))

    return batch.run(probe, "time")


if __name__ == "__main__":
    sys.exit(main())
