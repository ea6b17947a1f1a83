// Frame latency on loopback: from the host's publish of an encoded frame into the monitor hub to
// the frame coming out of the decoder in headless Chromium. The host stamps each picture with its
// frame counter (a row of black and white blocks) and reports the publish time; the page reads the
// counter back from every presented frame. Prints p50 and p90 in milliseconds.
//   node latency.mjs --host <webrtc_loopback_host> [--seconds 20] [--width 1920 --height 1080 --fps 30]
import { acceptAnswer, launchViewer, makeOffer, startHost, videoStats } from '../../tests/e2e/viewer.mjs';
import { countersSeen, latencySummary, parseArgs, startCounterReader } from '../frame_counter.mjs';

const args = parseArgs(process.argv.slice(2));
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

  await startCounterReader(viewer.page, { bits: 24, block: 32 });

  await new Promise((r) => setTimeout(r, warmupMs + seconds * 1000));
  const seen = await countersSeen(viewer.page);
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
  if (latencies.length === 0) throw new Error('no frame could be matched');
  console.log(`webrtc latency ${width}x${height}@${fps}: frames ${latencies.length} in ${seconds} s` +
    ` (decoded ${stats?.framesDecoded}, dropped ${stats?.framesDropped ?? 0}, size ${stats?.frameWidth}x${stats?.frameHeight})`);
  console.log(`  publish -> decoded: ${latencySummary(latencies)}`);
} finally {
  host.send({ close: true });
  await viewer.close();
  await host.stop();
}
