// Whether the Status readout shows a current position. A link can stay up while the receiver sends no
// more positions (its NMEA output switched off, a receiver turned into a base): the last position then
// stays on show, so once none has come for as long as the sky plot keeps its satellites, the readout is
// marked as old, as it is when the link ends, and the next position makes it current again.
import { skyEntryMs } from "./satellites";

// "live": current; "aged": no position for `readoutAgeMs` on a link that is up; "disconnected": the
// link ended.
export type ReadoutMark = "live" | "aged" | "disconnected";

// The readout ages with the sky plot (whose entries last as long as the SNR chart's): all three empty
// or mark their contents together.
export const readoutAgeMs = skyEntryMs;

export class ReadoutAge {
  private mark: ReadoutMark = "live";
  private clock: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly show: (mark: ReadoutMark) => void) {}

  get current(): ReadoutMark {
    return this.mark;
  }

  // A position shown: `changed` when it is not the one already on show. The core publishes its
  // current position again every few seconds and in every snapshot, also while the receiver sends
  // none: only a changed one is news, and only news starts the clock again or makes an old readout
  // current. (The first position a page gets is one, whatever its age: it carries no time of its own.)
  position(changed: boolean): void {
    if (!changed) return;
    this.restart();
    this.set("live");
  }

  // A new link: nothing on show yet, so nothing to age.
  connected(): void {
    this.stopClock();
    this.set("live");
  }

  disconnected(): void {
    this.stopClock();
    this.set("disconnected");
  }

  private restart(): void {
    this.stopClock();
    this.clock = setTimeout(() => {
      this.clock = undefined;
      this.set("aged");
    }, readoutAgeMs);
  }

  private stopClock(): void {
    clearTimeout(this.clock);
    this.clock = undefined;
  }

  private set(mark: ReadoutMark): void {
    this.mark = mark;
    this.show(mark);
  }
}
