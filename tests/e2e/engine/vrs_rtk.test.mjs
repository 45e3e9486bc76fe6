// Scenario 2, VRS-RTK end to end: the run of scenario 1 with the virtual reference station mode, and
// the engine's RTCM 3 output (a loopback `tcpsvr`) read from its port and decoded by the core's own
// decoder: each epoch GPS, Galileo and QZSS MSM4, then the station position, which is the base the
// engine froze from its own solution ("vrs_position" true). The rover has code and phase noise and a
// drifting clock (KORVANE_ENGINE_NOISE=full gives the whole error set): with the solid Earth tide,
// or with errors that move between correction updates, the VRS-RTK filter fixes once and loses the fix
// again, where PPP-RTK holds it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { statSync } from "node:fs";
import { checkEngineRun, decodeRtcm, readTcp, rtcmTypes, startEngineRun, streamWholeRun } from "./harness.mjs";

let run;

before(async () => {
  run = await startEngineRun({
    mode: "vrs-rtk",
    seconds: Number(process.env.KORVANE_ENGINE_SECONDS || 90),
    noise: process.env.KORVANE_ENGINE_NOISE || "mild",
  });
});

after(async () => {
  await run?.close();
});

// Once the engine has fixed (its base is frozen by then), twenty epochs of the RTCM 3 output.
async function readOutput(r) {
  await r.peer.wait((e) => e.type === "position.update" && e.payload.source === "prtk" && e.payload.quality === "FIX",
    "the first FIX", 75000);
  return readTcp(r.rtcm3Port, (bytes) => rtcmTypes(bytes).filter((t) => t === 1005).length >= 21, 40000);
}

test("VRS-RTK fixes on the truth and streams the virtual station's RTCM 3", async () => {
  const got = await streamWholeRun(run, readOutput);
  checkEngineRun(assert, run, got);
  assert.ok(statSync(run.solutionFile).size > 0, "no solution file");

  // Whole epochs from the first station record on: 1074, 1094, 1114 of one epoch, then 1005.
  const frames = decodeRtcm(got.side);
  const from = frames.findIndex((f) => f.type === 1005) + 1;
  const epochs = [];
  for (let i = from; i + 4 <= frames.length; i += 4) epochs.push(frames.slice(i, i + 4));
  assert.ok(epochs.length >= 20, `${epochs.length} whole epochs`);
  const frozen = run.desktopLog().match(/base position frozen at \((-?[\d.]+),(-?[\d.]+),(-?[\d.]+)\)/);
  assert.ok(frozen, "the engine did not say where it froze the base");
  const base = frozen.slice(1, 4).map(Number);
  let previous = -1;
  for (const e of epochs) {
    assert.deepEqual(e.map((f) => f.type), [1074, 1094, 1114, 1005], JSON.stringify(e));
    assert.ok(e.every((f) => !f.error), JSON.stringify(e));
    const t = e[0].epoch_ms;
    assert.ok(e.slice(0, 3).every((f) => f.epoch_ms === t), "the three MSMs of one epoch");
    assert.deepEqual(e.slice(0, 3).map((f) => f.sync), [true, true, false], "more messages follow until QZSS");
    assert.ok(previous < 0 || t === previous + 1000, `epoch ${t} after ${previous}`);
    previous = t;
    // The station record is the frozen base, to its 0.1 mm resolution.
    const at = [e[3].x, e[3].y, e[3].z];
    for (let k = 0; k < 3; k++) assert.ok(Math.abs(at[k] - base[k]) <= 0.0011, `1005 ${at} against ${base}`);
  }
  // The base froze from the engine's own solution before the corrections came: a single point
  // position (the profile models neither ionosphere nor troposphere), metres from the truth.
  const d = Math.hypot(...base.map((v, k) => v - run.truth.ecef[k]));
  assert.ok(d < 30, `frozen base ${d.toFixed(3)} m from the truth`);
});
