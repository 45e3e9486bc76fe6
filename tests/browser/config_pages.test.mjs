// The Configuration and Tools pages end to end: the real desktop process in browser mode with its real
// core worker, the simulated receiver (loopback TCP, and a pseudo-terminal for the firmware upload),
// the test caster, and Debian's Chromium as the operator. The file pickers are answered on the desktop
// process's standard input, as a person at its terminal would.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startDesktop, stopChild, waitForLine, source } from "./desktop.mjs";
import { ask, casterBin, pageSteps, recordPageTexts, writeFirmwareContainer, simBin, simFrames as framesOf, until, zodFrame } from "./peers.mjs";

const shots = process.env.KORVANE_SCREENSHOT_DIR || "";

let run, page, steps, sim, simAddr, caster, casterPort, updates, updateDir, updateBase;
const sent = []; // SendCommand calls the page made: {action, payload}
const extra = []; // further processes, ended in teardown

const text = (sel) => page.textContent(sel);
const waitText = (...a) => steps.waitText(...a);
const simFrames = (s = sim) => framesOf(s);
const status = (panel) => `[data-panel-status="${panel}"]`;
const sentOf = (action) => sent.filter((c) => c.action === action);

const recordTexts = (sel) => recordPageTexts(page, sel);

// A receiver-command button is enabled again: the page's gate is free.
// A hang guard only: on a loaded machine the core's release after a reply has taken seconds.
const freed = (id) =>
  page.waitForFunction((i) => !document.getElementById(i).disabled, id, { timeout: 30000, polling: 10 });

// The page frees a Set or Poll button when the core has let go of the receiver after the reply; a
// press right then must be taken, not refused because the desktop process or the core still holds
// its own slot.
// The NTRIP client that came up with the link by itself (the saved settings say "Auto Connect"), on
// its own page: waited for, checked by `whileUp` if given, then disconnected.
async function disconnectAutoNtrip(whileUp = async () => {}) {
  await page.click("#tab-ntrip");
  await waitText("#ntrip-connect", "Disconnect", 20000);
  await waitText("#ntrip-form-status", "Connected", 20000);
  await whileUp();
  await page.click("#ntrip-connect");
  await waitText("#ntrip-form-status", "Disconnected", 15000);
}

async function twiceInARow(button, panel, done) {
  await freed(button);
  await page.evaluate((s) => (document.querySelector(s).textContent = ""), status(panel));
  const seen = await recordTexts(status(panel));
  const footer = await recordTexts("#footer-status");
  await page.click(`#${button}`);
  await waitText(status(panel), done);
  const replied = Date.now();
  await freed(button);
  const again = Date.now() - replied;
  await page.click(`#${button}`);
  await page.waitForFunction(
    ([s, d]) => window.__seen[s].filter((t) => t === d).length >= 2 || window.__seen[s].some((t) => t.startsWith("Error")),
    [status(panel), done], { timeout: 15000, polling: 20 },
  );
  const texts = await seen();
  assert.equal(texts.filter((t) => t.startsWith("Error")).length, 0, `pressed again ${again} ms after the reply: ${texts.join(" | ")}`);
  assert.equal(texts.filter((t) => t === done).length, 2, texts.join(" | "));
  assert.equal((await footer()).some((t) => t.includes("still pending")), false, (await footer()).join(" | "));
}

async function shot(name) {
  if (shots) await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
}

const connectTcp = () => steps.connectTcp(simAddr);

// The loopback HTTPS server of the update check, with its own authority; `serve` sets its answers.
async function startUpdateServer() {
  updateDir = mkdtempSync(join(tmpdir(), "korvane-update-"));
  const cert = join(updateDir, "cert.pem");
  const key = join(updateDir, "key.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
  { stdio: "ignore" });
  serve({});
  updates = spawn("/usr/bin/python3", [join(source, "velm_ui", "testdata", "update_server.py"), cert, key,
    join(updateDir, "routes.json")], { stdio: ["pipe", "pipe", "inherit"] });
  updateBase = `https://127.0.0.1:${(await waitForLine(updates, /^(\d+)$/m, 5000))[1]}`;
  return { KORVANE_UPDATE_MANIFEST_URL: `${updateBase}/ver.json`, KORVANE_UPDATE_CA_FILE: cert };
}

