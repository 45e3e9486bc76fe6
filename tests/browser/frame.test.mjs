// The main window's frame end to end: the real desktop process in browser mode with its real core
// worker, the simulated receiver on loopback TCP, and Debian's Chromium as the operator: navigate,
// pick the TCP entry, connect, see the link and its traffic, disconnect, and read the errors.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import net from "node:net";
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { startDesktop, stopChild, waitForLine, source } from "./desktop.mjs";

const simBin = resolve(process.env.KORVANE_SIM || join(source, "build", "korvane-sim"));
const shots = process.env.KORVANE_SCREENSHOT_DIR || "";

let run, page, sim, simAddr;

// A loopback port that nothing listens on.
function closedPort() {
  return new Promise((res) => {
    const srv = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
  });
}

const text = (id) => page.textContent(`#${id}`);
// The page's own calls are made, and the status line read, in one turn of the page: a message of the
// core or the receiver that takes the line a moment later (the firmware version a link asks for when it
// opens) cannot come between.
const outcomeStatus = (action) =>
  page.evaluate((a) => {
    window.korvane.gate.outcome(true, { action: a });
    return document.getElementById("footer-status").textContent;
  }, action);
const prtkStatus = (p, before = "") =>
  page.evaluate(([s, b]) => {
    if (b !== "") window.korvane.status(b);
    window.korvane.onPrtkStatus(s);
    return document.getElementById("footer-status").textContent;
  }, [p, before]);
const waitText = (id, expected, timeout = 15000) =>
  page.waitForFunction(
    ([i, e]) => {
      const t = document.getElementById(i)?.textContent ?? "";
      return e.startsWith("^") ? new RegExp(e).test(t) : t === e;
    },
    [id, expected],
    { timeout, polling: 20 },
  );

before(async () => {
  sim = spawn(simBin, ["--tcp", "--nmea-ms", "100"], { stdio: ["pipe", "pipe", "inherit"] });
  simAddr = (await waitForLine(sim, /SIM_ADDR=(\S+)/, 5000))[1];
  run = await startDesktop({ ownExecutable: true });
  page = run.page;
  await page.goto(run.url);
});

after(async () => {
  await run?.close();
  sim?.stdin.end();
  await stopChild(sim, 3000);
});

test("the frame starts with its header, navigation and footer and follows the bridge", async () => {
  assert.equal(await page.title(), "Korvane");
  await page.waitForFunction(() => document.getElementById("bridge-indicator")?.dataset.connected === "true", null, {
    timeout: 15000,
  });
  // The bridge comes up first; the snapshot that follows names the (absent) device.
  assert.match(await text("footer-link"), /^(Core bridge connected|Device disconnected)$/);
  // The core is running; the desktop's own snapshot and port-list requests may have answered since.
  assert.match(await text("footer-status"), /^(Ready|Command completed: (get_snapshot|serial_list))$/);
  assert.equal(await text("footer-io"), "Rx 0 B · Tx 0 B");
  // The device choice is built from the worker's port list, which comes after the bridge (late on a
  // slow machine).
  await page.waitForSelector('#device-select option[value="TCPCLI"]', { state: "attached", timeout: 15000 });
  const options = await page.$$eval("#device-select option", (os) => os.map((o) => o.value));
  assert.equal(options.filter((o) => o === "TCPCLI").length, 1);
  assert.equal(options.at(-1), "TCPCLI");
  assert.equal(await page.getAttribute("#connect-btn", "title"), "Connect device");
  assert.equal(await page.isEnabled("#connect-btn"), true);
  assert.equal(await page.isDisabled("#rawlog-btn"), true);
  assert.equal(await page.getAttribute("#rawlog-btn", "title"), "Connect a device to control raw recording");
  // The settings entry shows only when the plugin configuration says so; this work directory has none.
  assert.equal(await page.isHidden("#menu-prtk"), true);
});

