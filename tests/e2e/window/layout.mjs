// Where the window's controls are: the pages laid out by Chromium at the window's size, printed as
// JSON {"<selector>": [x, y]} (the centre of each section button, each tab of each section, and the
// buttons the window scenarios press), for xdotool to click in the WebKitGTK window.
import { startDesktop } from "../../browser/desktop.mjs";

const buttons = ["#msg-poll", "#connect-btn"];
const run = await startDesktop({ width: 1180, height: 720 });
try {
  const page = run.page;
  await page.goto(run.url);
  await page.waitForFunction(() => document.getElementById("bridge-indicator")?.dataset.connected === "true", null, {
    timeout: 15000,
  });
  const centre = (sel) =>
    page.$eval(sel, (el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 ? [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)] : null;
    });
  const out = {};
  const sections = await page.$$eval(".sections [data-section]", (bs) => bs.map((b) => b.dataset.section));
  for (const s of sections) {
    const sel = `#section-${s}`;
    out[sel] = await centre(sel);
    await page.click(sel);
    const tabs = await page.$$eval("[data-page]", (ts) => ts.filter((t) => t.getBoundingClientRect().width > 0).map((t) => t.id));
    for (const t of tabs) out[`#${t}`] = await centre(`#${t}`);
    for (const b of buttons) {
      const c = await page.$(b).then((el) => el && el.isVisible()).then((v) => (v ? centre(b) : null));
      if (c) out[b] = c;
    }
  }
  process.stdout.write(`${JSON.stringify(out)}\n`);
} finally {
  await run.close();
}
