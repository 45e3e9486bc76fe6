// The notice of a settings file that refused a save, end to end: the real desktop process in browser
// mode with its real core worker, the engine settings window it starts (a process of its own, whose
// saves reach the main window through that window's output), and Debian's Chromium. Whichever of the
// three writers of app.json was refused, the main page says so, naming app.json; whichever saves next
// and is taken, the notice goes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { childrenWith, source, startDesktop, waitForLine } from "./desktop.mjs";
import { pageSteps, until } from "./peers.mjs";

let run, page, steps, appJsonPath, good;

const readAppJson = () => readFileSync(appJsonPath, "utf8");
const alertShown = () => page.isVisible("#settings-alert");

before(async () => {
  run = await startDesktop({
    // The engine settings window checks the profile it is given: one beside the working directory.
    prepare: (work) => {
      mkdirSync(join(work, "data"));
      for (const f of ["prtk_defaults.conf", "clas_L1CL5.conf"]) copyFileSync(join(source, "data", f), join(work, "data", f));
    },
    appJson: {
      plugin: { prtk: true },
      prtk: { enabled: false, config_file: "data/clas_L1CL5.conf" },
      ntripclient: { base_url: "caster.example", port: 2101, mountpoint: "MP1", ntrip_ver: "v1" },
      log: { "to-file": false },
    },
  });
  appJsonPath = join(run.work, "bin", "app.json");
  good = readAppJson();
  page = run.page;
  steps = pageSteps(page);
  await page.goto(run.url);
  await steps.bridgeUp();
  await page.waitForFunction(() => !document.getElementById("menu-prtk")?.hidden, null, { timeout: 10000 });
});

after(async () => {
  await run?.close();
});

// The engine settings window, opened from the main page's menu, as its own page of the same browser.
let settings = null;
async function openSettingsWindow() {
  if (settings) return settings;
  const announced = waitForLine(run.desktop, /http:\/\/127\.0\.0\.1:\d+\/__korvane\/start\S+/, 15000);
  await page.click("#menu-btn");
  await page.click("#menu-prtk");
  const url = (await announced)[0];
  settings = await run.context.newPage();
  await settings.goto(url);
  await settings.waitForFunction(() => document.getElementById("prtk-status")?.textContent === "Ready", null,
    { timeout: 15000 });
  return settings;
}

// Each writer saves once and says whether app.json took it (true) or refused it (false).
const writers = {
  // The core's own: the raw recording switch of the menu, a stored setting.
  // The item is held while the switch is under way; refused, it keeps its mark.
  async core() {
    const item = "#menu-autolog";
    await page.waitForFunction((s) => !document.querySelector(s).disabled, item, { timeout: 10000 });
    const before = await page.getAttribute(item, "aria-checked");
    // The menu stays open after a switch: the button would close it again.
    if (await page.isHidden("#app-menu")) await page.click("#menu-btn");
    await page.click(item);
    await page.waitForFunction((s) => !document.querySelector(s).disabled, item, { timeout: 15000 });
    return (await page.getAttribute(item, "aria-checked")) !== before;
  },
  // The NTRIP page's Save.
  async ntrip() {
    await page.click("#section-tools");
    await page.click("#tab-ntrip");
    await page.fill("#ntrip-server", "127.0.0.1");
    await page.fill("#ntrip-port", "2101");
    await page.fill("#ntrip-mount", "MP2");
    const said = await steps.textsFrom("#ntrip-form-status");
    await page.click("#ntrip-save");
    await said.wait("^(Configuration saved|save failed: .*)$");
    return (await said.texts()).includes("Configuration saved");
  },
  // The engine settings window's OK: taken, the window quits; refused, it stays with the reason.
  async settingsWindow() {
    const w = await openSettingsWindow();
    const closed = new Promise((r) => w.once("close", r));
    await w.click("#prtk-ok");
    await w.waitForFunction(() => document.getElementById("prtk-status")?.textContent !== "Saving…", null,
      { timeout: 15000 }).catch(() => undefined);
    // Taken, the window quits at once, and its page may go with it.
    const shown = await w.textContent("#prtk-status").catch(() => "Saved");
    if (shown !== "Saved") return false;
    settings = null;
    await until(() => childrenWith(run.desktop.pid, "--prtk-settings").length === 0, "the settings window's end");
    await Promise.race([closed, new Promise((r) => setTimeout(r, 1000))]);
    await w.close().catch(() => undefined);
    return true;
  },
};