test("navigation opens the sections and pages, by mouse and by keys", async () => {
  const shown = () => page.$$eval(".page", (ps) => ps.filter((p) => !p.hidden).map((p) => p.id));
  assert.deepEqual(await shown(), ["page-gnss"]);
  await page.click("#section-configuration");
  assert.deepEqual(await shown(), ["page-messages"]);
  assert.equal(await page.getAttribute("#section-configuration", "aria-pressed"), "true");
  await page.click("#tab-fixed");
  assert.deepEqual(await shown(), ["page-fixed"]);
  await page.focus("#tab-fixed");
  await page.keyboard.press("ArrowRight");
  assert.deepEqual(await shown(), ["page-messages"], "Right wraps around to the first tab");
  await page.keyboard.press("End");
  assert.deepEqual(await shown(), ["page-fixed"]);
  await page.click("#section-tools");
  assert.deepEqual(await shown(), ["page-commands"]);
  await page.click("#section-configuration");
  assert.deepEqual(await shown(), ["page-fixed"], "a section opens its remembered page");
  await page.click("#section-monitor");
  await page.click("#tab-output");
  assert.equal(await page.isVisible("#output-controls"), true);
  assert.equal(await page.isHidden("#plot-controls"), true);
  await page.click("#tab-gnss");
  assert.deepEqual(await shown(), ["page-gnss"]);
});

test("the application menu opens, closes on Escape and outside clicks", async () => {
  await page.click("#menu-btn");
  assert.equal(await page.isVisible("#app-menu"), true);
  // This platform is Linux: the launcher entry is offered and has the focus.
  assert.equal(await page.isVisible("#menu-install"), true);
  assert.equal(await page.evaluate(() => document.activeElement?.id), "menu-install");
  assert.equal(await page.isEnabled("#menu-autolog"), true);
  await page.keyboard.press("Escape");
  assert.equal(await page.isHidden("#app-menu"), true);
  assert.equal(await page.evaluate(() => document.activeElement?.id), "menu-btn");
  await page.click("#menu-btn");
  await page.click("#menu-install");
  await waitText("footer-status", "Application launcher installed");
  assert.equal(await page.isHidden("#app-menu"), true);
  assert.ok(existsSync(join(run.work, "data", "applications", "korvane.desktop")));
  await page.click("#menu-btn");
  await page.click("#footer-io");
  assert.equal(await page.isHidden("#app-menu"), true);
});

test("errors of the link reach the operator", async () => {
  await page.selectOption("#device-select", "TCPCLI");
  assert.equal(await page.isVisible("#tcp-field"), true);
  assert.equal(await page.isHidden("#baud-field"), true);
  await page.fill("#tcp-addr", "   ");
  await page.click("#connect-btn");
  assert.equal(await text("footer-status"), "Enter TCP IP:Port before connecting");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "tcp-addr");

  const dead = `127.0.0.1:${await closedPort()}`;
  await page.fill("#tcp-addr", dead);
  await page.click("#connect-btn");
  await waitText("footer-status", `^Connection failed \\(${dead.replace(/\./g, "\\.")}\\): .+`);
  // The connect's completion may come after the link's failure (they travel apart): it leaves the
  // failure shown.
  const failure = await text("footer-status");
  assert.equal(await outcomeStatus("connect"), failure);

  // A command the desktop process refuses is shown with its action.
  await page.evaluate(() => (window).korvane.gate.send("shutdown"));
  await waitText("footer-status", 'shutdown: action "shutdown" is not available in the configuration UI');

  // The engine's status is shown when it changes; its periodic repeat leaves a later message shown.
  const waiting = { state: "waiting_correction", message: "Waiting for corrections" };
  assert.equal(await prtkStatus(waiting), "Waiting for corrections");
  assert.equal(await prtkStatus(waiting, "Command completed: get_snapshot"), "Command completed: get_snapshot");
  assert.equal(await prtkStatus({ state: "running", message: "Running" }), "Running");
  await page.evaluate(() => (window).korvane.onPrtkStatus({ state: "stopped", message: "Stopped" }));

  // The next connect starts afresh: the completions of its commands never bring the old failure back.
  // Every text the status line is given is kept, however soon the next replaces it.
  await page.evaluate(() => {
    window.__status = [];
    new MutationObserver((changes) => {
      for (const c of changes) for (const n of c.addedNodes) window.__status.push(n.textContent);
    }).observe(document.getElementById("footer-status"), { childList: true });
  });
  await page.fill("#tcp-addr", simAddr);
  await page.click("#connect-btn");
  await waitText("footer-link", `Device connected · ${simAddr}`);
  await page.waitForFunction(() => window.__status.includes("Command completed: connect"), null, { timeout: 15000 });
  const shown = await page.evaluate(() => window.__status);
  assert.deepEqual(shown.filter((t) => t.startsWith("Connection failed")), [], shown.join(" | "));
  await page.click("#connect-btn");
  await waitText("footer-link", "Device disconnected");

  // A link that comes up without this page's connect (another page made it) ends the failure too.
  await page.fill("#tcp-addr", dead);
  await page.click("#connect-btn");
  await waitText("footer-status", `^Connection failed \\(${dead.replace(/\./g, "\\.")}\\): .+`);
  await page.evaluate((addr) => (window).korvane.gate.send("tcp_set", { addr }).then(() => (window).korvane.gate.send("connect")), simAddr);
  await waitText("footer-link", `Device connected · ${simAddr}`);
  assert.equal(await outcomeStatus("connect"), "Command completed: connect");
  await page.click("#connect-btn");
  await waitText("footer-link", "Device disconnected");
});