function serve(routes) {
  writeFileSync(join(updateDir, "routes.tmp"), JSON.stringify(routes));
  renameSync(join(updateDir, "routes.tmp"), join(updateDir, "routes.json"));
}

before(async () => {
  const updateEnv = await startUpdateServer();
  sim = spawn(simBin, ["--tcp", "--nmea-ms", "200", "--control"], { stdio: ["pipe", "pipe", "inherit"] });
  simAddr = (await waitForLine(sim, /SIM_ADDR=(\S+)/, 5000))[1];
  // Its own executable: the settings it saves stay out of the build tree that other tests share.
  run = await startDesktop({ stdin: "pipe", env: updateEnv, ownExecutable: true });
  const stream = join(run.work, "corrections.bin");
  writeFileSync(stream, Buffer.alloc(40000, 0x5a));
  caster = spawn(
    casterBin,
    ["--stream-file", stream, "--chunk", "500", "--gap-ms", "50",
      "--source-table", "STR;MP1;Tokyo;RTCM 3.3;;2;GPS;;JPN;35.7;139.7;1;0;test;none;N;N;9600;",
      "--source-table", "STR;MP2;Osaka;RTCM 3.3;;2;GPS;;JPN;34.7;135.5;1;0;test;none;N;N;9600;",
      "--source-table", "CAS;127.0.0.1;2101;test;none;0;JPN;35.7;139.7;;"],
    { stdio: ["pipe", "pipe", "inherit"] },
  );
  casterPort = Number((await waitForLine(caster, /CASTER_PORT=(\d+)/, 5000))[1]);
  page = run.page;
  steps = pageSteps(page);
  page.on("request", (r) => {
    if (!r.url().endsWith("/api/call") || r.method() !== "POST") return;
    const call = JSON.parse(r.postData() ?? "{}");
    if (call.method === "SendCommand") sent.push({ action: call.args[0], payload: call.args[1] });
    else sent.push({ action: call.method });
  });
  await page.goto(run.url);
  await page.waitForFunction(() => document.getElementById("bridge-indicator")?.dataset.connected === "true", null, {
    timeout: 15000,
  });
});

after(async () => {
  await run?.close();
  for (const child of [sim, caster, updates, ...extra]) {
    child?.stdin.end();
    await stopChild(child, 3000);
  }
  if (updateDir) rmSync(updateDir, { recursive: true, force: true });

});

test("without a receiver the pages say so, and the generator works", async () => {
  await page.click("#section-configuration");
  assert.equal(await page.isDisabled("#msg-poll"), true);
  assert.equal(await page.isDisabled("#msg-GGA"), true);
  await page.click("#tab-fixed");
  assert.equal(await text(status("Fixed Position")), "Connect a device to configure fixed position");
  assert.equal(await page.isDisabled("#fixed-set"), true);
  await page.click("#section-tools");
  await page.click("#tab-firmware");
  assert.equal(await text(status("Firmware Upgrade")), "Connect a device to continue");
  assert.equal(await page.isEnabled("#firmware-browse"), true);
  assert.equal(await page.isDisabled("#firmware-start"), true);

  await page.click("#tab-commands");
  assert.equal(await text(status("Send Commands")), "No command file selected");
  await page.click("#gen-configure");
  assert.equal(await page.isVisible("#gen-dialog"), true);
  await shot("commands-dialog");
  for (const id of ["gen-GGA", "gen-1005", "gen-save"]) await page.check(`#${id}`);
  await page.click("#gen-done");
  assert.equal(await page.isHidden("#gen-dialog"), true);
  await page.click("#gen-generate");
  await waitText(status("Generate command file"), "^Generated file: cmds_\\d{10}\\.txt$");
  const name = (await text(status("Generate command file"))).slice("Generated file: ".length);
  assert.ok(existsSync(join(run.work, "cmds", name)), readdirSync(run.work).join(" "));
  // The dialog keeps its choices.
  assert.equal(await page.isChecked("#gen-GGA"), true);
});

