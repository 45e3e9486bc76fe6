// The fault injectors of the engine's fault scenarios, on top of the run of harness.mjs:
//   - the receiver pulled out and plugged in again (korvane-sim "unplug" / "replug": its pty closes,
//     its streams go on unheard, and a fresh pty comes up);
//   - the caster falling over and coming back (korvane-caster "drop SECONDS", with --live so that the
//     corrections run on the caster's clock and the returning client gets the present, not the past);
//   - bad correction bytes spliced into the caster's stream (korvane-l6-splice, served as a timed file);
//   - the desktop's own core worker (the desktop started it) killed with SIGKILL;
// and the checks they share: the engine's events after a fault, fixes counted in epochs, and the
// desktop's memory.
import { execFileSync } from "node:child_process";
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { source, startDesktop, stopChild } from "../../browser/desktop.mjs";
import { ask, startCaster } from "../../browser/peers.mjs";
import { attachDesktop, epochSolutions, until } from "./harness.mjs";

export const spliceBin = resolve(process.env.KORVANE_L6_SPLICE || join(source, "build", "korvane-l6-splice"));

// The receiver pulled out: its pty closes under the worker.
export async function unplug(run) {
  await ask(run.sim.child, "unplug", /^UNPLUGGED$/m);
}

// Plugged in again: a fresh pty (a new device path) with the streams still on the clock.
export async function replug(run) {
  const [, addr] = await ask(run.sim.child, "replug", /^SIM_ADDR=(\S+)$/m);
  run.sim.addr = addr;
  return addr;
}

// The caster resets every client now and every login for `seconds`.
export async function dropCaster(run, seconds) {
  await ask(run.caster.child, `drop ${seconds}`, /\{"ok":true\}/);
}

// The caster replaced, on the same port, by one that serves `timedFile` on its clock.
export async function serveTimed(run, timedFile) {
  const port = run.casterPort;
  run.caster.child.stdin.end();
  await stopChild(run.caster.child, 3000);
  run.caster = await until(
    () => startCaster(["--port", String(port), "--timed-file", timedFile, "--gap-ms", "1000", "--live"]).catch(() => null),
    "the caster back on its port", 5000, 200);
}

// corrections.bin with faults spliced in (korvane-l6-splice arguments), as a timed file; returns its
// path and the PRNs of the input with their delivery patterns ({194: 0, ...}).
export function spliceCorrections(run, args) {
  const out = join(run.work, "corrections.timed");
  const text = execFileSync(spliceBin, ["--in", join(run.work, "corrections.bin"), "--out", out, ...args],
    { encoding: "utf8" });
  const patterns = {};
  for (const m of text.matchAll(/^prn=(\d+) ptn=(\d) records=\d+$/gm)) patterns[Number(m[1])] = Number(m[2]);
  return { path: out, patterns };
}

// The desktop's resident memory in bytes.
export function desktopRss(run) {
  const m = readFileSync(`/proc/${run.desktop.desktop.pid}/status`, "utf8").match(/^VmRSS:\s+(\d+) kB$/m);
  return Number(m[1]) * 1024;
}

const isPrtk = (e) => e.payload?.source === "prtk";

// The engine's events from index `from` on: its statuses and its own positions and satellites.
export function engineTail(events, from = 0) {
  return events.slice(from).filter((e) => e.type === "prtk.status" ||
    ((e.type === "position.update" || e.type === "satellite.update") && isPrtk(e)));
}

// Whether `events` hold, from `from` on, the engine's reset pair directly followed by `state` (with
// nothing of the engine's between them): the index after it, or -1.
export function resetThen(events, state, from = 0) {
  const e = engineTail(events, from);
  for (let i = 0; i + 2 < e.length; i++) {
    if (e[i].type === "position.update" && e[i].payload.valid === false &&
        e[i + 1].type === "satellite.update" && (e[i + 1].payload.satellites ?? []).length === 0 &&
        e[i + 2].type === "prtk.status" && e[i + 2].payload.state === state) {
      return events.indexOf(e[i + 2]) + 1;
    }
  }
  return -1;
}

// The first FIX among the engine's solutions of the events from `from` on, with the number of epochs
// positioned before it ({epoch, tow}); null when none.
export function firstFix(events, from = 0) {
  const sols = epochSolutions(events.slice(from));
  const i = sols.findIndex((p) => p.quality === "FIX");
  return i < 0 ? null : { epoch: i, tow: sols[i].tow, sols };
}

// Waits for the engine's first FIX among the peer's events from `from` on.
export function waitFix(run, from, timeoutMs = 90000) {
  return until(() => firstFix(run.peer.events, from), "a FIX", timeoutMs, 250).catch((e) => {
    const engine = engineTail(run.peer.events, from);
    const states = engine.filter((x) => x.type === "prtk.status").map((x) => x.payload.state);
    const sols = epochSolutions(run.peer.events.slice(from)).map((p) => p.quality);
    throw new Error(`${e.message}: engine states ${states.join(" ")}; ${sols.length} solutions ${sols.slice(-10).join(" ")}`);
  });
}

// ---------------------------------------------------------------------------------------------
// A desktop that starts its own core worker, in the run's working directory: the adopted worker of
// the run is stopped first (it holds no receiver yet). Its page records its events as the run's does.

export async function ownWorkerDesktop(run) {
  await run.desktop.context.close().catch(() => undefined);
  await stopChild(run.desktop.desktop);
  run.peer.close();
  await stopChild(run.worker, 5000);
  // The new desktop links the executable anew (the old link may name a file that is being replaced).
  rmSync(join(run.work, "bin", "korvane"), { force: true });
  const started = await startDesktop({ work: run.work, stderr: "pipe" });
  const { context, desktop } = started;
  // Its own close() would remove the working directory at once; the run removes it at its end.
  started.close = async () => {
    await context.close().catch(() => undefined);
    await stopChild(desktop);
  };
  await attachDesktop(run, started);
  return run;
}

// Sets "enabled" of the "prtk" section in the settings both processes read.
export function setEngineEnabled(run, enabled) {
  const path = join(run.work, "bin", "app.json");
  const app = JSON.parse(readFileSync(path, "utf8"));
  app.prtk.enabled = enabled;
  writeFileSync(path, JSON.stringify(app, null, 2));
}
