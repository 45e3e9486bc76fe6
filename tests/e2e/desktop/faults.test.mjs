// Faults, end to end: the real desktop in browser mode with its real core worker, the simulated
// receiver (pseudo-terminal and loopback TCP), the test caster, and Debian's Chromium as the operator.
// A receiver unplugged mid-stream, a caster that refuses the login, a caster that dies and comes
// back, and a core worker killed outright: each time the page says what happened and recovers.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startDesktop, stopChild } from "../../browser/desktop.mjs";
import { ask, numberedRtcm, pageSteps, simPassthrough, startCaster, startSim, until } from "../../browser/peers.mjs";

let run, page, steps, files, tcpSim, caster;
const peers = []; // every peer process started, ended in teardown
const text = (sel) => page.textContent(sel);

async function peer(started) {
  const p = await started;
  peers.push(p.child);
  return p;
}

before(async () => {
  files = mkdtempSync(join(tmpdir(), "korvane-e2e-"));
  // A minute of corrections at ten chunks a second.
  writeFileSync(join(files, "corrections.bin"), Buffer.concat(numberedRtcm(600, 1, "corr")));
  run = await startDesktop();
  page = run.page;
  steps = pageSteps(page);
  await page.goto(run.url);
  await steps.bridgeUp();
});

after(async () => {
  await run?.close();
  for (const child of peers) {
    child.stdin.end();
    await stopChild(child, 3000);
  }
  if (files) rmSync(files, { recursive: true, force: true });
});

const startCorrections = (port = 0) =>
  peer(startCaster(["--port", String(port), "--stream-file", join(files, "corrections.bin"), "--chunk", "60", "--gap-ms", "100"]));

test("a serial receiver unplugged mid-stream: the page shows it disconnected, and why", async () => {
  const pty = await peer(startSim(["--pty", "--sky-ms", "100"]));
  await steps.connectDevice(pty.addr);
  await steps.waitText("#ro-Lat", "^35\\.681\\d{5}$", 20000);
  pty.child.kill("SIGKILL");
  await steps.waitText("#footer-link", "Device disconnected", 10000);
  await steps.waitText("#footer-status", "^Receiver link closed: serial read lost: ");
  // Its last position stays on show, marked as no longer live.
  assert.match(await text("#ro-Lat"), /^35\.681\d{5}$/);
  assert.equal(await page.isVisible("#ro-stale"), true);
  await page.waitForFunction(() => document.getElementById("sky-plot")?.getAttribute("aria-label") === "No satellites");
  assert.equal(await page.isEnabled("#connect-btn"), true, "the operator can connect again");
});

test("a caster that refuses the login: the page shows its answer, and the client gets in once allowed", async () => {
  tcpSim = await peer(startSim(["--tcp", "--control", "--nmea-ms", "200"]));
  caster = await startCorrections();
  await ask(caster.child, "refuse HTTP/1.1 401 Unauthorized", /\{"ok":true\}/);
  await steps.connectTcp(tcpSim.addr);
  await page.click("#section-tools");
  await page.click("#tab-ntrip");
  await page.fill("#ntrip-server", "127.0.0.1");
  await page.fill("#ntrip-port", String(caster.port));
  await page.fill("#ntrip-mount", "MP");
  await page.fill("#ntrip-user", "rover");
  await page.fill("#ntrip-password", "secret");
  await page.click("#ntrip-connect");
  await steps.waitText("#ntrip-form-status", "Connection failed — HTTP/1.1 401 Unauthorized; retrying", 20000);
  assert.equal(await text("#ntrip-connect"), "Disconnect", "the retrying client can be stopped");
  await ask(caster.child, "accept", /\{"ok":true\}/);
  await steps.waitText("#ntrip-form-status", "Connected", 20000);
  await until(async () => (await simPassthrough(tcpSim.child)).length > 0, "corrections at the receiver");
});

test("a caster killed while serving: the client reconnects when it is back", async () => {
  const port = caster.port;
  caster.child.kill("SIGKILL");
  await steps.waitText("#ntrip-form-status", "^(?!Connected$).+", 15000);
  const before = (await simPassthrough(tcpSim.child)).length;
  caster = await startCorrections(port);
  // The client redials ten seconds after a failure.
  await steps.waitText("#ntrip-form-status", "Connected", 30000);
  await until(async () => (await simPassthrough(tcpSim.child)).length > before, "corrections resuming at the receiver", 10000);
});

test("a core worker killed with SIGKILL: the desktop starts another and the page works again", async () => {
  const first = run.workerPid();
  assert.ok(first > 0);
  const lost = page.waitForFunction(
    () => document.getElementById("footer-status")?.textContent === "Korvane core exited; restarting",
    null, { timeout: 10000, polling: 10 },
  );
  process.kill(first, "SIGKILL");
  await lost;
  await steps.bridgeUp();
  const second = await until(() => run.workerPid(), "a new worker");
  assert.notEqual(second, first);
  // The new worker starts with no receiver; the operator connects again and the readout fills.
  await steps.waitText("#footer-link", "Device disconnected", 10000);
  await page.click("#section-monitor");
  await steps.connectTcp(tcpSim.addr);
  await steps.waitText("#footer-io", "^Rx [1-9][0-9,]* B");
  await page.click("#tab-output");
  await steps.waitText("#output-view", "^[\\s\\S]*\\[ASCII\\] \\$GN", 15000);
});
