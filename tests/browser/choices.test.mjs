// What the operator chose stays chosen, end to end: the real desktop process in browser mode with its
// real core worker, the simulated receiver (loopback TCP, and a pseudo-terminal for a firmware
// upgrade), the test caster, and Debian's Chromium. Edits made by hand to app.json while Korvane runs,
// the Device choice across a core restart, a stopped NTRIP client across a firmware upgrade, the page
// the operator is on, a command file sent twice, and a Rover selection after a Base one.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startDesktop, stopChild, waitForLine } from "./desktop.mjs";
import { ask, casterBin, casterSessions, pageSteps, recordPageTexts, writeFirmwareContainer, simBin, simFrames, until, zodFrame } from "./peers.mjs";

let run, page, steps, sim, simAddr, caster, casterPort, appJsonPath;
const shots = process.env.KORVANE_SCREENSHOT_DIR || "";
const extra = []; // further processes, ended in teardown

const text = (sel) => page.textContent(sel);
const waitText = (...a) => steps.waitText(...a);
const status = (panel) => `[data-panel-status="${panel}"]`;
const readAppJson = () => readFileSync(appJsonPath, "utf8");
const bridgeUp = () => document.getElementById("bridge-indicator")?.dataset.connected === "true";

const recordTexts = (sel) => recordPageTexts(page, sel);

// Ends the core worker and waits until the desktop's new one is verified and has told its state.
async function restartWorker(signal) {
  const first = run.workerPid();
  assert.ok(first > 0);
  const lost = page.waitForFunction(() => document.getElementById("bridge-indicator")?.dataset.connected === "false",
    null, { timeout: 15000, polling: 10 });
  process.kill(first, signal);
  await lost;
  await page.waitForFunction(bridgeUp, null, { timeout: 20000 });
  await until(() => run.workerPid() > 0 && run.workerPid() !== first, "the new worker", 15000);
  await waitText("#footer-link", "Device disconnected");
}

// Each test starts with no receiver link, whatever the one before left.
async function unlinked() {
  await page.waitForFunction(bridgeUp, null, { timeout: 20000 });
  if ((await text("#footer-link")).startsWith("Device connected")) {
    await page.waitForFunction(() => !document.getElementById("connect-btn").disabled, null, { timeout: 10000 });
    await page.click("#connect-btn");
  }
  await waitText("#footer-link", "Device disconnected");
}

before(async () => {
  sim = spawn(simBin, ["--tcp", "--nmea-ms", "200", "--control"], { stdio: ["pipe", "pipe", "inherit"] });
  simAddr = (await waitForLine(sim, /SIM_ADDR=(\S+)/, 5000))[1];
  caster = spawn(casterBin, ["--chunk", "200", "--gap-ms", "100",
    "--source-table", "STR;MP1;Tokyo;RTCM 3.3;;2;GPS;;JPN;35.7;139.7;1;0;test;none;N;N;9600;"],
  { stdio: ["pipe", "pipe", "inherit"] });
  casterPort = Number((await waitForLine(caster, /CASTER_PORT=(\d+)/, 5000))[1]);
  run = await startDesktop({
    stdin: "pipe",
    ownExecutable: true,
    appJson: {
      ntripclient: {
        enabled: true, auto_connect: true, base_url: "127.0.0.1", port: casterPort, mountpoint: "MP1",
        sendGGA: false, ntrip_ver: "v1", user: "", password: "", log_to_file: false,
      },
    },
  });
  appJsonPath = join(run.work, "bin", "app.json");
  page = run.page;
  steps = pageSteps(page);
  await page.goto(run.url);
  await steps.bridgeUp();
});

after(async () => {
  await run?.close();
  for (const child of [sim, caster, ...extra]) {
    child?.stdin.end();
    await stopChild(child, 3000);
  }
});

