// The host behind a narrow link: 1 Mbit/s with a 200 ms drop-tail queue, through a user-space UDP
// relay on loopback, streaming a moving 1920 x 1080 desktop to headless Chromium. What the host
// sends stays within the link, and the viewer keeps decoding all along.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { test } from 'node:test';
import { pointCandidatesAt, startLinkRelay } from './link_relay.mjs';
import { acceptAnswer, collectFrames, launchViewer, makeOffer, startHost, waitUntil } from './viewer.mjs';

const hostBinary = process.env.TAMSVELO_LOOPBACK_HOST;
const painterBinary = process.env.TAMSVELO_LINK_PAINTER;
const link = 1_000_000;
const seconds = 15;
// The start on a narrow link: the first picture (a ~100 KB key frame) leaves whole and probes the
// link, the link drops what its queue cannot hold, and a second key frame follows at the link's
// rate. On a loaded machine that exchange alone can take seconds; what is checked is the stream
// after it.
const settleMs = 3000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('at 1 Mbit/s the host keeps to the link and the viewer keeps decoding', async () => {
  assert.ok(hostBinary && painterBinary, 'TAMSVELO_LOOPBACK_HOST and TAMSVELO_LINK_PAINTER name the programs');
  const relay = await startLinkRelay({ rateBps: link, queueMs: 200 });
  const host = startHost(hostBinary, ['--xvfb', '--width', '1920', '--height', '1080']);
  const viewer = await launchViewer();
  let painter;
  try {
    const { display } = await host.waitFor((m) => m.display !== undefined, 30000, 'display');
    painter = spawn(painterBinary, ['desktop'], { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'ignore', 'inherit'] });
    const offer = await makeOffer(viewer.page);
    host.send({ offer: pointCandidatesAt(offer, relay.senderFacingPort) });
    const { answer } = await host.waitFor((m) => m.answer !== undefined || m.reject !== undefined, 30000, 'answer');
    assert.ok(answer, 'the host answers');
    await acceptAnswer(viewer.page, pointCandidatesAt(answer, relay.receiverFacingPort));
    await waitUntil(() => viewer.page.evaluate(() => !!window.video), 30000, 'video');
    await collectFrames(viewer.page);
    await waitUntil(() => viewer.page.evaluate(() => window.presented.length > 0), 30000, 'first frame');
    await sleep(settleMs);

    const from = relay.now();
    const pageFrom = await viewer.page.evaluate(() => performance.now());
    await sleep(seconds * 1000);
    const to = relay.now();
    const pageTo = await viewer.page.evaluate(() => performance.now());

    const sent = relay.bytesPerSecond(from, to);
    const mean = (sent.reduce((a, b) => a + b, 0) * 8) / sent.length;
    assert.ok(mean <= 1.1 * link, `the host sent ${(mean / 1e6).toFixed(2)} Mbit/s into a ${link / 1e6} Mbit/s link`);

    // Decoding goes on in every third of the time, not only at the start.
    const times = await viewer.page.evaluate(() => window.presented);
    const third = (pageTo - pageFrom) / 3;
    for (let i = 0; i < 3; ++i) {
      const n = times.filter((t) => t >= pageFrom + i * third && t < pageFrom + (i + 1) * third).length;
      assert.ok(n >= 3, `${n} frames decoded in ${(third / 1000).toFixed(1)} s (part ${i + 1} of 3)`);
    }
    assert.equal(await viewer.page.evaluate(() => window.pc.connectionState), 'connected');
  } finally {
    painter?.stdin.end();
    host.send({ close: true });
    await host.stop();
    await viewer.close();
    relay.close();
  }
});
