// Narrow and lossy paths, the host beside a Chromium sender: the same moving picture (link_painter on
// the host's private X screen, content.mjs on a canvas) goes through the same user-space UDP relay
// to headless Chromium, one link case after the other, host first. Prints, per case and sender:
// decoded frames per second and frozen seconds (gaps longer than max(3 x the mean, mean + 150 ms), or
// than 1 s),
// what the sender sent (mean and largest one-second window, Mbit/s), its RTP packets (media and
// resent), and for the outage case how long after the link came back the picture moved again and
// how long until a key frame was decoded (±0.1 s). For the Chromium sender also what its encoder made of
// the picture (frames per second, frame sizes), for how long its encoder was held back and why, and
// the bitrate its congestion control aimed at.
// The Chromium sender runs in a browser of its own: headless Chromium renders only its front page, so a
// viewer page that shares a browser with the sender page decodes every frame yet presents about one
// a second.
//   node narrow_link.mjs --host <webrtc_loopback_host> --painter <link_painter> [--seconds 20]
//        [--cases clean,500k,1m,loss10,delay50loss5,grain,outage] [--senders host,chromium]
import { spawn } from 'node:child_process';
import { acceptAnswer, collectFrames, launchViewer, makeOffer, startHost, waitUntil } from '../../tests/e2e/viewer.mjs';
import { pointCandidatesAt, startLinkRelay } from '../../tests/e2e/link_relay.mjs';
import { canvasContent } from './content.mjs';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const seconds = Number(args.seconds ?? 20);
const width = 1920, height = 1080;
// The capture path's own rate for 1920 x 1080: width x height x 3.
const partRate = width * height * 3;
const cases = {
  // The same picture with nothing in the way: what each sender reaches on this machine at all.
  clean: { what: 'clean path', link: {} },
  '500k': { what: '500 kbit/s, 200 ms queue', link: { rateBps: 500_000, queueMs: 200 } },
  '1m': { what: '1 Mbit/s, 200 ms queue', link: { rateBps: 1_000_000, queueMs: 200 } },
  loss10: { what: '10 % random loss, no bottleneck', link: { lossRate: 0.10 } },
  delay50loss5: { what: '+50 ms each way, 5 % loss', link: { delayMs: 50, lossRate: 0.05 } },
  grain: { what: 'grain, clean path, 60 s', link: {}, mode: 'grain', seconds: 60 },
  outage: { what: '2 s outage, 1 Mbit/s link', link: { rateBps: 1_000_000, queueMs: 200 }, outage: true },
};
const chosen = (args.cases ?? Object.keys(cases).join(',')).split(',');
const senders = (args.senders ?? 'host,chromium').split(',');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function frameFigures(times, from, to) {
  const inside = times.filter((t) => t >= from && t < to);
  const gaps = [];
  let prev = from;
  for (const t of inside) { gaps.push(t - prev); prev = t; }
  gaps.push(to - prev);
  const mean = (to - from) / Math.max(1, inside.length);
  // A picture standing for more than a second is frozen however slow the stream is anyway.
  const limit = Math.min(1000, Math.max(3 * mean, mean + 150));
  const frozen = gaps.filter((g) => g > limit).reduce((a, b) => a + b, 0) / 1000;
  return { fps: inside.length / ((to - from) / 1000), frozen };
}

