// Soak of the PPP-RTK engine in the desktop: the acceptance run of scenario 1 (harness.mjs) kept
// going, the receiver disconnected and connected again every two minutes, the desktop's resident
// memory sampled every five seconds.
//
//   node tests/e2e/engine/soak_engine.mjs [--duration SECONDS] [--reconnect SECONDS] [--warmup SECONDS]
//
// Passes when the engine fixed, fixed again after every reconnection, and the desktop's resident
// memory stayed flat: the median of the last minute within 5 % of the median of the minute after the
// warm-up. Prints the figures either way as one JSON line (resident memory before and after the
// engine started, CPU idle and streaming, time to first fix, the latency from a receiver epoch to
// the page's prtk position beside that of the receiver's own GGA); exit status 0 or 1.
// Not part of `make test`: run it with `make soak-engine`.
import { readFileSync } from "node:fs";
import { dropCaster } from "./faults.mjs";
import { epochSolutions, stateSequence, engineEvents, startEngineRun } from "./harness.mjs";

const arg = (name, dflt) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : dflt;
};
const duration = arg("duration", 1800);
const reconnectEvery = arg("reconnect", 120);
const warmup = arg("warmup", 60);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const rssMb = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024;
const cpuSeconds = (pid) => {
  const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(")").at(-1).trim().split(/\s+/);
  return (Number(f[11]) + Number(f[12])) / 100; // USER_HZ is 100 on Linux
};
// CPU of `pid` over `ms` of wall time, in percent of one core.
async function cpuShare(pid, ms) {
  const [c0, t0] = [cpuSeconds(pid), Date.now()];
  await sleep(ms);
  return Math.round((1000 * 100 * (cpuSeconds(pid) - c0)) / (Date.now() - t0)) / 10;
}
const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};
const pct = (v, p) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(p * s.length))] : NaN;
};
const round = (x) => Math.round(x * 10) / 10;

// While the receiver is away the caster falls over and comes back (`drop`): a live caster, whose
// corrections run on its own clock, so that the client logging in again gets the present, as the
// rover stream the receiver goes on sending does. (Serving a file from its start to each new
// session, or starting the caster afresh, would hand the new engine corrections of another time.)
const casterAway = 3;