test("the NTRIP form checks its fields, lists the caster's mountpoints and keeps the password back", async () => {
  await page.click("#tab-ntrip");
  assert.equal(await page.isDisabled("#ntrip-connect"), true);
  assert.equal(await page.getAttribute("#ntrip-connect", "title"), "Connect a receiver first");
  await waitText("#ntrip-state", "^(Disconnected|disconnected)$");
  await page.fill("#ntrip-server", "127.0.0.1");
  await page.fill("#ntrip-port", "70000");
  await page.click("#ntrip-refresh");
  assert.equal(await text("#ntrip-form-status"), "Port must be between 1 and 65535");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "ntrip-port");
  await page.fill("#ntrip-port", String(casterPort));
  await page.fill("#ntrip-mount", "/");
  await page.click("#ntrip-save");
  assert.equal(await text("#ntrip-form-status"), "Mountpoint is required");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "ntrip-mount");
  assert.equal(sentOf("ntrip_save").length, 0);

  await page.fill("#ntrip-mount", "");
  await page.click("#ntrip-refresh");
  await waitText("#ntrip-form-status", "2 mountpoints loaded");
  assert.equal(await page.inputValue("#ntrip-mount"), "MP1");
  assert.deepEqual(await page.$$eval("#ntrip-mounts option", (os) => os.map((o) => o.value)), ["MP1", "MP2"]);

  await page.fill("#ntrip-mount", "//MP1");
  await page.fill("#ntrip-user", "rover");
  await page.click("#ntrip-save");
  await waitText("#ntrip-form-status", "Configuration saved");
  // The save is told beside the form; the client's own state still reads as the client is.
  assert.match(await text("#ntrip-state"), /^(Disconnected|disconnected)$/);
  assert.equal(await page.getAttribute("#ntrip-dot", "data-state"), "disconnected");
  const first = sentOf("ntrip_save").at(-1).payload;
  assert.equal(first.mountpoint, "MP1");
  assert.equal("password" in first, false, "an empty field sends no password");

  await page.fill("#ntrip-password", "s3cret");
  await page.click("#ntrip-save");
  await waitText("#ntrip-form-status", "Configuration saved");
  assert.equal(sentOf("ntrip_save").at(-1).payload.password, "s3cret");
  assert.equal(await page.inputValue("#ntrip-password"), "");
  await page.waitForFunction(() => document.getElementById("ntrip-password").placeholder === "****");
  assert.equal((await page.content()).includes("s3cret"), false, "the stored password is never shown");
});