// Runs one case for one sender; returns its figures.
async function runCase(browser, senderBrowser, sender, c) {
  const relay = await startLinkRelay(c.link);
  const length = c.seconds ?? seconds;
  let host = null, painter = null, senderPage = null;
  const viewerPage = await browser.context.newPage();
  try {
    if (sender === 'host') {
      host = startHost(args.host, ['--xvfb', '--width', String(width), '--height', String(height)]);
      const { display } = await host.waitFor((m) => m.display !== undefined, 30000, 'display');
      painter = spawn(args.painter, [c.mode ?? 'desktop'], { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'ignore', 'inherit'] });
      const offer = await makeOffer(viewerPage);
      host.send({ offer: pointCandidatesAt(offer, relay.senderFacingPort) });
      const { answer, reject } = await host.waitFor((m) => m.answer !== undefined || m.reject !== undefined, 30000, 'answer');
      if (!answer) throw new Error(`rejected: ${reject}`);
      await acceptAnswer(viewerPage, pointCandidatesAt(answer, relay.receiverFacingPort));
    } else {
      senderPage = await senderBrowser.context.newPage();
      const offer = await senderPage.evaluate(async ({ source, mode, width, height }) => {
        const canvasContent = eval(`(${source})`);
        const canvas = canvasContent(mode, width, height);
        const stream = canvas.captureStream(30);
        const pc = new RTCPeerConnection({ iceServers: [] });
        window.pc = pc;
        const transceiver = pc.addTransceiver(stream.getVideoTracks()[0], { direction: 'sendonly' });
        const h264 = RTCRtpSender.getCapabilities('video').codecs.filter((k) => /h264/i.test(k.mimeType) &&
          /packetization-mode=1/.test(k.sdpFmtpLine ?? ''));
        const rest = RTCRtpSender.getCapabilities('video').codecs.filter((k) => !h264.includes(k));
        if (h264.length) transceiver.setCodecPreferences([...h264, ...rest]);
        await pc.setLocalDescription(await pc.createOffer());
        await new Promise((r) => {
          if (pc.iceGatheringState === 'complete') return r();
          pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && r();
          setTimeout(r, 5000);
        });
        return pc.localDescription.sdp;
      }, { source: canvasContent.toString(), mode: c.mode ?? 'desktop', width, height });
      const answer = await viewerPage.evaluate(async (sdp) => {
        const pc = new RTCPeerConnection({ iceServers: [] });
        window.pc = pc;
        pc.ontrack = (e) => {
          const video = document.createElement('video');
          video.muted = true; video.autoplay = true; video.playsInline = true;
          video.srcObject = new MediaStream([e.track]);
          document.body.appendChild(video);
          window.video = video;
        };
        await pc.setRemoteDescription({ type: 'offer', sdp });
        await pc.setLocalDescription(await pc.createAnswer());
        await new Promise((r) => {
          if (pc.iceGatheringState === 'complete') return r();
          pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && r();
          setTimeout(r, 5000);
        });
        return pc.localDescription.sdp;
      }, pointCandidatesAt(offer, relay.receiverFacingPort));
      await senderPage.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), pointCandidatesAt(answer, relay.senderFacingPort));
      // Twice a second, what the encoder is doing; read back for the measured stretch only.
      await senderPage.evaluate(() => {
        window.encoderSamples = [];
        setInterval(async () => {
          const stats = [...(await window.pc.getStats()).values()];
          const pair = stats.find((s) => s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded');
          for (const s of stats) {
            if (s.type !== 'outbound-rtp' || s.kind !== 'video') continue;
            window.encoderSamples.push({
              at: Date.now(), encoded: s.framesEncoded ?? 0, width: s.frameWidth ?? 0, height: s.frameHeight ?? 0,
              target: s.targetBitrate ?? 0, estimate: pair?.availableOutgoingBitrate ?? 0,
              held: { ...(s.qualityLimitationDurations ?? {}) },
            });
          }
        }, 500);
      });
    }
    await waitUntil(() => viewerPage.evaluate(() => !!window.video), 30000, 'video');
    await collectFrames(viewerPage);
    await waitUntil(() => viewerPage.evaluate(() => window.presented.length > 0), 30000, 'first frame');
    const start = relay.now();
    const wallStart = Date.now();
    const pageStart = await viewerPage.evaluate(() => performance.now());
    let recovery = null, keyRecovery = null;
    if (c.outage) {
      await sleep(8000);
      relay.set({ cut: true });
      await sleep(2000);
      const keyFrames = () => viewerPage.evaluate(async () => {
        for (const s of (await window.pc.getStats()).values()) if (s.type === 'inbound-rtp' && s.kind === 'video') return s.keyFramesDecoded ?? 0;
        return 0;
      });
      const keyFramesBefore = await keyFrames();
      const restored = await viewerPage.evaluate(() => performance.now());
      relay.set({ cut: false });
      // The first picture after the outage may be one repaired by retransmission from before it (late, yet
      // moving); the key frame is when the picture is the present one again. Asked for ten times a second.
      const restoredAt = Date.now();
      const keyWatch = setInterval(async () => {
        if (keyRecovery !== null) return;
        const n = await keyFrames().catch(() => keyFramesBefore);
        if (n > keyFramesBefore && keyRecovery === null) keyRecovery = (Date.now() - restoredAt) / 1000;
      }, 100);
      const first = await waitUntil(() => viewerPage.evaluate((t) => window.presented.find((p) => p > t), restored), 15000, 'picture after the outage').catch(() => null);
      recovery = first ? (first - restored) / 1000 : Infinity;
      await sleep(Math.max(0, length * 1000 - 10000 - (first ? first - restored : 0)));
      clearInterval(keyWatch);
    } else {
      await sleep(length * 1000);
    }
    const pageEnd = await viewerPage.evaluate(() => performance.now());
    const end = relay.now();
    const wallEnd = Date.now();
    const encoder = senderPage ? encoderFigures(await senderPage.evaluate(() => window.encoderSamples), wallStart, wallEnd) : null;
    const times = await viewerPage.evaluate(() => window.presented);
    const state = await viewerPage.evaluate(() => window.pc.connectionState);
    const frames = frameFigures(times, pageStart, pageEnd);
    const windows = relay.bytesPerSecond(start, end).map((b) => (b * 8) / 1e6);
    const mean = windows.reduce((a, b) => a + b, 0) / Math.max(1, windows.length);
    return { ...frames, mean, peak: Math.max(...windows), ...relay.packets(), recovery, keyRecovery, state, encoder };
  } finally {
    relay.close();
    painter?.stdin.end();
    if (host) { host.send({ close: true }); await host.stop(); }
    await senderPage?.close().catch(() => {});
    await viewerPage.close().catch(() => {});
  }
}