test("edits made by hand to app.json outlive the core's own writes; a file that no longer parses is left alone", async () => {
  const original = readAppJson();
  try {
    // Edited by hand while Korvane runs: the upload section, which has no page, and a time-out.
    const edited = JSON.parse(readAppJson());
    edited.ntripserver = { enabled: false, host: "caster.example", port: 2101, mountpoint: "BASE" };
    edited.tcp_client = { dial_timeout_ms: 4000 };
    writeFileSync(appJsonPath, JSON.stringify(edited, null, 2));

    // A TCP connect stores the target; the worker's exit stores its device choice.
    await steps.connectTcp(simAddr);
    const afterConnect = JSON.parse(readAppJson());
    assert.deepEqual(afterConnect.ntripserver, edited.ntripserver);
    assert.deepEqual(afterConnect.ntripclient, edited.ntripclient);
    const [host, port] = simAddr.split(":");
    assert.deepEqual(afterConnect.tcp_client, { dial_timeout_ms: 4000, last_host: host, last_port: Number(port) });
    await page.click("#connect-btn");
    await waitText("#footer-link", "Device disconnected");

    const again = { ...afterConnect, ntripserver: { ...afterConnect.ntripserver, mountpoint: "BASE2" } };
    writeFileSync(appJsonPath, JSON.stringify(again, null, 2));
    await restartWorker("SIGTERM");
    assert.deepEqual(JSON.parse(readAppJson()).ntripserver, again.ntripserver);

    // Broken by hand: the next write leaves it as it is and the operator reads why.
    const broken = readAppJson().replace('"BASE2"', '"BASE2",,');
    writeFileSync(appJsonPath, broken);
    const footer = await recordTexts("#footer-status");
    await page.selectOption("#device-select", "TCPCLI");
    await page.fill("#tcp-addr", simAddr);
    await page.click("#connect-btn");
    await waitText("#footer-link", `Device connected · ${simAddr}`);
    const refusal = `Settings not saved to ${appJsonPath}: the file is not valid JSON: `;
    await until(async () => (await footer()).some((t) => t.startsWith(refusal)), "the refusal", 10000);
    assert.match((await footer()).find((t) => t.startsWith(refusal)), /; left unchanged$/);
    assert.equal(readAppJson(), broken);
    assert.match(readFileSync(join(run.work, "run.log"), "utf8"), /Error saving app config to .*: the file is not valid JSON: /);

    // The status line moves on (the receiver's firmware, the completions); the refusal stays in view.
    await until(async () => (await text("#footer-status")) !== (await footer()).find((t) => t.startsWith(refusal)),
      "a later status", 10000);
    assert.equal(await page.isVisible("#settings-alert"), true);
    const notice = await text("#settings-alert-text");
    assert.ok(notice.startsWith(refusal) && notice.endsWith("; left unchanged"), notice);
    // Raw recording is a stored setting: refused, it is not switched on, and no control shows it on.
    // (The receiver's firmware may take the status line at any moment: every text it is given counts.)
    let refused = await steps.textsFrom("#footer-status");
    await page.click("#rawlog-btn");
    await refused.wait("Command failed: raw_log_set");
    assert.equal(await page.getAttribute("#rawlog-btn", "aria-pressed"), "false");
    assert.equal(await page.getAttribute("#menu-autolog", "aria-checked"), "false");
    assert.equal(readAppJson(), broken);
    assert.equal(await page.isVisible("#settings-alert"), true);
    if (shots) await page.screenshot({ path: join(shots, "settings-refused.png") });
    // The operator may put the notice away.
    await page.click("#settings-alert-dismiss");
    assert.equal(await page.isHidden("#settings-alert"), true);
    refused = await steps.textsFrom("#footer-status");
    await page.click("#rawlog-btn");
    await refused.wait("Command failed: raw_log_set");
    assert.equal(await page.isVisible("#settings-alert"), true);
    // Mended, the next setting is stored, and the notice goes.
    writeFileSync(appJsonPath, original);
    await page.click("#rawlog-btn");
    await page.waitForFunction(() => document.getElementById("settings-alert").hidden, null, { timeout: 10000 });
    await page.waitForFunction(() => document.getElementById("menu-autolog").getAttribute("aria-checked") === "true",
      null, { timeout: 10000 });
    assert.equal(JSON.parse(readAppJson()).log["to-file"], true);
    await page.click("#rawlog-btn");
    await page.waitForFunction(() => document.getElementById("menu-autolog").getAttribute("aria-checked") === "false",
      null, { timeout: 10000 });
  } finally {
    await unlinked();
    writeFileSync(appJsonPath, original);
  }
});

test("a restarted core keeps the Device the operator chose", async () => {
  await unlinked();
  await steps.connectTcp(simAddr);
  await page.click("#connect-btn");
  await waitText("#footer-link", "Device disconnected");
  await restartWorker("SIGKILL");
  assert.equal(await page.inputValue("#device-select"), "TCPCLI");
  assert.equal(await page.inputValue("#tcp-addr"), simAddr);
  // A page opened afresh learns the same choice from the new core.
  await page.reload();
  await steps.bridgeUp();
  await waitText("#footer-link", "Device disconnected");
  await page.waitForSelector('#device-select option[value="TCPCLI"]', { state: "attached", timeout: 15000 });
  await page.waitForFunction(() => document.getElementById("device-select").value === "TCPCLI", null, { timeout: 5000 })
    .catch(() => undefined);
  assert.equal(await page.inputValue("#device-select"), "TCPCLI");
  assert.equal(await page.inputValue("#tcp-addr"), simAddr);
  await page.click("#connect-btn");
  await waitText("#footer-link", `Device connected · ${simAddr}`);
  await page.click("#connect-btn");
  await waitText("#footer-link", "Device disconnected");
});

