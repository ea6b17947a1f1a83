// The real program as a host on the loopback test service's relay, and headless Chromium as a
// viewer device of the same (or another) account that reaches it only through the relay: its
// offers and the host's answers travel as `signal`s.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { App, signedIn, startTestService, startXvfb, until } from '../shell/harness.mjs';
import { launchViewer } from './viewer.mjs';

export const EMAIL = 'a@example.com';
export const accounts = {
  accounts: {
    'tok-host': { email: EMAIL },
    'tok-viewer': { email: EMAIL },
    'tok-other': { email: 'b@example.com' },
  },
  // Another account's offer must reach the host for the host to refuse it.
  relay: { cross_account: true },
};

export { startTestService, until };

// The real program under an X server of its own, signed in as `token`, online at the relay.
export async function startHost(svc, token = 'tok-host') {
  const xvfb = await startXvfb(1280, 720);
  let app;
  try {
    app = await App.start([], signedIn(svc.url, token, { ...xvfb.env }));
  } catch (e) {
    await xvfb.stop();
    throw e;
  }
  const dataDir = join(app.home.env.XDG_CONFIG_HOME, 'com.tamsvelo.tamsvelo');
  const host = {
    app,
    pid: app.proc.child.pid,
    logFile: join(dataDir, 'tamsvelo.log'),
    log() {
      return existsSync(this.logFile) ? readFileSync(this.logFile, 'utf8') : '';
    },
    alive: () => app.alive,
    async stop() {
      await app.stop();
      await xvfb.stop();
    },
  };
  host.id = await until('the host online at the relay', async () => {
    const d = (await svc.admin('GET', '/admin/relay')).devices.find((x) => x.online && x.name === '테스트 PC');
    return d?.id;
  }, 60_000);
  return host;
}

// Threads, descriptors and memory of a process, from /proc. `threads` leaves out the web
// engine's worker pool (ThreadPool…), which grows and shrinks by several threads on its own.
export function processFigures(pid) {
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)[1]);
  const names = [];
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    try {
      names.push(readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim());
    } catch {}  // the thread ended meanwhile
  }
  return {
    // A peer connection's own threads carry its element's name (webrtcbinN:pc, webrtcbinN:ice).
    peer_connections: new Set(names.filter((n) => n.startsWith('webrtcbin')).map((n) => n.split(':')[0])).size,
    threads: names.filter((n) => !n.startsWith('ThreadPool')).length,
    all_threads: names.length,
    fds: readdirSync(`/proc/${pid}/fd`).length,
    rss_kb: kb('Rss'),
    pss_kb: kb('Pss'),
  };
}

