// Scenario 1, PPP-RTK end to end: a static receiver near a grid point on a pty, CLAS corrections from
// the caster at their real rate, the engine in the desktop fed through the adopted core worker. The
// page and the bridge peer see the engine start and run; it fixes within a minute and stays on the
// truth; the page shows the fix, and the solution file grows. The rover has code and phase noise and a
// drifting clock, every error the corrections carry held between their updates. KORVANE_ENGINE_NOISE=
// full gives the generator's whole error set (multipath, slips, the solid Earth tide, errors moving
// between updates): it fixes in most runs, but in some hours of the day the filter stays float for the
// ninety seconds CI can give it, so CI runs the milder set.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { statSync } from "node:fs";
import { checkEngineRun, startEngineRun, streamWholeRun } from "./harness.mjs";

let run;

before(async () => {
  run = await startEngineRun({
    mode: "ppp-rtk",
    seconds: Number(process.env.KORVANE_ENGINE_SECONDS || 90),
    noise: process.env.KORVANE_ENGINE_NOISE || "mild",
  });
});

after(async () => {
  await run?.close();
});

test("PPP-RTK fixes on the truth through the core, the desktop and the page", async () => {
  const size = () => {
    try {
      return statSync(run.solutionFile).size;
    } catch {
      return 0;
    }
  };
  const sizes = [];
  const sampler = setInterval(() => sizes.push(size()), 5000);
  let got;
  try {
    got = await streamWholeRun(run);
  } finally {
    clearInterval(sampler);
  }
  checkEngineRun(assert, run, got);
  // The solution file grows while the engine runs.
  const grown = sizes.filter((s, i) => i > 0 && s > sizes[i - 1]).length;
  assert.ok(size() > 0 && grown >= 3, `solution file sizes ${sizes.join(" ")}`);
});
