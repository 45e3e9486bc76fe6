// The Monitor pages end to end: the real desktop process and core worker, the simulated receiver
// streaming a moving sky over loopback TCP (GGA, GSA, GSV of five constellations, RMC, the heading
// sentence and GPS MSM4), and Debian's Chromium as the operator.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { join, resolve } from "node:path";
import { startDesktop, stopChild, waitForLine, source } from "./desktop.mjs";

const simBin = resolve(process.env.KORVANE_SIM || join(source, "build", "korvane-sim"));
const shots = process.env.KORVANE_SCREENSHOT_DIR || "";

let run, page, sim, simAddr;

const text = (sel) => page.textContent(sel);
const label = (sel) => page.getAttribute(sel, "aria-label");
// Waits until the element's text (or an attribute) matches.
const waitFor = (sel, pattern, attr = "", timeout = 20000) =>
  page.waitForFunction(
    ([s, p, a]) => {
      const el = document.querySelector(s);
      const v = el ? (a ? el.getAttribute(a) : el.textContent) ?? "" : "";
      return new RegExp(p).test(v);
    },
    [sel, pattern.source, attr],
    { timeout, polling: 50 },
  );
const shot = async (name) => {
  if (shots) await page.screenshot({ path: join(shots, name) });
};

async function connect(addr = simAddr) {
  await page.selectOption("#device-select", "TCPCLI");
  await page.fill("#tcp-addr", addr);
  await page.click("#connect-btn");
  await waitFor("#footer-link", /^Device connected/);
}

async function disconnect() {
  await page.click("#connect-btn");
  await waitFor("#footer-link", /^Device disconnected$/);
}

before(async () => {
  sim = spawn(simBin, ["--tcp", "--sky-ms", "200"], { stdio: ["pipe", "pipe", "inherit"] });
  simAddr = (await waitForLine(sim, /SIM_ADDR=(\S+)/, 5000))[1];
  run = await startDesktop();
  page = run.page;
  // Every event the page's own stream has handled, counted once its handler has run (see countEvents).
  await page.addInitScript(() => {
    const add = EventSource.prototype.addEventListener;
    window.__handled = {};
    EventSource.prototype.addEventListener = function (type, listener, options) {
      const counting = function (ev) {
        try {
          return typeof listener === "function" ? listener.call(this, ev) : listener.handleEvent(ev);
        } finally {
          window.__handled[type] = (window.__handled[type] ?? 0) + 1;
        }
      };
      return add.call(this, type, counting, options);
    };
  });
  await page.goto(run.url);
  await page.waitForFunction(() => document.getElementById("bridge-indicator")?.dataset.connected === "true", null, {
    timeout: 15000,
  });
  await page.waitForSelector('#device-select option[value="TCPCLI"]', { state: "attached", timeout: 10000 });
});

after(async () => {
  await run?.close();
  sim?.stdin.end();
  await stopChild(sim, 3000);
});

test("before a receiver: empty readout and views, disabled filters", async () => {
  assert.equal(await text("#ro-Lat"), "-");
  assert.equal(await page.isHidden("#heading-readout"), true);
  assert.equal(await label("#point-plot"), "Horizontal position point plot waiting for position");
  assert.equal(await page.isDisabled("#point-reference-btn"), true);
  assert.equal(await page.inputValue("#point-scale"), "10");
  assert.equal(await text("#snr-summary"), "— used / — in chart");
  assert.equal(await page.isDisabled('[data-system="G"]'), true);
  await waitFor("#sky-plot", /^No satellites$/, "aria-label");
});