// In the viewer's page: relay connections (by name) and peer connections (by name).
const pageClient = () => {
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  window.T = {
    relays: {},
    peers: {},
    async connect(name, url, token) {
      const ws = new WebSocket(url);
      const inbox = [];
      ws.onmessage = (e) => {
        try {
          inbox.push({ ...JSON.parse(e.data), at: performance.now() });
        } catch {}
      };
      await new Promise((resolve, reject) => {
        ws.onopen = resolve;
        ws.onerror = () => reject(new Error('the relay refused the connection'));
      });
      this.relays[name] = { ws, inbox };
      const next = async (type) => {
        for (let i = 0; i < 500; i++) {
          const m = inbox.find((x) => x.type === type || x.type === 'error');
          if (m) return m;
          await pause(20);
        }
        throw new Error(`no ${type} from the relay`);
      };
      ws.send(JSON.stringify({ type: 'auth', token }));
      const authed = await next('authed');
      if (authed.type !== 'authed') throw new Error(JSON.stringify(authed));
      ws.send(JSON.stringify({ type: 'register', id: null, name: `viewer ${name}`, os: 'Linux', ver: '0.0.1' }));
      const registered = await next('registered');
      if (registered.type !== 'registered') throw new Error(JSON.stringify(registered));
      return registered.id;
    },
    send(name, text) {
      this.relays[name].ws.send(text);
    },
    signal(name, to, data) {
      this.send(name, JSON.stringify({ type: 'signal', to, data }));
    },
    // What the relay brought `name` from `from` (signals' data, with their arrival time).
    signals(name, from) {
      return this.relays[name].inbox
        .filter((m) => m.type === 'signal' && (from === undefined || m.from === from))
        .map((m) => ({ ...m.data, at: m.at }));
    },
    errors(name) {
      return this.relays[name].inbox.filter((m) => m.type === 'error');
    },
    // A receive-only video offer with the data channel `input`, gathered, loopback candidates only.
    async offer(key) {
      const pc = new RTCPeerConnection({ iceServers: [] });
      const peer = { pc, messages: [], video: null };
      this.peers[key] = peer;
      pc.addTransceiver('video', { direction: 'recvonly' });
      peer.dc = pc.createDataChannel('input');
      peer.dc.onmessage = (e) => peer.messages.push(e.data);
      pc.ontrack = (e) => {
        const video = document.createElement('video');
        video.muted = true;
        video.autoplay = true;
        video.srcObject = new MediaStream([e.track]);
        document.body.appendChild(video);
        peer.video = video;
      };
      await pc.setLocalDescription(await pc.createOffer());
      for (let i = 0; i < 250 && pc.iceGatheringState !== 'complete'; i++) await pause(20);
      return pc.localDescription.sdp
        .split('\r\n')
        .filter((l) => !l.startsWith('a=candidate:') || l.includes(' 127.0.0.1 '))
        .join('\r\n');
    },
    async accept(key, sdp) {
      await this.peers[key].pc.setRemoteDescription({ type: 'answer', sdp });
    },
    async frames(key) {
      const peer = this.peers[key];
      if (!peer) return 0;
      for (const s of (await peer.pc.getStats()).values())
        if (s.type === 'inbound-rtp' && s.kind === 'video') return s.framesDecoded ?? 0;
      return 0;
    },
    state(key) {
      return this.peers[key]?.pc.connectionState;
    },
    close(key) {
      const peer = this.peers[key];
      if (!peer) return;
      peer.pc.close();
      peer.video?.remove();
      delete this.peers[key];
    },
  };
};

// Headless Chromium with the page client, its relay connections made on demand.
export async function startViewer(svc) {
  const viewer = await launchViewer();
  const page = viewer.page;
  await page.evaluate(pageClient);
  const wsUrl = svc.url.replace('http://', 'ws://') + '/ws';
  const v = {
    viewer,
    page,
    // Connects the relay connection `name` with `token`; answers its device id.
    connect: (name, token) => page.evaluate(([n, u, t]) => window.T.connect(n, u, t), [name, wsUrl, token]),
    signal: (name, to, data) => page.evaluate(([n, to, d]) => window.T.signal(n, to, d), [name, to, data]),
    signals: (name, from) => page.evaluate(([n, f]) => window.T.signals(n, f), [name, from]),
    errors: (name) => page.evaluate((n) => window.T.errors(n), name),
    offer: (key) => page.evaluate((k) => window.T.offer(k), key),
    accept: (key, sdp) => page.evaluate(([k, s]) => window.T.accept(k, s), [key, sdp]),
    frames: (key) => page.evaluate((k) => window.T.frames(k), key),
    state: (key) => page.evaluate((k) => window.T.state(k), key),
    closePeer: (key) => page.evaluate((k) => window.T.close(k), key),
    // The first signal from `from` on `name` arriving after `since` that `pred` accepts.
    async waitSignal(name, from, pred, what, since = -1, timeout = 30_000) {
      return until(what, async () => (await v.signals(name, from)).find((d) => d.at > since && pred(d)), timeout);
    },
    // The page's clock, for `since`.
    now: () => page.evaluate(() => performance.now()),
    // Offers as `key` with `sid` to `host` over `name`; accepts the answer; answers it.
    async call(name, host, key, sid) {
      const since = await v.now();
      const sdp = await v.offer(key);
      await v.signal(name, host, { kind: 'offer', sid, sdp: { type: 'offer', sdp } });
      const reply = await v.waitSignal(name, host, (d) => d.kind === 'answer' || d.kind === 'reject', `an answer to ${key}`, since);
      assert.equal(reply.kind, 'answer', JSON.stringify(reply));
      await v.accept(key, reply.sdp.sdp);
      return reply;
    },
    // Waits until the peer `key` has decoded more than `beyond` frames; answers the count.
    async framesBeyond(key, beyond, timeout = 30_000) {
      return until(`${key} decoding beyond ${beyond} frames`, async () => {
        const n = await v.frames(key);
        return n > beyond && n;
      }, timeout);
    },
    close: () => viewer.close(),
  };
  return v;
}
