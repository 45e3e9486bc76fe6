"""One batch of engine_probe commands with the oracle's expectation for each answer.

The probe reads all commands at once and answers one line each, so thousands of cases cost
one process start.
"""
import subprocess


class Batch:
    def __init__(self):
        self.cmds = []
        self.checks = []

    def ask(self, cmd, want="ok"):
        """want: the exact answer, or a function of the answer returning None when it is right
        and a short complaint otherwise (an exception it raises counts as a complaint)."""
        self.cmds.append(cmd)
        self.checks.append(want)

    def run(self, probe, name):
        result = subprocess.run([probe], input="\n".join(self.cmds) + "\n", capture_output=True, text=True,
                                check=True, timeout=120)
        lines = result.stdout.splitlines()
        if len(lines) != len(self.cmds):
            print("probe answered %d lines for %d commands" % (len(lines), len(self.cmds)))
            return 1
        failures = 0
        for cmd, got, want in zip(self.cmds, lines, self.checks):
            try:
                complaint = want(got) if callable(want) else (None if got == want else "oracle %r" % want)
            except Exception as e:  # an answer the oracle cannot take apart is a failure
                complaint = "%s: %s" % (type(e).__name__, e)
            if complaint:
                failures += 1
                if failures <= 20:
                    print("MISMATCH %s: probe %r, %s" % (cmd[:100], got[:80], complaint))
        print("%s: %d commands, %d mismatches" % (name, len(self.cmds), failures))
        return 1 if failures else 0
