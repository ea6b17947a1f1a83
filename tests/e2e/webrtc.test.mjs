// Headless Chromium as the offering viewer against the host's answerer (loopback only): the
// answer's contents, decoded frames of a private Xvfb screen captured through the hub, and the
// end of the session from either side.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';
import { acceptAnswer, launchViewer, makeOffer, startHost, videoStats, waitUntil } from './viewer.mjs';

const hostBinary = process.env.TAMSVELO_LOOPBACK_HOST;
const pointerProbe = process.env.TAMSVELO_POINTER_PROBE;
const width = 1280;
const height = 720;

// The offer's H.264 payload type with packetization mode 1 and the given profile.
function h264Payload(sdp, profile) {
  for (const m of sdp.matchAll(/a=fmtp:(\d+) (.*)/g)) {
    const params = m[2].toLowerCase();
    if (params.includes('packetization-mode=1') && params.includes(`profile-level-id=${profile}`)) {
      const pt = m[1];
      if (new RegExp(`a=rtpmap:${pt} H264/90000`, 'i').test(sdp)) return pt;
    }
  }
  return null;
}

let host;
let displayLine;

// Where the pointer of the host's private screen is, as "x y".
function hostPointer(display) {
  return execFileSync(pointerProbe, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }).trim();
}

// What is held down on the host's private screen: "<button mask> <key codes or ->".
function hostHeld(display) {
  return execFileSync(pointerProbe, ['held'], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }).trim();
}

before(() => {
  assert.ok(hostBinary, 'TAMSVELO_LOOPBACK_HOST names the host program');
  host = startHost(hostBinary, ['--xvfb', '--width', String(width), '--height', String(height)]);
  displayLine = host.waitFor((m) => m.display !== undefined, 30000, 'display');
  displayLine.catch(() => {});  // awaited (and reported) by the test that needs it
});
after(async () => {
  await host?.stop();
});

