import { describe, expect, it, vi } from "vitest";

// The start-up of the main page on a fake call module and a fake frame: what it subscribes to, and
// that FrontendReady comes only after every subscription stands.
const steps: string[] = [];

vi.mock("./style.css", () => ({}));
vi.mock("./runtime", () => ({
  App: {
    SendCommand: vi.fn(),
    InstallApplicationLauncher: vi.fn(),
    OpenPrtkSettings: vi.fn(),
    FrontendReady: vi.fn(async () => {
      steps.push("FrontendReady");
      throw "bridge is not connected";
    }),
  },
  environment: vi.fn(),
  openLink: vi.fn(),
  quit: vi.fn(),
  subscribe: vi.fn((name: string, _cb: unknown, count: number) => {
    steps.push(`subscribe ${name} ${count}`);
    return () => undefined;
  }),
  // The event stream is open at once here.
  onEventsOpen: vi.fn((cb: () => void) => cb()),
  onEventsLost: vi.fn(),
}));
vi.mock("./monitor", () => ({
  Monitor: class {
    subscribe(on: (name: string, handler: unknown) => void) {
      for (const name of ["position.update", "gsv.update", "satellite.update", "stream.line", "stream.raw"]) {
        on(name, () => undefined);
      }
    }
  },
}));
vi.mock("./config_pages", () => ({
  ConfigPages: class {
    mount() {}
    wire() {}
    handlers() {
      const names = ["msg.checkbox", "cfgmsg.update", "rate.update", "elev.update", "fixedllax.update",
        "command.batch", "fw.log", "fw.progress", "ntrip.config", "ntrip.sourcetable"];
      return Object.fromEntries(names.map((n) => [n, () => undefined]));
    }
  },
}));
vi.mock("./frame", () => ({
  Frame: class {
    gate = { outcome: vi.fn() };
    mount() {
      steps.push("mount");
    }
    startMenu() {
      steps.push("startMenu");
    }
    wire() {
      steps.push("wire");
    }
    onEventsOpen() {}
  },
}));

describe("main page start-up", () => {
  it("builds, subscribes to the 33 events without limit, then asks for the state", async () => {
    const errors: unknown[] = [];
    const win = new EventTarget();
    win.addEventListener("ui-command-error", (ev) => errors.push((ev as CustomEvent).detail));
    vi.stubGlobal("window", win);
    vi.stubGlobal("document", { getElementById: () => ({}) });
    await import("./main");
    await vi.waitFor(() => expect(errors).toHaveLength(1));

    expect(steps.slice(0, 3)).toEqual(["mount", "subscribe plugin.config -1", "startMenu"]);
    expect(steps[3]).toBe("wire");
    const subscribed = steps.filter((s) => s.startsWith("subscribe")).map((s) => s.split(" ")[1]);
    expect(new Set(subscribed)).toEqual(
      new Set([
        "bridge.connection", "daemon.status", "plugin.config", "prtk.status", "serial.ports", "serial.config",
        "tcp.config", "raw_log.status", "connection.state", "snapshot.state", "position.update", "gsv.update",
        "satellite.update", "stream.line", "stream.raw", "device.info", "msg.checkbox", "cfgmsg.update",
        "rate.update", "elev.update", "fixedllax.update", "command.batch", "command.ok", "command.error",
        "command.released", "fw.log", "fw.progress", "ntrip.config", "ntrip.sourcetable", "ntrip.status", "ntrip.bytes", "io.bytes",
        "app_config.error", "app_config.saved",
      ]),
    );
    expect(subscribed).toHaveLength(34);
    expect(steps.every((s) => !s.startsWith("subscribe") || s.endsWith(" -1"))).toBe(true);
    expect(steps.at(-1)).toBe("FrontendReady");
    expect(errors[0]).toEqual({ action: "frontend_ready", error: "bridge is not connected" });
    vi.unstubAllGlobals();
  });
});