test("connected over TCP: Firmware is closed, messages are set and polled", async () => {
  // The core asks the receiver its version, output rate and port rate just after the link comes up
  // (the port query last); the frames counted below start after this link's port query.
  const portQueries = async () => (await simFrames()).filter((f) => f === "06 00").length;
  const portQueriesBefore = await portQueries();
  await connectTcp();
  assert.equal(await page.isDisabled("#tab-firmware"), true);
  assert.equal(await page.getAttribute("#tab-firmware", "title"), "Firmware is unavailable in TCPCLI mode");

  await page.click("#section-configuration");
  await page.click("#tab-messages");
  await page.selectOption("#msg-mode", "Base");
  assert.equal(await text("#msg-mode-help"), "RTCM3 MSM raw measurements; ephemeris outputs remain optional.");
  const checked = () => page.$$eval("[data-msg]", (bs) => bs.filter((b) => b.checked).map((b) => b.dataset.msg));
  assert.deepEqual(await checked(), ["1005", "1077", "1087", "1097", "1117", "1127"]);
  await page.click("#section-tools");
  await page.click("#tab-commands");
  await page.selectOption("#interval-select", "100");
  await page.click("#section-configuration");
  // The core asks the receiver for its rate as the link comes up; the answer selects it.
  await waitText(status("Output Rate"), "Polled — 1 Hz");
  await page.click("#tab-receiver");
  await page.selectOption("#rate-select", "5");
  await page.click("#tab-messages");

  await until(async () => (await portQueries()) > portQueriesBefore, "the start-up port query", 15000);
  const before = (await simFrames()).length;
  await page.click("#msg-set");
  await waitText(status("Messages"), "^Applied \\(ACK=\\d+ NAK=\\d+\\)$", 30000);
  const set = sentOf("msg_bulk_set").at(-1).payload;
  assert.equal(set.hz, 5);
  assert.equal(set.interval_ms, 100);
  assert.equal(set.mode, "Base");
  assert.equal(set.incremental, true);
  const frames = (await simFrames()).slice(before);
  const [, acks, naks] = (await text(status("Messages"))).match(/ACK=(\d+) NAK=(\d+)/).map(Number);
  assert.equal(acks + naks, frames.length, `the receiver answered every frame it got: ${frames.join(",")}`);
  assert.equal(naks, 0);
  await freed("msg-poll");

  // Rover's preset changes the boxes; the poll reads the receiver's Base selection back into them.
  await page.selectOption("#msg-mode", "Rover");
  assert.deepEqual(await checked(), ["GGA", "GSA", "GSV", "RMC"]);
  await page.click("#msg-poll");
  await waitText(status("Messages"), "Polled (20/20)", 30000);
  assert.deepEqual(await checked(), ["1005", "1077", "1087", "1097", "1117", "1127"]);
  await page.selectOption("#msg-mode", "Custom");
  assert.deepEqual(await checked(), ["1005", "1077", "1087", "1097", "1117", "1127"]);
  await shot("messages");

  // CFG-MSG: the class is hexadecimal, the period 0..255.
  await page.fill("#cfgmsg-class", "1G");
  await page.click("#cfgmsg-set");
  assert.equal(await text(status("CFG-MSG")), "Class ID must be 00–FF hexadecimal");
  await page.fill("#cfgmsg-class", "5");
  await page.fill("#cfgmsg-period", "256");
  await page.click("#cfgmsg-set");
  assert.equal(await text(status("CFG-MSG")), "Period must be between 0 and 255");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "cfgmsg-period");
  assert.equal(sentOf("cfgmsg_set").length, 0);
  await page.fill("#cfgmsg-class", "f");
  await page.click("#cfgmsg-poll");
  await waitText(status("CFG-MSG"), "Polled");
  assert.deepEqual(sentOf("cfgmsg_poll").at(-1).payload, { group: 240, class_id: 15 });
  // The polled period, set twice: the second press as soon as the button is back.
  const sets = sentOf("cfgmsg_set").length;
  await twiceInARow("cfgmsg-set", "CFG-MSG", "Applied");
  assert.equal(sentOf("cfgmsg_set").length, sets + 2);
  await freed("cfgmsg-set");
});

test("receiver and fixed position: polls fill the lists and fields, ranges are checked", async () => {
  await page.click("#tab-receiver");
  await twiceInARow("elev-poll", "Elevation Mask", "Polled — Track 10° Navi 10°");
  assert.equal(await page.inputValue("#elev-track"), "10");
  await freed("rate-set");
  await page.click("#rate-set");
  await waitText(status("Output Rate"), "Applied");
  await shot("receiver");

  await page.click("#tab-fixed");
  assert.equal(await text(status("Fixed Position")), "Survey-in: 60 s / 10 m");
  assert.equal(await page.isDisabled("#fixed-lat"), true);
  await page.selectOption("#fixed-mode", "llh");
  assert.equal(await text(status("Fixed Position")), "Fixed LLH mode");
  await page.fill("#fixed-lat", "91");
  await freed("fixed-set");
  await page.click("#fixed-set");
  assert.equal(await text(status("Fixed Position")), "Latitude must be between -90 and 90");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "fixed-lat");
  assert.equal(sentOf("cfgfixedllax_set").length, 0);
  await page.click("#fixed-poll");
  await waitText(status("Fixed Position"), "Polled");
  assert.equal(await page.inputValue("#fixed-lat"), "35.00000000");
  assert.equal(await page.inputValue("#fixed-h"), "50.000");
  // The receiver takes a height above the ellipsoid, not above sea level.
  assert.equal(await page.$eval("#fixed-h", (e) => e.previousElementSibling.textContent), "Ellipsoidal height");
  await shot("fixed");

  // Rover mode closes the panel, also once a command has ended.
  await page.click("#tab-messages");
  await page.selectOption("#msg-mode", "Rover");
  await page.click("#tab-fixed");
  assert.equal(await text(status("Fixed Position")), "Disabled in Rover mode");
  for (const id of ["fixed-mode", "fixed-poll", "fixed-set", "fixed-unlock", "fixed-current", "fixed-lat"]) {
    assert.equal(await page.isDisabled(`#${id}`), true, id);
  }
  await page.click("#tab-receiver");
  await page.click("#cfg-save");
  await waitText(status("CFG-CFG"), "Saved");
  assert.equal(await page.isDisabled("#fixed-set"), true);
  await page.click("#tab-messages");
  await page.selectOption("#msg-mode", "Custom");
});

