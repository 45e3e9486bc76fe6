// The engine settings window end to end: `korvane --prtk-settings` in browser mode, Debian's Chromium
// as the operator, and real app.json and clas*.conf files in the process's working directory.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, copyFileSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { childrenWith, startDesktop, source, waitForLine } from "./desktop.mjs";

const shots = process.env.KORVANE_SCREENSHOT_DIR || "";
const login = "ntripsvr://base:s3cret@caster.example:2101/MNT";

// app.json with the plugin flag and `prtk`, a profile with pos2-aralpha 2% beside the shared defaults.
function prepare(prtk) {
  return (work) => {
    const app = { plugin: { prtk: true }, ntripclient: { base_url: "caster.example", password: "keep" }, prtk };
    writeFileSync(join(work, "app.json"), JSON.stringify(app, null, 4));
    chmodSync(join(work, "app.json"), 0o600);
    mkdirSync(join(work, "data"));
    copyFileSync(join(source, "data", "prtk_defaults.conf"), join(work, "data", "prtk_defaults.conf"));
    const profile = readFileSync(join(source, "data", "clas_L1CL5.conf"), "utf8");
    // The shipped profile's own level gives way to the test's, on a line the test can find.
    const own = profile.replace(/^pos2-aralpha .*\n/m, "");
    writeFileSync(join(work, "data", "clas_test.conf"), own + "pos2-aralpha       =2%         # ratio\n");
    chmodSync(join(work, "data", "clas_test.conf"), 0o640);
  };
}

const stored = {
  enabled: true,
  config_file: "data/clas_test.conf",
  trace_level: 0,
  cycle_ms: 50,
  output_1: "sol/out.pos",
  output_2: login,
  output_rtcm3: "tcpsvr://:2101",
  known_position: { enabled: false, latitude: 35.5, longitude: 139.25, height: 40 },
  reset_cssr_sec: 3600,
};

async function open(prtk) {
  const run = await startDesktop({ width: 760, height: 580, args: ["--prtk-settings"], prepare: prepare(prtk) });
  await run.page.goto(run.url);
  return run;
}