const figures = { duration_s: duration, reconnect_s: reconnectEvery, load_avg: readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ") };
const failures = [];
const run = await startEngineRun({
  mode: "ppp-rtk", seconds: duration + 60, noise: process.env.KORVANE_ENGINE_NOISE || "mild", casterArgs: ["--live"],
});
try {
  const pid = run.desktop.desktop.pid;
  figures.rss_before_engine_mb = round(rssMb(pid));
  figures.cpu_idle_pct = await cpuShare(pid, 10000);

  const mark = run.peer.mark();
  await run.connectReceiver();
  await run.startStreams();
  const start = run.streamStart;
  const isFix = (e) => e.type === "position.update" && e.payload?.source === "prtk" && e.payload.quality === "FIX";
  await run.peer.wait((e) => e.type === "position.update" && e.payload?.source === "prtk" && e.payload.valid,
    "the engine's first solution", 60000, mark);
  figures.rss_engine_running_mb = round(rssMb(pid));
  figures.cpu_running_pct = await cpuShare(pid, 20000);
  const fix = await run.peer.wait(isFix, "the first fix", 180000, mark);
  figures.first_fix_s = round((fix.at - start) / 1000);

  const samples = []; // [seconds since the streams began, MB]
  const sampler = setInterval(() => samples.push([(Date.now() - start) / 1000, rssMb(pid)]), 5000);
  const refixes = [];
  try {
    for (let next = start + reconnectEvery * 1000; next < start + duration * 1000; next += reconnectEvery * 1000) {
      await sleep(Math.max(0, next - Date.now()));
      const m = run.peer.mark();
      run.peer.send("disconnect");
      await run.peer.wait((e) => e.type === "connection.state" && e.payload.state === "disconnected", "disconnected",
        15000, m);
      await dropCaster(run, casterAway);
      const m2 = run.peer.mark();
      const connectAt = Date.now();
      run.peer.send("connect");
      await run.peer.wait((e) => e.type === "connection.state" && e.payload.state === "connected", "connected again",
        15000, m2);
      const again = await run.peer.wait(isFix, "a fix after reconnecting", 100000, m2).catch(() => null);
      refixes.push(again ? round((again.at - connectAt) / 1000) : null);
      if (!again) {
        const after = run.peer.events.slice(m2);
        failures.push(`no fix after the reconnection at ${round((next - start) / 1000)} s: states ` +
          `${stateSequence(engineEvents(after)).join(" ")}; solutions ${epochSolutions(after).map((p) => p.quality).join(" ")}; ` +
          `NTRIP ${after.filter((e) => e.type === "ntrip.status").map((e) => e.payload.state).join(" ")}; receiver ` +
          `${after.filter((e) => e.type === "stream.raw").length} stream.raw events; status at the last state change ` +
          `${JSON.stringify(engineEvents(after).findLast((e) => e.type === "prtk.status")?.payload ?? {})}`);
      }
    }
    await sleep(Math.max(0, start + duration * 1000 - Date.now()));
  } finally {
    clearInterval(sampler);
  }
  figures.reconnections = refixes.length;
  figures.refix_s = refixes;

  // Latency: a rover epoch leaves the receiver one second after the previous one from the stream's
  // start; the page's prtk position of that epoch against it. The receiver's own GGA reaches the
  // page through the same worker and desktop: the bridge peer's arrival against the page's.
  const page = await run.pageEvents();
  const t0 = run.truth.tow;
  const prtk = epochSolutions(page).filter((p) => p.tow >= t0);
  const firstAt = new Map();
  for (const e of page) {
    if (e.type === "position.update" && e.payload?.source === "prtk" && e.payload.valid && !firstAt.has(e.payload.tow)) {
      firstAt.set(e.payload.tow, e.at);
    }
  }
  const lat = prtk.map((p) => firstAt.get(p.tow) - (start + (p.tow - t0) * 1000)).filter((x) => x >= 0 && x < 5000);
  figures.prtk_latency_ms = { median: median(lat), p99: pct(lat, 0.99), n: lat.length };
  const recvPeer = run.peer.events.filter((e) => e.type === "position.update" && e.payload?.source !== "prtk");
  const recvPage = page.filter((e) => e.type === "position.update" && e.payload?.source !== "prtk");
  const key = (p) => `${p.time ?? p.utc ?? ""}|${p.lat}|${p.lon}`;
  const peerAt = new Map(recvPeer.map((e) => [key(e.payload), e.at]));
  const relay = recvPage.map((e) => e.at - (peerAt.get(key(e.payload)) ?? NaN)).filter((x) => Number.isFinite(x));
  figures.gga_relay_ms = { median: median(relay), p99: pct(relay, 0.99), n: relay.length };
  const prtkRelay = [...firstAt].map(([tow, at]) => {
    const e = run.peer.events.find((x) => x.type === "position.update" && x.payload?.source === "prtk" && x.payload.tow === tow);
    return e ? at - e.at : NaN;
  }).filter((x) => Number.isFinite(x));
  figures.prtk_relay_ms = { median: median(prtkRelay), p99: pct(prtkRelay, 0.99), n: prtkRelay.length };

  const inWindow = (a, b) => samples.filter(([t]) => t >= a && t < b).map(([, m]) => m);
  const early = median(inWindow(warmup, warmup + 60));
  const late = median(inWindow(duration - 60, duration + 1));
  figures.rss_early_mb = round(early);
  figures.rss_late_mb = round(late);
  figures.rss_max_mb = round(Math.max(...samples.map(([, m]) => m)));
  figures.rss_change_pct = round((100 * (late - early)) / early);
  if (!(Math.abs(late - early) <= 0.05 * early)) failures.push(`desktop resident memory ${round(early)} MB -> ${round(late)} MB`);
  figures.fixed_epochs = epochSolutions(run.peer.events.slice(mark)).filter((p) => p.quality === "FIX").length;
} catch (e) {
  failures.push(String(e?.stack ?? e));
} finally {
  await run.close();
}
figures.failures = failures;
process.stdout.write(`${JSON.stringify(figures)}\n`);
process.stdout.write(failures.length ? "soak-engine: FAILED\n" : "soak-engine: passed\n");
process.exit(failures.length ? 1 : 0);