test("Rover after Base turns the Base's messages off, and the unlock counts as answered", async () => {
  await unlinked();
  await steps.connectTcp(simAddr);
  await page.click("#section-configuration");
  await page.click("#tab-messages");
  await page.waitForFunction(() => !document.getElementById("msg-poll").disabled, null, { timeout: 15000 });
  const checked = () => page.$$eval("[data-msg]", (bs) => bs.filter((b) => b.checked).map((b) => b.dataset.msg));
  await page.click("#msg-poll");
  await waitText(status("Messages"), "^Polled \\(\\d+/\\d+\\)$", 30000);
  await page.selectOption("#msg-mode", "Base");
  await page.waitForFunction(() => !document.getElementById("msg-set").disabled, null, { timeout: 5000 });
  await page.click("#msg-set");
  await waitText(status("Messages"), "^Applied \\(ACK=\\d+ NAK=0\\)$", 30000);
  await page.selectOption("#msg-mode", "Rover");
  await page.waitForFunction(() => !document.getElementById("msg-set").disabled, null, { timeout: 5000 });
  // Base's "Applied" is still shown: only a text given after this click is this set's outcome.
  const seen = await steps.textsFrom(status("Messages"));
  await page.click("#msg-set");
  await seen.wait("^(Applied \\(ACK=\\d+ NAK=0\\)|Error.*)$", 30000);
  const given = await seen.texts();
  assert.match(given.find((t) => /^(Applied|Error)/.test(t)), /^Applied/, given.join(" | "));
  // The receiver reads back Rover's messages only.
  await page.waitForFunction(() => !document.getElementById("msg-poll").disabled, null, { timeout: 5000 });
  await page.selectOption("#msg-mode", "Custom");
  await page.click("#msg-poll");
  await waitText(status("Messages"), "^Polled \\(\\d+/\\d+\\)$", 30000);
  assert.deepEqual(await checked(), ["GGA", "GSA", "GSV", "RMC"]);
  await page.click("#connect-btn");
  await waitText("#footer-link", "Device disconnected");
});

test("a command file picked once is sent again without a new pick", async () => {
  await unlinked();
  await steps.connectTcp(simAddr);
  const file = join(run.work, "rates.cmd");
  writeFileSync(file, `!HEX ${zodFrame(0x06, 0x01, [0xf0, 0x08, 0]).toString("hex")}\n`);
  await page.click("#section-tools");
  await page.click("#tab-commands");
  run.desktop.stdin.write(`${file}\n`);
  await page.click("#command-browse");
  await page.waitForFunction((f) => document.getElementById("command-file").value === f, file);
  for (let i = 0; i < 2; i++) {
    await page.evaluate((s) => (document.querySelector(s).textContent = ""), status("Send Commands"));
    await page.waitForFunction(() => !document.getElementById("command-send").disabled, null, { timeout: 10000 });
    await page.click("#command-send");
    await waitText(status("Send Commands"), "^(Completed — ACK tracking finished|Error.*)$", 20000);
    assert.equal(await text(status("Send Commands")), "Completed — ACK tracking finished", `send ${i + 1}`);
  }
  await page.click("#connect-btn");
  await waitText("#footer-link", "Device disconnected");
});

test("after a firmware upgrade the NTRIP client the operator stopped stays stopped, and Firmware stays open", async () => {
  await unlinked();
  const pty = spawn(simBin, ["--pty", "--control"], { stdio: ["pipe", "pipe", "inherit"] });
  extra.push(pty);
  const dev = (await waitForLine(pty, /SIM_ADDR=(\S+)/, 5000))[1];
  await steps.connectDevice(dev);
  // The settings say "Auto Connect": the client comes up with the link; the operator stops it.
  await page.click("#section-tools");
  await page.click("#tab-ntrip");
  await waitText("#ntrip-connect", "Disconnect", 20000);
  await page.click("#ntrip-connect");
  await waitText("#ntrip-form-status", "Disconnected", 15000);
  const sessions = (await casterSessions(caster)).length;

  await page.click("#tab-firmware");
  const file = writeFirmwareContainer(run.work);
  run.desktop.stdin.write(`${file}\n`);
  await page.click("#firmware-browse");
  await waitText(status("Firmware Upgrade"), "Firmware file selected");
  await page.click("#firmware-start");
  await waitText(status("Firmware Upgrade"), "Upgrade completed", 90000);
  assert.match(await ask(pty, "fw", /FW uploads=(\d+)/).then((m) => m[0]), /uploads=1/);
  // The resumed link would start the client after its usual wait (5 s); give it twice that.
  const pageSeen = await recordTexts("#ntrip-state");
  await new Promise((r) => setTimeout(r, 10000));
  assert.equal(await page.isVisible("#page-firmware"), true, "the page stayed on Firmware");
  assert.equal(await page.isEnabled("#tab-firmware"), true);
  assert.equal((await casterSessions(caster)).length, sessions, "no new caster session");
  assert.equal((await pageSeen()).some((t) => /connect/i.test(t) && !/disconnect/i.test(t)), false, (await pageSeen()).join(" | "));
  await page.click("#connect-btn");
  await waitText("#footer-link", "Device disconnected");
});