const statusIs = (page, id, text, timeout = 10000) =>
  page.waitForFunction(([i, t]) => document.getElementById(i)?.textContent === t, [id, text], { timeout, polling: 20 })
    .catch(async (err) => {
      throw new Error(`#${id} shows ${JSON.stringify(await page.textContent(`#${id}`))}, not ${JSON.stringify(text)}: ${err.message}`);
    });

// Every bound call the page makes, by method.
async function recordCalls(page) {
  const calls = [];
  await page.route("**/api/call", (route) => {
    calls.push(JSON.parse(route.request().postData() ?? "{}").method);
    return route.continue();
  });
  return calls;
}

const exited = (run) =>
  new Promise((res) => (run.desktop.exitCode !== null ? res(run.desktop.exitCode) : run.desktop.once("exit", res)));

test("edits the engine section and the profile's pos2-* lines, keeping the rest", async () => {
  const run = await open(stored);
  const { page, work } = run;
  try {
    const calls = await recordCalls(page);
    assert.equal(await page.title(), "PRTK Settings");
    await statusIs(page, "prtk-status", "Ready");
    assert.equal(await page.isEnabled("#prtk-ok"), true);

    // A bare path reads as a FILE output; a login is masked and kept read-only under its own scheme.
    assert.equal(await page.inputValue("#output_1-type"), "file");
    assert.equal(await page.inputValue("#output_1-path"), "sol/out.pos");
    assert.equal(await page.inputValue("#output_2-type"), "ntripsvr");
    assert.equal(await page.inputValue("#output_2-path"), "base:********@caster.example:2101/MNT");
    assert.equal(await page.getAttribute("#output_2-path", "readonly"), "");
    assert.equal(await page.isEnabled("#output_2-browse"), false);
    assert.equal(await page.inputValue("#output_rtcm3-type"), "tcpsvr");
    assert.equal(await page.isEnabled("#prtk-lat"), false);
    assert.equal(await page.inputValue("#prtk-lat"), "35.5");
    if (shots) await page.screenshot({ path: join(shots, "prtk-settings.png") });

    // A method of the other window is refused with its own message.
    const other = await page.evaluate(() =>
      fetch("/api/call", { method: "POST", body: JSON.stringify({ id: 1, method: "OpenPrtkSettings", args: [] }) }).then(
        (r) => r.json(),
      ),
    );
    assert.equal(other.error, "PRTK settings can only be opened from the main window");
    // Browsing outside FILE is off; the window's picker is not there in browser mode, so it cancels.
    await page.click("#prtk-config-browse");
    assert.equal(await page.inputValue("#prtk-config"), "data/clas_test.conf");

    // Positioning options: 2% is not in the list, so it comes first and selected.
    await page.click("#prtk-pos2");
    await page.waitForSelector("#pos2-dialog[open]");
    assert.match(await page.textContent("#pos2-status"), /^\d+ parameters$/);
    const alpha = await page.$eval("select[data-key='pos2-aralpha']", (s) => ({
      first: s.options[0].text,
      value: s.value,
      selected: s.selectedIndex,
    }));
    assert.deepEqual(alpha, { first: "2% — Current", value: "2%", selected: 0 });
    if (shots) await page.screenshot({ path: join(shots, "prtk-pos2.png") });

    // A failed save keeps the dialog open with the error. The refused field is marked, focused and
    // brought into view: the list is longer than the dialog, and it was scrolled back to its top.
    const before = readFileSync(join(work, "data", "clas_test.conf"), "utf8");
    const refused = () => page.$$eval("#pos2-grid [aria-invalid='true']", (els) => els.map((e) => e.dataset.key));
    const inView = (key) => page.$eval(`[data-key='${key}']`, (field) => {
      const r = field.getBoundingClientRect();
      for (let el = field.parentElement; el; el = el.parentElement) {
        if (el.scrollHeight <= el.clientHeight) continue;
        const box = el.getBoundingClientRect();
        if (r.top < box.top || r.bottom > box.bottom) return false;
      }
      return r.bottom <= window.innerHeight;
    });
    // (The profile's pos2-aralpha, 2%, is one the writer refuses too; it comes first.)
    await page.selectOption("select[data-key='pos2-aralpha']", "1%");
    const last = await page.$$eval("#pos2-grid input[data-key]", (els) => els.at(-1).dataset.key);
    const lastValue = await page.inputValue(`[data-key='${last}']`);
    await page.fill(`[data-key='${last}']`, "3 # three");
    await page.evaluate(() => {
      for (let el = document.getElementById("pos2-grid"); el; el = el.parentElement) el.scrollTop = 0;
    });
    assert.equal(await inView(last), false, `${last} starts out of view`);
    await page.click("#pos2-ok");
    await statusIs(page, "pos2-status", `PRTK setting "${last}" cannot contain "#"`);
    assert.equal(await page.isVisible("#pos2-dialog"), true);
    assert.equal(readFileSync(join(work, "data", "clas_test.conf"), "utf8"), before);
    assert.deepEqual(await refused(), [last]);
    assert.equal(await inView(last), true);
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.key), last);
    if (shots) await page.screenshot({ path: join(shots, "prtk-pos2-marked.png") });
    await page.fill(`[data-key='${last}']`, lastValue);
    assert.deepEqual(await refused(), [], "an edited field is no longer marked");
    // So is a value the engine cannot read: the key and the values it takes are named.
    await page.fill("input[data-key='pos2-gloarmode']", "banana");
    await page.click("#pos2-ok");
    await statusIs(page, "pos2-status", 'PRTK setting "pos2-gloarmode" cannot be "banana": allowed values are off, on, autocal');
    assert.equal(await page.isVisible("#pos2-dialog"), true);
    assert.deepEqual(await refused(), ["pos2-gloarmode"]);
    assert.equal(await page.$eval("#pos2-status", (e) => e.scrollWidth <= e.clientWidth), true);
    assert.equal(readFileSync(join(work, "data", "clas_test.conf"), "utf8"), before);
    if (shots) await page.screenshot({ path: join(shots, "prtk-pos2-refused.png") });
    await page.fill("input[data-key='pos2-gloarmode']", "on");

    await page.fill("input[data-key='pos2-arthres']", " 2.5 ");
    await page.selectOption("select[data-key='pos2-aralpha']", "1%");
    await page.click("#pos2-ok");
    await statusIs(page, "prtk-status", "CLAS configuration updated");
    assert.equal(await page.isVisible("#pos2-dialog"), false);
    const profile = readFileSync(join(work, "data", "clas_test.conf"), "utf8");
    assert.match(profile, /^pos2-arthres       =2.5$/m);
    assert.match(profile, /^pos2-aralpha       =1%         # ratio$/m);
    // Only the two values changed: the defaults' other keys are not copied into the profile.
    assert.equal(profile, before.replace(/^pos2-arthres .*$/m, "pos2-arthres       =2.5").replace(/^pos2-aralpha .*$/m, "pos2-aralpha       =1%         # ratio"));
    assert.equal(statSync(join(work, "data", "clas_test.conf")).mode & 0o777, 0o640);

    // The form's own checks: a trace level of 6 or none sends nothing.
    for (const level of ["6", ""]) {
      await page.fill("#prtk-trace", level);
      assert.equal(await page.textContent("#prtk-status"), "Unsaved changes");
      const n = calls.length;
      await page.click("#prtk-ok");
      assert.notEqual(await page.$eval("#prtk-trace", (e) => e.validationMessage), "");
      assert.equal(calls.slice(n).includes("SavePrtkSettings"), false);
    }
    await page.fill("#prtk-trace", "0");

    // What the engine could not run with is refused with the reason, and nothing is saved.
    const saved = readFileSync(join(work, "app.json"), "utf8");
    const refusals = [
      ["#prtk-config", "/etc/passwd", "PRTK configuration filename must match clas*.conf"],
      ["#prtk-config", "data/clas_gone.conf", "PRTK configuration file data/clas_gone.conf does not exist"],
      ["#prtk-height", "1e9", "height must be between -1000 and 10000 m"],
    ];
    await page.check("#prtk-known");
    for (const [field, value, reason] of refusals) {
      const kept = await page.inputValue(field);
      await page.fill(field, value);
      await page.click("#prtk-ok");
      await statusIs(page, "prtk-status", reason);
      assert.equal(await page.isEnabled("#prtk-ok"), true);
      assert.equal(readFileSync(join(work, "app.json"), "utf8"), saved);
      await page.fill(field, kept);
    }
    await page.uncheck("#prtk-known");
    await page.check("#prtk-vrs");
    await page.selectOption("#output_rtcm3-type", "tcpcli");
    await page.fill("#output_rtcm3-path", "");
    const quit = exited(run);
    await page.click("#prtk-ok");
    assert.equal(await quit, 0); // "Saved", then the window quits

    const app = JSON.parse(readFileSync(join(work, "app.json"), "utf8"));
    assert.deepEqual(app.prtk, {
      enabled: true,
      config_file: "data/clas_test.conf",
      trace_level: 0,
      cycle_ms: 50,
      output_1: "file://sol/out.pos",
      output_2: login,
      output_rtcm3: "",
      vrs_position: true,
      known_position: { enabled: false, latitude: 35.5, longitude: 139.25, height: 40 },
      reset_cssr_sec: 3600,
      reset_rtk_sec: 0,
    });
    assert.deepEqual(app.ntripclient, { base_url: "caster.example", password: "keep" });
    assert.deepEqual(app.plugin, { prtk: true });
    assert.equal(statSync(join(work, "app.json")).mode & 0o777, 0o600);
  } finally {
    await run.close();
  }
});

