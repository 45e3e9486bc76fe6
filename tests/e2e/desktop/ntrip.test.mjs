// A receiver on loopback TCP with NTRIP both ways, end to end: the real desktop in browser mode with
// its real core worker, the simulated receiver, the test caster, and Debian's Chromium as the
// operator. The operator fills in the NTRIP client form and connects; the caster's corrections must
// reach the receiver, and the receiver's RTCM 3 must reach the caster's upload mountpoint, both
// complete, in order and byte for byte.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startDesktop, stopChild } from "../../browser/desktop.mjs";
import {
  ask, casterSessions, nmea, numberedRtcm, pageSteps, simFrames, simPassthrough, splitRtcm, startCaster, startSim, until,
} from "../../browser/peers.mjs";

let run, page, steps, sim, caster, files;
const corrections = numberedRtcm(150, 1, "corr");
const uploads = numberedRtcm(120, 2, "base");
const uploadsOf = (sessions) => sessions.filter((s) => s.method === "POST" || s.method === "SOURCE");

before(async () => {
  files = mkdtempSync(join(tmpdir(), "korvane-e2e-"));
  writeFileSync(join(files, "corrections.bin"), Buffer.concat(corrections));
  // The receiver's output: a position, then ten of its RTCM frames, over and over.
  const out = [];
  for (let k = 0; k < uploads.length; k += 10) {
    out.push(nmea(`GNGGA,0927${String(k / 10).padStart(2, "0")}.00,3540.1234,N,13945.5678,E,1,08,1.01,40.5,M,39.6,M,,`));
    out.push(...uploads.slice(k, k + 10));
  }
  writeFileSync(join(files, "receiver.bin"), Buffer.concat(out));
  caster = await startCaster(["--stream-file", join(files, "corrections.bin"), "--chunk", "300", "--gap-ms", "50"]);
  sim = await startSim(["--tcp", "--control", "--stream-file", join(files, "receiver.bin"), "--stream-wait",
    "--stream-chunk", "200", "--stream-ms", "20"]);
  run = await startDesktop({
    appJson: {
      ntripserver: { enabled: true, host: "127.0.0.1", port: caster.port, mountpoint: "UP", user: "src", password: "up-secret" },
    },
  });
  page = run.page;
  steps = pageSteps(page);
  await page.goto(run.url);
  await steps.bridgeUp();
});

after(async () => {
  await run?.close();
  for (const peer of [sim, caster]) {
    peer?.child.stdin.end();
    await stopChild(peer?.child, 3000);
  }
  if (files) rmSync(files, { recursive: true, force: true });
});

test("corrections from the caster reach the receiver and its RTCM 3 reaches the caster", async () => {
  await steps.connectTcp(sim.addr);
  // The upload logs in as the link comes up; the receiver talks once it has answered the start-up queries.
  const login = await until(async () => uploadsOf(await casterSessions(caster.child)).at(-1), "the upload login");
  assert.match(login.head, /^POST \/UP HTTP\/1\.1\r\n/);
  await until(async () => (await simFrames(sim.child)).length >= 3, "the start-up queries");
  await ask(sim.child, "start", /^STARTED$/m);

  await page.click("#section-tools");
  await page.click("#tab-ntrip");
  await page.fill("#ntrip-server", "127.0.0.1");
  await page.fill("#ntrip-port", String(caster.port));
  await page.fill("#ntrip-mount", "MP");
  await page.fill("#ntrip-user", "rover");
  await page.fill("#ntrip-password", "p@ss:word");
  await page.click("#ntrip-connect");
  await steps.waitText("#ntrip-form-status", "Connected", 20000);

  const want = Buffer.concat(corrections);
  const got = await until(async () => {
    const bytes = await simPassthrough(sim.child);
    return bytes.length >= want.length && bytes;
  }, "every correction at the receiver", 20000);
  assert.equal(got.length, want.length, "nothing more than the corrections reached the receiver");
  assert.deepEqual(splitRtcm(got), corrections, "corrections out of order or damaged");

  const wantUp = Buffer.concat(uploads);
  const body = await until(async () => {
    const bytes = Buffer.from(uploadsOf(await casterSessions(caster.child)).at(-1).body, "hex");
    return bytes.length >= wantUp.length && bytes;
  }, "every receiver frame at the caster", 20000);
  assert.deepEqual(splitRtcm(body), uploads, "uploaded frames missing or out of order");
  assert.ok(body.equals(wantUp), "the upload carries the receiver's RTCM 3 and nothing else");

  // The page counts the client's traffic, and the raw output shows the receiver's frames.
  await steps.waitText("#ntrip-traffic", "^Rx [1-9][0-9,]* B · Tx [0-9,]+ B$", 15000);
  assert.equal((await page.content()).includes("p@ss:word"), false, "the password is never shown");
  await page.click("#section-monitor");
  await page.click("#tab-output");
  await steps.waitText("#output-view", "^[\\s\\S]*\\[RTCM\\] .*1029");
  await page.click("#section-tools");
  await page.click("#ntrip-connect");
  await steps.waitText("#ntrip-form-status", "Disconnected", 15000);
});