test("a command file is sent with its acknowledgements counted", async () => {
  const file = join(run.work, "setup.cmd");
  const frames = [zodFrame(0x06, 0x01, [0xf0, 0x08, 1]), zodFrame(0x06, 0x01, [0xf0, 0x08, 0]), zodFrame(0x06, 0x09, [0, 0, 0, 0, 7, 0, 0, 0])];
  writeFileSync(file, `# set-up\n!HEX ${frames[0].toString("hex")}\n${frames[1].toString("hex")}\n${frames[2].toString("hex")}\n`);
  await page.click("#section-tools");
  await page.click("#tab-commands");
  run.desktop.stdin.write(`${file}\n`);
  await page.click("#command-browse");
  await page.waitForFunction((f) => document.getElementById("command-file").value === f, file);
  const seen = await recordTexts(status("Send Commands"));
  await page.click("#command-send");
  await waitText(status("Send Commands"), "Completed — ACK tracking finished", 20000);
  assert.ok((await seen()).includes("ACK 3/3 · ACK=3 NAK=0"), (await seen()).join(" | "));
  assert.equal(await page.evaluate(() => document.getElementById("command-progress").value), 100);
  await shot("commands");
});

test("the NTRIP client connects, shows its bytes; a refused login is a failure the button stops", async () => {
  await page.click("#tab-ntrip");
  // The settings saved above say "Auto Connect": the client came up with the receiver link.
  await waitText("#ntrip-connect", "Disconnect", 20000);
  await waitText("#ntrip-traffic", "^Rx [1-9][0-9,]* B · Tx [0-9,]+ B$", 15000);
  assert.equal(await page.isDisabled("#ntrip-server"), true);
  assert.equal(await page.isDisabled("#ntrip-save"), true);
  await shot("ntrip");
  await page.click("#ntrip-connect");
  await waitText("#ntrip-form-status", "Disconnected", 15000);
  assert.equal(await page.isEnabled("#ntrip-server"), true);

  // Connect saves first and connects once the core has the settings.
  const saves = sentOf("ntrip_save").length;
  await page.click("#ntrip-connect");
  await waitText("#ntrip-form-status", "Connected", 20000);
  assert.equal(sentOf("ntrip_save").length, saves + 1);
  assert.equal(sentOf("ntrip_connect").length > 0, true);
  await page.click("#ntrip-connect");
  await waitText("#ntrip-form-status", "Disconnected", 15000);

  // A wrong password: the caster refuses every login and the client keeps trying. The page shows a
  // failure (not "Connecting…" beside a green "Command completed"), and its button stops the client.
  await ask(caster, "login rover:s3cret", /\{"ok":true\}/);
  await page.fill("#ntrip-password", "wrong");
  await page.click("#ntrip-connect");
  await waitText("#ntrip-form-status", "Connection failed — HTTP/1.1 401 Unauthorized; retrying", 20000);
  assert.equal(await page.getAttribute("#ntrip-form-status", "class"), "panel-status tone-error");
  assert.equal(await text("#ntrip-state"), "retrying  127.0.0.1/MP1 — HTTP/1.1 401 Unauthorized");
  assert.equal(await page.getAttribute("#ntrip-dot", "data-state"), "error");
  // Text and tone together: the receiver's own messages may take the line between two reads.
  await page.waitForFunction(() => {
    const el = document.getElementById("footer-status");
    return el.textContent === "NTRIP: connection failed — HTTP/1.1 401 Unauthorized" && el.className === "tone-error";
  }, null, { timeout: 15000, polling: 20 }).catch(async (err) => {
    const shown = await page.$eval("#footer-status", (el) => `${el.className}: ${el.textContent}`);
    throw new Error(`the status line shows ${JSON.stringify(shown)}: ${err.message}`);
  });
  assert.equal(await text("#ntrip-connect"), "Disconnect");
  assert.equal(await page.isEnabled("#ntrip-connect"), true);
  assert.equal(await page.isDisabled("#ntrip-password"), true);
  await shot("ntrip-refused");
  // Opened again while the client retries, the page still knows it runs.
  await page.click("#tab-commands");
  await page.click("#tab-ntrip");
  await waitText("#ntrip-state", "retrying  127.0.0.1/MP1 — HTTP/1.1 401 Unauthorized", 15000);
  assert.equal(await text("#ntrip-connect"), "Disconnect");
  await page.click("#ntrip-connect");
  await waitText("#ntrip-form-status", "Disconnected", 15000);
  assert.equal(await text("#ntrip-connect"), "Connect");
  assert.equal(await page.isEnabled("#ntrip-password"), true);

  // The right password connects.
  await page.fill("#ntrip-password", "s3cret");
  await page.click("#ntrip-connect");
  await waitText("#ntrip-form-status", "Connected", 20000);
  await page.click("#ntrip-connect");
  await waitText("#ntrip-form-status", "Disconnected", 15000);
  await ask(caster, "login", /\{"ok":true\}/);
});

