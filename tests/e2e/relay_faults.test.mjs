// Faults around the real program as a host on the relay, viewed by headless Chromium: the service
// going away mid-session, garbage on the data channel, a flood of signals, many sessions in a
// row. The program must live through all of it, keep streaming where the peers are still there,
// and give back its threads, descriptors and memory afterwards.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { stopAll } from '../shell/harness.mjs';
import { accounts, processFigures, startHost, startTestService, startViewer, until } from './relay_peer.mjs';

let svc, host, v;
let relayName = 'a';  // the viewer's current relay connection

before(async () => {
  svc = await startTestService(accounts);
  host = await startHost(svc);
  v = await startViewer(svc);
  await v.connect(relayName, 'tok-viewer');
  // One whole session first: the libraries a session loads stay loaded, and are not a leak.
  await v.call(relayName, host.id, 'warm', 'warm');
  await v.framesBeyond('warm', 1);
  await endSession('warm', 'warm');
});

after(async () => {
  await v?.close();
  await host?.stop();
  await stopAll();
  await svc?.stop();
});

// Ends the session `sid` with a bye and waits for its streaming to end.
async function endSession(key, sid) {
  const since = await v.now();
  await v.signal(relayName, host.id, { kind: 'bye', sid });
  // Its status lines go back on the relay connection that carried the offer: after the service
  // came back, only the picture tells.
  await until(`${key} to stop`, async () => {
    const ended = (await v.signals(relayName, host.id)).some((d) => d.at > since && d.sid === sid && d.msg === '스트리밍 종료');
    if (ended) return true;
    // A running stream sends at least its once-a-second refresh within 2.5 s.
    const a = await v.frames(key);
    await sleep(2500);
    return (await v.frames(key)) === a;
  });
  await v.closePeer(key);
}

// The host's figures once its thread count has stopped falling (sessions end asynchronously).
async function settled() {
  let last = processFigures(host.pid);
  for (let i = 0; i < 20; i++) {
    await sleep(1000);
    const now = processFigures(host.pid);
    if (now.threads === last.threads && now.fds === last.fds) return now;
    last = now;
  }
  return last;
}

// What a run may leave behind. One leaked session holds about eight threads (capture, webrtcbin's
// and libnice's) and a dozen descriptors (UDP sockets, pipes, event descriptors), so a single
// leaked session breaks the thread and descriptor bounds. Memory moves with the allocator's caches
// (tens of MB up and down between runs), so its bound is 64 MB: a leaked session also keeps its
// 1280×720 capture image (3.7 MB) and encoder frames, and even 1.6 MB a session over 40 fails it.
const BOUNDS = { threads: 3, fds: 6, rss_kb: 64 * 1024 };
function assertBack(what, before, after) {
  console.log(`${what}: before ${JSON.stringify(before)} after ${JSON.stringify(after)}`);
  for (const [k, bound] of Object.entries(BOUNDS))
    assert.ok(after[k] <= before[k] + bound, `${what}: ${k} ${before[k]} -> ${after[k]} (bound +${bound})`);
}

test('the service stopping mid-session: the stream goes on, the relay comes back with it', { timeout: 180_000 }, async () => {
  const before = await settled();
  await v.call(relayName, host.id, 'p1', 's1');
  await v.framesBeyond('p1', 1);
  const id = host.id;
  const port = svc.port;
  await svc.stop();
  const atStop = await v.frames('p1');
  // The host's screen stands still and is refreshed once a second: three seconds of picture
  // without any service.
  await v.framesBeyond('p1', atStop + 3);
  svc = await startTestService(accounts, { port });
  // The host finds the service again on its own (back-off 1, 2, 4 … s) and keeps its id.
  await until('the host back online', async () =>
    (await svc.admin('GET', '/admin/relay')).devices.some((d) => d.id === id && d.online), 60_000);
  assert.ok(host.alive());
  relayName = 'a2';
  await v.connect(relayName, 'tok-viewer');
  // The session outlived its relay connection and ends on a bye through the new one.
  await endSession('p1', 's1');
  assertBack('the service stopping', before, await settled());
});

