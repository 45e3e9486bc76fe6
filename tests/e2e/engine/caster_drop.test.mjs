// Scenario 3, the caster falls over: with the engine fixed, the caster resets its client mid-stream
// and refuses every login for 20 s. The worker's NTRIP client reports the loss and logs in again once
// the caster is back; the corrections resume on the caster's clock, and the engine's fix holds or
// returns within 60 epochs of their return. The receiver's link and the engine stay up throughout.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { casterSessions } from "../../browser/peers.mjs";
import { startEngineRun, until } from "./harness.mjs";
import { dropCaster, firstFix, waitFix } from "./faults.mjs";

const downSeconds = 20;
let run;

before(async () => {
  run = await startEngineRun({ mode: "ppp-rtk", noise: process.env.KORVANE_ENGINE_NOISE || "none", seconds: Number(process.env.KORVANE_ENGINE_SECONDS || 240), casterArgs: ["--live"] });
});

after(async () => {
  await run?.close();
});

const logins = async (r) => (await casterSessions(r.caster.child)).filter((s) => s.method === "GET" && s.target === "/CLAS");

test("a caster reset mid-stream and back 20 s later: the client reconnects, the fix holds or returns", async () => {
  const { peer } = run;
  await run.connectReceiver();
  await run.startStreams();
  await waitFix(run, 0, 90000);

  const mark = peer.mark();
  const before = (await logins(run)).length;
  await dropCaster(run, downSeconds);
  const dropped = Date.now();
  // The client sees the reset and says so.
  await peer.wait((e) => e.type === "ntrip.status" && e.payload.state !== "connected", "the NTRIP client's loss", 15000, mark);
  // Back after the caster is: a login that the caster serves again.
  await peer.wait((e) => e.type === "ntrip.status" && e.payload.state === "connected" && e.at - dropped >= downSeconds * 1000,
    "the NTRIP client connected again", 60000, mark);
  const returned = peer.mark();
  await until(async () => {
    const s = await logins(run);
    return s.length > before && !s.at(-1).closed;
  }, "a login that the caster serves after the drop", 10000);
  // Epochs are counted from the corrections' return on.
  const fix = await waitFix(run, returned, 75000);
  assert.ok(fix.epoch < 60, `FIX ${fix.epoch} epochs after the corrections returned`);

  const states = peer.events.slice(mark).filter((e) => e.type === "prtk.status").map((e) => e.payload.state);
  assert.ok(!states.includes("error") && !states.includes("stopped"), `engine states ${states.join(" ")}`);
  assert.ok(!peer.events.slice(mark).some((e) => e.type === "connection.state" && e.payload.state !== "connected"),
    "the receiver's link moved");
  const during = firstFix(peer.events, mark)?.sols ?? [];
  process.stderr.write(`caster drop: ${during.filter((p) => p.quality === "FIX").length} of ${during.length} epochs fixed after the drop\n`);
});