// The Chromium sender's encoder between two wall-clock times, from its samples.
function encoderFigures(samples, from, to) {
  const inside = samples.filter((s) => s.at >= from && s.at <= to);
  if (inside.length < 2) return null;
  const first = inside[0], last = inside[inside.length - 1];
  const span = (last.at - first.at) / 1000;
  const held = {};
  for (const reason of ['bandwidth', 'cpu', 'other']) held[reason] = (last.held[reason] ?? 0) - (first.held[reason] ?? 0);
  const sizes = new Map();
  for (const s of inside) if (s.width) sizes.set(`${s.width}x${s.height}`, (sizes.get(`${s.width}x${s.height}`) ?? 0) + 1);
  const targets = inside.map((s) => s.target / 1e6);
  const estimates = inside.map((s) => s.estimate / 1e6);
  return {
    fps: (last.encoded - first.encoded) / span, span, held,
    sizes: [...sizes].sort((a, b) => b[1] - a[1]).map(([size]) => size),
    target: { low: Math.min(...targets), mean: targets.reduce((a, b) => a + b, 0) / targets.length, high: Math.max(...targets) },
    estimate: estimates.reduce((a, b) => a + b, 0) / estimates.length,
  };
}

function describeEncoder(e) {
  if (!e) return 'encoder: no statistics';
  let text = `encoder: ${e.fps.toFixed(1)} fps, frames ${e.sizes.join(', ') || 'none'} (most often first)`;
  const held = Object.entries(e.held).filter(([, t]) => t >= 0.1).map(([why, t]) => `${why} ${t.toFixed(1)} s`);
  text += held.length ? `; held back by ${held.join(', ')} of ${e.span.toFixed(1)} s` : '; not held back';
  // "bandwidth" is the encoder's bitrate below what the full picture asks for: the path's estimate, or the
  // encoder's own ceiling for the frame size when the target stays under the estimate.
  text += `; target ${e.target.mean.toFixed(2)} Mbit/s (${e.target.low.toFixed(2)}–${e.target.high.toFixed(2)}),` +
    ` path estimate ${e.estimate.toFixed(2)} Mbit/s`;
  return text;
}

function describe(r) {
  if (r.error) return `failed: ${r.error}`;
  let text = `${r.fps.toFixed(1)} fps / ${r.frozen.toFixed(1)} s frozen, ${r.mean.toFixed(2)} Mbit/s (peak 1 s ${r.peak.toFixed(2)}),` +
    ` ${r.media} media + ${r.resent} resent packets`;
  if (r.recovery !== null) {
    text += `, moving again ${r.recovery.toFixed(2)} s after the outage`;
    text += r.keyRecovery !== null ? ` (a key frame ${r.keyRecovery.toFixed(2)} s)` : ' (no key frame)';
  }
  if (r.state !== 'connected') text += `, connection ${r.state}`;
  return text;
}

const browser = await launchViewer();
const senderBrowser = senders.includes('chromium') ? await launchViewer() : null;
const rows = [];
try {
  for (const name of chosen) {
    const c = cases[name];
    if (!c) throw new Error(`no case ${name}`);
    const row = { name, what: c.what };
    for (const s of senders) {
      row[s] = await runCase(browser, senderBrowser, s, c).catch((e) => ({ error: e.message }));
      console.log(`${c.what} | ${s}: ${describe(row[s])}`);
      if (s === 'chromium' && !row[s].error) console.log(`${c.what} | ${s} ${describeEncoder(row[s].encoder)}`);
    }
    rows.push(row);
  }
} finally {
  await browser.close();
  await senderBrowser?.close();
}
console.log(`\nnarrow link, ${width}x${height}@30 (the capture path's rate ${(partRate / 1e6).toFixed(2)} Mbit/s)`);
console.log('| link | host | Chromium sender |');
console.log('|---|---|---|');
for (const r of rows) console.log(`| ${r.what} | ${r.host ? describe(r.host) : '-'} | ${r.chromium ? describe(r.chromium) : '-'} |`);
if (rows.some((r) => r.chromium && !r.chromium.error)) {
  console.log('\nChromium sender, what its encoder did in the measured stretch:');
  for (const r of rows) if (r.chromium && !r.chromium.error) console.log(`- ${r.what}: ${describeEncoder(r.chromium.encoder)}`);
}
