// The desktop process in browser mode, driven by Debian's Chromium through playwright-core: the page
// gets the relayed events of the real core worker that the desktop process started, a bound call
// round-trips, the server refuses what it must, and a killed worker is started again.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { startDesktop } from "./desktop.mjs";

let run, url, origin, context, page;
const workerPid = () => run.workerPid();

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
  run = await startDesktop();
  ({ url, origin, context, page } = run);
});

after(async () => {
  assert.equal(await run?.close(), 0, "the desktop process ends cleanly on SIGTERM");
});

const bridgeUp = () => document.getElementById("bridge-indicator")?.dataset.connected === "true";

test("the page gets the real worker's events and a bound call round-trips", async () => {
  const answers = [];
  const onResponse = (r) => answers.push({ path: new URL(r.url()).pathname, status: r.status(), type: r.headers()["content-type"] });
  page.on("response", onResponse);
  await page.goto(url);
  assert.equal(new URL(page.url()).pathname, "/");
  assert.equal(await page.title(), "Korvane");
  await page.waitForFunction(bridgeUp, null, { timeout: 15000 });
  // The page names its icon, which is served: a browser then asks for no other (a load without
  // a single "not found").
  const icon = await page.$eval("link[rel=icon]", (l) => new URL(l.href).pathname);
  await page.waitForFunction(async (i) => (await fetch(i)).ok, icon);
  page.off("response", onResponse);
  assert.deepEqual(answers.filter((a) => a.status >= 400), []);
  const served = await page.evaluate(async (i) => {
    const res = await fetch(i);
    return { status: res.status, type: res.headers.get("content-type"), body: await res.text() };
  }, icon);
  assert.equal(served.status, 200);
  assert.equal(served.type, "image/svg+xml");
  assert.match(served.body, /^<svg /);
  // The port list arrived (it always ends with the TCP entry) and the core is running.
  await page.waitForSelector('#device-select option[value="TCPCLI"]', { state: "attached", timeout: 10000 });
  // The core is running; the desktop's own snapshot and port-list requests may have answered since.
  assert.match(await page.textContent("#footer-status"), /^(Ready|Command completed: (get_snapshot|serial_list))$/);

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
  const name = `korvane_secret_${new URL(origin).port}`;
  const secret = cookies.find((c) => c.name === name);
  assert.ok(secret, "the start address set the secret cookie");
  assert.equal(secret.httpOnly, true);
  const auth = { Cookie: `${name}=${secret.value}` };
  const host = new URL(origin).host;

  assert.equal((await request("/", {})).status, 403);
  assert.equal((await request("/events", {})).status, 403);
  assert.equal((await request("/api/call", {}, "POST", '{"id":1,"method":"FrontendReady"}')).status, 403);
  assert.equal((await request("/", { ...auth, Host: "example.com" })).status, 403);
  assert.equal((await request("/", { ...auth, Host: `localhost:${new URL(origin).port}` })).status, 403);
  assert.equal((await request(new URL(url).pathname + new URL(url).search, {})).status, 403, "the start address works once");
  // The secret in an address, where history and logs keep it, opens nothing.
  for (const path of ["/", "/events", "/index.html"]) {
    assert.equal((await request(`${path}?secret=${secret.value}`, { Host: host })).status, 403, path);
  }
  assert.equal((await request(`/api/call?secret=${secret.value}`, { Host: host }, "POST", '{"id":1,"method":"FrontendReady"}')).status, 403);

  assert.equal((await request("/", { ...auth, Host: host })).status, 200);
  assert.equal((await request("/assets/../index.html", { ...auth, Host: host })).status, 404);
  assert.equal((await request("/../../etc/passwd", { ...auth, Host: host })).status, 404);
  assert.equal((await request("/no-such-page.html", { ...auth, Host: host })).status, 404);
});

test("a worker killed with SIGKILL is started again after the first wait", async () => {
  const first = workerPid();
  assert.ok(first > 0, "the desktop process started a worker");
  const seen = page.waitForFunction(
    () =>
      document.getElementById("bridge-indicator")?.dataset.connected === "false" &&
      document.getElementById("footer-link")?.textContent === "Core bridge unavailable" &&
      document.getElementById("footer-status")?.textContent === "Korvane core exited; restarting",
    null, { timeout: 10000, polling: 10 },
  );
  // The desktop waits a second after it has seen the exit, which is after the kill, before it starts
  // the new worker: counted from the kill, a slow machine only adds to that second. (Counted from
  // when the page shows the loss, a page that learns of it late shortens it.)
  const killedAt = performance.now();
  process.kill(first, "SIGKILL");
  await seen;
  await page.waitForFunction(bridgeUp, null, { timeout: 15000 });
  // Once the new core is verified the bridge shows connected; its fresh snapshot then names the device.
  assert.match(await page.textContent("#footer-link"), /^(Core bridge connected|Device disconnected)$/);
  assert.ok(performance.now() - killedAt >= 1000, "waited a second before the restart");
  const second = workerPid();
  assert.ok(second > 0 && second !== first);
});