test("a failed load leaves only Cancel; the plugin flag is read at every call", async () => {
  const run = await open({ ...stored, trace_level: 9 });
  const { page, work } = run;
  try {
    await statusIs(page, "prtk-status", "trace level must be between 0 and 5");
    assert.equal(await page.isEnabled("#prtk-ok"), false);
    assert.equal(await page.isEnabled("#prtk-pos2"), false);

    // Once loaded, the flag turned off makes the next call fail; the form stays editable.
    writeFileSync(join(work, "app.json"), JSON.stringify({ plugin: { prtk: true }, prtk: stored }));
    await page.reload();
    await statusIs(page, "prtk-status", "Ready");
    writeFileSync(join(work, "app.json"), JSON.stringify({ plugin: { prtk: false }, prtk: stored }));
    await page.click("#prtk-ok");
    await statusIs(page, "prtk-status", "PRTK plugin is unavailable");
    assert.equal(await page.isEnabled("#prtk-ok"), true);
    await page.click("#prtk-pos2");
    await statusIs(page, "prtk-status", "PRTK plugin is unavailable");

    const quit = exited(run);
    await page.click("#prtk-cancel");
    assert.equal(await quit, 0);
    assert.equal(JSON.parse(readFileSync(join(work, "app.json"), "utf8")).plugin.prtk, false);
  } finally {
    await run.close();
  }
});