// Each writer is refused once and clears the notice once, after another writer's refusal.
const rows = [
  ["core", "ntrip"],
  ["ntrip", "settingsWindow"],
  ["settingsWindow", "core"],
];

for (const [refused, mender] of rows) {
  test(`a save refused by the ${refused} writer raises the notice; the ${mender} writer's next save clears it`, async () => {
    // The settings window reads the file as it opens: it is opened while the file is still whole.
    if (refused === "settingsWindow") await openSettingsWindow();
    const broken = good.replace('"plugin"', '"plugin",,');
    writeFileSync(appJsonPath, broken);
    try {
      assert.equal(await writers[refused](), false, `${refused}: refused`);
      await page.waitForFunction(() => !document.getElementById("settings-alert").hidden, null, { timeout: 10000 });
      const notice = await page.textContent("#settings-alert-text");
      assert.ok(notice.startsWith(`Settings not saved to ${appJsonPath}: `), notice);
      assert.equal(notice.includes(".korvane-config-"), false, notice);
      assert.equal(readAppJson(), broken, "a refused save leaves the file as it is");

      writeFileSync(appJsonPath, good);
      const said = await steps.textsFrom("#footer-status");
      assert.equal(await writers[mender](), true, `${mender}: taken`);
      await page.waitForFunction(() => document.getElementById("settings-alert").hidden, null, { timeout: 10000 });
      await said.wait(`Settings saved to ${appJsonPath}`);
      assert.equal(await alertShown(), false);
      good = readAppJson();
    } finally {
      if (readAppJson() === broken) writeFileSync(appJsonPath, good);
    }
  });
}

// A page opened after a refusal (a reload here) is told of it by the desktop process: the file still
// loses every setting at the next start. Closed by the operator, the notice stays closed at the next
// load until another save is refused; a save taken clears it for every later load too.
const reload = async () => {
  await page.reload();
  await steps.bridgeUp();
  // The menu is wired once the page knows its platform, which shows the launcher item on Linux.
  await page.waitForFunction(() => !document.getElementById("menu-install").hidden, null, { timeout: 10000 });
};
for (const [refused, mender] of [["core", "ntrip"], ["settingsWindow", "core"]]) {
  test(`a page loaded after the ${refused} writer's refusal shows the notice until it is closed or a save is taken`, async () => {
    if (refused === "settingsWindow") await openSettingsWindow();
    const broken = good.replace('"plugin"', '"plugin",,');
    writeFileSync(appJsonPath, broken);
    try {
      const raised = async () => {
        assert.equal(await writers[refused](), false, `${refused}: refused`);
        await page.waitForFunction(() => !document.getElementById("settings-alert").hidden, null, { timeout: 10000 });
        return page.textContent("#settings-alert-text");
      };
      const notice = await raised();
      assert.ok(notice.startsWith(`Settings not saved to ${appJsonPath}: `), notice);
      await reload();
      // The replay comes before the bridge's state, which the reload waited for.
      assert.equal(await alertShown(), true, "shown after a reload");
      assert.equal(await page.textContent("#settings-alert-text"), notice);

      await page.click("#settings-alert-dismiss");
      await reload();
      assert.equal(await alertShown(), false, "a closed notice stays closed");

      assert.equal(await raised(), notice);
      await reload();
      assert.equal(await alertShown(), true, "a new refusal is shown again after a reload");

      writeFileSync(appJsonPath, good);
      assert.equal(await writers[mender](), true, `${mender}: taken`);
      await page.waitForFunction(() => document.getElementById("settings-alert").hidden, null, { timeout: 10000 });
      await reload();
      assert.equal(await alertShown(), false, "a save taken clears the notice for later loads");
      good = readAppJson();
    } finally {
      if (readAppJson() === broken) writeFileSync(appJsonPath, good);
    }
  });
}
