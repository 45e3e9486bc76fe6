// The real desktop process in browser mode and Debian's Chromium, for the browser tests.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { copyFileSync, linkSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const source = join(here, "..", "..");
const require = createRequire(join(source, "velm_ui", "frontend", "package.json"));
const { chromium } = require("playwright-core");

export const korvane = resolve(process.env.KORVANE_BIN || join(source, "build", "korvane"));
const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";

export function waitForLine(child, pattern, timeoutMs) {
  return new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`no ${pattern} in: ${text}`)), timeoutMs);
    const onData = (d) => {
      text += d;
      const m = text.match(pattern);
      if (m) {
        clearTimeout(timer);
        child.stdout.off("data", onData);
        resolve(m);
      }
    };
    child.stdout.on("data", onData);
  });
}

// The children of `pid` whose command line holds `arg`.
export function childrenWith(pid, arg) {
  const found = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      const cmd = readFileSync(`/proc/${name}/cmdline`, "utf8");
      if (ppid === pid && cmd.includes(arg)) found.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// The first such child, or 0.
export function childWith(pid, arg) {
  return childrenWith(pid, arg)[0] ?? 0;
}

// Ends a child by its pid: SIGTERM, then SIGKILL after `graceMs`; resolves with its exit code.
export async function stopChild(child, graceMs = 10000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return child?.exitCode;
  const exited = new Promise((r) => child.once("exit", (code) => r(code)));
  child.kill("SIGTERM");
  const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r("timeout"), graceMs))]);
  if (code === "timeout") {
    child.kill("SIGKILL");
    await exited;
  }
  return code;
}

// Starts the desktop process in browser mode in a fresh working directory and opens Chromium on it.
// `args` are the process's arguments; `prepare(work)` writes files before it starts.
// `appJson` is the settings file the desktop starts with, beside its executable.
// `work` is a working directory the caller made (and removes no sooner than close() does); `stderr`
// is the process's stderr as node's spawn takes it ("pipe" to read the engine's own lines).
// With `stdin` "pipe" the test answers the file pickers, one path per line on the process's stdin.
// The process runs from a link in the work directory (unless `ownExecutable` is false), so that the
// app.json that the core writes beside its executable stays the test's own instead of one that other
// tests, running at the same time from the build directory, would find.
export async function startDesktop({
  width = 1180, height = 720, args = [], prepare, stdin = "ignore", env = {}, ownExecutable = true, appJson,
  work = mkdtempSync(join(tmpdir(), "korvane-browser-")), stderr = "inherit",
} = {}) {
  if (prepare) prepare(work);
  let executable = korvane;
  if (ownExecutable) {
    mkdirSync(join(work, "bin"), { recursive: true });
    executable = join(work, "bin", "korvane");
    try {
      linkSync(korvane, executable);
    } catch {
      copyFileSync(korvane, executable);
    }
    if (appJson !== undefined) writeFileSync(join(work, "bin", "app.json"), JSON.stringify(appJson));
  }
  const desktop = spawn(executable, args, {
    cwd: work,
    // The launcher entry is written under XDG_DATA_HOME: keep it inside the work directory.
    env: {
      ...process.env, KORVANE_SHELL: "browser", KORVANE_BRIDGE_TOKEN: "", KORV_UI_BRIDGE_ADDR: "",
      XDG_DATA_HOME: join(work, "data"), ...env,
    },
    stdio: [stdin, "pipe", stderr],
  });
  const url = (await waitForLine(desktop, /http:\/\/127\.0\.0\.1:\d+\/\S+/, 10000))[0];
  const context = await chromium.launchPersistentContext(join(work, "chromium-profile"), {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width, height },
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run",
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    work,
    desktop,
    url,
    origin: new URL(url).origin,
    context,
    page,
    workerPid: () => childWith(desktop.pid, "--core-worker"),
    async close() {
      await context.close().catch(() => undefined);
      const code = await stopChild(desktop);
      rmSync(work, { recursive: true, force: true });
      return code;
    },
  };
}
