// Scenario 3, the receiver pulled out: with the engine fixed, the receiver's pty closes under the
// worker. The page and the bridge peer see "disconnected", the engine's reset pair and "stopped".
// Plugged in again and connected, the desktop builds a new engine (the reset pair and "starting")
// from reset process-wide state, which fixes again within 60 epochs. Five such cycles (the middle
// ones only until the engine positions): the desktop's memory, taken at each engine's tenth
// solution, is back at the first engine's level, and neither process has died.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { epochSolutions, startEngineRun, until } from "./harness.mjs";
import { desktopRss, replug, resetThen, unplug, waitFix } from "./faults.mjs";

const cycles = 5;
let run;

before(async () => {
  run = await startEngineRun({
    mode: "ppp-rtk",
    noise: process.env.KORVANE_ENGINE_NOISE || "none",
    seconds: Number(process.env.KORVANE_ENGINE_SECONDS || 360),
    casterArgs: ["--live"],
  });
});

after(async () => {
  await run?.close();
});

const MB = 1024 * 1024;

test("a receiver unplugged five times: stopped each time, a new engine fixes, memory flat", async () => {
  const { peer } = run;
  // The desktop's memory once the engine that started at `from` has positioned ten epochs.
  const rssAtTenth = async (from) => {
    await until(() => epochSolutions(peer.events.slice(from)).length >= 10, "ten solutions", 60000, 250);
    return desktopRss(run);
  };
  await run.connectReceiver();
  await run.startStreams();
  const rss = [await rssAtTenth(0)];
  const first = await waitFix(run, 0, 90000);
  assert.ok(first.epoch < 60, `first FIX after ${first.epoch} epochs`);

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
    // The page gets the same events later than the peer: its own "stopped" is waited for.
    const pageOrder = async () => {
      const page = await run.pageEvents();
      const pageGone = page.findIndex((e, i) => i >= pageMark && e.type === "connection.state" && e.payload.state === "disconnected");
      return pageGone >= 0 && resetThen(page, "stopped", pageGone) > 0;
    };
    await until(pageOrder, `cycle ${cycle}: the page's order ("disconnected", the reset pair, "stopped")`, 15000, 100);

    // Plugged in again: a new engine, which positions and (in the first and last cycle) fixes.
    const again = peer.mark();
    const addr = await replug(run);
    await run.steps.connectDevice(addr);
    await peer.wait((e) => e.type === "prtk.status" && e.payload.state === "starting", `cycle ${cycle}: "starting"`, 15000, again);
    assert.ok(resetThen(peer.events, "starting", again) > 0, `cycle ${cycle}: no reset pair then "starting"`);
    rss.push(await rssAtTenth(again));
    let note = "";
    if (cycle === 1 || cycle === cycles) {
      const fix = await waitFix(run, again, 90000);
      assert.ok(fix.epoch < 60, `cycle ${cycle}: FIX after ${fix.epoch} epochs`);
      note = `, FIX after ${fix.epoch} epochs`;
    }
    process.stderr.write(`unplug cycle ${cycle}: desktop RSS ${(rss.at(-1) / MB).toFixed(1)} MB${note}\n`);
  }

  process.stderr.write(`unplug: desktop RSS at each engine's tenth solution ${rss.map((r) => (r / MB).toFixed(1)).join(" ")} MB\n`);
  // The last engine at the first's level (5 % or 4 MB of slack).
  const slack = Math.max(0.05 * rss[0], 4 * MB);
  assert.ok(rss.at(-1) <= rss[0] + slack, `desktop RSS at each engine's tenth solution: ${rss.map((r) => (r / MB).toFixed(1)).join(" ")} MB`);
  assert.equal(run.desktop.desktop.exitCode, null, "the desktop is still running");
  assert.equal(run.worker.exitCode, null, "the worker is still running");
  const error = peer.events.find((e) => e.type === "prtk.status" && e.payload.state === "error");
  assert.equal(error, undefined, `an engine reported an error: ${JSON.stringify(error?.payload)}`);
});
