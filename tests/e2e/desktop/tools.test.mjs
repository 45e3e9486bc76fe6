// Tools on a serial receiver, end to end: the real desktop in browser mode with its real core worker,
// the simulated receiver behind a pseudo-terminal streaming a moving sky, and Debian's Chromium as the
// operator, who picks files at the desktop process's terminal. A command file is sent, the firmware is
// replaced, and the receiver link carries on afterwards as before.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { startDesktop, stopChild } from "../../browser/desktop.mjs";
import { ask, pageSteps, simFrames, startSim, until, zodFrame } from "../../browser/peers.mjs";

let run, page, steps, sim;
const text = (sel) => page.textContent(sel);
const status = (panel) => `[data-panel-status="${panel}"]`;

before(async () => {
  sim = await startSim(["--pty", "--sky-ms", "200", "--control"]);
  run = await startDesktop({ stdin: "pipe" });
  page = run.page;
  steps = pageSteps(page);
  await page.goto(run.url);
  await steps.bridgeUp();
  await steps.connectDevice(sim.addr);
  await steps.waitText("#ro-Lat", "^35\\.681\\d{5}$", 20000);
  // The core asks the receiver its version, output rate and port rate just after the link comes up;
  // the frames counted below start after the last of those.
  await until(async () => (await simFrames(sim.child)).includes("06 00"), "the start-up port query", 10000);
});

after(async () => {
  await run?.close();
  sim?.child.stdin.end();
  await stopChild(sim?.child, 3000);
});

// Picks `file` in the next file dialog, which `button` opens.
async function pick(button, file) {
  run.desktop.stdin.write(`${file}\n`);
  await page.click(button);
}

test("a command file reaches the receiver frame by frame, each acknowledged", async () => {
  const frames = [zodFrame(0x06, 0x01, [0xf0, 0x08, 1]), zodFrame(0x06, 0x01, [0xf0, 0x04, 0]),
    zodFrame(0x06, 0x09, [0, 0, 0, 0, 7, 0, 0, 0])];
  const file = join(run.work, "setup.cmd");
  writeFileSync(file, `# set-up\n${frames.map((f) => f.toString("hex")).join("\n")}\n`);
  await page.click("#section-tools");
  await page.click("#tab-commands");
  await pick("#command-browse", file);
  await page.waitForFunction((f) => document.getElementById("command-file").value === f, file);
  const before = (await simFrames(sim.child)).length;
  await page.click("#command-send");
  await steps.waitText(status("Send Commands"), "Completed — ACK tracking finished", 20000);
  assert.deepEqual((await simFrames(sim.child)).slice(before), ["06 01", "06 01", "06 09"]);
});

test("a firmware update runs to the end and the receiver link carries on", async () => {
  await page.click("#tab-firmware");
  const image = Buffer.concat([Buffer.from([0x55, 0x55]), Buffer.alloc(20000, 0xa7)]);
  const header = Buffer.from("container header");
  const file = join(run.work, "update.cyfm");
  writeFileSync(file, Buffer.concat([Buffer.from([0x0a, 0x11, 0, header.length]), header, gzipSync(image)]));
  await pick("#firmware-browse", file);
  await steps.waitText(status("Firmware Upgrade"), "Firmware file selected");
  await page.click("#firmware-start");
  await steps.waitText(status("Firmware Upgrade"), "Upgrade completed", 90000);
  assert.ok((await text("#firmware-log")).endsWith("[fw] fw_upgrade OK\n"));
  assert.match((await ask(sim.child, "fw", /FW uploads=(\d+) size=(\d+)/))[0], /uploads=1 size=20002/);

  // The same link: still connected, the receiver's output flows into the pages again, and the
  // receiver answers the next configuration command.
  assert.equal(await text("#footer-link"), `Device connected · ${sim.addr}`);
  await page.click("#section-monitor");
  await page.click("#tab-output");
  await page.click("#output-clear");
  await steps.waitText("#output-view", "^[\\s\\S]*\\[ASCII\\] \\$GNGGA,", 20000);
  await page.click("#tab-gnss");
  await steps.waitText("#ro-Lat", "^35\\.681\\d{5}$", 20000);
  await page.click("#section-configuration");
  await page.click("#tab-receiver");
  await until(() => page.isEnabled("#elev-poll"), "the receiver page to open", 10000);
  await page.click("#elev-poll");
  await steps.waitText(status("Elevation Mask"), "^Polled — Track \\d+° Navi \\d+°$", 20000);
});