test("the GNSS page shows the receiver's position, heading, sky and signals", async () => {
  await connect();
  await waitFor("#ro-Lat", /^35\.681\d{5}$/);
  assert.match(await text("#ro-Lon"), /^139\.767\d{5}$/);
  assert.equal(await text("#ro-Lat-unit"), "°");
  assert.match(await text("#ro-Time"), /^\d\d:\d\d:\d\d\.\d$/);
  assert.match(await text("#ro-State"), /^(RTK Fixed|RTK Float|Single)$/);
  assert.equal(await page.isVisible("#ro-fix"), true);
  assert.equal(await text("#ro-Sats"), "12");
  assert.equal(await text("#ro-Alt"), "80.113");
  // The labels say what is counted and which height it is: the chart below counts other things.
  const labelOf = (id) => page.$eval(`#${id}`, (e) => e.previousElementSibling.textContent);
  assert.equal(await labelOf("ro-Sats"), "Sats used");
  assert.equal(await labelOf("ro-Alt"), "Alt (ell.)");
  assert.equal(await text("#ro-StaID"), "0042");
  assert.equal(await text("#ro-Age"), "1.0");
  // The GGA starts a new position; the PDOP of the GSA after it comes with the RMC.
  assert.match(await text("#ro-PDOP"), /^(0\.0|1\.2)$/);

  await waitFor("#hd-yaw", /^123\.\d\d °$/);
  assert.equal(await text("#hd-baseline"), "1.203 m");
  assert.equal(await text("#hd-pitch"), "-0.85 °");
  assert.equal(await text("#hd-mode"), "F");

  // Five GPS, three GLONASS, three Galileo, two QZSS and three BeiDou satellites above the horizon.
  await waitFor("#sky-plot", /^Satellite sky plot with 16 satellites$/, "aria-label");
  // GPS 2, 5 and 25 come from MSM4 (two signals each) and take precedence over their GSV strengths.
  await waitFor("#snr-source", /^RTCM$/);
  // Each system's GSA marks the satellites used, the RTCM-fed ones too: GPS 2, 5, 12, 25, GLONASS 1, 16,
  // Galileo 4, 11, QZSS 2, 3 and BeiDou 19, 23, the twelve Status counts; the four others as not used.
  await waitFor("#snr-summary", /^12 used \/ 16 in chart$/);
  assert.match(await label("#snr-chart"), /^Satellite SNR chart with 12 used of 16 satellites$/);
  await waitFor("#point-plot", /^Horizontal position point plot with ([3-9]|\d\d+) solution points at 10 metre scale$/, "aria-label");
  assert.equal(await page.isEnabled("#point-reference-btn"), true);
  assert.equal(await page.isEnabled('[data-system="R"]'), true);
  await page.waitForTimeout(1500);
  await shot("gnss-1180x720.png");
  await page.setViewportSize({ width: 860, height: 620 });
  await page.waitForTimeout(300);
  await shot("gnss-860x620.png");
  await page.setViewportSize({ width: 1180, height: 720 });
});

test("the constellation boxes hide and show systems in both views", async () => {
  await page.uncheck('[data-system="R"]');
  await waitFor("#sky-plot", /^Satellite sky plot with 13 satellites$/, "aria-label");
  await waitFor("#snr-summary", /^10 used \/ 13 in chart$/);
  await page.check('[data-system="R"]');
  await waitFor("#sky-plot", /^Satellite sky plot with 16 satellites$/, "aria-label");
});

