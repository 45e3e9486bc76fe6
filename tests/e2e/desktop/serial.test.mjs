// A receiver on a serial port, end to end: the real desktop in browser mode with its real core worker,
// the simulated receiver behind a pseudo-terminal streaming a moving sky, and Debian's Chromium as the
// operator. The readout, the sky, the signals and the raw output follow the receiver; a message
// selection goes to the receiver and is read back from it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startDesktop, stopChild } from "../../browser/desktop.mjs";
import { pageSteps, startSim } from "../../browser/peers.mjs";

let run, page, steps, sim;
const text = (sel) => page.textContent(sel);
const status = (panel) => `[data-panel-status="${panel}"]`;
const checked = () => page.$$eval("[data-msg]", (bs) => bs.filter((b) => b.checked).map((b) => b.dataset.msg));

before(async () => {
  sim = await startSim(["--pty", "--sky-ms", "200", "--control"]);
  run = await startDesktop();
  page = run.page;
  steps = pageSteps(page);
  await page.goto(run.url);
  await steps.bridgeUp();
});

after(async () => {
  await run?.close();
  sim?.child.stdin.end();
  await stopChild(sim?.child, 3000);
});

test("over a serial port: position, sky, signals and raw output", async () => {
  await steps.connectDevice(sim.addr);
  await steps.waitText("#ro-Lat", "^35\\.681\\d{5}$", 20000);
  assert.match(await text("#ro-Lon"), /^139\.767\d{5}$/);
  assert.match(await text("#ro-State"), /^(RTK Fixed|RTK Float|Single)$/);
  await page.waitForFunction(() => /^Satellite sky plot with 16 satellites$/.test(
    document.getElementById("sky-plot")?.getAttribute("aria-label") ?? ""), null, { timeout: 20000 });
  await steps.waitText("#snr-summary", "^\\d+ used / 16 in chart$");
  await steps.waitText("#footer-io", "^Rx [1-9][0-9,]* B · Tx [0-9,]+ B$");

  await page.click("#tab-output");
  await steps.waitText("#output-view", "^[\\s\\S]*\\[ASCII\\] \\$GNGGA,");
  await steps.waitText("#output-view", "^[\\s\\S]*\\[RTCM\\] .*1074");
  await page.click("#tab-gnss");
});

test("a message selection is applied over the serial port and polled back", async () => {
  await page.click("#section-configuration");
  await page.click("#tab-messages");
  await page.selectOption("#msg-mode", "Base");
  await page.check("#msg-GGA");
  const selection = await checked();
  await page.waitForFunction(() => !document.getElementById("msg-set").disabled, null, { timeout: 10000 });
  await page.click("#msg-set");
  await steps.waitText(status("Messages"), "^Applied \\(ACK=[1-9]\\d* NAK=0\\)$", 30000);
  // Another preset changes the boxes; the poll reads the receiver's own selection back into them.
  await page.waitForFunction(() => !document.getElementById("msg-poll").disabled, null, { timeout: 5000 });
  await page.selectOption("#msg-mode", "Rover");
  assert.notDeepEqual(await checked(), selection);
  await page.click("#msg-poll");
  await steps.waitText(status("Messages"), "Polled (20/20)", 30000);
  assert.deepEqual(await checked(), selection);
  // The link kept streaming all along.
  const before = await text("#footer-io");
  await steps.waitText("#footer-io", `^(?!${before.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$)Rx`);
});
