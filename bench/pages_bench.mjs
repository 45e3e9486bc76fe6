// Figures of the Monitor pages, measured inside the real page in Debian's Chromium (the desktop
// process in browser mode, no receiver): point store appends, drawing the point plot with a full
// hour of solutions, and rendering the receiver output view from full buffers.
//
//   node bench/pages_bench.mjs        (after `make build`; KORVANE_BIN names another build)
import { startDesktop } from "../tests/browser/desktop.mjs";

const run = await startDesktop();
try {
  const { page } = run;
  await page.goto(run.url);
  await page.waitForFunction(() => window.korvaneMonitor !== undefined);
  const figures = await page.evaluate(async () => {
    const monitor = window.korvaneMonitor;
    const plot = monitor.gnss.plot;
    const Store = plot.store.constructor;
    const day = Date.UTC(2026, 11, 14) / 1000;
    const hms = (t) => {
      const h = Math.floor(t / 3600) % 24;
      const m = Math.floor((t % 3600) / 60);
      const s = t % 60;
      return `${String(h).padStart(2, "0")}${String(m).padStart(2, "0")}${s.toFixed(2).padStart(5, "0")}`;
    };
    // 10 Hz solutions wandering a few metres around one point.
    const solutions = (n) =>
      Array.from({ length: n }, (_, i) => ({
        lat: 35.6812345 + 2e-5 * Math.sin(i / 300), lon: 139.7671234 + 2e-5 * Math.cos(i / 470), alt: 80,
        quality: i % 7 === 0 ? "RTK Float" : "RTK Fixed", time_utc: hms(i / 10), date: "20261214",
      }));

    // Appends: the first hour fills the store; the next nine hours drop one solution per append.
    const input = solutions(360000);
    const store = new Store();
    let t0 = performance.now();
    for (let i = 0; i < 36000; i++) store.offer(input[i]);
    const fillNs = ((performance.now() - t0) * 1e6) / 36000;
    t0 = performance.now();
    for (let i = 36000; i < 360000; i++) store.offer(input[i]);
    const steadyNs = ((performance.now() - t0) * 1e6) / 324000;

    // Drawing the plot with 36,000 solutions, up to the pixels: reading one pixel back makes the
    // canvas carry out every drawing command first.
    plot.clear();
    for (const s of input.slice(0, 36000)) plot.store.offer(s);
    plot.setScale(5);
    const canvas = document.getElementById("point-plot");
    const draws = [];
    for (let i = 0; i < 40; i++) {
      plot.panEast = (i % 5) * 0.1;
      const t = performance.now();
      plot.paint();
      canvas.getContext("2d").getImageData(0, 0, 1, 1);
      draws.push(performance.now() - t);
    }
    draws.sort((a, b) => a - b);

    // The output view from full rings, per filter.
    const out = monitor.output;
    for (let i = 0; i < 4000; i++) out.buffer.addLine(i % 3 ? "ASCII" : "RTCM", `$GNGSV,3,1,11,05,45,120,42,12,30,200,38,25,60,300,45,1*6B ${i}`);
    for (let i = 0; i < 100; i++) out.buffer.addRaw("24474E4753562C332C312C31312C30352C34352C3132302C34322A36420D0A".repeat(32));
    const renders = {};
    for (const f of ["Streams", "RTCM", "ASCII", "HEX"]) {
      out.filter = f;
      const times = [];
      for (let i = 0; i < 20; i++) {
        const t = performance.now();
        out.render();
        times.push(performance.now() - t);
      }
      times.sort((a, b) => a - b);
      renders[f] = times[10];
    }
    return { fillNs, steadyNs, size: store.size, drawMedian: draws[20], drawMax: draws.at(-1), renders };
  });
  const f = figures;
  console.log(`point store append, first 36,000 (filling): ${f.fillNs.toFixed(0)} ns each`);
  console.log(`point store append, next 324,000 (1 h window, dropping): ${f.steadyNs.toFixed(0)} ns each; ${f.size} kept`);
  console.log(`point plot drawing with 36,000 solutions: median ${f.drawMedian.toFixed(2)} ms, max ${f.drawMax.toFixed(2)} ms (goal < 8 ms)`);
  for (const [k, v] of Object.entries(f.renders)) console.log(`output view rendering, ${k} from full buffers: ${v.toFixed(2)} ms (median)`);
} finally {
  await run.close();
}