test("the point plot's wheel, scale list and reference dialog", async () => {
  const box = await page.locator("#point-plot").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, 100);
  await waitFor("#point-plot", /at 20 metre scale$/, "aria-label");
  assert.equal(await page.inputValue("#point-scale"), "20");
  // One step per wheel turn: the next turn goes once the plot has taken this one (turns sent at once
  // may reach the page as one).
  for (const scale of ["10", "5", "2"]) {
    await page.mouse.wheel(0, -100);
    await waitFor("#point-plot", new RegExp(`at ${scale} metre scale$`), "aria-label");
  }
  assert.equal(await page.inputValue("#point-scale"), "2");
  await page.selectOption("#point-scale", "0.5");
  await waitFor("#point-plot", /at 0\.5 metre scale$/, "aria-label");

  await page.click("#point-reference-btn");
  assert.equal(await page.isVisible("#reference-dialog"), true);
  assert.match(await page.inputValue('#reference-dialog [name="lat"]'), /^35\.681\d{6}$/);
  assert.match(await page.inputValue('#reference-dialog [name="alt"]'), /^80\.1\d{3}$/);
  await page.fill('#reference-dialog [name="lat"]', "91");
  await page.click('#reference-dialog button[type="submit"]');
  assert.equal(await text("#reference-dialog .dialog-error"), "Enter valid latitude, longitude, and altitude values.");
  assert.equal(await page.isVisible("#reference-dialog"), true);
  await shot("gnss-reference-dialog.png");
  await page.click("#reference-dialog footer button[data-close]");
  assert.equal(await page.isHidden("#reference-dialog"), true);

  // A reference a few metres away moves every solution off the middle of the plot.
  await page.click("#point-reference-btn");
  assert.equal(await text("#reference-dialog .dialog-error"), "");
  await page.fill('#reference-dialog [name="lat"]', "35.68125");
  await page.fill('#reference-dialog [name="lon"]', "139.76710");
  await page.click('#reference-dialog button[type="submit"]');
  assert.equal(await page.isHidden("#reference-dialog"), true);
  await page.selectOption("#point-scale", "5");
  await page.waitForTimeout(400);
  await shot("gnss-reference.png");
  await page.selectOption("#point-scale", "1");
});