test("the main window's menu opens one settings window however often it is asked", async () => {
  const run = await startDesktop({
    prepare: (work) => writeFileSync(join(work, "app.json"), JSON.stringify({ plugin: { prtk: true } })),
  });
  const { page } = run;
  try {
    await page.goto(run.url);
    await page.waitForSelector("#menu-prtk", { state: "attached" });
    await page.waitForFunction(() => !document.getElementById("menu-prtk")?.hidden, null, { timeout: 10000 });
    for (let i = 0; i < 2; i++) {
      await page.click("#menu-btn");
      await page.click("#menu-prtk");
      await statusIs(page, "footer-status", "PRTK settings opened");
      await page.evaluate(() => (document.getElementById("footer-status").textContent = ""));
    }
    assert.equal(childrenWith(run.desktop.pid, "--prtk-settings").length, 1);
  } finally {
    await run.close();
  }
});

// Both windows are pages of 127.0.0.1 in one browser, each served by its own process with its own
// secret: opening one must not lock the other out, in either order.
test("the main window and the settings window keep working side by side in one browser", async () => {
  const run = await startDesktop({ prepare: prepare(stored) });
  const { page, context } = run;
  const bridgeUp = () => document.getElementById("bridge-indicator")?.dataset.connected === "true";
  try {
    await page.goto(run.url);
    await page.waitForFunction(bridgeUp, null, { timeout: 15000 });
    await page.waitForFunction(() => !document.getElementById("menu-prtk")?.hidden, null, { timeout: 10000 });
    const announced = waitForLine(run.desktop, /http:\/\/127\.0\.0\.1:\d+\/__korvane\/start\S+/, 15000);
    await page.click("#menu-btn");
    await page.click("#menu-prtk");
    await statusIs(page, "footer-status", "PRTK settings opened");
    const settingsUrl = (await announced)[0];
    assert.notEqual(new URL(settingsUrl).port, new URL(run.url).port);

    const settings = await context.newPage();
    await settings.goto(settingsUrl);
    assert.equal(await settings.title(), "PRTK Settings");
    await statusIs(settings, "prtk-status", "Ready");

    // The main page, after the settings page took its cookie: a bound call from the menu, and a
    // reload whose event stream brings the bridge state back.
    await page.evaluate(() => (document.getElementById("footer-status").textContent = ""));
    await page.click("#menu-btn");
    await page.click("#menu-prtk");
    await statusIs(page, "footer-status", "PRTK settings opened");
    await page.reload();
    await page.waitForFunction(bridgeUp, null, { timeout: 15000 });
    const answer = await page.evaluate(() =>
      fetch("/api/call", { method: "POST", body: JSON.stringify({ id: 1, method: "FrontendReady", args: [] }) }).then(
        (r) => r.status,
      ),
    );
    assert.equal(answer, 200);

    // And the settings page after the main page was loaded again.
    await settings.reload();
    await statusIs(settings, "prtk-status", "Ready");
    const names = (await context.cookies()).map((c) => c.name).sort();
    assert.deepEqual(names, [
      `korvane_secret_${new URL(run.url).port}`,
      `korvane_secret_${new URL(settingsUrl).port}`,
    ].sort());
    if (shots) await settings.screenshot({ path: join(shots, "prtk-beside-main.png") });

    await settings.click("#prtk-cancel");
  } finally {
    await run.close();
  }
});
