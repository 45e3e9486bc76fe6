// Scenario 3, bad correction bytes: the caster's stream of L6 records carries, beside the two good
// PRNs, a weak third PRN throughout, and once the engine has fixed: garbage between frames, frames
// whose checksum is broken, records with the receiver's error flag, and a stretch in which one PRN
// changes its delivery pattern. The engine's trace shows the bank choices and drops as the engine
// gives them; the fix is kept or regained within 60 epochs of the last fault; nothing crashes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { startEngineRun } from "./harness.mjs";
import { firstFix, serveTimed, spliceCorrections, waitFix } from "./faults.mjs";

// Seconds of the stream (from its first record) at which each fault starts, and how long it lasts.
const faults = { garbage: 60.5, badChecksum: [63, 3], errorFlag: [69, 2], patternChange: [75, 15] };
const lastFault = faults.patternChange[0] + faults.patternChange[1];
let run;

before(async () => {
  run = await startEngineRun({
    mode: "ppp-rtk",
    noise: process.env.KORVANE_ENGINE_NOISE || "none",
    seconds: Number(process.env.KORVANE_ENGINE_SECONDS || lastFault + 75),
    appJson: (app) => {
      app.prtk.trace_level = 3; // the pump's drops are traced at 3, its bank choices at 1 and 2
    },
  });
});

after(async () => {
  await run?.close();
});

test("bad L6 bytes in the corrections: traced drops and bank choices, the fix kept or regained", async () => {
  const { peer, truth } = run;
  const probe = spliceCorrections(run, []);
  const [good, other] = Object.keys(probe.patterns).map(Number);
  const used = Object.values(probe.patterns);
  const [weakPtn, changedPtn] = [0, 1, 2, 3].filter((p) => !used.includes(p));
  const weak = 196;
  const spliced = spliceCorrections(run, [
    "--weak-prn", `${weak}:30:${weakPtn}`,
    "--garbage", String(faults.garbage),
    "--bad-checksum", `${faults.badChecksum.join(":")}:${other}`,
    "--error-flag", `${faults.errorFlag.join(":")}:0`,
    "--pattern-change", `${faults.patternChange.join(":")}:${good}`, "--changed-ptn", String(changedPtn),
  ]);
  await serveTimed(run, spliced.path);

  await run.connectReceiver();
  await run.startStreams();
  const fix = await waitFix(run, 0, 90000);
  const faultTow = truth.tow + faults.garbage;
  const endTow = truth.tow + lastFault;
  // The last fault over, the rover's epochs go on for a minute: the engine must be fixed in it.
  await peer.wait((e) => e.type === "position.update" && e.payload.source === "prtk" && e.payload.tow >= endTow + 60,
    "the epochs a minute after the last fault", (lastFault + 90) * 1000);
  const sols = firstFix(peer.events, 0).sols;
  const during = sols.filter((p) => p.tow >= faultTow && p.tow < endTow);
  const after = sols.filter((p) => p.tow >= endTow && p.tow < endTow + 60);
  const fixedDuring = during.filter((p) => p.quality === "FIX").length;
  process.stderr.write(`bad L6: first FIX at epoch ${fix.epoch}; fixed ${fixedDuring} of ${during.length} epochs during the faults\n`);
  assert.ok(after.some((p) => p.quality === "FIX"), `no FIX within 60 epochs of the last fault: ${after.map((p) => p.quality).join(" ")}`);
  const states = peer.events.filter((e) => e.type === "prtk.status").map((e) => e.payload.state);
  assert.ok(!states.includes("error") && !states.includes("stopped"), `states ${states.join(" ")}`);
  assert.equal(run.desktop.desktop.exitCode, null, "the desktop is still running");

  // The engine's own account, in its trace.
  const trace = readFileSync(join(run.work, "rtk.trace"), "utf8");
  const has = (re, what) => assert.match(trace, re, what);
  // The banks are chosen at the first record after the statistics time: the first choice places
  // what was heard by then, and a PRN heard later fills the other bank at its subframe start (its
  // mean SNR traced as an integer). The weak PRN, in the statistics or not, never takes one.
  const weakSeen = trace.match(new RegExp(`assign_banks: ptn=\\d PRN${weak} [^\\n]*`));
  if (weakSeen) {
    assert.match(weakSeen[0], new RegExp(`ptn=${weakPtn + 1} PRN${weak} avg_snr=30\\.0<39, skip`),
      "the weak PRN passed over");
  }
  has(new RegExp(`CSSR bank assign\\[ch:0\\] PRN=(${good}|${other}) ptn=\\d snr=\\d+`), "bank 0 assigned");
  has(new RegExp(`CSSR bank assign\\[ch:1\\] PRN=(${good}|${other}) ptn=\\d snr=\\d+`), "bank 1 assigned");
  assert.doesNotMatch(trace, new RegExp(`CSSR bank assign\\[ch:\\d\\] PRN=${weak}`), "the weak PRN took a bank");
  for (const prn of [good, other]) has(new RegExp(`drop packet: PRN ${prn} flag=0x01 \\(RS/week/TOW error\\)`), `flagged records of ${prn}`);
  const ch = trace.match(new RegExp(`CSSR bank assign\\[ch:(\\d)\\] PRN=${good} `))[1];
  has(new RegExp(`drop packet: PRN ${good} mapped ch${ch} expects ptn=${probe.patterns[good] + 1} but got ptn=${changedPtn + 1}`),
    "the changed pattern dropped");
  // Neither good PRN lost its bank to the faults.
  assert.doesNotMatch(trace, /evict_bank: /, "a bank was evicted");
});