test("over a serial port: refused messages are counted; firmware version, then an upgrade to the end", async () => {
  await page.click("#connect-btn");
  await waitText("#footer-link", "Device disconnected");
  // This receiver refuses every message setting (CFG-MSG, 06 01).
  const pty = spawn(simBin, ["--pty", "--control", "--nak", "0601"], { stdio: ["pipe", "pipe", "inherit"] });
  extra.push(pty);
  const dev = (await waitForLine(pty, /SIM_ADDR=(\S+)/, 5000))[1];
  await steps.connectDevice(dev);

  await page.click("#section-configuration");
  await page.click("#tab-messages");
  // Base with two NMEA messages more: the core sends what differs from the rates it knows.
  await page.selectOption("#msg-mode", "Base");
  await page.check("#msg-GGA");
  await page.check("#msg-ZDA");
  await freed("msg-set");
  // The link's start-up queries end with the port query (06 00); the batch's frames follow them.
  const before = (await until(async () => {
    const got = await simFrames(pty);
    return got.includes("06 00") && got;
  }, "the start-up port query", 15000, 50)).length;
  await page.click("#msg-set");
  await waitText(status("Messages"), "^Applied \\(ACK=\\d+ NAK=\\d+\\)$", 30000);
  const frames = (await simFrames(pty)).slice(before);
  const [, acks, naks] = (await text(status("Messages"))).match(/ACK=(\d+) NAK=(\d+)/).map(Number);
  assert.equal(naks, frames.filter((f) => f === "06 01").length, frames.join(","));
  assert.equal(acks + naks, frames.length);
  assert.ok(naks > 0);
  await page.selectOption("#msg-mode", "Custom");

  await page.click("#section-tools");
  // A running NTRIP client closes the Firmware tab. The settings saved above say "Auto Connect": the
  // client comes up with this link by itself, after its wait (a press meanwhile would race it).
  await disconnectAutoNtrip(async () => {
    assert.equal(await page.isDisabled("#tab-firmware"), true);
    assert.equal(await page.getAttribute("#tab-firmware", "title"), "Disconnect NTRIP Client before opening Firmware");
  });
  await page.click("#tab-firmware");
  assert.equal(await page.isVisible("#page-firmware"), true);
  assert.equal(await text(status("Firmware Upgrade")), "Ready");

  await page.click("#firmware-version");
  await waitText(status("Firmware Upgrade"), "Version read", 30000);
  assert.match(await text("#firmware-log"), /^\[fw\] query version via current port\n[\s\S]*\[fw\] fw_version OK\n$/);

  // A file the core refuses once it holds the port: the user reads their own file's name, not the
  // desktop's private copy, and why the receiver link then ends; both stay until a new connect.
  const short = join(run.work, "short image.bin");
  writeFileSync(short, Buffer.from([0x55]));
  run.desktop.stdin.write(`${short}\n`);
  await page.click("#firmware-browse");
  await waitText(status("Firmware Upgrade"), "Firmware file selected");
  await page.click("#firmware-start");
  const closed = "Receiver link closed: firmware operation failed; reconnect required";
  await waitText(status("Firmware Upgrade"), `^Error — firmware image ${short} is too short to be firmware\\. ${closed}$`, 30000);
  await waitText("#footer-link", "Device disconnected");
  assert.equal(await text("#footer-status"), closed);
  assert.match(await text("#firmware-log"), new RegExp(`\\[fw\\] error: firmware image ${short} is too short to be firmware\n$`));
  assert.equal((await page.textContent("body")).includes("korvane-velm-"), false);
  await shot("firmware-refused");
  await steps.connectDevice(dev);
  // The new link brings the NTRIP client up by itself again after its wait, and a running client
  // closes the Firmware tab: a loaded machine gets there before the upgrade starts. It is waited for
  // and disconnected, as above.
  await disconnectAutoNtrip();
  await page.click("#tab-firmware");
  await waitText(status("Firmware Upgrade"), "Ready");

  const file = writeFirmwareContainer(run.work);
  run.desktop.stdin.write(`${file}\n`);
  await page.click("#firmware-browse");
  await waitText(status("Firmware Upgrade"), "Firmware file selected");
  const seen = await recordTexts(status("Firmware Upgrade"));
  await page.click("#firmware-start");
  await waitText(status("Firmware Upgrade"), "Upgrade completed", 90000);
  const texts = await seen();
  const percents = texts.map((t) => t.match(/^Upgrading… (\d+)%$/)?.[1]).filter(Boolean).map(Number);
  assert.ok(percents.length > 0, texts.join(" | "));
  assert.deepEqual(percents, [...percents].sort((a, b) => a - b), "the progress only rises");
  assert.equal(percents.at(-1), 100);
  const log = await text("#firmware-log");
  assert.match(log, /\[fw\] start upgrade via current port: update\.cyfm\n/);
  assert.ok(log.endsWith("[fw] fw_upgrade OK\n"), log);
  assert.equal(await page.inputValue("#firmware-file"), "");
  assert.equal(await page.evaluate(() => document.getElementById("firmware-progress").value), 100);
  assert.match(await ask(pty, "fw", /FW uploads=(\d+) size=(\d+)/).then((m) => m[0]), /uploads=1 size=6002/);
  await shot("firmware");

  await page.click("#tab-about");
  await shot("about");
  await page.click("#connect-btn");
  await waitText("#footer-link", "Device disconnected");
});

