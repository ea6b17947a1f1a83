// A viewer reaches the real program only through the relay: the program signs in to the loopback
// test service under an X server of its own and goes online; headless Chromium, another device of
// the account (or of another account), sends its offers as signals and gets the answers back.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { stopAll } from '../shell/harness.mjs';
import { accounts, processFigures, startHost, startTestService, startViewer, until } from './relay_peer.mjs';

const OTHER_ACCOUNT = '같은 계정의 기기만 접속할 수 있습니다';
let svc, host, v, viewerId;

before(async () => {
  svc = await startTestService(accounts);
  host = await startHost(svc);
  v = await startViewer(svc);
  viewerId = await v.connect('a', 'tok-viewer');
});

after(async () => {
  await v?.close();
  await host?.stop();
  await stopAll();
  await svc?.stop();
});

const withoutTime = ({ at, ...rest }) => rest;
// What the host sent on its relay connections, in order, parsed.
const hostSent = async () =>
  (await svc.admin('GET', '/admin/relay')).received.filter((r) => r.id === host.id).map((r) => ({ ...JSON.parse(r.text), t: r.t }));

test('same account: answered, status lines reach the viewer with its sid, the picture decodes', { timeout: 120_000 }, async () => {
  const reply = await v.call('a', host.id, 'p1', 's1');
  assert.equal(reply.sid, 's1');
  assert.match(reply.sdp.sdp, /a=rtpmap:\d+ H264\/90000/);
  assert.match(reply.sdp.sdp, /a=candidate:\S+ 1 UDP \d+ 127\.0\.0\.1 \d+ typ host/i);
  assert.equal(reply.sdp.type, 'answer');
  await v.framesBeyond('p1', 1);

  const logs = (await v.signals('a', host.id)).filter((d) => d.kind === 'log');
  assert.ok(logs.length > 0);
  for (const l of logs) assert.equal(l.sid, 's1', JSON.stringify(l));
  const lines = logs.map((l) => l.msg);
  assert.ok(lines.includes('연결 상태: connected'), lines.join('\n'));
  assert.ok(lines.some((l) => l.startsWith('소프트웨어 방식 시작')), lines.join('\n'));
  assert.match(host.log(), new RegExp(`\\] ${viewerId} 에서 접속 요청\n`));
});

test("another account's offer is refused without a sid and builds no peer connection", { timeout: 60_000 }, async () => {
  const otherId = await v.connect('b', 'tok-other');
  const peers = processFigures(host.pid).peer_connections;
  const sdp = await v.offer('x');
  await v.signal('b', host.id, { kind: 'offer', sid: 'sx', sdp: { type: 'offer', sdp } });
  const reply = await v.waitSignal('b', host.id, (d) => true, 'the refusal');
  assert.deepEqual(withoutTime(reply), { kind: 'reject', reason: OTHER_ACCOUNT });
  // An answered offer would start sending status lines at once; none come.
  await sleep(1500);
  assert.deepEqual((await v.signals('b', host.id)).map(withoutTime), [{ kind: 'reject', reason: OTHER_ACCOUNT }]);
  assert.doesNotMatch(host.log(), new RegExp(`${otherId} 에서 접속 요청`));
  // Counted by the peer connections' own threads: the thread total also moves with GLib's shared
  // worker pool, whose threads come and go with the running session.
  assert.ok(processFigures(host.pid).peer_connections <= peers, 'no peer connection built');
  await v.closePeer('x');
});

test('unreadable descriptions are refused with the reason, without a sid', { timeout: 60_000 }, async () => {
  const cases = [
    [{ kind: 'offer', sid: 'u1', sdp: 'v=0' }, '잘못된 offer: invalid type: string "v=0", expected struct RTCSessionDescription'],
    [{ kind: 'offer', sid: 'u2', sdp: { type: 'offer' } }, '잘못된 offer: missing field `sdp`'],
    [{ kind: 'offer', sid: 'u3', sdp: { type: 'hello', sdp: '' } },
     '잘못된 offer: unknown variant `hello`, expected one of `offer`, `pranswer`, `answer`, `rollback`'],
    [{ kind: 'offer', sid: 'u4' }, '잘못된 offer: invalid type: null, expected struct RTCSessionDescription'],
  ];
  for (const [data, reason] of cases) {
    const since = await v.now();
    await v.signal('a', host.id, data);
    const reply = await v.waitSignal('a', host.id, (d) => d.kind === 'reject', `the refusal of ${data.sid}`, since);
    assert.deepEqual(withoutTime(reply), { kind: 'reject', reason });
  }
  // The running session is untouched.
  const before = await v.frames('p1');
  await v.framesBeyond('p1', before + 2);
});