test('garbage on the data channel leaves the host running and the channel answering', { timeout: 120_000 }, async () => {
  const idle = await settled();
  await v.call(relayName, host.id, 'p2', 's2');
  await v.framesBeyond('p2', 1);
  await until('the data channel open', () => v.page.evaluate(() => window.T.peers.p2.dc.readyState === 'open'));
  const sent = await v.page.evaluate(async () => {
    const dc = window.T.peers.p2.dc;
    const max = Math.min(window.T.peers.p2.pc.sctp?.maxMessageSize || 65536, 256 * 1024);
    let seed = 12345;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
    const bytes = (n) => Uint8Array.from({ length: n }, () => Math.floor(random() * 256));
    const absurd = [
      '{', '}', 'null', '[]', '""', '{"t":null}', '{"t":"mm"}', '{"t":"mm","x":"a","y":{}}',
      '{"t":"mm","x":1e308,"y":-1e308}', '{"t":"mm","x":NaN}', '{"t":"md","b":99}', '{"t":"kd","c":-1}',
      '{"t":"kd","code":"' + 'A'.repeat(10000) + '"}', '{"t":"mon","i":-1}', '{"t":"mon","i":1e20}',
      '{"t":"mon","i":"0"}', '{"t":"' + '\u0000'.repeat(100) + '"}', '['.repeat(100000) + ']'.repeat(100000),
      '{"a":'.repeat(20000) + '1' + '}'.repeat(20000), '\ud800\udfff\ufffe',
    ];
    let count = 0;
    const send = async (m) => {
      while (dc.bufferedAmount > 1 << 20) await new Promise((r) => setTimeout(r, 10));
      try {
        dc.send(m);
        count++;
      } catch (e) {
        // Larger than the host accepts: the browser refuses to send it at all.
        if (!/max-message-size/.test(e.message)) throw e;
      }
    };
    for (let i = 0; i < 200; i++) await send(bytes(1 + Math.floor(random() * 2000)));
    for (let i = 0; i < 200; i++) await send(new TextDecoder().decode(bytes(1 + Math.floor(random() * 500))));
    for (const m of absurd) await send(m);
    for (let i = 0; i < 20; i++) await send(i % 2 ? bytes(max) : 'x'.repeat(max));
    return count;
  });
  console.log(`sent ${sent} garbage messages`);
  const frames = await v.frames('p2');
  await v.framesBeyond('p2', frames + 2);
  await v.page.evaluate(() => window.T.peers.p2.dc.send(JSON.stringify({ t: 'mon', i: 0 })));
  await until('the channel answering', () =>
    v.page.evaluate(() => window.T.peers.p2.messages.includes('{"i":0,"t":"cur"}')));
  assert.ok(host.alive());
  await endSession('p2', 's2');
  assertBack('garbage on the data channel', idle, await settled());
});

test('1,000 signals a second for 10 s through the relay', { timeout: 120_000 }, async () => {
  const idle = await settled();
  await v.call(relayName, host.id, 'p3', 's3');
  await v.framesBeyond('p3', 1);
  const connections = (await svc.admin('GET', '/admin/relay')).connections;
  const sent = await v.page.evaluate(async ([name, to]) => {
    const kinds = [
      (i) => ({ kind: 'noise', n: i }),
      (i) => ({ kind: 'bye', sid: `none-${i}` }),
      (i) => ({ kind: 'offer', sid: `bad-${i}`, sdp: { type: 'offer' } }),
      (i) => ({ kind: 'answer', sid: `x-${i}`, sdp: { type: 'answer', sdp: 'v=0' } }),
      (i) => ({ kind: 'log', msg: '한'.repeat(i % 100), sid: 's3' }),
    ];
    const start = performance.now();
    let i = 0;
    while (i < 10_000) {
      // 10 every 10 ms, catching up when late.
      const due = Math.min(10_000, Math.floor((performance.now() - start) / 10) * 10 + 10);
      for (; i < due; i++) window.T.signal(name, to, kinds[i % kinds.length](i));
      await new Promise((r) => setTimeout(r, 5));
    }
    return { count: i, ms: performance.now() - start };
  }, [relayName, host.id]);
  console.log(`flood: ${sent.count} signals in ${Math.round(sent.ms)} ms`);
  // Every bad offer is refused, in order, on the same connection; the stream went on meanwhile.
  const rejects = await until('every refusal', async () => {
    const r = (await v.signals(relayName, host.id)).filter((d) => d.kind === 'reject');
    return r.length >= 2000 && r;
  }, 60_000);
  assert.equal(rejects.length, 2000);
  for (const r of rejects) assert.equal(r.reason, '잘못된 offer: missing field `sdp`');
  assert.equal((await svc.admin('GET', '/admin/relay')).connections, connections, 'the host reconnected');
  const frames = await v.frames('p3');
  await v.framesBeyond('p3', frames + 2);
  await endSession('p3', 's3');
  assertBack('the flood of signals', idle, await settled());
});

// Half of them end before the first frame (the hub may not have started), every fifth without a
// bye (the host notices the viewer gone on its own).
test('50 sessions one after another, ended in turns by bye and by the viewer closing', { timeout: 300_000 }, async () => {
  const started = Date.now();
  // The first ten fill the caches that sessions share (the allocator's, the web engine's) and are
  // measured from: what the next forty leave behind is what sessions leak.
  let idle;
  for (let n = 0; n < 50; n++) {
    if (n === 10) idle = await settled();
    const key = `c${n}`;
    await v.call(relayName, host.id, key, key);
    if (n % 2) await until(`${key} connected`, async () => (await v.state(key)) === 'connected');
    else await v.framesBeyond(key, 0);
    if (n % 5 === 4) await v.closePeer(key);  // gone without a word: the host notices on its own
    else await endSession(key, key);
  }
  console.log(`50 sessions in ${Date.now() - started} ms`);
  assertBack('the last 40 of 50 sessions', idle, await settled());
  assert.ok(host.alive());
});