test('an offer the stack cannot apply is rejected with its text; the next one streams and the host closes it', async () => {
  const viewer = await launchViewer();
  try {
    const offer = await makeOffer(viewer.page);
    host.send({ offer: offer.replace(/a=setup:actpass/g, 'a=setup:holdconn') });
    const rejected = await host.waitFor((m) => m.reject !== undefined || m.answer !== undefined, 30000, 'reject');
    assert.equal(rejected.reject, "media 0 contains unknown 'setup' attribute, 'holdconn'");

    host.lines.length = 0;
    host.send({ offer });
    const { answer } = await host.waitFor((m) => m.answer !== undefined || m.reject !== undefined, 30000, 'answer');
    assert.ok(answer, 'the second offer is answered');
    const pt = h264Payload(offer, '42e01f');
    assert.ok(pt, 'Chromium offers constrained baseline 42e01f');
    assert.match(answer, new RegExp(`^m=video \\d+ [A-Z/]+ ${pt}( |\\r)`, 'm'));
    assert.match(answer, new RegExp(`a=rtpmap:${pt} H264/90000`));
    assert.match(answer, new RegExp(`a=fmtp:${pt} .*packetization-mode=1`));
    assert.match(answer, new RegExp(`a=fmtp:${pt} .*profile-level-id=42e01f`));
    for (const fb of ['nack', 'nack pli', 'transport-cc'])
      assert.match(answer, new RegExp(`a=rtcp-fb:${pt} ${fb}\\r`), fb);
    assert.match(answer, /a=extmap:\d+ http:\/\/www\.ietf\.org\/id\/draft-holmer-rmcat-transport-wide-cc-extensions-01/);
    // Chromium offers the playout-delay limits; the answer takes them under the offer's id.
    const delayId = offer.match(/a=extmap:(\d+) http:\/\/www\.webrtc\.org\/experiments\/rtp-hdrext\/playout-delay\r/)?.[1];
    assert.ok(delayId, 'Chromium offers the playout-delay extension');
    assert.match(answer, new RegExp(`a=extmap:${delayId} http://www\\.webrtc\\.org/experiments/rtp-hdrext/playout-delay\r`));
    assert.match(answer, /a=msid:tamsvelo screen\r/);
    assert.match(answer, /a=candidate:\S+ 1 UDP \d+ 127\.0\.0\.1 \d+ typ host/i);
    assert.match(answer, /a=sendonly/);

    await acceptAnswer(viewer.page, answer);
    const stats = await waitUntil(async () => {
      const s = await videoStats(viewer.page);
      return s && s.framesDecoded > 0 && s.frameWidth === width && s.frameHeight === height ? s : null;
    }, 60000, 'decoded frames of the Xvfb screen');
    // The media SSRC is the one the answer names for the track, so the page's video shows it.
    assert.match(answer, new RegExp(`a=ssrc:${stats.ssrc} msid:tamsvelo screen\r`));
    await waitUntil(() => viewer.page.evaluate((w) => window.video?.videoWidth === w, width), 30000, 'video element');
    // The data channel task answered the channel's opening with the monitor list.
    const monitors = await waitUntil(
      () => viewer.page.evaluate(() => window.dcMessages.find((m) => m.includes('"monitors"'))), 20000, 'monitors');
    const parsed = JSON.parse(monitors);
    assert.equal(parsed.list.length, 1);
    assert.equal(parsed.list[0].w, width);
    // Messages from the viewer reach the host's task in order, and its replies come back.
    await viewer.page.evaluate(() => {
      window.dc.send(JSON.stringify({ t: 'mon', i: 3 }));
      window.dc.send(new TextEncoder().encode(JSON.stringify({ t: 'mon', i: 0 })));
    });
    await waitUntil(
      () => viewer.page.evaluate(() => window.dcMessages.filter((m) => m.includes('"t":"cur"')).length === 2), 20000, 'cur');
    assert.deepEqual(
      await viewer.page.evaluate(() => window.dcMessages.filter((m) => m.includes('"t":"cur"'))),
      ['{"i":3,"t":"cur"}', '{"i":0,"t":"cur"}']);

    // The viewer's pointer moves reach the host's screen through the data channel: 0.25 and 0.75
    // across the 1280 x 720 monitor are the pixel (320, 539). Sent again while waiting, as the
    // session learns the streamed monitor's rectangle on its own tick.
    assert.ok(pointerProbe, 'TAMSVELO_POINTER_PROBE names the pointer probe');
    const { display } = await displayLine;
    await waitUntil(async () => {
      await viewer.page.evaluate(() => window.dc.send(JSON.stringify({ t: 'mm', x: 0.25, y: 0.75 })));
      return hostPointer(display) === '320 539';
    }, 20000, 'host pointer at 320, 539');
    await viewer.page.evaluate(() => window.dc.send(JSON.stringify({ t: 'mm', x: 1, y: 0 })));
    await waitUntil(() => hostPointer(display) === '1279 0', 20000, 'host pointer at 1279, 0');
    // Choosing a monitor is answered with the accepted index.
    await viewer.page.evaluate(() => window.dc.send(JSON.stringify({ t: 'mon', i: 0 })));
    await waitUntil(
      () => viewer.page.evaluate(() => window.dcMessages.includes('{"i":0,"t":"cur"}')), 20000, 'cur reply');

    await host.waitFor((m) => m.log === '연결 상태: connected', 30000, 'connected line');
    host.send({ close: true });
    await host.waitFor((m) => m.closed === true, 30000, 'closed');
    await host.waitFor((m) => m.log === '연결 상태: closed', 30000, 'closed line');
    await host.waitFor((m) => m.log === '스트리밍 종료', 30000, 'end line');
    await host.waitFor((m) => m.hub_stopped !== undefined, 30000, 'hub stopped');
  } finally {
    await viewer.close();
  }
});

test('two viewers offering at once get two sessions; the offered monitor is the one captured', async () => {
  const a = await launchViewer();
  const b = await launchViewer();
  try {
    host.lines.length = 0;
    const [offerA, offerB] = await Promise.all([makeOffer(a.page), makeOffer(b.page)]);
    host.send({ offer: offerA, mon: 7, id: 'a' });
    host.send({ offer: offerB, id: 'b' });
    const answerA = await host.waitFor((m) => m.id === 'a', 60000, 'answer a');
    const answerB = await host.waitFor((m) => m.id === 'b', 60000, 'answer b');
    assert.ok(answerA.answer && answerB.answer);
    const ufrag = (sdp) => sdp.match(/a=ice-ufrag:(\S+)/)[1];
    assert.notEqual(ufrag(answerA.answer), ufrag(answerB.answer));
    await acceptAnswer(a.page, answerA.answer);
    await acceptAnswer(b.page, answerB.answer);
    // Viewer B follows the primary monitor; viewer A's session captures monitor 7 as offered.
    await host.waitFor((m) => m.capture_started === 7, 60000, 'capture of monitor 7');
    await waitUntil(async () => (await videoStats(b.page))?.framesDecoded > 0, 60000, 'frames for the second viewer');
    assert.ok(host.lines.some((m) => m.capture_started === 0));
    // Both sessions end here, so that nothing of theirs reaches the next test.
    host.send({ close: true });
    await waitUntil(() => host.lines.filter((m) => m.closed).length === 2, 30000, 'both closed');
    await waitUntil(() => host.lines.filter((m) => m.log === '스트리밍 종료').length === 2, 30000, 'both ended');
  } finally {
    await a.close();
    await b.close();
  }
});

