// Scenario 3, a profile whose grid file is missing: at the receiver's connect the engine cannot be
// created, and the page says why ("PRTK error: rtk_create failed: read_grid_def failed: <path>");
// no engine starts, and the receiver's own positions stay on the page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { startEngineRun, until } from "./harness.mjs";

let run;

before(async () => {
  run = await startEngineRun({
    mode: "ppp-rtk",
    seconds: 30,
    appJson: (app) => rmSync(join(app.prtk.config_file, "..", "grid.def")),
  });
});

after(async () => {
  await run?.close();
});

test("a profile without its grid file: the page shows the engine's error", async () => {
  const grid = join(run.work, "grid.def");
  const want = `PRTK error: rtk_create failed: read_grid_def failed: ${grid}`;
  // Every text of the status line (the receiver's own news soon replace the error).
  await run.page.evaluate(() => {
    const el = document.getElementById("footer-status");
    window.__footer = [];
    new MutationObserver(() => window.__footer.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
  });
  await run.connectReceiver();
  const err = await until(async () => (await run.pageEvents()).find((e) => e.type === "prtk.status" && e.payload.state === "error"),
    "the engine's error on the page", 15000, 100);
  assert.equal(err.payload.message, want);
  const footer = await run.page.evaluate(() => window.__footer);
  assert.ok(footer.includes(want), `status line texts: ${JSON.stringify(footer)}`);
  const page = await run.pageEvents();
  assert.ok(!page.some((e) => e.type === "prtk.status" && e.payload.state === "starting"), "an engine started");
  assert.ok(!run.peer.events.some((e) => e.type === "prtk.status" && e.payload.state === "starting"), "the core saw a start");
  await run.startStreams();
  await until(async () => (await run.pageEvents()).some((e) => e.type === "position.update" && e.payload?.source !== "prtk"),
    "the receiver's own position on the page", 15000, 100);
});
