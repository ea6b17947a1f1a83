// Glass-to-glass latency on loopback: an X client of the bench's own draws a changing counter on the
// host's private Xvfb screen at random moments (gaps of 40 to 160 ms, as typing changes a screen;
// a counter drawn in step with the 30/s capture would hide the wait for the next capture); the program's capture worker captures it (software path), the hub
// hands the frames to the answerer's session, and headless Chromium decodes them. The page reads
// the counter back from a small strip of every decoded frame (VideoFrame.copyTo, no full-picture
// draw) and the time from "the X server has drawn value n" to "a decoded frame shows n" is printed
// as p50/p90, with the decoder's and jitter buffer's shares from getStats.
//   node glass.mjs --host <webrtc_loopback_host> --painter <counter_painter> [--seconds 20]
//                  [--width 1920 --height 1080] [--gap-ms 40:160 | --fps 30] [--default-playout true]
//                  [--without-delay-limits true]
// The viewer's receiver is set up as the program's viewer sets it up (jitter-buffer target and
// playout-delay hint 0); --default-playout true leaves Chromium's own playout delay in place, and
// --without-delay-limits true leaves the playout-delay extension out of the offer, so the host does
// not send its limits (as before it did).
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { acceptAnswer, launchViewer, makeOffer, startHost, videoStats } from '../../tests/e2e/viewer.mjs';
import { countersSeen, latencySummary, parseArgs, startCounterReader } from '../frame_counter.mjs';

const args = parseArgs(process.argv.slice(2));
const seconds = Number(args.seconds ?? 20);
const width = Number(args.width ?? 1920);
const height = Number(args.height ?? 1080);
const fps = args.fps === undefined ? undefined : Number(args.fps);
const gap = args['gap-ms'] ?? '40:160';
const pace = fps === undefined ? ['--gap-ms', gap] : ['--fps', String(fps)];
const paceText = fps === undefined ? `at random gaps of ${gap.replace(':', ' to ')} ms` : `${fps} times a second`;
const bits = 24;
const block = 32;
const warmupMs = 3000;
if (!args.host || !args.painter) {
  console.error('usage: node glass.mjs --host <webrtc_loopback_host> --painter <counter_painter>');
  process.exit(2);
}

const host = startHost(args.host, ['--xvfb', '--width', String(width), '--height', String(height)]);
let painter;
const viewer = await launchViewer();
try {
  const { display } = await host.waitFor((m) => m.display !== undefined, 30000, 'the host display');
  const drawn = new Map();
  painter = spawn(args.painter, [...pace, '--bits', String(bits)], {
    env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'pipe', 'inherit'],
  });
  createInterface({ input: painter.stdout }).on('line', (text) => {
    try { const m = JSON.parse(text); drawn.set(m.drawn, m.t); } catch { /* not a line of ours */ }
  });

  // The viewer shows frames as the program's own viewer does: as soon as they are decoded.
  let offer = await makeOffer(viewer.page, { asSoonAsDecoded: !args['default-playout'] });
  // Without the playout-delay extension in the offer the host cannot send its limits.
  if (args['without-delay-limits'])
    offer = offer.split('\r\n').filter((l) => !l.includes('rtp-hdrext/playout-delay')).join('\r\n');
  host.send({ offer });
  const { answer, reject } = await host.waitFor((m) => m.answer !== undefined || m.reject !== undefined, 30000, 'answer');
  if (!answer) throw new Error(`rejected: ${reject}`);
  await acceptAnswer(viewer.page, answer);

  await startCounterReader(viewer.page, { bits, block });

  await new Promise((r) => setTimeout(r, warmupMs + seconds * 1000));
  const seen = await countersSeen(viewer.page);
  const stats = await videoStats(viewer.page);

  const start = Math.min(...seen.map((s) => s.t)) + warmupMs;
  const first = new Map();
  for (const s of seen) if (s.t >= start && !first.has(s.counter)) first.set(s.counter, s.t);
  const latencies = [];
  // A picture taken while the counter was being drawn shows a value that was never drawn whole.
  let partial = 0;
  for (const [counter, t] of first) {
    const d = drawn.get(counter);
    if (d !== undefined) latencies.push(t - d);
    else partial++;
  }
  if (latencies.length === 0) throw new Error('no decoded frame showed a drawn counter');
  const decodeMs = stats?.framesDecoded ? (1000 * stats.totalDecodeTime) / stats.framesDecoded : NaN;
  const jitterMs = stats?.jitterBufferEmittedCount ? (1000 * stats.jitterBufferDelay) / stats.jitterBufferEmittedCount : NaN;
  console.log(`glass to glass ${width}x${height}, counter drawn ${paceText}, ` +
    `${args['default-playout'] ? "Chromium's default playout delay" : 'receiver told to show frames at once'}, ` +
    `${args['without-delay-limits'] ? 'no' : 'the host\'s'} playout-delay limits: ` +
    `${latencies.length} values seen in ${seconds} s` +
    ` (decoded ${stats?.framesDecoded}, dropped ${stats?.framesDropped ?? 0}, size ${stats?.frameWidth}x${stats?.frameHeight})`);
  console.log(`  drawn -> decoded: ${latencySummary(latencies)}; pictures of a half-drawn counter: ${partial}`);
  console.log(`  of which: decoding ${decodeMs.toFixed(1)} ms and jitter buffer ${jitterMs.toFixed(1)} ms per frame (getStats);` +
    ' capture, conversion and encoding: see soft_path_bench; the rest is packetising, transport and delivery');
} finally {
  painter?.stdin.end();
  host.send({ close: true });
  await viewer.close();
  await host.stop();
}