// An engine that cannot start (its profile names a grid file that is not there) says so where the
// engine's state is shown, and keeps saying so after the connect's own completion and later statuses.
test("an engine that failed to start keeps its reason in view", async () => {
  const own = await startDesktop({
    ownExecutable: true,
    appJson: { plugin: { prtk: true }, prtk: { enabled: true, config_file: "data/clas_L1CL5.conf" } },
    prepare: (work) => {
      mkdirSync(join(work, "data"), { recursive: true });
      for (const f of ["clas_L1CL5.conf", "prtk_defaults.conf"]) {
        copyFileSync(join(source, "data", f), join(work, "data", f));
      }
    },
  });
  try {
    const p = own.page;
    await p.goto(own.url);
    await p.waitForFunction(() => document.getElementById("bridge-indicator")?.dataset.connected === "true", null, {
      timeout: 15000,
    });
    const shows = (id, expected, timeout = 15000) =>
      p.waitForFunction(([i, e]) => new RegExp(e).test(document.getElementById(i)?.textContent ?? ""), [id, expected], {
        timeout,
        polling: 20,
      }).catch(async (err) => {
        const seen = await p.evaluate(() => ["footer-link", "footer-status", "footer-engine"].map((i) => document.getElementById(i)?.textContent));
        throw new Error(`#${id}: waited for ${expected}, footer shows ${JSON.stringify(seen)}: ${err.message}`);
      });
    // Every text the status line shows: the connect's completion may pass quickly.
    await p.evaluate(() => {
      const el = document.getElementById("footer-status");
      window.__status = [el.textContent];
      new MutationObserver(() => window.__status.push(el.textContent)).observe(el, { childList: true, subtree: true });
    });
    await p.selectOption("#device-select", "TCPCLI");
    await p.fill("#tcp-addr", simAddr);
    await p.click("#connect-btn");
    const failure = "^PRTK error: .*clas_grid\\.def";
    await shows("footer-engine", failure);
    await shows("footer-link", "^Device connected");
    await p.waitForFunction(() => window.__status.includes("Command completed: connect"), null, { timeout: 15000 });
    // A later status of the core takes the status line; the engine's reason stays.
    await p.evaluate(() => (window).korvane.status("Command completed: get_snapshot"));
    assert.match(await p.textContent("#footer-engine"), new RegExp(failure));
    assert.equal(await p.isVisible("#footer-engine"), true);
    assert.equal(await p.getAttribute("#footer-engine", "class"), "tone-error");
    // The footer has room for the beginning of a reason only: its tooltip and the GNSS page's status
    // hold the whole text, also in the narrowest window.
    const whole = await p.textContent("#footer-engine");
    assert.equal(await p.getAttribute("#footer-engine", "title"), whole);
    await p.setViewportSize({ width: 860, height: 620 });
    assert.equal(await p.isVisible("#ro-engine"), true);
    assert.equal(await p.textContent("#ro-engine"), whole);
    assert.equal(await p.getAttribute("#ro-engine", "class"), "ro-engine tone-error");
    assert.equal(await p.$eval("#ro-engine", (e) => e.scrollWidth <= e.clientWidth), true);
    if (shots) await p.screenshot({ path: join(shots, "engine-failed-860x620.png") });
    await p.setViewportSize({ width: 1180, height: 720 });
    if (shots) await p.screenshot({ path: join(shots, "engine-failed.png") });
    await p.click("#connect-btn");
    await shows("footer-link", "^Device disconnected$");
    assert.match(await p.textContent("#footer-engine"), new RegExp(failure));

    // Once the engine is switched off the next connect leaves nothing of the old failure in view.
    const appJson = join(own.work, "bin", "app.json");
    const settings = JSON.parse(readFileSync(appJson, "utf8"));
    writeFileSync(appJson, JSON.stringify({ ...settings, prtk: { ...settings.prtk, enabled: false } }));
    await p.click("#connect-btn");
    await shows("footer-link", "^Device connected");
    await p.waitForFunction(() => document.getElementById("footer-engine").hidden, null, { timeout: 15000 })
      .catch(async (err) => {
        throw new Error(`the engine field still shows ${JSON.stringify(await p.textContent("#footer-engine"))}: ${err.message}`);
      });
    assert.equal(await p.isHidden("#ro-engine"), true);
    assert.equal(await p.getAttribute("#footer-engine", "class"), "tone-neutral");
    await p.click("#connect-btn");
    await shows("footer-link", "^Device disconnected$");
  } finally {
    await own.close();
  }
});

