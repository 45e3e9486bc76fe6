// The engine's acceptance runs end to end, shared by the scenario files of this folder.
//
//   const run = await startEngineRun({ mode: "ppp-rtk", seconds: 90 });
//   await run.connectReceiver();   // the operator connects the receiver's pty on the page
//   await run.startStreams();      // rover epochs at 1 Hz once the caster serves the corrections
//   ... run.peer.events, await run.pageEvents(), run.truth, run.desktopLog() ...
//   await run.close();             // in after(): ends every process by its pid, removes the files
//
// What runs, all real and all on loopback:
//   - the files of korvane-engine-scenario (tests/e2e/engine/scenario_writer.cpp) in a fresh working
//     directory: rover.rtcm3, corrections.bin, the profiles, bin/app.json, data/prtk_defaults.conf;
//   - `korvane --core-worker` started by the test on a fixed loopback port with its own token;
//   - the desktop in browser mode with that port and token, so that it adopts the worker instead of
//     starting one; it runs the engine. Its stderr is kept (desktopLog()): the engine prints there;
//   - Debian's Chromium on the desktop's page, every event the page's stream delivers recorded in
//     the page (pageEvents()), before the page's own handlers see it;
//   - the test's bridge peer (BridgePeer): a second authenticated client of the worker that keeps
//     every event with its arrival time (run.peer.events, wait(), mark());
//   - the simulated receiver on a pty streaming rover.rtcm3 one epoch a second once started, with its
//     own GGA every second (the positions the engine's must replace on the page);
//   - the test caster on a fixed port serving corrections.bin at the corrections' real rate (two L6
//     records a second), which the worker's NTRIP client (auto-connect) relays to the desktop as
//     `ntrip.correction.raw`.
//
// Options of startEngineRun: mode ("ppp-rtk" | "vrs-rtk"), seconds (rover epochs), noise ("none" |
// "mild" | "full", as korvane-engine-scenario takes it), scenarioArgs (more arguments of
// korvane-engine-scenario: "--car", "--msm", "--seed"), casterArgs (more arguments of the caster),
// appJson(app) (edits the settings before the start). KORVANE_E2E_KEEP=1 keeps the working
// directory; KORVANE_E2E_VERBOSE=1 shows the desktop's stderr (the engine's own lines) as it comes.
//
// The run object: work (directory), truth (truth.json), app (the settings), solutionFile, token,
// bridgeAddr, rtcm3Port, casterPort and casterArgv (to start the caster again where it was),
// worker / workerPid (the core worker's process), desktop (startDesktop's record: desktop process,
// page, context, url), page, steps (pageSteps), peer, sim and caster ({child, addr|port}, their
// control commands in tests/browser/peers.mjs; close() ends whatever run.sim and run.caster hold
// then), desktopLog(), pageEvents(), connectReceiver(), startStreams(), close().
//
// Paths come from the environment (KORVANE_BIN, KORVANE_SIM, KORVANE_CASTER, KORVANE_ENGINE_SCENARIO,
// KORVANE_RTCM_PROBE; ctest sets them), else from build/ beside the sources.
import { spawn, execFileSync } from "node:child_process";
import { createHmac, randomBytes, timingSafeEqual } from "node:crypto";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { korvane, source, startDesktop, stopChild, waitForLine } from "../../browser/desktop.mjs";
import { ask, casterSessions, pageSteps, startCaster, startSim, until } from "../../browser/peers.mjs";

const build = join(source, "build");
export const scenarioBin = resolve(process.env.KORVANE_ENGINE_SCENARIO || join(build, "korvane-engine-scenario"));
export const rtcmProbeBin = resolve(process.env.KORVANE_RTCM_PROBE || join(build, "korvane-rtcm-probe"));

