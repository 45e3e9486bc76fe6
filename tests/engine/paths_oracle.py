#!/usr/bin/python3
"""Compares engine_probe's path keyword expansion with Python's datetime: each keyword on
random GPS times 1980-2099, the worked example, and time-span lists.

Usage: paths_oracle.py ENGINE_PROBE
"""
import datetime
import random
import sys

from oracle_batch import Batch

UNIX = datetime.datetime(1970, 1, 1)
GPS_EPOCH = datetime.datetime(1980, 1, 6)


def keywords(t):
    """Keyword values of the GPS time t (whole seconds since 1970), by datetime."""
    dt = UNIX + datetime.timedelta(seconds=t)
    since = dt - GPS_EPOCH
    week, rest = divmod(since.days, 7)
    return {
        "%ha": "%02d" % (dt.hour // 3 * 3),
        "%hb": "%02d" % (dt.hour // 6 * 6),
        "%hc": "%02d" % (dt.hour // 12 * 12),
        "%Y": dt.strftime("%Y"),
        "%y": dt.strftime("%y"),
        "%m": dt.strftime("%m"),
        "%d": dt.strftime("%d"),
        "%h": dt.strftime("%H"),
        "%M": dt.strftime("%M"),
        "%S": dt.strftime("%S"),
        "%n": dt.strftime("%j"),
        "%W": "%04d" % week,
        "%D": "%d" % rest,
        "%H": "abcdefghijklmnopqrstuvwx"[dt.hour],
        "%t": "%02d" % (dt.minute // 15 * 15),
    }


def unix(*args):
    return int((datetime.datetime(*args) - UNIX).total_seconds())


def main():
    probe = sys.argv[1]
    rng = random.Random(7)
    batch = Batch()

    # The worked example: 2024-03-05 13:47:09 GPS, rover ABCD.
    t = unix(2024, 3, 5, 13, 47, 9)
    batch.ask("reppath x/%%r_%%Y_%%n_%%ha_%%H_%%W_%%D.obs %d 0 ABCD ''" % t, "1 x/ABCD_2024_065_12_n_2304_2.obs")

    names = list(keywords(0).keys())
    for _ in range(1500):
        t = rng.randint(unix(1980, 1, 6), unix(2099, 12, 31, 23, 59, 59))
        frac = rng.random()
        values = keywords(t)
        for kw in names:
            batch.ask("reppath a%s_ %d %r '' ''" % (kw, t, frac), "1 a%s_" % values[kw])
        picked = rng.sample(names, 4)
        path = "/obs/%r/" + "_".join(picked) + "%b.rnx"
        want = "/obs/RV1/" + "_".join(values[k] for k in picked) + "BS2.rnx"
        batch.ask("reppath %s %d %r RV1 BS2" % (path, t, frac), "1 " + want)

    # Time-span lists: the hourly example, then random spans against every grid step.
    start = unix(2024, 3, 5, 0, 0, 0)
    end = unix(2024, 3, 5, 2, 30, 0)
    batch.ask("reppaths obs_%%h.rtcm 10 %d 0 %d 0 '' ''" % (start, end), "3 obs_00.rtcm obs_01.rtcm obs_02.rtcm")
    for _ in range(300):
        path, step = rng.choice([("d%Y%n", 86400), ("h%y%m%d%H", 3600), ("q%h%t", 900), ("w%W", 86400)])
        ts = rng.randint(unix(2000, 1, 1), unix(2090, 1, 1))
        te = ts + rng.randint(0, 5 * 86400)
        nmax = rng.choice([1, 5, 50, 1000])
        week_start = unix(1980, 1, 6) + (ts - unix(1980, 1, 6)) // 604800 * 604800
        t = week_start + (ts - week_start) // step * step
        kept = []
        while t <= te and len(kept) < nmax:
            v = keywords(t)
            text = path
            for kw in names:
                text = text.replace(kw, v[kw])
            if not kept or kept[-1] != text:
                kept.append(text)
            t += step
        batch.ask("reppaths %s %d %d 0 %d 0 '' ''" % (path, nmax, ts, te), " ".join([str(len(kept))] + kept))

    return batch.run(probe, "paths")


if __name__ == "__main__":
    sys.exit(main())