// However the host is told to end while a session streams, it ends that session (its connection
// closed, its streaming task and capture thread finished) before it exits, and exits cleanly: the
// runtime and the screen those still use go last.
for (const ending of [
  { how: 'closes the session and quits at once', end: (h) => { h.send({ close: true }); h.send({ quit: true }); } },
  { how: 'quits with the session open', end: (h) => h.send({ quit: true }) },
  { how: 'loses its input with the session open', end: (h) => h.endInput() },
]) {
  test(`a host that ${ending.how} ends the session before it exits`, async () => {
    const own = startHost(hostBinary, ['--xvfb', '--width', '640', '--height', '360']);
    const viewer = await launchViewer();
    try {
      await own.waitFor((m) => m.display !== undefined, 30000, 'display');
      const offer = await makeOffer(viewer.page);
      own.send({ offer });
      const { answer } = await own.waitFor((m) => m.answer !== undefined || m.reject !== undefined, 30000, 'answer');
      assert.ok(answer);
      await acceptAnswer(viewer.page, answer);
      await waitUntil(async () => (await videoStats(viewer.page))?.framesDecoded > 0, 60000, 'decoded frames');
      await own.waitFor((m) => m.log === '연결 상태: connected', 30000, 'connected line');
      ending.end(own);
      const exit = await Promise.race([own.exited, new Promise((r) => setTimeout(() => r(null), 30000))]);
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.ok(own.lines.some((m) => m.closed === true), 'the session was closed');
      assert.ok(own.lines.some((m) => m.log === '스트리밍 종료'), 'its streaming ended');
      assert.ok(own.lines.some((m) => m.hub_stopped === 0), 'its capture thread ended');
    } finally {
      await own.stop();
      await viewer.close();
    }
  });
}

test('a viewer that closes its connection ends the session', async () => {
  const viewer = await launchViewer();
  try {
    host.lines.length = 0;
    const offer = await makeOffer(viewer.page);
    host.send({ offer });
    const { answer } = await host.waitFor((m) => m.answer !== undefined || m.reject !== undefined, 30000, 'answer');
    assert.ok(answer);
    await acceptAnswer(viewer.page, answer);
    await waitUntil(async () => (await videoStats(viewer.page))?.framesDecoded > 0, 60000, 'decoded frames');
    await host.waitFor((m) => m.log === '연결 상태: connected', 30000, 'connected line');
    await viewer.page.evaluate(() => window.pc.close());
    // Without the viewer's answers to the keepalive checks the connection fails.
    const ended = await host.waitFor(
      (m) => ['연결 상태: disconnected', '연결 상태: failed', '연결 상태: closed'].includes(m.log), 120000, 'end state');
    assert.ok(ended);
    await host.waitFor((m) => m.log === '스트리밍 종료', 30000, 'end line');
    await host.waitFor((m) => m.hub_stopped !== undefined, 30000, 'hub stopped');
  } finally {
    await viewer.close();
  }
});

// Hostile or broken offers: each is answered or refused with a text, the host lives on, and a good
// offer right after it streams.
test('absurd offers are answered or refused and the next good offer streams', async () => {
  const swapSections = (sdp) => {
    const video = sdp.indexOf('m=video');
    const app = sdp.indexOf('m=application');
    const tail = sdp.slice(app).replace(/\r\n$/, '');
    return `${sdp.slice(0, video)}${tail}\r\n${sdp.slice(video, app)}`;
  };
  const cases = [
    { what: 'data-channel section before the video section', make: swapSections, answered: true },
    // Cut inside the video section: what is left may still be a valid offer.
    { what: 'truncated', make: (sdp) => sdp.slice(0, Math.floor(sdp.length / 2)), either: true },
    { what: 'no fingerprint', make: (sdp) => sdp.replace(/a=fingerprint:[^\r\n]*\r\n/g, '') },
    { what: 'oversized', make: (sdp) => sdp + 'a=x-pad:'.padEnd(1000, 'x').concat('\r\n').repeat(80),
      reason: 'offer가 너무 큼 (최대 65536바이트)' },
    { what: 'too many candidates', reason: 'offer의 ICE 후보가 너무 많음 (최대 64개)',
      make: (sdp) => sdp.replace(/(a=mid:0\r\n)/,
        (m) => m + Array.from({ length: 100 }, (_, i) =>
          `a=candidate:${i} 1 udp 2122260223 127.0.0.1 ${40000 + i} typ host\r\n`).join('')) },
  ];
  for (const c of cases) {
    const viewer = await launchViewer();
    try {
      host.lines.length = 0;
      const offer = await makeOffer(viewer.page);
      host.send({ offer: c.make(offer), id: 'bad' });
      const reply = await host.waitFor((m) => m.id === 'bad', 30000, `reply to ${c.what}`);
      if (c.answered) assert.ok(reply.answer, `${c.what}: answered`);
      else if (!c.either) assert.ok(reply.reject, `${c.what}: refused`);
      if (c.reason) assert.equal(reply.reject, c.reason, c.what);
      if (reply.reject) assert.ok(reply.reject.length > 0, `${c.what}: a reason`);

      host.send({ offer, id: 'good' });
      const good = await host.waitFor((m) => m.id === 'good', 30000, `answer after ${c.what}`);
      assert.ok(good.answer, `the good offer after ${c.what} is answered`);
      await acceptAnswer(viewer.page, good.answer);
      await waitUntil(async () => (await videoStats(viewer.page))?.framesDecoded > 0, 60000,
        `frames after ${c.what}`);
      for (const id of reply.answer ? ['bad', 'good'] : ['good']) {
        host.send({ close: true, id });
        await host.waitFor((m) => m.closed && m.id === id, 30000, `${id} closed after ${c.what}`);
      }
    } finally {
      await viewer.close();
    }
  }
});

