// The desktop process in browser mode, driven by Debian's Chromium through playwright-core: the page
// gets the relayed events of the real core worker that the desktop process started, a bound call
// round-trips, the server refuses what it must, and a killed worker is started again.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import http from "node:http";

const here = dirname(fileURLToPath(import.meta.url));
const source = join(here, "..", "..");
const require = createRequire(join(source, "velm_ui", "frontend", "package.json"));
const { chromium } = require("playwright-core");

const korvane = resolve(process.env.KORVANE_BIN || join(source, "build", "korvane"));
const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";

let work, desktop, url, origin, context, page;

function waitForLine(child, pattern, timeoutMs) {
  return new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`no ${pattern} in: ${text}`)), timeoutMs);
    child.stdout.on("data", (d) => {
      text += d;
      const m = text.match(pattern);
      if (m) {
        clearTimeout(timer);
        resolve(m[0]);
      }
    });
  });
}

// The core worker that the desktop process started (its child with --core-worker).
function workerPid() {
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      const cmd = readFileSync(`/proc/${name}/cmdline`, "utf8");
      if (ppid === desktop.pid && cmd.includes("--core-worker")) return Number(name);
    } catch {
      // gone meanwhile
    }
  }
  return 0;
}

function request(path, headers = {}, method = "GET", body = undefined) {
  const port = Number(new URL(origin).port);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, path, method, headers }, (res) => {
      let data = "";
      res.on("data", (d) => (data += d));
      res.on("end", () => resolve({ status: res.statusCode, body: data }));
    });
    req.on("error", reject);
    if (body) req.write(body);
    req.end();
  });
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), "korvane-browser-"));
  desktop = spawn(korvane, [], {
    cwd: work,
    env: { ...process.env, KORVANE_SHELL: "browser", KORVANE_BRIDGE_TOKEN: "", KORV_UI_BRIDGE_ADDR: "" },
    stdio: ["ignore", "pipe", "inherit"],
  });
  url = await waitForLine(desktop, /http:\/\/127\.0\.0\.1:\d+\/\S+/, 10000);
  origin = new URL(url).origin;
  context = await chromium.launchPersistentContext(join(work, "chromium-profile"), {
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run",
    ],
  });
  page = context.pages()[0] ?? (await context.newPage());
});

after(async () => {
  await context?.close();
  if (desktop && desktop.exitCode === null) {
    const exited = new Promise((r) => desktop.once("exit", (code) => r(code)));
    desktop.kill("SIGTERM");
    const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r("timeout"), 10000))]);
    if (code === "timeout") desktop.kill("SIGKILL");
    assert.equal(code, 0, "the desktop process ends cleanly on SIGTERM");
  }
  rmSync(work, { recursive: true, force: true });
});

test("the page gets the real worker's events and a bound call round-trips", async () => {
  await page.goto(url);
  assert.equal(new URL(page.url()).pathname, "/");
  assert.equal(await page.title(), "Korvane");
  await page.waitForFunction(() => document.getElementById("bridge-state")?.textContent?.startsWith("Connected"), null, { timeout: 15000 });
  await page.waitForSelector('#events li[data-event="snapshot.state"]', { state: "attached", timeout: 10000 });
  await page.waitForSelector('#events li[data-event="serial.ports"]', { state: "attached", timeout: 10000 });
  assert.equal(await page.textContent("#daemon-state"), "Started Korvane bridge");

  const answer = await page.evaluate(async () => {
    const res = await fetch("/api/call", { method: "POST", body: JSON.stringify({ id: 5, method: "FrontendReady", args: [] }) });
    return res.json();
  });
  assert.deepEqual(answer, { id: 5, ok: true, result: null });
  const sent = await page.evaluate(async () => {
    const res = await fetch("/api/call", { method: "POST", body: JSON.stringify({ id: 6, method: "SendCommand", args: ["serial_list", {}] }) });
    return res.json();
  });
  assert.equal(sent.ok, true);
  assert.match(sent.result, /^velm-\d+-\d+$/);
  const refused = await page.evaluate(async () => {
    const res = await fetch("/api/call", { method: "POST", body: JSON.stringify({ id: 7, method: "SendCommand", args: ["shutdown", {}] }) });
    return res.json();
  });
  assert.equal(refused.ok, false);
  assert.equal(refused.error, 'action "shutdown" is not available in the configuration UI');
});

test("requests without the secret or with a foreign Host are refused; bad paths are not found", async () => {
  const cookies = await context.cookies(origin);
  const secret = cookies.find((c) => c.name === "korvane_secret");
  assert.ok(secret, "the start address set the secret cookie");
  assert.equal(secret.httpOnly, true);
  const auth = { Cookie: `korvane_secret=${secret.value}` };
  const host = new URL(origin).host;

  assert.equal((await request("/", {})).status, 403);
  assert.equal((await request("/events", {})).status, 403);
  assert.equal((await request("/api/call", {}, "POST", '{"id":1,"method":"FrontendReady"}')).status, 403);
  assert.equal((await request("/", { ...auth, Host: "example.com" })).status, 403);
  assert.equal((await request("/", { ...auth, Host: `localhost:${new URL(origin).port}` })).status, 403);
  assert.equal((await request(new URL(url).pathname + new URL(url).search, {})).status, 403, "the start address works once");

  assert.equal((await request("/", { ...auth, Host: host })).status, 200);
  assert.equal((await request("/assets/../index.html", { ...auth, Host: host })).status, 404);
  assert.equal((await request("/../../etc/passwd", { ...auth, Host: host })).status, 404);
  assert.equal((await request("/no-such-page.html", { ...auth, Host: host })).status, 404);
});

test("a worker killed with SIGKILL is started again after the first wait", async () => {
  const first = workerPid();
  assert.ok(first > 0, "the desktop process started a worker");
  const seen = page.waitForFunction(
    () => document.getElementById("bridge-state")?.textContent === "Core exited; restarting",
    null, { timeout: 10000, polling: 10 },
  );
  process.kill(first, "SIGKILL");
  await seen;
  const lostAt = Date.now();
  await page.waitForFunction(() => document.getElementById("bridge-state")?.textContent?.startsWith("Connected"), null, { timeout: 15000 });
  assert.ok(Date.now() - lostAt >= 900, "waited about a second before the restart");
  const second = workerPid();
  assert.ok(second > 0 && second !== first);
});