test('a second offer under the same key closes the first before it is answered', { timeout: 120_000 }, async () => {
  const since = (await hostSent()).at(-1).t;
  await v.call('a', host.id, 'p2', 's1');
  await v.framesBeyond('p2', 1);
  // On the wire: the first session's closing status comes before the second answer.
  const sent = (await hostSent()).filter((m) => m.t > since && m.type === 'signal');
  const answerAt = sent.findIndex((m) => m.data.kind === 'answer');
  const closedAt = sent.findIndex((m) => m.data.kind === 'log' && /^연결 상태: (closed|failed|disconnected)$/.test(m.data.msg));
  assert.ok(closedAt >= 0 && closedAt < answerAt, JSON.stringify(sent.map((m) => m.data.msg ?? m.data.kind)));
  // And the first picture has stopped while the second goes on.
  const stopped = await v.frames('p1');
  const going = await v.frames('p2');
  await v.framesBeyond('p2', going + 2);
  assert.ok((await v.frames('p1')) <= stopped + 1, 'the first session still streams');
  await v.closePeer('p1');
});

test('bye closes and removes the session: its streaming and capture stop', { timeout: 120_000 }, async () => {
  const running = processFigures(host.pid).threads;
  const since = await v.now();
  await v.signal('a', host.id, { kind: 'bye', sid: 's1' });
  const ended = await v.waitSignal('a', host.id, (d) => d.kind === 'log' && d.msg === '스트리밍 종료', 'the end of streaming', since);
  assert.equal(ended.sid, 's1');
  const stopped = await v.frames('p2');
  await sleep(1500);
  assert.ok((await v.frames('p2')) <= stopped + 1, 'frames still arrive after bye');
  // The capture thread and the session's GStreamer threads end with it.
  await until('fewer host threads', () => processFigures(host.pid).threads < running, 20_000);
  // Removed: a second bye for it finds nothing and says nothing.
  const quiet = await v.now();
  await v.signal('a', host.id, { kind: 'bye', sid: 's1' });
  await sleep(1000);
  assert.deepEqual((await v.signals('a', host.id)).filter((d) => d.at > quiet), []);
  await v.closePeer('p2');
});

test('the relay dropping mid-session leaves the stream running peer to peer', { timeout: 120_000 }, async () => {
  await v.call('a', host.id, 'p3', 's3');
  await v.framesBeyond('p3', 1);
  const before = (await svc.admin('GET', '/admin/relay')).connections;
  assert.equal((await svc.admin('POST', '/admin/relay/drop', { id: host.id })).dropped, 1);
  const atDrop = await v.frames('p3');
  // The host's screen stands still, so it sends its once-a-second refresh: two more frames are about
  // two seconds without the relay.
  await v.framesBeyond('p3', atDrop + 2);
  // The host comes back online under the same id, and the session it kept answers to a bye there.
  await until('the host back online', async () => {
    const r = await svc.admin('GET', '/admin/relay');
    return r.connections > before && r.devices.some((d) => d.id === host.id && d.online);
  }, 30_000);
  const since = await v.now();
  await v.signal('a', host.id, { kind: 'bye', sid: 's3' });
  // A running stream sends at least its refresh within 2.5 s.
  const stopped = await until('the stream to stop', async () => {
    const a = await v.frames('p3');
    await sleep(2500);
    return (await v.frames('p3')) === a && a;
  });
  assert.ok(stopped > atDrop + 2);
  // The status lines of a session belong to the connection it was answered on: none on the new one.
  await sleep(500);
  assert.deepEqual((await v.signals('a', host.id)).filter((d) => d.at > since && d.kind === 'log'), []);
  assert.ok(host.alive());
});
