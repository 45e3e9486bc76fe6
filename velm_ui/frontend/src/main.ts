// The main window: bridge, core and receiver state, and the latest events from the core.
import "./style.css";
import { App, onEventsOpen, subscribe, type Payload } from "./runtime";

// Every event the main window listens to.
export const mainEvents = [
  "plugin.config", "bridge.connection", "daemon.status", "prtk.status", "serial.ports", "serial.config",
  "tcp.config", "raw_log.status", "connection.state", "snapshot.state", "position.update", "gsv.update",
  "satellite.update", "stream.line", "stream.raw", "device.info", "msg.checkbox", "cfgmsg.update",
  "rate.update", "elev.update", "fixedllax.update", "command.batch", "command.ok", "command.error",
  "fw.log", "fw.progress", "ntrip.config", "ntrip.sourcetable", "ntrip.status", "ntrip.bytes", "io.bytes",
];

const maxLines = 200;

function build(root: HTMLElement) {
  root.innerHTML = `
    <header><h1>Korvane</h1><span id="footer-status">Starting</span></header>
    <dl class="status">
      <dt>Bridge</dt><dd id="bridge-state" class="tone-waiting">Not connected</dd>
      <dt>Core</dt><dd id="daemon-state" class="tone-waiting">Starting</dd>
      <dt>Receiver</dt><dd id="device-state">Disconnected</dd>
    </dl>
    <ul id="events"></ul>`;
}

function setText(id: string, text: string, tone?: string) {
  const el = document.getElementById(id);
  if (!el) return;
  el.textContent = text;
  if (tone) el.className = `tone-${tone}`;
}

function start() {
  const root = document.getElementById("app")!;
  build(root);
  const list = document.getElementById("events")!;
  const pending: HTMLLIElement[] = [];
  let scheduled = false;
  const flush = () => {
    scheduled = false;
    list.append(...pending.splice(0));
    while (list.childElementCount > maxLines) list.firstElementChild!.remove();
  };
  const record = (name: string, payload: Payload) => {
    const li = document.createElement("li");
    li.dataset.event = name;
    li.textContent = `${name} ${JSON.stringify(payload).slice(0, 160)}`;
    pending.push(li);
    if (pending.length > maxLines) pending.splice(0, pending.length - maxLines);
    if (!scheduled) {
      scheduled = true;
      requestAnimationFrame(flush);
    }
  };

  for (const name of mainEvents) subscribe(name, (p) => record(name, p), -1);
  subscribe("bridge.connection", (p) => {
    if (p.connected === true) setText("bridge-state", `Connected ${String(p.address ?? "")}`, "done");
    else setText("bridge-state", String(p.reason || "Not connected"), "waiting");
  });
  subscribe("daemon.status", (p) => {
    const running = p.running === true;
    setText("daemon-state", String(p.message ?? ""), running ? "done" : "error");
    setText("footer-status", running ? "Ready" : String(p.message ?? ""));
  });
  const device = (p: Payload) => {
    const connected = p.connected === true || p.state === "connected";
    setText("device-state", connected ? `Connected ${String(p.device || p.tcp_addr || "")}` : "Disconnected");
  };
  subscribe("connection.state", device);
  subscribe("snapshot.state", device);

  // Once the event stream is open (and again after it reopened), ask for the current state.
  onEventsOpen(() => {
    App.FrontendReady().catch((err) => {
      window.dispatchEvent(
        new CustomEvent("ui-command-error", { detail: { action: "frontend_ready", error: String(err) } }),
      );
      setText("footer-status", `Error — ${String(err)}`, "error");
    });
  });
}

start();
