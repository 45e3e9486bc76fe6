#!/usr/bin/python3
"""The real recordings from every start 30 s apart, and the generated scenarios, through
korvane-clas-replay: both shipped profiles, both modes, a table of what a user may trust of the labels.

    /usr/bin/python3 tests/realdata/start_sweep.py [--build build] [--jobs 4] [--step 30]

Run from the checkout. A standing recording's reference is the per-axis median of the fixed medians
of its four whole runs (both profiles, both modes), printed first with each run's distance from it;
the moving receiver is measured against its own carrier-phase track; a generated scenario against
its truth. Each row: the first FIX after the first corrections (epochs), the share fixed from it on,
the FIX epochs beyond 1 m and beyond 10 cm H / 20 cm V with the largest offsets, the FLOAT epochs
from epoch 60 on and their share within three stated standard deviations (east/north/up), and the
goals the run misses: "far" (a FIX beyond 1 m), "wrong" (a FIX beyond 10 cm H / 20 cm V), "late"
(no FIX, or the first more than 60 epochs after the first corrections), "held" (below 95 % fixed
after the first FIX), "float" (below 95 % within 3 sigma on an axis). The summary counts, per
recording, the runs that miss any of the fix goals (far, wrong, late, held) and the float goal.
Every start leaves at least 150 epochs.
"""
import argparse
import concurrent.futures
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

DATA = "clas/testdata/clas_real"
GENERATED = "tests/realdata/generated"
PROFILES = ("L1CL2", "L1CL5")
MODES = ("ppp-rtk", "vrs-rtk")
MIN_EPOCHS = 150

# name, observations, navigation, L6 hour, epochs, first epoch (h, m, s), standing
RECORDINGS = (
    ("cors-0922", "3034265G.21O", "SEPT2650.21P", "2021265G.l6", 360, (6, 30, 0), True),
    ("sept-0319", "SEPT078M.21O", "SEPT078M.21P", "2021078M.l6", 900, (12, 0, 0), True),
    ("moving-0922", "SEPT265G.21O", "SEPT2650.21P", "2021265G.l6", 360, (6, 30, 0), False),
)
SCENARIOS = ("sapporo-80tecu", "tokyo-80tecu-wave")

GOALS = re.compile(
    r"goals: fix (\d+) far (\d+) wrong (\d+) \(max ([\d.]+)/([\d.]+) m\) first ([+-]\d+) "
    r"fixed ([\d.]+) % float (\d+) in 3sd ([\d.]+)/([\d.]+)/([\d.]+)")
MEDIAN = re.compile(r"fixed median ([-\d.]+),([-\d.]+),([-\d.]+)")


def run(cmd):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if p.returncode != 0:
        return None
    m = GOALS.search(p.stdout)
    if not m:
        return None
    g = m.groups()
    row = {"fix": int(g[0]), "far": int(g[1]), "wrong": int(g[2]), "max_h": float(g[3]),
           "max_v": float(g[4]), "first": int(g[5]), "fixed": float(g[6]), "floats": int(g[7]),
           "in3": (float(g[8]), float(g[9]), float(g[10]))}
    med = MEDIAN.search(p.stdout)
    row["median"] = tuple(float(x) for x in med.groups()) if med else None
    return row


def replay_cmd(tool, rec, profile, mode, skip, extra):
    _, obs, nav, l6 = rec[:4]
    return [tool, f"{DATA}/{obs}", f"{DATA}/{nav}", f"{DATA}/{l6}", f"data/clas_{profile}.conf",
            "--mode", mode, "--skip", str(skip), "--goals", "on"] + extra


def misses(row):
    if row is None:
        return "no run"
    out = []
    if row["far"]:
        out.append("far")
    if row["wrong"]:
        out.append("wrong")
    if row["first"] < 0 or row["first"] > 60:
        out.append("late")
    if row["fixed"] < 95.0:
        out.append("held")
    if min(row["in3"]) < 0.95:
        out.append("float")
    return " ".join(out) or "-"