test("About checks for an update once at a time, offers the download, and shows a failure", async () => {
  await page.click("#section-tools");
  await page.click("#tab-about");
  assert.match(await text("#page-about"), /Positioning engine: PRTK — CLAS positioning with ORLO-series receiver optimizations\./);
  const download = `${updateBase}/korvane-0.9.1.tar.gz`;
  const manifest = { version: "0.9.1", download_url: download, md5sum: "0123456789abcdef0123456789abcdef" };
  serve({ "/ver.json": { status: 200, body: JSON.stringify(manifest), delay: 0.5 } });
  const calls = sentOf("CheckForUpdate").length;
  await page.evaluate(() => {
    document.getElementById("update-check").click();
    document.getElementById("update-check").click();
  });
  assert.equal(await text("#update-status"), "Checking for updates...");
  await waitText("#update-status", "Version 0.9.1 is available. Download 0.9.1");
  assert.equal(sentOf("CheckForUpdate").length, calls + 1, "a second check while one runs is ignored");
  assert.equal(await page.getAttribute("#update-status", "class"), "panel-status tone-neutral");
  // The download opens outside the page, in a browser of its own.
  const opened = run.context.waitForEvent("request", { predicate: (r) => r.url() === download, timeout: 10000 });
  await page.click("#update-download");
  assert.equal((await opened).isNavigationRequest(), true);
  for (const other of run.context.pages()) if (other !== page) await other.close();
  await shot("about-update");

  serve({ "/ver.json": { status: 503, body: "busy" } });
  await page.click("#update-check");
  // A sentence the user can act on; the technical cause stays in the tooltip.
  await waitText("#update-status", "The update server could not answer the check (HTTP 503). Try again later.");
  assert.equal(await page.getAttribute("#update-status", "class"), "panel-status tone-error");
  assert.match(await page.getAttribute("#update-status", "title"), /HTTP 503/);
});

