"""The stand-alone L6 benchmark's "x_l6_rate" is a multiple of real time, so it must come from the
run's wall time: the hours it read over the seconds the run took on the clock, not over the CPU
time of its thread (which leaves out every wait for a processor)."""

import json
import os
import subprocess
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.environ.get("L6_TEST_BENCH", os.path.join(HERE, "..", "build", "bench", "clas_l6_test_bench"))


class L6RateIsWallTime(unittest.TestCase):
    def test_rate_is_the_hour_over_the_wall_time(self):
        p = subprocess.run(
            [PROGRAM, "--benchmark_filter=BM_L6TestReceiverFramesHour/hours:1", "--benchmark_format=json"],
            capture_output=True, text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr[-2000:])
        runs = [b for b in json.loads(p.stdout)["benchmarks"] if "hours:1" in b["name"]]
        self.assertEqual(len(runs), 1, p.stdout[-2000:])
        b = runs[0]
        self.assertNotIn("error_occurred", b, b.get("error_message"))
        self.assertEqual(b["time_unit"], "ms")
        wall_s = b["real_time"] / 1000.0
        cpu_s = b["cpu_time"] / 1000.0
        # Both clocks are read apart, so they never agree to a part in 10^9: the rate tells which
        # one it was taken over.
        self.assertAlmostEqual(b["x_l6_rate"] * wall_s / 3600.0, 1.0, delta=1e-9,
                               msg=f"x_l6_rate {b['x_l6_rate']}, wall {wall_s} s, CPU {cpu_s} s")


if __name__ == "__main__":
    unittest.main()
