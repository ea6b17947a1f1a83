// What the latency benches share: their command line, and reading the frame counter that the
// sending side paints as a row of black and white blocks from every frame the decoder hands over.
// Only a strip of each frame is copied out (VideoFrame.copyTo), so reading does not slow the page
// down enough to move the figures.

// `--name value` pairs into an object.
export function parseArgs(argv) {
  return Object.fromEntries(
    argv.reduce((acc, v, i, all) => (v.startsWith('--') ? [...acc, [v.slice(2), all[i + 1]]] : acc), []));
}

// Starts reading the counter of every decoded frame of the page's `window.video`; the values pile up
// in the page with the time each frame came out of the decoder.
export async function startCounterReader(page, { bits, block }) {
  await page.evaluate(async ({ bits, block }) => {
    while (!window.video) await new Promise((r) => setTimeout(r, 20));
    const track = window.video.srcObject.getVideoTracks()[0];
    // Kept reachable: a collected processor stops delivering frames.
    window.processor = new MediaStreamTrackProcessor({ track });
    const reader = window.processor.readable.getReader();
    const rect = { x: 0, y: block / 2, width: bits * block, height: 2 };
    window.seen = [];
    window.readError = null;
    (async () => {
      for (;;) {
        const { value: frame, done } = await reader.read();
        if (done) break;
        const t = performance.timeOrigin + performance.now();
        try {
          const buf = new Uint8Array(frame.allocationSize({ rect }));
          const layout = await frame.copyTo(buf, { rect });
          // Luma for the planar formats; the green byte for the packed RGB ones.
          const packed = /^(RGB|BGR)/.test(frame.format);
          const at = (x) => buf[layout[0].offset + (packed ? x * 4 + 1 : x)];
          let counter = 0;
          for (let b = 0; b < bits; b++) if (at(b * block + block / 2) > 128) counter |= 1 << b;
          window.seen.push({ counter, t });
        } finally {
          frame.close();
        }
      }
    })().catch((e) => { window.readError = String(e); });
  }, { bits, block });
}

// The counters read so far, as [{counter, t}].
export async function countersSeen(page) {
  const { seen, readError } = await page.evaluate(() => ({ seen: window.seen, readError: window.readError }));
  if (readError) throw new Error(`reading frames: ${readError}`);
  return seen;
}

// "p50 … ms, p90 … ms, min … ms, max … ms" of a list of milliseconds.
export function latencySummary(latencies) {
  const sorted = [...latencies].sort((a, b) => a - b);
  const pct = (p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
  return `p50 ${pct(50).toFixed(1)} ms, p90 ${pct(90).toFixed(1)} ms,` +
    ` min ${sorted[0].toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms`;
}
