// The main window: builds the frame and every page at once, subscribes to the desktop process's
// events, then tells it the page is ready so that it replays the bridge and core state.
import "./style.css";
import { ConfigPages } from "./config_pages";
import { Frame } from "./frame";
import { reportError } from "./gate";
import { App, environment, onEventsOpen, openLink, quit, subscribe, type Payload } from "./runtime";

function start(): Frame {
  let pages: ConfigPages | undefined;
  const frame = new Frame(App.SendCommand, {
    openLink,
    quit,
    environment,
    installLauncher: App.InstallApplicationLauncher,
    openPrtkSettings: App.OpenPrtkSettings,
    availability: () => pages?.availability(),
    pageOpened: (page) => pages?.pageOpened(page),
    commandOutcome: (action, ok, error) => pages?.outcome(action, ok, error),
  });
  const on = (name: string, handler: (p: Payload) => void) => subscribe(name, handler, -1);

  frame.mount(document.getElementById("app")!);
  pages = new ConfigPages(frame, { ...App, openLink });
  pages.mount();
  on("plugin.config", (p) => frame.onPluginConfig(p));
  frame.startMenu();
  frame.wire();
  pages.wire();
  // For the end-to-end tests, beside the frame.
  (window as unknown as { korvanePages: ConfigPages }).korvanePages = pages;

  on("bridge.connection", (p) => frame.onBridgeConnection(p));
  on("daemon.status", (p) => frame.onDaemonStatus(p));
  on("prtk.status", (p) => frame.onPrtkStatus(p));
  on("serial.ports", (p) => frame.onSerialPorts(p));
  on("serial.config", (p) => frame.onSerialConfig(p));
  on("tcp.config", (p) => frame.onTcpConfig(p));
  on("raw_log.status", (p) => frame.onRawLogStatus(p));
  on("connection.state", (p) => frame.onLink(p));
  on("snapshot.state", (p) => frame.onSnapshot(p));
  on("device.info", (p) => frame.onDeviceInfo(p));
  on("io.bytes", (p) => frame.onIoBytes(p));
  on("ntrip.bytes", (p) => {
    frame.onNtripBytes(p);
    pages?.ntrip.onBytes(p);
  });
  on("ntrip.status", (p) => {
    frame.onNtripStatus(p);
    pages?.ntrip.onStatus(p);
  });
  on("command.ok", (p) => frame.gate.outcome(true, p));
  on("command.error", (p) => frame.gate.outcome(false, p));
  // The pages that read these come with their own sections; their subscriptions stand from the start
  // so that the events replayed at start-up reach them.
  for (const name of [
    "position.update", "gsv.update", "satellite.update", "stream.line", "stream.raw",
  ]) {
    on(name, () => undefined);
  }
  for (const [name, handler] of Object.entries(pages.handlers())) on(name, handler);

  // The subscriptions take effect once the event stream is open; the state is asked for then, and
  // again whenever the stream opens anew.
  onEventsOpen(() => {
    App.FrontendReady().catch((err) => reportError(window, "frontend_ready", err));
  });
  return frame;
}

const frame = start();
// For the end-to-end tests and a person at the developer tools.
(window as unknown as { korvane: Frame }).korvane = frame;