// A viewer that hangs up (pc.close()) or whose browser is killed: the session ends within 2 s and
// 10 s, and the key and button it held are released on the host's screen.
for (const ending of [{ how: 'closes its connection', limitMs: 2000 }, { how: 'is killed', limitMs: 10000 }]) {
  test(`a viewer that ${ending.how} ends the session within ${ending.limitMs} ms and nothing stays pressed`, async () => {
    const viewer = await launchViewer();
    try {
      host.lines.length = 0;
      const offer = await makeOffer(viewer.page);
      host.send({ offer, id: ending.how });
      const { answer } = await host.waitFor((m) => m.id === ending.how, 30000, 'answer');
      assert.ok(answer);
      await acceptAnswer(viewer.page, answer);
      await waitUntil(async () => (await videoStats(viewer.page))?.framesDecoded > 0, 60000, 'decoded frames');
      await waitUntil(
        () => viewer.page.evaluate(() => window.dc.readyState === 'open'), 20000, 'data channel open');
      const { display } = await displayLine;
      // Input reaches the screen once the session knows the monitor's rectangle.
      await waitUntil(async () => {
        await viewer.page.evaluate(() => window.dc.send(JSON.stringify({ t: 'mm', x: 0.5, y: 0.5 })));
        return hostPointer(display) === '640 360';
      }, 20000, 'pointer on the host');
      await viewer.page.evaluate(() => {
        window.dc.send(JSON.stringify({ t: 'kd', c: 'ShiftLeft' }));
        window.dc.send(JSON.stringify({ t: 'md', b: 2 }));
      });
      // Button 3 (right) in the mask, key code 50 (left Shift).
      await waitUntil(() => hostHeld(display) === '1024 50', 20000, 'shift and the right button held');

      const start = Date.now();
      if (ending.how === 'is killed') assert.ok(viewer.kill(), 'the browser process was found');
      else await viewer.page.evaluate(() => window.pc.close());
      await host.waitFor((m) => m.log === '스트리밍 종료', ending.limitMs + 20000, 'end line');
      const endedMs = Date.now() - start;
      console.log(`viewer ${ending.how}: session ended after ${endedMs} ms`);
      assert.ok(endedMs <= ending.limitMs, `ended after ${endedMs} ms`);
      assert.ok(host.lines.some((m) => m.log === '연결 상태: disconnected'), 'reported disconnected');
      await waitUntil(() => hostHeld(display) === '0 -', 2000, 'nothing held');
      await host.waitFor((m) => m.hub_stopped !== undefined, 30000, 'hub stopped');
    } finally {
      await viewer.close();
    }
  });
}

