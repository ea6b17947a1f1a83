// Frame latency on loopback: from the host's publish of an encoded frame into the monitor hub to
// the frame coming out of the decoder in headless Chromium. The host stamps each picture with its
// frame counter (a row of black and white blocks) and reports the publish time; the page reads the
// counter back from every presented frame. Prints p50 and p90 in milliseconds.
//   node latency.mjs --host <webrtc_loopback_host> [--seconds 20] [--width 1920 --height 1080 --fps 30]
import { acceptAnswer, launchViewer, makeOffer, startHost, videoStats } from '../../tests/e2e/viewer.mjs';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, v, i, all) => (v.startsWith('--') ? [...acc, [v.slice(2), all[i + 1]]] : acc), []));
const hostBinary = args.host ?? process.env.TAMSVELO_LOOPBACK_HOST;
const seconds = Number(args.seconds ?? 20);
const width = Number(args.width ?? 1920);
const height = Number(args.height ?? 1080);
const fps = Number(args.fps ?? 30);
const warmupMs = 3000;
if (!hostBinary) {
  console.error('usage: node latency.mjs --host <webrtc_loopback_host>');
  process.exit(2);
}

const host = startHost(hostBinary, ['--stamps', '--width', String(width), '--height', String(height), '--fps', String(fps),
  '--bitrate', '8000000']);
const viewer = await launchViewer();
try {
  const offer = await makeOffer(viewer.page);
  host.send({ offer });
  const { answer, reject } = await host.waitFor((m) => m.answer !== undefined || m.reject !== undefined, 30000, 'answer');
  if (!answer) throw new Error(`rejected: ${reject}`);
  await acceptAnswer(viewer.page, answer);

  // Read the counter of every decoded frame (the track's frames as the decoder hands them over).
  await viewer.page.evaluate(async ({ bits, block }) => {
    while (!window.video) await new Promise((r) => setTimeout(r, 20));
    const track = window.video.srcObject.getVideoTracks()[0];
    // Kept reachable: a collected processor stops delivering frames.
    window.processor = new MediaStreamTrackProcessor({ track });
    const reader = window.processor.readable.getReader();
    const canvas = new OffscreenCanvas(bits * block, block);
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    window.seen = [];
    window.readError = null;
    (async () => {
      for (;;) {
        const { value: frame, done } = await reader.read();
        if (done) break;
        const t = performance.timeOrigin + performance.now();
        ctx.drawImage(frame, 0, 0, bits * block, block, 0, 0, bits * block, block);
        frame.close();
        const row = ctx.getImageData(0, block / 2, bits * block, 1).data;
        let counter = 0;
        for (let b = 0; b < bits; b++) if (row[(b * block + block / 2) * 4] > 128) counter |= 1 << b;
        window.seen.push({ counter, t });
      }
    })().catch((e) => { window.readError = String(e); });
  }, { bits: 24, block: 32 });

  await new Promise((r) => setTimeout(r, warmupMs + seconds * 1000));
  const seen = await viewer.page.evaluate(() => window.seen);
  const stats = await videoStats(viewer.page);

  const published = new Map();
  for (const l of host.lines) if (l.pub !== undefined) published.set(l.pub, l.t);
  const start = Math.min(...seen.map((s) => s.t)) + warmupMs;
  const latencies = [];
  for (const s of seen) {
    if (s.t < start) continue;
    const t = published.get(s.counter);
    if (t !== undefined) latencies.push(s.t - t);
  }
  latencies.sort((a, b) => a - b);
  const pct = (p) => latencies[Math.min(latencies.length - 1, Math.floor((p / 100) * latencies.length))];
  if (latencies.length === 0) throw new Error('no frame could be matched');
  console.log(`webrtc latency ${width}x${height}@${fps}: frames ${latencies.length} in ${seconds} s` +
    ` (decoded ${stats?.framesDecoded}, dropped ${stats?.framesDropped ?? 0}, size ${stats?.frameWidth}x${stats?.frameHeight})`);
  console.log(`  publish -> decoded: p50 ${pct(50).toFixed(1)} ms, p90 ${pct(90).toFixed(1)} ms,` +
    ` min ${latencies[0].toFixed(1)} ms, max ${latencies[latencies.length - 1].toFixed(1)} ms`);
} finally {
  host.send({ close: true });
  await viewer.close();
  await host.stop();
}
