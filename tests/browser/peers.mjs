// The test peers of the page tests (the simulated receiver and the test caster as processes), the
// byte streams they carry, and the page steps every receiver flow begins with.
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { gzipSync } from "node:zlib";
import { source, waitForLine } from "./desktop.mjs";

const build = join(source, "build");
export const simBin = resolve(process.env.KORVANE_SIM || join(build, "korvane-sim"));
export const casterBin = resolve(process.env.KORVANE_CASTER || join(build, "korvane-caster"));

// The simulated receiver; resolves with the process and its address (device path or host:port).
export async function startSim(args) {
  const child = spawn(simBin, args, { stdio: ["pipe", "pipe", "inherit"] });
  const addr = (await waitForLine(child, /SIM_ADDR=(\S+)/, 5000))[1];
  return { child, addr };
}

// The test caster; resolves with the process and its port.
export async function startCaster(args) {
  const child = spawn(casterBin, args, { stdio: ["pipe", "pipe", "inherit"] });
  const port = Number((await waitForLine(child, /CASTER_PORT=(\d+)/, 5000))[1]);
  return { child, port };
}

// One line in, one line out, on a control process's stdin and stdout.
export function ask(child, command, pattern) {
  const answer = waitForLine(child, pattern, 5000);
  child.stdin.write(`${command}\n`);
  return answer;
}

// ZOD frames the simulated receiver has received: [class, id] pairs as "CC II".
export async function simFrames(sim) {
  let text = "";
  const done = new Promise((res) => {
    const onData = (d) => {
      text += d;
      if (/^END$/m.test(text)) {
        sim.stdout.off("data", onData);
        res();
      }
    };
    sim.stdout.on("data", onData);
  });
  sim.stdin.write("frames\n");
  await done;
  return text.split("\n").filter((l) => /^[0-9A-F]{2} [0-9A-F]{2} /.test(l)).map((l) => l.slice(0, 5));
}

// The pass-through bytes (corrections) the simulated receiver has received so far.
export async function simPassthrough(sim) {
  const [, hex] = await ask(sim, "pass", /^PASS ([0-9A-F]*)$/m);
  return Buffer.from(hex, "hex");
}

// The caster's sessions: {method, target, head, received, body (hex), closed}.
export async function casterSessions(caster) {
  const [line] = await ask(caster, "sessions", /^\{"sessions":.*\}$/m);
  return JSON.parse(line).sessions;
}

export function zodFrame(cls, id, payload) {
  const body = [cls, id, payload.length & 255, payload.length >> 8, ...payload];
  let a = 0;
  let b = 0;
  for (const x of body) {
    a = (a + x) & 255;
    b = (b + a) & 255;
  }
  return Buffer.from([0xf1, 0xd9, ...body, a, b]);
}

function crc24q(bytes) {
  let crc = 0;
  for (const b of bytes) {
    crc ^= b << 16;
    for (let i = 0; i < 8; i++) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864cfb;
    }
  }
  return crc & 0xffffff;
}

// A text message (1029) of `station`, so that each frame of a stream is told apart by its text.
export function rtcm1029(station, text) {
  const utf8 = Buffer.from(text, "utf8");
  const bits = [[12, 1029], [12, station], [16, 60000], [17, 0], [7, text.length], [8, utf8.length]];
  let acc = 0n;
  let width = 0;
  for (const [w, v] of bits) {
    acc = (acc << BigInt(w)) | BigInt(v);
    width += w;
  }
  const head = Buffer.from(acc.toString(16).padStart(width / 4, "0"), "hex");
  const payload = Buffer.concat([head, utf8]);
  const frame = Buffer.concat([Buffer.from([0xd3, payload.length >> 8, payload.length & 255]), payload]);
  const crc = crc24q(frame);
  return Buffer.concat([frame, Buffer.from([crc >> 16, (crc >> 8) & 255, crc & 255])]);
}

// `count` frames of `station`, numbered in their text.
export function numberedRtcm(count, station, tag) {
  return Array.from({ length: count }, (_, i) => rtcm1029(station, `${tag} ${String(i).padStart(5, "0")}`));
}

// The frames in a byte stream, in order; bytes between frames are skipped.
export function splitRtcm(data) {
  const frames = [];
  for (let i = 0; i + 6 <= data.length; ) {
    const len = data[i] === 0xd3 ? ((data[i + 1] & 3) << 8) | data[i + 2] : -1;
    if (len < 0 || i + 6 + len > data.length) {
      i++;
      continue;
    }
    const frame = data.subarray(i, i + 6 + len);
    if (crc24q(frame.subarray(0, 3 + len)) === frame.readUIntBE(3 + len, 3)) {
      frames.push(Buffer.from(frame));
      i += 6 + len;
    } else {
      i++;
    }
  }
  return frames;
}