// Sessions of every ending, repeated: afterwards the host has its idle threads and descriptors
// again, and its memory stays within a small bound.
test('every ending of a session returns threads, descriptors and memory to idle', async () => {
  const rounds = 3;
  // Memory is judged twice: by the allocator's bytes in use (a session that left something behind
  // would leave it in use, 18 times over; measured: under 1 MB for all 18 sessions), and by the
  // resident size as users see it, with the allocator as the program sets it up (no environment
  // setting), which must come back to within 15 MB of idle.
  const memoryBoundKb = 4 * 1024;
  const residentBoundKb = 15 * 1024;
  const leakHost = startHost(hostBinary, ['--width', '320', '--height', '240', '--connect-timeout-ms', '2000']);
  let n = 0;
  const stats = async () => {
    leakHost.lines.length = 0;
    leakHost.send({ stats: true });
    return (await leakHost.waitFor((m) => m.stats, 10000, 'stats')).stats;
  };
  const offerAndReply = async (sdp) => {
    const id = `s${++n}`;
    leakHost.send({ offer: sdp, id });
    return { id, reply: await leakHost.waitFor((m) => m.id === id, 30000, `reply ${id}`) };
  };
  // Each ending resolves once the host has ended the session (its streaming task has finished).
  const ended = (before) => waitUntil(
    () => leakHost.lines.filter((m) => m.log === '스트리밍 종료').length > before, 30000, 'session end');
  const streamingEnds = () => leakHost.lines.filter((m) => m.log === '스트리밍 종료').length;
  const connect = async (viewer, answer) => {
    await acceptAnswer(viewer.page, answer);
    await waitUntil(async () => (await videoStats(viewer.page))?.framesDecoded > 0, 60000, 'frames');
  };
  const endings = {
    'rejected by us': async (viewer) => {
      const { reply } = await offerAndReply((await makeOffer(viewer.page)).replace(/H264\/90000/g, 'H263/90000'));
      assert.ok(reply.reject);
    },
    'rejected by webrtcbin': async (viewer) => {
      const { reply } = await offerAndReply((await makeOffer(viewer.page)).replace(/a=setup:actpass/g, 'a=setup:holdconn'));
      assert.ok(reply.reject);
    },
    'never connected': async (viewer) => {
      const before = leakHost.lines.filter((m) => m.log === '30초 안에 연결되지 않음').length;
      const { reply } = await offerAndReply(await makeOffer(viewer.page));
      assert.ok(reply.answer);
      await waitUntil(() => leakHost.lines.filter((m) => m.log === '30초 안에 연결되지 않음').length > before, 30000,
        'connection deadline');
    },
    'closed by the host': async (viewer) => {
      const { id, reply } = await offerAndReply(await makeOffer(viewer.page));
      const before = streamingEnds();
      await connect(viewer, reply.answer);
      leakHost.send({ close: true, id });
      await ended(before);
    },
    'closed by the viewer': async (viewer) => {
      const { reply } = await offerAndReply(await makeOffer(viewer.page));
      const before = streamingEnds();
      await connect(viewer, reply.answer);
      await viewer.page.evaluate(() => window.pc.close());
      await ended(before);
    },
    'viewer killed': async () => {
      const viewer = await launchViewer();
      try {
        const { reply } = await offerAndReply(await makeOffer(viewer.page));
        const before = streamingEnds();
        await connect(viewer, reply.answer);
        viewer.kill();
        await ended(before);
      } finally {
        await viewer.close();
      }
    },
  };
  const viewer = await launchViewer();
  try {
    const settled = async (idle) => {
      // Connections are torn down off the runtime's threads: give them a moment.
      let now;
      await waitUntil(async () => {
        now = await stats();
        return now.threads === idle.threads && now.fds === idle.fds && now.heap_kb - idle.heap_kb <= memoryBoundKb &&
          now.rss_kb - idle.rss_kb <= residentBoundKb;
      }, 15000, 'threads, descriptors and memory back to idle').catch(() => {});
      return now;
    };
    // One of each first: the first session loads GStreamer's plugins and starts its clock thread.
    for (const run of Object.values(endings)) await run(viewer);
    await new Promise((r) => setTimeout(r, 2000));
    const idle = await stats();
    for (let round = 0; round < rounds; ++round) {
      for (const run of Object.values(endings)) await run(viewer);
      console.log(`after round ${round + 1}: ${JSON.stringify(await stats())}`);
    }
    const after = await settled(idle);
    console.log(`idle ${JSON.stringify(idle)}, after ${rounds} sessions of each of ${Object.keys(endings).length} endings ${JSON.stringify(after)}`);
    assert.equal(after.threads, idle.threads, 'threads');
    assert.equal(after.fds, idle.fds, 'descriptors');
    assert.ok(after.heap_kb - idle.heap_kb <= memoryBoundKb,
      `memory in use grew by ${after.heap_kb - idle.heap_kb} kB (resident by ${after.rss_kb - idle.rss_kb} kB)`);
    assert.ok(after.rss_kb - idle.rss_kb <= residentBoundKb, `resident size grew by ${after.rss_kb - idle.rss_kb} kB`);
  } finally {
    await viewer.close();
    await leakHost.stop();
  }
});