// The pages' rules on events the simulated receiver does not produce, given to the page's handlers
// directly; the link is marked up on the page alone where a rule needs a receiver.
test("page rules on polled values, refused messages, firmware progress and an NTRIP start", async () => {
  const on = (path, payload) =>
    page.evaluate(([p, v]) => {
      const [obj, fn] = p.split(".");
      window.korvanePages[obj][fn](v);
    }, [path, payload]);
  const options = (id) => page.$$eval(`#${id} option`, (os) => os.map((o) => o.textContent));
  await page.evaluate(() => window.korvane.onLink({ connected: true }));
  await page.click("#section-configuration");
  await page.click("#tab-receiver");

  await on("receiver.onElevation", { trk_deg: 7.5, navi_deg: 9.95 });
  assert.equal(await text(status("Elevation Mask")), "Polled — Track 7.5° Navi 10°");
  assert.deepEqual(await options("elev-track"), ["0", "5", "10", "15", "7.5 (Polled)"]);
  assert.equal(await page.inputValue("#elev-track"), "7.5");
  assert.equal(await page.inputValue("#elev-navi"), "10");
  await on("receiver.onElevation", { trk_deg: 10, navi_deg: 9.85 });
  assert.deepEqual(await options("elev-track"), ["0", "5", "10", "15"]);
  assert.deepEqual(await options("elev-navi"), ["0", "5", "10", "15", "9.85 (Polled)"]);
  await on("receiver.onElevation", { trk_deg: 91, navi_deg: 5 });
  assert.equal(await text(status("Elevation Mask")), "Invalid elevation mask response");
  assert.equal(await page.inputValue("#elev-track"), "10", "an invalid value leaves its list");

  await on("receiver.onRate", { hz: 2 });
  assert.equal(await text(status("Output Rate")), "Polled — 2 Hz");
  assert.equal(await page.evaluate(() => document.getElementById("rate-select").selectedIndex), -1);
  await on("receiver.onRate", { hz: 0 });
  assert.equal(await text(status("Output Rate")), "Invalid rate response");

  // A refused message stays disabled whatever enables the page, until a poll answers for it.
  await on("messages.onUpdate", { group: 0xf0, class_id: 0x20, rate: -1 });
  await on("messages.onUpdate", { group: 0xf8, class_id: 0x2d, rate: 1 });
  assert.equal(await page.isChecked("#msg-1046"), true);
  assert.equal(await page.isDisabled("#msg-TXT"), true);
  await page.evaluate(() => window.korvane.onLink({ connected: false }));
  await page.evaluate(() => window.korvane.onLink({ connected: true }));
  assert.equal(await page.isDisabled("#msg-TXT"), true);
  assert.equal(await page.isEnabled("#msg-GGA"), true);
  await on("messages.onUpdate", { full_id: 0xf020, rate: 1 });
  assert.equal(await page.isEnabled("#msg-TXT"), true);
  assert.equal(await page.isChecked("#msg-TXT"), true);
  await on("messages.onCheckbox", { name: "TXT", checked: false });
  assert.equal(await page.isChecked("#msg-TXT"), false);

  await page.click("#tab-fixed");
  await page.selectOption("#fixed-mode", "llh");
  // Without a reported position nothing is loaded: no 0 / 0 / 0 for Set to send.
  await page.fill("#fixed-lat", "35.1");
  await page.click("#fixed-current");
  assert.equal(await text(status("Fixed Position")), "No current position: the receiver has not reported one yet");
  assert.equal(await page.inputValue("#fixed-lat"), "35.1");
  await page.selectOption("#fixed-mode", "auto");

  await page.click("#section-tools");
  await page.click("#tab-firmware");
  await on("tools.onFwProgress", { percent: 12.6 });
  assert.equal(await text(status("Firmware Upgrade")), "Upgrading… 13%");
  await on("tools.onFwProgress", { percent: 140 });
  assert.equal(await text(status("Firmware Upgrade")), "Upgrading… 100%");
  assert.equal(await page.evaluate(() => document.getElementById("firmware-progress").value), 100);
  // An NTRIP client that starts while Firmware is open sends the window to Commands.
  await on("ntrip.onStatus", { state: "connecting" });
  assert.equal(await page.isVisible("#page-commands"), true);
  assert.equal(await page.isDisabled("#tab-firmware"), true);
  await on("ntrip.onStatus", { state: "disconnected" });
  assert.equal(await page.isEnabled("#tab-firmware"), true);
  await page.evaluate(() => window.korvane.onLink({ connected: false }));
});
