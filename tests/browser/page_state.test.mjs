// What the main page shows of its own state, with the real desktop process in browser mode, its core
// worker, the simulated receiver on loopback TCP and Debian's Chromium: the readout on a first start
// and after a link, the longitude in the narrowest window, a picked command file, a plugin flag set
// by hand, and the page after its desktop process has gone (ended from the menu, or lost).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { once } from "node:events";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startDesktop, stopChild } from "./desktop.mjs";
import { pageSteps, startSim, zodFrame } from "./peers.mjs";

const shots = process.env.KORVANE_SCREENSHOT_DIR || "";

let run, page, steps, sim;
const status = (panel) => `[data-panel-status="${panel}"]`;

before(async () => {
  sim = await startSim(["--tcp", "--nmea-ms", "100"]);
  run = await startDesktop({ stdin: "pipe", ownExecutable: true });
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

// The controls that reach the desktop process, and whether each is usable now.
const desktopControls = () =>
  page.evaluate(() => {
    const ids = ["connect-btn", "device-select", "refresh-ports", "baud-select", "rawlog-btn", "menu-autolog",
      "menu-install", "menu-exit", "gen-generate", "command-browse", "firmware-browse", "ntrip-connect"];
    const usable = Object.fromEntries(ids.map((id) => [id, !document.getElementById(id).disabled]));
    usable["update-check"] = document.getElementById("update-check").getAttribute("aria-disabled") !== "true";
    return usable;
  });

// What the page says of the desktop process, the bridge and the receiver.
const linkShown = () =>
  page.evaluate(() => ({
    link: document.getElementById("footer-link").textContent,
    status: document.getElementById("footer-status").textContent,
    bridge: document.getElementById("bridge-indicator").dataset.connected,
    bridgeLit: document.getElementById("bridge-dot").classList.contains("on"),
    stale: !document.getElementById("ro-stale").hidden,
    dimmed: document.getElementById("readout").classList.contains("stale"),
    time: document.getElementById("ro-Time").textContent,
  }));

test("a first start names no last known position; a link's position stays, marked, once it ends", async () => {
  await steps.waitText("#footer-link", "Device disconnected");
  assert.equal(await page.isHidden("#ro-stale"), true, "no position was ever known");
  assert.equal(await page.textContent("#ro-Lat"), "-");

  await steps.connectTcp(sim.addr);
  await steps.waitText("#ro-Lon", "^-?\\d+\\.\\d{8}$");
  assert.equal(await page.isHidden("#ro-stale"), true);
  // The narrowest window holds the whole latitude and longitude, also the widest a receiver gives.
  await page.setViewportSize({ width: 860, height: 620 });
  const cut = (values) =>
    page.evaluate((vs) => {
      const cuts = [];
      for (const [id, v] of vs) {
        const el = document.getElementById(id);
        if (v !== "") el.textContent = v;
        if (el.scrollWidth > el.clientWidth) cuts.push(`${el.textContent}: ${el.scrollWidth} > ${el.clientWidth}`);
      }
      return cuts;
    }, values);
  assert.deepEqual(await cut([["ro-Lat", ""], ["ro-Lon", ""]]), []);
  if (shots) await page.screenshot({ path: join(shots, "gnss-860x620.png") });
  assert.deepEqual(await cut([["ro-Lat", "-89.12345678"], ["ro-Lon", "-179.12345678"]]), []);
  await page.setViewportSize({ width: 1180, height: 720 });

  await page.click("#connect-btn");
  await steps.waitText("#footer-link", "Device disconnected");
  assert.equal(await page.textContent("#ro-stale"), "Last known position · receiver disconnected");
  assert.equal(await page.isVisible("#ro-stale"), true);
  assert.match(await page.textContent("#ro-Lon"), /^-?\d+\.\d{8}$/);
});

// A receiver that goes on linked but stops its positions (Base: NMEA off, its station record going on,
// so that the link is not dropped as silent) leaves its last position on show; once the sky plot and
// the SNR chart have emptied, the readout is marked as old too, and the next position makes it current
// again.
test("a readout whose receiver stops sending positions is marked as old with the sky, and current with the next", async () => {
  const status = (panel) => `[data-panel-status="${panel}"]`;
  const setMessages = async (mode) => {
    await page.click("#section-configuration");
    await page.click("#tab-messages");
    await page.waitForFunction(() => !document.getElementById("msg-poll").disabled, null, { timeout: 15000 });
    await page.selectOption("#msg-mode", mode);
    await page.waitForFunction(() => !document.getElementById("msg-set").disabled, null, { timeout: 15000 });
    const said = await steps.textsFrom(status("Messages"));
    await page.click("#msg-set");
    await said.wait("^(Applied \\(ACK=\\d+ NAK=0\\)|Error.*)$", 30000);
    assert.match((await said.texts()).find((t) => /^(Applied|Error)/.test(t)), /^Applied/);
    await page.click("#section-monitor");
  };
  const readoutShown = () =>
    page.evaluate(() => ({
      mark: document.getElementById("ro-stale").hidden ? "" : document.getElementById("ro-stale").textContent,
      dimmed: document.getElementById("readout").classList.contains("stale"),
      sky: document.getElementById("sky-plot").getAttribute("aria-label"),
    }));
  const base = await startSim(["--tcp", "--nmea-ms", "100", "--rtcm-ms", "500"]);
  try {
    await steps.connectTcp(base.addr);
    await steps.waitText("#ro-Lon", "^-?\\d+\\.\\d{8}$");
    await setMessages("Base");
    // However long a loaded machine takes to get there: the state is waited for, not a time. The readout
    // ages on its own clock from the last position, the sky at its once-a-second redraw after each
    // satellite's own last report: the two come within a second or so, and either may be first.
    await page.waitForFunction(
      () => !document.getElementById("ro-stale").hidden &&
        document.getElementById("sky-plot").getAttribute("aria-label") === "No satellites",
      null, { timeout: 180000 });
    assert.deepEqual(await readoutShown(), { mark: "Last known position · no new one for 30 s", dimmed: true, sky: "No satellites" });
    assert.match(await page.textContent("#ro-Lon"), /^-?\d+\.\d{8}$/);
    if (shots) await page.screenshot({ path: join(shots, "gnss-readout-aged.png") });

    await setMessages("Rover");
    await page.waitForFunction(() => document.getElementById("ro-stale").hidden, null, { timeout: 30000 });
    assert.equal((await readoutShown()).dimmed, false);
    await page.click("#connect-btn");
    await steps.waitText("#footer-link", "Device disconnected");
  } finally {
    base.child.stdin.end();
    await stopChild(base.child, 3000);
  }
});

test("a picked command file is named on its status line, also after an earlier file's run", async () => {
  await steps.connectTcp(sim.addr);
  await page.click("#section-tools");
  await page.click("#tab-commands");
  assert.equal(await page.textContent(status("Send Commands")), "No command file selected");
  const first = join(run.work, "first.cmd");
  const second = join(run.work, "second.cmd");
  for (const f of [first, second]) writeFileSync(f, `!HEX ${zodFrame(0x06, 0x01, [0xf0, 0x08, 0]).toString("hex")}\n`);
  run.desktop.stdin.write(`${first}\n`);
  await page.click("#command-browse");
  await steps.waitText(status("Send Commands"), "Command file selected");
  assert.equal(await page.inputValue("#command-file"), first);
  await page.waitForFunction(() => !document.getElementById("command-send").disabled, null, { timeout: 10000 });
  await page.click("#command-send");
  await steps.waitText(status("Send Commands"), "^(Completed — ACK tracking finished|Error.*)$", 20000);
  assert.equal(await page.textContent(status("Send Commands")), "Completed — ACK tracking finished");

  run.desktop.stdin.write(`${second}\n`);
  await page.click("#command-browse");
  await steps.waitText(status("Send Commands"), "Command file selected");
  assert.equal(await page.inputValue("#command-file"), second);
  assert.equal(await page.evaluate(() => document.getElementById("command-progress").value), 0);
  await page.click("#connect-btn");
  await steps.waitText("#footer-link", "Device disconnected");
  await page.click("#section-monitor");
});

test("a plugin flag set by hand in app.json shows or hides the settings entry at the menu's next opening", async () => {
  const appJson = join(run.work, "bin", "app.json");
  const settings = existsSync(appJson) ? JSON.parse(readFileSync(appJson, "utf8")) : {};
  assert.equal(await page.isHidden("#menu-prtk"), true);
  for (const prtk of [true, false]) {
    writeFileSync(appJson, JSON.stringify({ ...settings, plugin: { ...settings.plugin, prtk } }));
    await page.click("#menu-btn");
    await page.waitForFunction((shown) => document.getElementById("menu-prtk").hidden !== shown, prtk, { timeout: 10000 });
    assert.equal(await page.isEnabled("#menu-exit"), true);
    await page.keyboard.press("Escape");
  }
});

// A desktop process that is lost without a word (here ended by a signal): the page says so at once and
// offers nothing that needs it; the browser's later attempts to reach it change nothing.
test("a page whose desktop process is lost shows nothing as live and offers nothing that needs it", async () => {
  const own = await startDesktop({ ownExecutable: true });
  try {
    page = own.page;
    steps = pageSteps(page);
    await page.goto(own.url);
    await steps.bridgeUp();
    await steps.connectTcp(sim.addr);
    await steps.waitText("#ro-Time", "^\\d{2}:\\d{2}:\\d{2}\\.\\d$");
    const live = await desktopControls();
    assert.equal(live["connect-btn"], true);
    assert.equal(live["menu-exit"], true);

    assert.equal(await stopChild(own.desktop), 0);
    await steps.waitText("#footer-link", "Desktop process unavailable");
    const shown = await linkShown();
    assert.deepEqual({ ...shown, time: undefined }, {
      link: "Desktop process unavailable",
      status: "Lost the connection to the Korvane desktop process",
      bridge: "false",
      bridgeLit: false,
      stale: true,
      dimmed: true,
      time: undefined,
    });
    const lost = await desktopControls();
    assert.deepEqual(Object.keys(lost).filter((id) => lost[id]), []);
    assert.equal(await page.isHidden("#footer-engine"), true);
    // The browser tries the stream again every second: after a few tries the page is as it was, and
    // its clock has not moved.
    await new Promise((r) => setTimeout(r, 3000));
    assert.deepEqual(await linkShown(), shown);
    assert.deepEqual(await desktopControls(), lost);
    if (shots) await page.screenshot({ path: join(shots, "page-desktop-lost.png") });
  } finally {
    await own.close();
    page = run.page;
    steps = pageSteps(page);
  }
});

test("Exit in the menu ends the desktop process, and the page says it has ended", async () => {
  await steps.connectTcp(sim.addr);
  await steps.waitText("#ro-Lon", "^-?\\d+\\.\\d{8}$");
  const exited = once(run.desktop, "exit");
  await page.click("#menu-btn");
  await page.click("#menu-exit");
  assert.deepEqual(await exited, [0, null]);
  await steps.waitText("#footer-link", "Desktop process ended");
  const shown = await linkShown();
  assert.deepEqual({ ...shown, time: undefined }, {
    link: "Desktop process ended",
    status: "Korvane has exited",
    bridge: "false",
    bridgeLit: false,
    stale: true,
    dimmed: true,
    time: undefined,
  });
  const left = await desktopControls();
  assert.deepEqual(Object.keys(left).filter((id) => left[id]), []);
  await page.click("#menu-btn");
  assert.equal(await page.isDisabled("#menu-exit"), true);
  if (shots) await page.screenshot({ path: join(shots, "page-desktop-ended.png") });
  await page.keyboard.press("Escape");
  await new Promise((r) => setTimeout(r, 2000));
  assert.deepEqual(await linkShown(), shown);
});
