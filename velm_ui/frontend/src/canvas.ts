// What the GNSS page's three canvases share: drawing coalesced to one per display frame and skipped
// while the page is hidden, and a backing store that follows the display's pixel ratio.

export class FrameDraw {
  private pending = 0;

  constructor(
    private readonly draw: () => void,
    private readonly shown: () => boolean,
  ) {}

  // Asks for a drawing at the next display frame; any number of asks before it give one drawing.
  request(): void {
    if (this.pending !== 0 || !this.shown()) return;
    this.pending = requestAnimationFrame(() => {
      this.pending = 0;
      if (this.shown()) this.draw();
    });
  }
}

// Sizes the canvas to `width` x `height` CSS pixels at the display's pixel ratio and returns its
// context scaled to CSS pixels, or null below 10 x 10 pixels, where nothing is drawn.
export function fitCanvas(canvas: HTMLCanvasElement, width: number, height: number): CanvasRenderingContext2D | null {
  if (width < 10 || height < 10) return null;
  const ratio = window.devicePixelRatio || 1;
  const w = Math.round(width * ratio);
  const h = Math.round(height * ratio);
  if (canvas.width !== w) canvas.width = w;
  if (canvas.height !== h) canvas.height = h;
  canvas.style.width = `${width}px`;
  canvas.style.height = `${height}px`;
  const ctx = canvas.getContext("2d");
  if (!ctx) return null;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  return ctx;
}

// The box a canvas may fill: its parent's content box.
export function boxOf(el: HTMLElement): { width: number; height: number } {
  const r = el.getBoundingClientRect();
  return { width: Math.floor(r.width), height: Math.floor(r.height) };
}

// A text wider than `maxWidth` is drawn a part a line, split where it says " · ".
export function centredText(
  ctx: CanvasRenderingContext2D, text: string, x: number, y: number, colour = "#687180", maxWidth = Infinity,
): void {
  ctx.save();
  ctx.font = "13px system-ui, sans-serif";
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  const lines = ctx.measureText(text).width + 8 > maxWidth ? text.split(" · ") : [text];
  lines.forEach((line, i) => {
    const ly = y + (i - (lines.length - 1) / 2) * 18;
    // On a ground of its own: the grid and axes underneath would run through the words.
    const width = ctx.measureText(line).width + 8;
    ctx.fillStyle = "#ffffff";
    ctx.fillRect(x - width / 2, ly - 9, width, 18);
    ctx.fillStyle = colour;
    ctx.fillText(line, x, ly);
  });
  ctx.restore();
}
