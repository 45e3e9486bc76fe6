// Scenario 3, the engine restarted, as the page sees it, with a desktop that started its own core
// worker:
//   - the worker killed with SIGKILL while the engine runs: the desktop starts another, the engine's
//     sends that fail meanwhile are shown, and the operator's reconnect is a new "connecting" while
//     the engine still runs, which gives "stopped" then "starting"; the new engine fixes;
//   - "enabled" turned false, the worker killed again: the next connect stops the engine and starts
//     none, and the receiver's own positions reach the page again.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startEngineRun, until } from "./harness.mjs";
import { firstFix, ownWorkerDesktop, resetThen, setEngineEnabled } from "./faults.mjs";

let run;

before(async () => {
  run = await startEngineRun({
    mode: "ppp-rtk",
    noise: process.env.KORVANE_ENGINE_NOISE || "none",
    seconds: Number(process.env.KORVANE_ENGINE_SECONDS || 300),
    casterArgs: ["--live"],
    // An engine cycle of a second: the results of an epoch come a known time after the last ones,
    // so that a worker killed just before meets sends that must fail.
    appJson: (app) => {
      app.prtk.cycle_ms = 1000;
    },
  });
  await ownWorkerDesktop(run);
});

after(async () => {
  await run?.close();
});

const pageFix = async (from) => firstFix(await run.pageEvents(), from);
const prtkError = (e) => e.type === "prtk.status" && e.payload.state === "error";

// Kills the desktop's worker shortly before the engine's next cycle, once the receiver's next epoch
// has most likely reached the desktop; resolves with the index of the page's events from the kill on,
// once the desktop has a new worker.
async function killWorker() {
  const first = run.desktop.workerPid();
  assert.ok(first > 0, "the desktop has no worker");
  const seen = (await run.pageEvents()).length;
  const last = await until(async () => (await run.pageEvents()).slice(seen).find((e) => e.type === "position.update" &&
    e.payload?.source === "prtk"), "the engine's next position", 5000, 10);
  await new Promise((r) => setTimeout(r, Math.max(0, last.at + 850 - Date.now())));
  const from = (await run.pageEvents()).length;
  process.kill(first, "SIGKILL");
  await run.page.waitForFunction((n) => window.__engineEvents.slice(n).some((e) => e.type === "daemon.status" &&
    e.payload?.message === "Korvane core exited; restarting"), from, { timeout: 10000, polling: 20 });
  await run.steps.bridgeUp();
  await until(() => run.desktop.workerPid() > 0 && run.desktop.workerPid() !== first, "a new worker", 15000);
  await run.steps.waitText("#footer-link", "Device disconnected", 15000);
  return from;
}

test("a worker killed under the engine, then the engine switched off", async () => {
  await run.connectReceiver();
  await run.startStreams();
  await until(() => pageFix(0), "a FIX on the page", 90000, 250);

  // Killed: the sends that fail are shown, until one kill meets a pending send (at most three tries).
  let from = -1;
  for (let attempt = 0; attempt < 3; attempt++) {
    const at = await killWorker();
    const failed = (await run.pageEvents()).slice(at).find(prtkError);
    if (failed) {
      assert.match(failed.payload.message, /^PRTK error: .+/);
      process.stderr.write(`restart: kill ${attempt + 1} showed "${failed.payload.message}"\n`);
      from = at;
      break;
    }
    // Reconnected before the next try, so that the engine runs again.
    await run.connectReceiver();
    await until(async () => (await run.pageEvents()).slice(at).some((e) => e.type === "prtk.status" && e.payload.state === "running"),
      "the engine running again", 30000, 100);
  }
  assert.ok(from >= 0, "no failed send shown after three kills");

  // The reconnect: the old engine stops, a new one starts, and it fixes.
  const reconnect = (await run.pageEvents()).length;
  await run.connectReceiver();
  await until(async () => (await run.pageEvents()).slice(reconnect).some((e) => e.type === "prtk.status" && e.payload.state === "starting"),
    "a new engine", 15000, 100);
  let page = await run.pageEvents();
  const stopped = resetThen(page, "stopped", reconnect);
  assert.ok(stopped > 0, "no reset pair then \"stopped\" after the reconnect");
  assert.ok(resetThen(page, "starting", stopped) > 0, "no reset pair then \"starting\" after \"stopped\"");
  const fix = await until(() => pageFix(reconnect), "a FIX after the reconnect", 90000, 250);
  assert.ok(fix.epoch < 60, `FIX after ${fix.epoch} epochs`);

  // Switched off: the next connect stops the running engine and starts none.
  setEngineEnabled(run, false);
  await killWorker();
  const off = (await run.pageEvents()).length;
  await run.connectReceiver();
  const own = (e) => e.type === "position.update" && e.payload?.source !== "prtk";
  await until(async () => (await run.pageEvents()).slice(off).some(own), "the receiver's own position on the page", 15000, 100);
  page = await run.pageEvents();
  assert.ok(resetThen(page, "stopped", off) > 0, "no reset pair then \"stopped\" at the connect");
  assert.ok(!page.slice(off).some((e) => e.type === "prtk.status" && e.payload.state === "starting"), "an engine started");
  assert.equal(run.desktop.desktop.exitCode, null, "the desktop is still running");
});
