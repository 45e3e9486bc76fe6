// The "Output" page: what the receiver sends, as line summaries or raw bytes, with a filter, pause and
// clear. New data renders at most once per 100 ms, and only while the view is shown and not paused.
import { OutputBuffer, outputFilters, renderOutput, type OutputFilter } from "./output_buffer";

export const renderDelayMs = 100;

export interface OutputSink {
  show(text: string): void;
  visible(): boolean;
  paused?(paused: boolean): void;
}

export class OutputView {
  readonly buffer = new OutputBuffer();
  filter: OutputFilter = "Streams";
  paused = false;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly sink: OutputSink) {}

  // A "stream.line", taken whether or not a receiver is connected.
  line(kind: unknown, text: unknown): void {
    if (this.buffer.addLine(kind, text)) this.schedule();
  }

  // A "stream.raw"; only the byte views render for it.
  raw(hex: unknown): void {
    if (this.buffer.addRaw(hex) > 0 && (this.filter === "ASCII" || this.filter === "HEX")) this.schedule();
  }

  private schedule(): void {
    if (this.timer !== undefined || this.paused || !this.sink.visible()) return;
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.render();
    }, renderDelayMs);
  }

  private cancel(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
  }

  // Renders now, in place of any waiting rendering.
  render(): void {
    this.cancel();
    this.sink.show(renderOutput(this.buffer, this.filter));
  }

  setFilter(filter: OutputFilter): void {
    this.filter = filter;
    this.render();
  }

  pause(): void {
    this.paused = true;
    this.cancel();
    this.sink.paused?.(true);
  }

  resume(): void {
    this.paused = false;
    this.sink.paused?.(false);
    this.render();
  }

  clear(): void {
    this.buffer.clear();
    this.render();
  }
}

const controlsHtml = `
  <label class="tab-field"><span>Output format</span><select id="output-filter">${outputFilters
    .map((f) => `<option value="${f.value}">${f.label}</option>`)
    .join("")}</select></label>
  <button type="button" id="output-clear" class="tab-button">Clear</button>
  <button type="button" id="output-pause" class="tab-button" aria-pressed="false">Pause</button>`;

// Builds the view into its page and its controls into the tab row.
export function mountOutputView(page: HTMLElement, controls: HTMLElement, visible: () => boolean): OutputView {
  page.insertAdjacentHTML(
    "beforeend",
    `<pre id="output-view" class="output-view" title="Receiver output" tabindex="0">Waiting for receiver output</pre>`,
  );
  controls.insertAdjacentHTML("beforeend", controlsHtml);
  const pre = page.querySelector<HTMLPreElement>("#output-view")!;
  const filter = controls.querySelector<HTMLSelectElement>("#output-filter")!;
  const pause = controls.querySelector<HTMLButtonElement>("#output-pause")!;
  const view = new OutputView({
    show(text) {
      pre.textContent = text;
      pre.scrollTop = pre.scrollHeight;
    },
    visible,
    paused(paused) {
      pause.textContent = paused ? "Resume" : "Pause";
      pause.setAttribute("aria-pressed", String(paused));
    },
  });
  filter.addEventListener("change", () => view.setFilter(filter.value as OutputFilter));
  controls.querySelector("#output-clear")!.addEventListener("click", () => view.clear());
  pause.addEventListener("click", () => (view.paused ? view.resume() : view.pause()));
  return view;
}