export function nmea(body) {
  let sum = 0;
  for (const c of Buffer.from(body)) sum ^= c;
  return Buffer.from(`$${body}*${sum.toString(16).toUpperCase().padStart(2, "0")}\r\n`);
}

// Polls `probe` until it returns a truthy value; resolves with it, or rejects naming `what`.
export async function until(probe, what, timeoutMs = 15000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

// Every text an element shows from now on, to catch ones that pass quickly; the returned function
// gives them in order.
export async function recordPageTexts(page, sel) {
  await page.evaluate((s) => {
    const el = document.querySelector(s);
    const seen = [el.textContent];
    new MutationObserver(() => seen.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
    window.__seen = window.__seen ?? {};
    window.__seen[s] = seen;
  }, sel);
  return () => page.evaluate((s) => window.__seen[s], sel);
}

// A firmware container the simulated receiver takes: its header, then the gzipped image (the
// image's sync word and 6,000 bytes). Written into `dir`; its path.
export function writeFirmwareContainer(dir) {
  const image = Buffer.concat([Buffer.from([0x55, 0x55]), Buffer.alloc(6000, 0xa7)]);
  const header = Buffer.from("container header");
  const file = join(dir, "update.cyfm");
  writeFileSync(file, Buffer.concat([Buffer.from([0x0a, 0x11, 0, header.length]), header, gzipSync(image)]));
  return file;
}

// Page steps on one page: text waits that name what was shown on a time-out, and the receiver link.
export function pageSteps(page) {
  const waitText = (sel, expected, timeout = 15000) =>
    page
      .waitForFunction(
        ([s, e]) => {
          const t = document.querySelector(s)?.textContent ?? "";
          return e.startsWith("^") ? new RegExp(e).test(t) : t === e;
        },
        [sel, expected],
        { timeout, polling: 20 },
      )
      .catch(async (err) => {
        const shown = await page.textContent(sel).catch(() => "?");
        const footer = await page.textContent("#footer-status").catch(() => "?");
        throw new Error(`${sel}: waited for ${JSON.stringify(expected)}, shows ${JSON.stringify(shown)} (footer ${JSON.stringify(footer)}): ${err.message}`);
      });
  // Every text `sel` is given from now on, the one it shows now not counted; `wait` waits until one
  // matches `expected` (as waitText does). A text that the next message replaces at once is still
  // seen, and one that an earlier step left is not taken for this step's.
  const textsFrom = async (sel) => {
    const key = await page.evaluate((s) => {
      const el = document.querySelector(s);
      const given = [];
      new MutationObserver(() => given.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
      window.__given = window.__given ?? [];
      return window.__given.push(given) - 1;
    }, sel);
    const texts = () => page.evaluate((k) => window.__given[k], key);
    const wait = (expected, timeout = 15000) =>
      page
        .waitForFunction(
          ([k, e]) => window.__given[k].some((t) => (e.startsWith("^") ? new RegExp(e).test(t) : t === e)),
          [key, expected],
          { timeout, polling: 20 },
        )
        .catch(async (err) => {
          const given = await texts().catch(() => "?");
          throw new Error(`${sel}: waited for ${JSON.stringify(expected)}, was given ${JSON.stringify(given)}: ${err.message}`);
        });
    return { texts, wait };
  };
  return {
    waitText,
    textsFrom,
    bridgeUp: () =>
      page.waitForFunction(() => document.getElementById("bridge-indicator")?.dataset.connected === "true", null, {
        timeout: 15000,
      }),
    async connectTcp(addr) {
      await page.selectOption("#device-select", "TCPCLI");
      await page.fill("#tcp-addr", addr);
      await page.click("#connect-btn");
      await waitText("#footer-link", `Device connected · ${addr}`);
    },
    // Pseudo-terminals are never listed as ports; the operator's choice is put into the list here,
    // after the core's port list has filled it (which would replace the choice), and pressed in the
    // same turn of the page.
    async connectDevice(dev) {
      await page
        .waitForFunction(() => [...document.getElementById("device-select").options].some((o) => o.value.startsWith("/dev/")),
          null, { timeout: 5000 })
        .catch(() => undefined); // a machine without serial ports lists none
      await page.evaluate((d) => {
        const s = document.getElementById("device-select");
        s.add(new Option(d, d), 0);
        s.value = d;
        s.dispatchEvent(new Event("change"));
        document.getElementById("connect-btn").click();
      }, dev);
      await waitText("#footer-link", `Device connected · ${dev}`);
    },
  };
}
