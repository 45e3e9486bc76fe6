// Scenario 3, the receiver pulled out: with the engine fixed, the receiver's pty closes under the
// worker. The page and the bridge peer see "disconnected", the engine's reset pair and "stopped".
// Plugged in again and connected, the desktop builds a new engine (the reset pair and "starting")
// from reset process-wide state, and it fixes again within 60 epochs. After five such cycles the
// desktop's memory is back at the level of the first engine, and neither process has died.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startEngineRun } from "./harness.mjs";
import { desktopRss, firstFix, replug, resetThen, unplug, waitFix } from "./faults.mjs";

const cycles = 5;
let run;

before(async () => {
  run = await startEngineRun({ mode: "ppp-rtk", noise: process.env.KORVANE_ENGINE_NOISE || "none", seconds: Number(process.env.KORVANE_ENGINE_SECONDS || 420), casterArgs: ["--live"] });
});

after(async () => {
  await run?.close();
});

const MB = 1024 * 1024;

test("a receiver unplugged five times: stopped each time, a new engine fixes each time, memory flat", async () => {
  const { peer } = run;
  await run.connectReceiver();
  await run.startStreams();
  const first = await waitFix(run, 0, 90000);
  assert.ok(first.epoch < 60, `first FIX after ${first.epoch} epochs`);
  const rss = [desktopRss(run)];

  for (let cycle = 1; cycle <= cycles; cycle++) {
    const mark = peer.mark();
    const pageMark = (await run.pageEvents()).length;
    await unplug(run);
    // "disconnected", then the engine's reset pair and "stopped", in that order.
    await peer.wait((e) => e.type === "prtk.status" && e.payload.state === "stopped", `cycle ${cycle}: "stopped"`, 15000, mark);
    const gone = peer.events.findIndex((e, i) => i >= mark && e.type === "connection.state" && e.payload.state === "disconnected");
    assert.ok(gone >= 0, `cycle ${cycle}: no "disconnected"`);
    assert.ok(resetThen(peer.events, "stopped", gone) > 0, `cycle ${cycle}: no reset pair then "stopped" after "disconnected"`);
    await run.steps.waitText("#footer-link", "Device disconnected", 10000);
    const page = await run.pageEvents();
    const pageGone = page.findIndex((e, i) => i >= pageMark && e.type === "connection.state" && e.payload.state === "disconnected");
    assert.ok(pageGone >= 0 && resetThen(page, "stopped", pageGone) > 0, `cycle ${cycle}: the page's order`);

    // Plugged in again: a new engine, which fixes again.
    const again = peer.mark();
    const addr = await replug(run);
    await run.steps.connectDevice(addr);
    await peer.wait((e) => e.type === "prtk.status" && e.payload.state === "starting", `cycle ${cycle}: "starting"`, 15000, again);
    assert.ok(resetThen(peer.events, "starting", again) > 0, `cycle ${cycle}: no reset pair then "starting"`);
    const fix = await waitFix(run, again, 90000);
    assert.ok(fix.epoch < 60, `cycle ${cycle}: FIX after ${fix.epoch} epochs`);
    rss.push(desktopRss(run));
    process.stderr.write(`unplug cycle ${cycle}: FIX after ${fix.epoch} epochs, desktop RSS ${(rss.at(-1) / MB).toFixed(1)} MB\n`);
  }

  // Each engine was measured at its first fix: the last at the first's level (5 % or 4 MB of slack).
  const slack = Math.max(0.05 * rss[0], 4 * MB);
  assert.ok(rss.at(-1) <= rss[0] + slack,
    `desktop RSS at each fix: ${rss.map((r) => (r / MB).toFixed(1)).join(" ")} MB`);
  assert.equal(run.desktop.desktop.exitCode, null, "the desktop is still running");
  assert.equal(run.worker.exitCode, null, "the worker is still running");
  // No engine of the run ever reported an error.
  assert.ok(!peer.events.some((e) => e.type === "prtk.status" && e.payload.state === "error"),
    JSON.stringify(peer.events.find((e) => e.type === "prtk.status" && e.payload.state === "error")?.payload));
  assert.ok(firstFix(peer.events, 0));
});
