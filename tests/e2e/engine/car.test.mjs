// The acceptance car end to end: the rover of scenario 1 driving east at 20 m/s from network 5's
// area into network 2's, its receiver streaming MSM4 (no Doppler: the engine's velocity comes from
// its positions alone). PPP-RTK fixes within a minute and stays on the car's track, across the
// border, with the goals of the static run. VRS-RTK places its virtual base only where the rover
// stands still, so a car never gets one: the engine's status says why, and the page shows it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { checkEngineRun, engineEvents, epochSolutions, startEngineRun, streamWholeRun } from "./harness.mjs";

const seconds = Number(process.env.KORVANE_ENGINE_SECONDS || 180);
const moving = /no VRS-RTK solution: the rover is moving/;

async function carRun(mode, check) {
  const run = await startEngineRun({ mode, seconds, noise: process.env.KORVANE_ENGINE_NOISE || "mild",
    scenarioArgs: ["--car", "--msm", "4"] });
  try {
    await check(run);
  } finally {
    await run.close();
  }
}

test("PPP-RTK fixes a car crossing into the next network", async () => {
  await carRun("ppp-rtk", async (run) => {
    const got = await streamWholeRun(run);
    checkEngineRun(assert, run, got);
    const notes = engineEvents(got.peer).filter((e) => e.type === "prtk.status" && moving.test(e.payload.message));
    assert.equal(notes.length, 0, "PPP-RTK said it waits for a standing rover");
  });
});

test("VRS-RTK tells the user why a car gets no solution", async () => {
  await carRun("vrs-rtk", async (run) => {
    const shown = run.steps.waitText("#footer-status", `^PRTK running: ${moving.source}`, (seconds + 30) * 1000)
      .then(() => true, () => false);
    const got = await streamWholeRun(run);
    const sols = epochSolutions(got.peer);
    assert.ok(sols.length > 0, "no solutions");
    assert.ok(sols.every((p) => p.quality === "SINGLE"), `qualities ${[...new Set(sols.map((p) => p.quality))]}`);
    for (const [who, events] of [["peer", got.peer], ["page", got.page]]) {
      const status = engineEvents(events).filter((e) => e.type === "prtk.status" && e.payload.state === "running");
      assert.ok(status.some((e) => moving.test(e.payload.message)), `${who}: ${JSON.stringify(status.at(-1)?.payload)}`);
    }
    assert.ok(await shown, "the page's status line never said why");
  });
});