// A loopback port that was free a moment ago (for the processes that must listen on a fixed one).
export function freePort() {
  return new Promise((res, rej) => {
    const s = createServer();
    s.once("error", rej);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

// ---------------------------------------------------------------------------------------------
// The bridge peer: the handshake of tests/bridge_peer.py (HMAC-SHA256 proofs over both nonces).

const proof = (token, label, serverNonce, clientNonce) =>
  createHmac("sha256", token).update(`${label}${serverNonce}|${clientNonce}`).digest("hex");

export class BridgePeer {
  // Resolves once authenticated; every later event is kept in `events` as {type, payload, at}.
  static connect(addr, token, timeoutMs = 5000) {
    const peer = new BridgePeer();
    const [host, port] = [addr.slice(0, addr.lastIndexOf(":")), Number(addr.slice(addr.lastIndexOf(":") + 1))];
    return new Promise((res, rej) => {
      const timer = setTimeout(() => rej(new Error("bridge handshake timed out")), timeoutMs);
      const sock = connect(port, host);
      peer.sock = sock;
      let buf = "";
      let stage = 0;
      let sn = "";
      let cn = "";
      sock.setEncoding("utf8");
      sock.on("error", (e) => (stage < 2 ? rej(e) : (peer.error = e)));
      sock.on("close", () => (peer.closed = true));
      sock.on("data", (d) => {
        buf += d;
        for (let i; (i = buf.indexOf("\n")) >= 0; ) {
          const line = buf.slice(0, i);
          buf = buf.slice(i + 1);
          const ev = JSON.parse(line);
          if (stage === 0) {
            if (ev.type !== "bridge.challenge") return rej(new Error(`no challenge: ${line}`));
            sn = ev.payload.nonce;
            cn = randomBytes(24).toString("hex");
            peer.write({ id: "velm-auth", action: "bridge_auth",
              payload: { server_nonce: sn, client_nonce: cn, proof: proof(token, "korvane-ui", sn, cn) } });
            stage = 1;
          } else if (stage === 1) {
            const want = Buffer.from(proof(token, "korvane-core", sn, cn));
            const got = Buffer.from(String(ev.payload?.proof ?? ""));
            if (ev.type !== "bridge.auth" || ev.payload?.authenticated !== true || got.length !== want.length ||
                !timingSafeEqual(got, want)) {
              return rej(new Error(`authentication failed: ${line}`));
            }
            stage = 2;
            clearTimeout(timer);
            res(peer);
          } else {
            peer.events.push({ type: ev.type, payload: ev.payload ?? {}, at: Date.now() });
          }
        }
      });
    });
  }

  constructor() {
    this.events = [];
    this.seq = 0;
    this.closed = false;
  }

  write(obj) {
    this.sock.write(`${JSON.stringify(obj)}\n`);
  }

  // Sends a command; its id.
  send(action, payload) {
    const id = `engine-e2e-${++this.seq}`;
    this.write(payload === undefined ? { id, action } : { id, action, payload });
    return id;
  }

  mark() {
    return this.events.length;
  }

  // The first event from index `from` on for which pred(event) holds.
  wait(pred, what, timeoutMs = 15000, from = 0) {
    return until(() => this.events.slice(from).find(pred), what, timeoutMs, 50);
  }

  close() {
    this.sock?.destroy();
  }
}

// ---------------------------------------------------------------------------------------------
// The page's events: every named event of the page's event stream, recorded before the page's own
// listener runs (an init script, so it is in place before the page's code opens the stream).

export function recordPageEvents() {
  window.__engineEvents = [];
  const add = EventSource.prototype.addEventListener;
  EventSource.prototype.addEventListener = function (type, listener, options) {
    const wrapped = (ev) => {
      if (type !== "open" && type !== "error") {
        let payload = null;
        try {
          payload = JSON.parse(ev.data);
        } catch {
          payload = ev.data;
        }
        window.__engineEvents.push({ type, payload, at: Date.now() });
      }
      return listener.call(this, ev);
    };
    return add.call(this, type, wrapped, options);
  };
}

// ---------------------------------------------------------------------------------------------
// The run.

export async function startEngineRun({ mode = "ppp-rtk", seconds = 90, noise = "none", scenarioArgs = [], casterArgs = [], appJson } = {}) {
  const work = mkdtempSync(join(tmpdir(), "korvane-engine-"));
  const run = { work, mode };
  run.close = async () => {
    // Not the desktop's own close(): that removes the working directory, which KORVANE_E2E_KEEP keeps.
    await run.desktop?.context.close().catch(() => undefined);
    await stopChild(run.desktop?.desktop);
    run.peer?.close();
    for (const child of [run.sim?.child, run.caster?.child]) {
      child?.stdin.end();
      await stopChild(child, 3000);
    }
    await stopChild(run.worker, 5000);
    if (process.env.KORVANE_E2E_KEEP) process.stderr.write(`kept ${work}\n`);
    else rmSync(work, { recursive: true, force: true });
  };
  try {
    await setUp(run, { mode, seconds, noise, scenarioArgs, casterArgs, appJson });
  } catch (e) {
    await run.close();
    throw e;
  }
  return run;
}

async function setUp(run, { mode, seconds, noise, scenarioArgs, casterArgs, appJson }) {
  const { work } = run;
  const [bridgePort, casterPort, rtcm3Port] = [await freePort(), await freePort(), await freePort()];
  run.rtcm3Port = rtcm3Port;
  run.token = randomBytes(24).toString("hex");
  run.truth = JSON.parse(
    execFileSync(scenarioBin, [work, "--seconds", String(seconds), "--noise", noise, "--mode", mode,
      "--caster-port", String(casterPort), "--rtcm3-port", String(rtcm3Port), ...scenarioArgs], { encoding: "utf8" }),
  );
  // The settings beside the desktop's link (bin/) are the ones both processes find; the engine looks
  // its defaults up from the working directory.
  mkdirSync(join(work, "bin"));
  mkdirSync(join(work, "data"));
  copyFileSync(join(source, "data", "prtk_defaults.conf"), join(work, "data", "prtk_defaults.conf"));
  const app = JSON.parse(readFileSync(join(work, "app.json"), "utf8"));
  if (appJson) appJson(app);
  writeFileSync(join(work, "bin", "app.json"), JSON.stringify(app, null, 2));
  rmSync(join(work, "app.json"));
  run.app = app;
  run.solutionFile = app.prtk.output_1;

  run.casterPort = casterPort;
  run.casterArgv = ["--port", String(casterPort), "--stream-file", join(work, "corrections.bin"),
    "--chunk", String(run.truth.correction_block), "--gap-ms", "1000", ...casterArgs];
  run.caster = await startCaster(run.casterArgv);
  run.sim = await startSim(["--pty", "--control", "--nmea-ms", "1000", "--stream-file", join(work, "rover.rtcm3"),
    "--stream-wait", "--stream-chunk", String(run.truth.rover_block), "--stream-ms", "1000"]);

  // The worker as the desktop would start it, but by the test: the desktop finds it listening and,
  // holding the same token, adopts it.
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/^KORV(ANE)?_/.test(k)));
  run.bridgeAddr = `127.0.0.1:${bridgePort}`;
  run.worker = spawn(korvane, ["--core-worker"], {
    cwd: work,
    env: { ...env, KORVANE_BRIDGE_TOKEN: run.token, KORV_UI_BRIDGE_ADDR: run.bridgeAddr,
      KORVANE_BRIDGE_BOOTSTRAP: "stdio", KORVANE_UI_PARENT_PID: String(process.pid) },
    stdio: ["ignore", "pipe", "inherit"],
  });
  await waitForLine(run.worker, /KORVANE_BRIDGE=.*\n/, 10000);
  run.worker.stdout.resume();
  run.peer = await BridgePeer.connect(run.bridgeAddr, run.token);

  await attachDesktop(run, await startDesktop({
    work, stderr: "pipe", env: { KORVANE_BRIDGE_TOKEN: run.token, KORV_UI_BRIDGE_ADDR: run.bridgeAddr },
  }));
  // Once the caster serves the corrections, the receiver starts its epochs: both streams begin
  // together, as a live receiver and caster send them.
  run.startStreams = async () => {
    await until(async () => (await casterSessions(run.caster.child)).some((s) => s.method === "GET" && s.target === "/CLAS"),
      "the NTRIP client's login at the caster", 20000);
    await ask(run.sim.child, "start", /^STARTED$/m);
    run.streamStart = Date.now();
  };
  run.workerPid = run.worker.pid;
}

// Makes `desktop` (startDesktop's record, its stderr piped) the run's: its stderr kept for
// desktopLog() (and shown with KORVANE_E2E_VERBOSE), its page recording the engine's events, the
// bridge up on it; sets page, steps, pageEvents() and connectReceiver().
export async function attachDesktop(run, desktop) {
  run.desktop = desktop;
  let log = "";
  desktop.desktop.stderr.setEncoding("utf8");
  desktop.desktop.stderr.on("data", (d) => {
    log += d;
    if (process.env.KORVANE_E2E_VERBOSE) process.stderr.write(d);
  });
  run.desktopLog = () => log;
  run.page = desktop.page;
  run.steps = pageSteps(run.page);
  await run.page.addInitScript(recordPageEvents);
  await run.page.goto(desktop.url);
  await run.steps.bridgeUp();
  run.pageEvents = () => run.page.evaluate(() => window.__engineEvents);
  // The operator picks the receiver's pty and connects; the worker's NTRIP client then logs in.
  run.connectReceiver = () => run.steps.connectDevice(run.sim.addr);
}

// ---------------------------------------------------------------------------------------------
// Checks shared by the scenarios.

const R = 6378137.0;
const F = 1 / 298.257223563;

// Earth-fixed position (m) of latitude and longitude in degrees and an ellipsoidal height.
function ecef(latDeg, lonDeg, h) {
  const lat = (latDeg * Math.PI) / 180, lon = (lonDeg * Math.PI) / 180;
  const e2 = F * (2 - F);
  const n = R / Math.sqrt(1 - e2 * Math.sin(lat) ** 2);
  return [(n + h) * Math.cos(lat) * Math.cos(lon), (n + h) * Math.cos(lat) * Math.sin(lon), (n * (1 - e2) + h) * Math.sin(lat)];
}

// Horizontal and vertical distance (m) of a position payload (lat, lon in degrees, alt ellipsoidal)
// from the truth of truth.json at the payload's time: the site at the first epoch moved on by its
// east/north/up velocity in the frame of that site (a straight line, as the generator drives it).
export function errorHV(p, truth) {
  const lat = (truth.lat * Math.PI) / 180, lon = (truth.lon * Math.PI) / 180;
  const east = [-Math.sin(lon), Math.cos(lon), 0];
  const north = [-Math.sin(lat) * Math.cos(lon), -Math.sin(lat) * Math.sin(lon), Math.cos(lat)];
  const up = [Math.cos(lat) * Math.cos(lon), Math.cos(lat) * Math.sin(lon), Math.sin(lat)];
  const [ve, vn, vu] = truth.velocity_enu ?? [0, 0, 0];
  const dt = p.tow - truth.tow;
  const start = ecef(truth.lat, truth.lon, truth.height);
  const at = start.map((x, k) => x + (ve * east[k] + vn * north[k] + vu * up[k]) * dt);
  const d = ecef(p.lat, p.lon, p.alt).map((x, k) => x - at[k]);
  const dot = (a) => a[0] * d[0] + a[1] * d[1] + a[2] * d[2];
  return { h: Math.hypot(dot(east), dot(north)), v: Math.abs(dot(up)) };
}

// The engine's own events, in order, from a list of events.
export const engineEvents = (events) =>
  events.filter((e) => e.type === "prtk.status" ||
    ((e.type === "position.update" || e.type === "satellite.update") && e.payload?.source === "prtk"));

// The run's states in order, repeats folded.
export function stateSequence(events) {
  const out = [];
  for (const e of events) {
    if (e.type === "prtk.status" && out.at(-1) !== e.payload.state) out.push(e.payload.state);
  }
  return out;
}

// The engine's solutions, one per epoch (the last one seen of each time of week).
export function epochSolutions(events) {
  const byTow = new Map();
  for (const e of events) {
    if (e.type === "position.update" && e.payload?.source === "prtk" && e.payload.valid) byTow.set(e.payload.tow, e.payload);
  }
  return [...byTow.values()].sort((a, b) => a.tow - b.tow);
}

// The RTCM 3 frames a byte stream holds, decoded by the core's own decoder (korvane-rtcm-probe).
export function decodeRtcm(bytes) {
  const out = execFileSync(rtcmProbeBin, [], { input: bytes, encoding: "utf8", maxBuffer: 64 << 20 });
  return out.split("\n").filter(Boolean).map((l) => JSON.parse(l));
}

// RTCM 3 message numbers of a byte stream by the frames' headers alone (no CRC check): for deciding
// when enough has arrived; decodeRtcm gives what is really there.
export function rtcmTypes(bytes) {
  const types = [];
  for (let i = 0; i + 6 <= bytes.length; ) {
    if (bytes[i] !== 0xd3) {
      i++;
      continue;
    }
    const len = ((bytes[i + 1] & 3) << 8) | bytes[i + 2];
    if (i + 6 + len > bytes.length) break;
    types.push((bytes[i + 3] << 4) | (bytes[i + 4] >> 4));
    i += 6 + len;
  }
  return types;
}

// Bytes from a TCP server on loopback until `done(bytes)` holds or the time runs out.
export function readTcp(port, done, timeoutMs = 30000) {
  return new Promise((res, rej) => {
    const chunks = [];
    const sock = connect(port, "127.0.0.1");
    const timer = setTimeout(() => {
      sock.destroy();
      rej(new Error(`port ${port}: ${Buffer.concat(chunks).length} bytes before the time ran out`));
    }, timeoutMs);
    sock.on("error", (e) => {
      clearTimeout(timer);
      rej(e);
    });
    sock.on("data", (d) => {
      chunks.push(d);
      const all = Buffer.concat(chunks);
      if (done(all)) {
        clearTimeout(timer);
        sock.destroy();
        res(all);
      }
    });
  });
}

export { until };

// ---------------------------------------------------------------------------------------------
// The run of scenarios 1 and 2: the receiver connected, both streams through, every epoch positioned.
// Returns what the checks need: {peer, page} event lists from the connection on, and `side`, the
// result of `during(run)`, a task started with the streams that runs beside them.

export async function streamWholeRun(run, during) {
  const mark = run.peer.mark();
  await run.connectReceiver();
  await run.startStreams();
  const side = during?.(run);
  side?.catch(() => undefined); // its failure is the caller's, when it awaits the result
  // The GNSS page's readout shows the engine's fix while it holds (the last epochs may be float).
  const pageFixed = run.steps.waitText("#ro-State", "RTK Fixed", (run.truth.epochs + 30) * 1000).then(() => true,
    () => false);
  const lastTow = run.truth.tow + run.truth.epochs - 1;
  // The rover's last epoch positioned, or the stream's length and a margin gone by.
  await until(() => epochSolutions(run.peer.events.slice(mark)).some((p) => p.tow >= lastTow),
    "a solution of the last epoch", (run.truth.epochs + 30) * 1000, 500).catch(() => undefined);
  const peer = run.peer.events.slice(mark);
  // What the run did, for the log of a run that fails further on.
  const qualities = {};
  for (const p of epochSolutions(peer)) qualities[p.quality] = (qualities[p.quality] ?? 0) + 1;
  const last = engineEvents(peer).findLast((e) => e.type === "prtk.status")?.payload ?? {};
  process.stderr.write(`${run.mode}: states ${stateSequence(engineEvents(peer)).join(" ")}; solutions ` +
    `${JSON.stringify(qualities)}; rover ${last.rov_bytes} B, corrections ${last.corr_bytes} B\n`);
  return { peer, page: await run.pageEvents(), pageFixed: await pageFixed, side: await side };
}

// The checks both scenarios make of one run (node:assert style, `assert` passed in).
export function checkEngineRun(assert, run, got) {
  const { peer, page } = got;
  for (const [who, events] of [["peer", peer], ["page", page]]) {
    const engine = engineEvents(events);
    // The reset pair, then "starting".
    assert.ok(engine.length >= 3, `${who}: the engine's first events`);
    assert.equal(engine[0].type, "position.update", `${who}: the reset position first`);
    assert.equal(engine[0].payload.valid, false);
    assert.equal(engine[1].type, "satellite.update", `${who}: then the emptied satellites`);
    assert.deepEqual(engine[1].payload.satellites, []);
    assert.equal(engine[2].type, "prtk.status");
    assert.equal(engine[2].payload.state, "starting", `${who}: then "starting"`);
    // "running" follows, with only waiting states before it, and nothing goes wrong.
    const states = stateSequence(engine);
    const running = states.indexOf("running");
    assert.ok(running > 0, `${who}: states ${states.join(" ")}`);
    for (const s of states.slice(1, running)) assert.match(s, /^waiting_/, `${who}: states ${states.join(" ")}`);
    assert.ok(!states.includes("error"), `${who}: states ${states.join(" ")}`);
  }

  // Every epoch positioned; the first FIX within 60 epochs; from then on the fixed ones near the truth.
  const sols = epochSolutions(peer);
  const { truth } = run;
  // The runtime hands on the latest result at each of its polls: a late epoch may be overtaken.
  assert.ok(sols.length >= 0.85 * truth.epochs, `${sols.length} solutions of ${truth.epochs} epochs`);
  const firstFix = sols.find((p) => p.quality === "FIX");
  assert.ok(firstFix, `no FIX; qualities ${sols.map((p) => p.quality).join(" ")}`);
  const fixEpoch = Math.round(firstFix.tow - truth.tow);
  assert.ok(fixEpoch < 60, `first FIX at epoch ${fixEpoch}`);
  const fixed = sols.filter((p) => p.quality === "FIX").map((p) => ({ tow: p.tow, ...errorHV(p, truth) }));
  const within = fixed.filter((e) => e.h <= 0.03 && e.v <= 0.06).length;
  const worst = fixed.reduce((w, e) => ({ h: Math.max(w.h, e.h), v: Math.max(w.v, e.v) }), { h: 0, v: 0 });
  const summary = `first FIX at epoch ${fixEpoch}; ${fixed.length} fixed of ${sols.length}; ` +
    `${within} within 3/6 cm; worst ${(worst.h * 100).toFixed(1)} cm H, ${(worst.v * 100).toFixed(1)} cm V`;
  process.stderr.write(`${run.mode}: ${summary}\n`);
  assert.ok(within >= 0.95 * fixed.length, summary);
  assert.ok(worst.h <= 0.06 && worst.v <= 0.12, summary);
  // Most epochs after the first fix are fixed (a filter that drops the fix at once would pass the above).
  assert.ok(fixed.length >= 0.8 * sols.filter((p) => p.tow >= firstFix.tow).length, summary);

  assert.ok(page.some((e) => e.type === "position.update" && e.payload?.source === "prtk" && e.payload.quality === "FIX"),
    "no FIX reached the page");
  assert.ok(got.pageFixed, 'the page\'s readout never showed "RTK Fixed"');

  // Satellite rows carry their signals.
  const rows = peer.filter((e) => e.type === "satellite.update" && e.payload.source === "prtk")
    .flatMap((e) => e.payload.satellites);
  assert.ok(rows.length > 0, "no satellite rows from the engine");
  assert.ok(rows.every((r) => Array.isArray(r.signals)), "a satellite row without signals");
  assert.ok(rows.some((r) => r.signals.length >= 2 && r.used), "no used satellite with two signals");
  for (const sys of ["G", "E", "J"]) assert.ok(rows.some((r) => String(r.id).startsWith(sys)), `no ${sys} satellite`);

  // The receiver's own positions (its GGA sentences, seen in its raw stream) are withheld while the
  // engine runs: from "starting" on, neither the core's clients nor the page get one.
  const gga = Buffer.from("$GNGGA").toString("hex").toUpperCase();
  assert.ok(peer.some((e) => e.type === "stream.raw" && String(e.payload.hex).includes(gga)),
    "the receiver sent no positions of its own");
  const own = (e) => e.type === "position.update" && e.payload?.source !== "prtk";
  for (const [who, events] of [["peer", peer], ["page", page]]) {
    const started = events.findIndex((e) => e.type === "prtk.status" && e.payload?.state === "starting");
    const shown = events.slice(started).filter(own);
    assert.equal(shown.length, 0, `${who}: a receiver position while the engine runs: ${JSON.stringify(shown[0]?.payload)}`);
  }
  return { fixed, sols, firstFix };
}
