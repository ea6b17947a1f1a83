// A headless Chromium viewer for loopback sessions with the host program: it offers to receive
// video and opens the data channel `input`, like the product's viewer.
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const chromiumArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

// Asks `fn` five times a second until it answers something that is not false or empty, and
// returns that; throws "timed out: <what>" once `timeoutMs` has passed.
export async function waitUntil(fn, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// From now on the page keeps in window.presented the time of every frame its video presents.
export async function collectFrames(page) {
  await page.evaluate(() => {
    window.presented = [];
    const loop = () => window.video.requestVideoFrameCallback((now) => { window.presented.push(now); loop(); });
    loop();
  });
}

// Starts Chromium with a fresh profile; returns { context, page, close }.
export async function launchViewer() {
  const profile = mkdtempSync(join(tmpdir(), 'tamsvelo-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    context, page, profile,
    // Kills the browser's own process (SIGKILL), as a crash or a pulled plug would end it.
    kill() {
      for (const entry of readdirSync('/proc')) {
        if (!/^\d+$/.test(entry)) continue;
        let cmdline;
        try { cmdline = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0'); } catch { continue; }
        if (cmdline.includes(`--user-data-dir=${profile}`) && !cmdline.some((a) => a.startsWith('--type='))) {
          process.kill(Number(entry), 'SIGKILL');
          return true;
        }
      }
      return false;
    },
    async close() {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The host program as a child process with a line reader.
export function startHost(binary, args = [], env = process.env) {
  const child = spawn(binary, args, { stdio: ['pipe', 'pipe', 'inherit'], env });
  const lines = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (text) => {
    let msg;
    try { msg = JSON.parse(text); } catch { return; }
    lines.push(msg);
    for (const w of [...waiters]) if (w.pred(msg)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(msg); }
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    lines,
    // How the program ended: { code, signal }.
    exited,
    send(obj) { child.stdin.write(JSON.stringify(obj) + '\n'); },
    // Ends the program's input without a word, as a parent that dies would.
    endInput() { child.stdin.end(); },
    // The first line (already seen or coming) that matches.
    waitFor(pred, timeoutMs = 30000, what = 'host line') {
      const seen = lines.find(pred);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const w = { pred };
        const timer = setTimeout(() => {
          const i = waiters.indexOf(w);
          if (i >= 0) { waiters.splice(i, 1); reject(new Error(`timed out waiting for ${what}`)); }
        }, timeoutMs);
        w.resolve = (msg) => { clearTimeout(timer); resolve(msg); };
        waiters.push(w);
      });
    },
    async stop() {
      if (child.exitCode === null) {
        child.stdin.end(JSON.stringify({ quit: true }) + '\n');
        const t = setTimeout(() => child.kill('SIGKILL'), 15000);
        await exited;
        clearTimeout(t);
      }
    },
  };
}

// In the page: makes the offer (recvonly video, data channel `input`), with only loopback
// candidates so nothing leaves the machine. With `asSoonAsDecoded`, the receiver is told to show
// frames as soon as they are decoded (jitter-buffer target and playout-delay hint 0), as the
// program's own viewer does.
export async function makeOffer(page, { asSoonAsDecoded = false } = {}) {
  return page.evaluate(async (asSoonAsDecoded) => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    window.pc = pc;
    pc.addTransceiver('video', { direction: 'recvonly' });
    window.dc = pc.createDataChannel('input');
    window.dcMessages = [];
    window.dc.onmessage = (e) => window.dcMessages.push(e.data);
    window.states = [];
    pc.onconnectionstatechange = () => window.states.push(pc.connectionState);
    pc.ontrack = (e) => {
      if (asSoonAsDecoded) {
        try { e.receiver.jitterBufferTarget = 0; } catch { /* not offered by this engine */ }
        try { e.receiver.playoutDelayHint = 0; } catch { /* not offered by this engine */ }
      }
      const video = document.createElement('video');
      video.muted = true;
      video.autoplay = true;
      video.playsInline = true;
      video.srcObject = new MediaStream([e.track]);
      document.body.appendChild(video);
      window.video = video;
    };
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
      setTimeout(resolve, 5000);
    });
    return pc.localDescription.sdp
      .split('\r\n')
      .filter((l) => !l.startsWith('a=candidate:') || l.includes(' 127.0.0.1 '))
      .join('\r\n');
  }, asSoonAsDecoded);
}

export async function acceptAnswer(page, sdp) {
  await page.evaluate(async (sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), sdp);
}

// Inbound video statistics of the page's connection.
export async function videoStats(page) {
  return page.evaluate(async () => {
    const stats = await window.pc.getStats();
    for (const s of stats.values()) if (s.type === 'inbound-rtp' && s.kind === 'video') return s;
    return null;
  });
}