test("connect to the simulated receiver, see the link and its traffic, disconnect", async () => {
  await page.selectOption("#device-select", "TCPCLI");
  await page.fill("#tcp-addr", simAddr);
  await page.click("#connect-btn");
  await waitText("footer-link", `Device connected · ${simAddr}`);
  assert.equal(await page.getAttribute("#connect-btn", "title"), "Disconnect device");
  assert.equal(await page.isDisabled("#device-select"), true);
  assert.equal(await page.isDisabled("#tcp-addr"), true);
  assert.equal(await page.isEnabled("#rawlog-btn"), true);
  const folder = "in the folder Korvane was started from";
  assert.equal(await page.getAttribute("#rawlog-btn", "title"), `Record raw device data under logs/ ${folder}`);
  await waitText("footer-io", "^Rx [1-9][0-9,]* B · Tx [0-9,]+ B$");

  // Switching the raw log on says where the file is, and the file is there. Every text the status
  // line shows is kept: a completion of the desktop's own requests may follow at once.
  await page.evaluate(() => {
    const el = document.getElementById("footer-status");
    window.__status = [];
    new MutationObserver(() => window.__status.push(el.textContent)).observe(el, { childList: true, subtree: true });
  });
  const shown = (pattern) =>
    page
      .waitForFunction((p) => window.__status.find((t) => new RegExp(p).test(t)), pattern.source, { timeout: 15000 })
      .then((h) => h.jsonValue())
      .catch(async (err) => {
        throw new Error(`status line showed ${JSON.stringify(await page.evaluate(() => window.__status))}: ${err.message}`);
      });
  assert.equal(await text("menu-autolog-where"), `Into logs/ ${folder}`);
  await page.click("#rawlog-btn");
  const on = await shown(new RegExp(`^Recording raw device data to logs/rov_\\d{10}\\.log ${folder}$`));
  const where = on.match(/logs\/rov_\d{10}\.log/)[0];
  assert.equal(existsSync(join(run.work, where)), true, where);
  assert.equal(await page.getAttribute("#rawlog-btn", "title"), `Recording raw device data to ${where} ${folder}`);
  assert.equal(await page.getAttribute("#menu-autolog", "title"), `Recording raw device data to ${where} ${folder}`);
  assert.equal(await text("menu-autolog-where"), `Recording to ${where}`);
  await page.click("#rawlog-btn");
  await shown(/^Raw recording off$/);

  if (shots) {
    await page.screenshot({ path: join(shots, "frame-1180x720.png") });
    await page.setViewportSize({ width: 860, height: 620 });
    await page.click("#menu-btn");
    await page.screenshot({ path: join(shots, "frame-860x620.png") });
    await page.keyboard.press("Escape");
    await page.setViewportSize({ width: 1180, height: 720 });
  }

  await page.click("#connect-btn");
  await waitText("footer-link", "Device disconnected");
  assert.equal(await page.getAttribute("#connect-btn", "title"), "Connect device");
  assert.equal(await page.isEnabled("#device-select"), true);
});

test("a reload builds the page anew from the state the desktop process replays", async () => {
  await page.evaluate(() => document.getElementById("footer-io").setAttribute("data-stale", "1"));
  await page.reload();
  await page.waitForFunction(() => document.getElementById("bridge-indicator")?.dataset.connected === "true", null, {
    timeout: 15000,
  });
  await page.waitForSelector('#device-select option[value="TCPCLI"]', { state: "attached", timeout: 10000 });
  assert.equal(await page.getAttribute("#footer-io", "data-stale"), null);
  assert.equal(await page.getAttribute("#connect-btn", "title"), "Connect device");
  // The core remembers the last TCP target and reports it again, in a snapshot that may come after the
  // port list.
  await page.waitForFunction((a) => document.getElementById("tcp-addr").value === a, simAddr, { timeout: 15000 })
    .catch(async (err) => {
      throw new Error(`#tcp-addr holds ${JSON.stringify(await page.inputValue("#tcp-addr"))}: ${err.message}`);
    });
});
