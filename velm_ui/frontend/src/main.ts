// The main window: builds the frame and every page at once, subscribes to the desktop process's
// events, then tells it the page is ready so that it replays the bridge and core state.
import "./style.css";
import { ConfigPages } from "./config_pages";
import { Frame } from "./frame";
import { reportError } from "./gate";
import { Monitor } from "./monitor";
import { App, environment, onEventsLost, onEventsOpen, openLink, quit, subscribe, type Payload } from "./runtime";

function start(): Frame {
  let monitor: Monitor | undefined;
  let pages: ConfigPages | undefined;
  const frame = new Frame(App.SendCommand, {
    openLink,
    quit,
    environment,
    installLauncher: App.InstallApplicationLauncher,
    openPrtkSettings: App.OpenPrtkSettings,
    pluginConfig: App.PublishPluginConfig,
    dismissSettingsNotice: App.DismissSettingsNotice,
    deviceWentUp: () => monitor?.deviceConnected(),
    deviceWentDown: () => monitor?.deviceDisconnected(),
    engineActive: (active) => monitor?.engineActive(active),
    engineShown: (shown, failed) => monitor?.gnss.showEngine(shown, failed),
    pageOpened: (page) => {
      monitor?.pageOpened(page);
      pages?.pageOpened(page);
    },
    availability: () => pages?.availability(),
    commandOutcome: (action, ok, error) => pages?.outcome(action, ok, error),
  });
  const on = (name: string, handler: (p: Payload) => void) => subscribe(name, handler, -1);

  frame.mount(document.getElementById("app")!);
  monitor = new Monitor(frame.state);
  (window as unknown as { korvaneMonitor: Monitor }).korvaneMonitor = monitor;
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
  on("snapshot.state", (p) => {
    frame.onSnapshot(p);
    monitor!.snapshot(p);
  });
  on("device.info", (p) => frame.onDeviceInfo(p));
  on("app_config.error", (p) => frame.onAppConfigError(p));
  on("app_config.saved", (p) => frame.onAppConfigSaved(p));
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
  on("command.released", (p) => frame.gate.released(p));
  monitor.subscribe(on);
  for (const [name, handler] of Object.entries(pages.handlers())) on(name, handler);

  // The subscriptions take effect once the event stream is open; the state is asked for then, and
  // again whenever the stream opens anew. While it is lost the page shows nothing as live.
  onEventsOpen(() => {
    frame.onEventsOpen();
    App.FrontendReady().catch((err) => reportError(window, "frontend_ready", err));
  });
  onEventsLost((ended) => frame.onEventsLost(ended));
  return frame;
}

const frame = start();
// For the end-to-end tests and a person at the developer tools.
(window as unknown as { korvane: Frame }).korvane = frame;