def line(name, profile, mode, start, row):
    head = f"{name:<18} {profile:<6} {mode:<8} {start:>8}"
    if row is None:
        return head + "  (the run failed)"
    return (f"{head} {row['first']:>6} {row['fixed']:>6.1f} {row['far']:>4} {row['wrong']:>5} "
            f"{row['max_h']:>6.3f}/{row['max_v']:<6.3f} {row['floats']:>5} "
            f"{row['in3'][0]:.2f}/{row['in3'][1]:.2f}/{row['in3'][2]:.2f}  {misses(row)}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--step", type=int, default=30)
    a = ap.parse_args()
    tool = os.path.join(a.build, "tests", "realdata", "korvane-clas-replay")
    if not os.access(tool, os.X_OK):
        sys.exit(f"no {tool}: build the target korvane-clas-replay")
    # A copy of the tool, so that a rebuild of the tree during the sweep neither removes it nor mixes
    # two engines in one table.
    with tempfile.TemporaryDirectory(prefix="korvane-sweep") as tmp:
        copy = os.path.join(tmp, "korvane-clas-replay")
        shutil.copy2(tool, copy)
        sweep(copy, a)


def sweep(tool, a):

    with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool:
        # The standing recordings' references from their whole runs.
        whole = {(rec[0], p, m): pool.submit(run, replay_cmd(tool, rec, p, m, 0, []))
                 for rec in RECORDINGS if rec[6] for p in PROFILES for m in MODES}
        refs = {}
        print("references (per-axis median of the whole runs' fixed medians):")
        for rec in RECORDINGS:
            if not rec[6]:
                continue
            meds = [whole[(rec[0], p, m)].result() for p in PROFILES for m in MODES]
            meds = [r["median"] for r in meds if r and r["median"]]
            if not meds:
                sys.exit(f"{rec[0]}: no whole run fixed, no reference")
            ref = tuple(statistics.median(x[i] for x in meds) for i in range(3))
            refs[rec[0]] = ref
            spread = max(math.dist(ref, x) for x in meds)
            print(f"  {rec[0]}: {ref[0]:.4f},{ref[1]:.4f},{ref[2]:.4f} "
                  f"(the {len(meds)} whole runs within {100 * spread:.1f} cm of it)")

        jobs = []
        for rec in RECORDINGS:
            name, epochs, (h, mi, s), standing = rec[0], rec[4], rec[5], rec[6]
            extra = ["--ref", "%.4f,%.4f,%.4f" % refs[name]] if standing else ["--own-track", "on"]
            for skip in range(0, epochs - MIN_EPOCHS + 1, a.step):
                t = h * 3600 + mi * 60 + s + skip
                start = f"{t // 3600:02d}:{t // 60 % 60:02d}:{t % 60:02d}"
                for p in PROFILES:
                    for m in MODES:
                        jobs.append((name, p, m, start,
                                     pool.submit(run, replay_cmd(tool, rec, p, m, skip, extra))))
        for sc in SCENARIOS:
            for p in PROFILES:
                for m in MODES:
                    cmd = [tool, "--scenario", f"{GENERATED}/{sc}", f"data/clas_{p}.conf", "--mode", m]
                    jobs.append((sc, p, m, "-", pool.submit(run, cmd)))

        print()
        print(f"{'run':<18} {'profile':<6} {'mode':<8} {'start':>8} {'first':>6} {'fixed%':>6} "
              f"{'far':>4} {'wrong':>5} {'max H/V m':>13} {'float':>5} in-3sd E/N/U  misses")
        failed = {}
        for name, p, m, start, fut in jobs:
            row = fut.result()
            print(line(name, p, m, start, row))
            key = name
            total, fix_miss, float_miss = failed.get(key, (0, 0, 0))
            ms = misses(row)
            fix_goals = any(x in ms.split() for x in ("far", "wrong", "late", "held")) or ms == "no run"
            failed[key] = (total + 1, fix_miss + fix_goals, float_miss + ("float" in ms.split()))
        print()
        for key, (total, fix_miss, float_miss) in failed.items():
            print(f"{key}: {total} runs, {fix_miss} miss the fix goals, {float_miss} the float goal")


if __name__ == "__main__":
    main()
