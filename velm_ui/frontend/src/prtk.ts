// The engine settings window. Its settings form comes with the engine settings.
import "./style.css";
import { App } from "./runtime";

const root = document.getElementById("app")!;
root.innerHTML = `<header><h1>PRTK Settings</h1></header><p id="settings-status" class="status">Loading</p>`;
App.LoadPrtkSettings()
  .then(() => (document.getElementById("settings-status")!.textContent = "Loaded"))
  .catch((err) => (document.getElementById("settings-status")!.textContent = `Error — ${String(err)}`));