test("the output view shows lines, bytes, pause and clear", async () => {
  await page.click("#tab-output");
  assert.equal(await page.isVisible("#output-controls"), true);
  assert.equal(await page.isHidden("#plot-controls"), true);
  await waitFor("#output-view", /\[ASCII\] \$GNGGA,/);
  assert.match(await text("#output-view"), /\[RTCM\] .*1074/);
  await page.selectOption("#output-filter", "RTCM");
  await waitFor("#output-view", /^[^[]*1074/);
  await page.selectOption("#output-filter", "ASCII");
  await waitFor("#output-view", /\$GNRMC,/);
  await page.selectOption("#output-filter", "HEX");
  await waitFor("#output-view", /^([0-9A-F]{2}( |  |\n|$)){64}/);
  await shot("output-hex.png");

  await page.click("#output-pause");
  assert.equal(await text("#output-pause"), "Resume");
  const frozen = await text("#output-view");
  await countEvents(["stream.raw"]);
  await counted("stream.raw", 5);
  assert.equal(await text("#output-view"), frozen, "paused: the view stands while data comes in");
  await page.click("#output-pause");
  assert.equal(await text("#output-pause"), "Pause");
  assert.notEqual(await text("#output-view"), frozen);

  await page.selectOption("#output-filter", "Streams");
  await waitFor("#output-view", /\[ASCII\] \$GNGSA,/);
  await page.waitForTimeout(300);
  await shot("output-all.png");
  const cleared = await page.evaluate(() => {
    document.getElementById("output-pause").click();
    document.getElementById("output-clear").click();
    return document.getElementById("output-view").textContent;
  });
  assert.equal(cleared, "No Streams output");
  await countEvents(["stream.line"]);
  await counted("stream.line", 5);
  assert.equal(await text("#output-view"), "No Streams output", "paused after clear: nothing new is shown");
  await page.click("#output-pause");
  await page.click("#tab-gnss");
});

test("losing the receiver keeps its last position as not live and empties the views; the next connection clears the plot", async () => {
  await disconnect();
  assert.match(await text("#ro-Lat"), /^35\.681\d{5}$/);
  assert.equal(await page.isVisible("#ro-stale"), true);
  assert.equal(await text("#ro-stale"), "Last known position · receiver disconnected");
  assert.equal(await page.isHidden("#heading-readout"), true);
  await waitFor("#sky-plot", /^No satellites$/, "aria-label");
  assert.equal(await text("#snr-summary"), "— used / — in chart");
  // The plot keeps its solutions until the next connection begins.
  const kept = await label("#point-plot");
  assert.match(kept, /with \d+ solution points/);
  await page.waitForTimeout(500);
  assert.equal(await label("#point-plot"), kept);

  const before = Number(kept.match(/with (\d+)/)[1]);
  await connect();
  assert.equal(await page.isHidden("#ro-stale"), true);
  await waitFor("#point-plot", /^Horizontal position point plot (waiting for position|with [1-9]\d* solution points)/, "aria-label");
  const after = await label("#point-plot");
  const count = after.includes("waiting") ? 0 : Number(after.match(/with (\d+)/)[1]);
  assert.ok(count < before, `the plot started again: ${count} < ${before}`);
  await disconnect();
});

// Counts the events of these types the page handles from now on: a view checked after them has had
// the chance to change (the page's stream, not one of the test's own, which may be ahead of it).
async function countEvents(types) {
  await page.evaluate((ts) => {
    window.__count = Object.assign(window.__count ?? {}, Object.fromEntries(ts.map((t) => [t, window.__handled[t] ?? 0])));
  }, types);
}
const counted = (type, n = 1) =>
  page.waitForFunction(([t, k]) => (window.__handled[t] ?? 0) - window.__count[t] >= k, [type, n], {
    timeout: 20000,
    polling: 50,
  });

test("a second receiver that has sent nothing yet shows nothing of the first one, and no 0 where nothing was measured", async () => {
  await connect();
  await waitFor("#ro-Lat", /^35\.681\d{5}$/);
  await page.click("#tab-output");
  await waitFor("#output-view", /\[ASCII\] \$GNGGA,/);
  await page.click("#tab-gnss");
  await disconnect();

  // The other receiver accepts the link and stays silent.
  const held = [];
  const silent = createServer((s) => held.push(s));
  await new Promise((ok) => silent.listen(0, "127.0.0.1", ok));
  const fixedStatus = '[data-panel-status="Fixed Position"]';
  try {
    await countEvents(["ntrip.status"]);
    await connect(`127.0.0.1:${silent.address().port}`);
    // Set pressed at once, with a latitude out of range: the refusal stays through the events that
    // follow a connect (the NTRIP start, the position republished every 5 s: one published at the
    // connect itself came before the refusal, so the count of positions starts after it).
    await page.click("#section-configuration");
    await page.click("#tab-fixed");
    await page.selectOption("#fixed-mode", "llh");
    await page.fill("#fixed-lat", "95");
    await page.fill("#fixed-lon", "139.5");
    await page.click("#fixed-set");
    const refusal = "Latitude must be between -90 and 90";
    assert.equal(await text(fixedStatus), refusal);
    await countEvents(["position.update"]);
    await counted("position.update");
    await counted("ntrip.status");
    assert.equal(await text(fixedStatus), refusal);
    // No position reported: "Get current" says so and loads nothing Set could send.
    await page.click("#fixed-current");
    assert.equal(await text(fixedStatus), "No current position: the receiver has not reported one yet");
    assert.equal(await page.inputValue("#fixed-lat"), "95");
    assert.equal(await page.inputValue("#fixed-lon"), "139.5");
    await page.selectOption("#fixed-mode", "auto");
    await page.click("#section-monitor");
    await page.click("#tab-gnss");

    // The republished position holds nothing measured: every value reads "-", none 0.
    for (const f of ["Lat", "Lon", "Time", "State", "Sats", "Alt", "hAcc", "vAcc", "Speed", "PDOP"]) {
      assert.equal(await text(`#ro-${f}`), "-", `#ro-${f} after the new connection`);
    }
    await shot("gnss-silent-receiver.png");
    await page.click("#tab-output");
    assert.equal(await text("#output-view"), "No Streams output");
    await page.click("#tab-gnss");
    await disconnect();
  } finally {
    for (const s of held) s.destroy();
    silent.close();
  }
});
