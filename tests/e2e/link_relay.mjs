// A user-space UDP relay that stands for a narrow or lossy path between a media sender and its
// receiver on loopback. ICE, DTLS and SRTP pass through untouched; the sender's packets meet the
// link: random loss, a drop-tail queue at a rate, a one-way delay, a cut. The receiver's packets
// (feedback, reports) meet the delay and the cut. Both ends reach each other only through it: each
// is told one of the relay's sockets in place of the other's candidates (pointCandidatesAt), and
// the relay learns each end's address from the first packet that end sends it.
import dgram from 'node:dgram';
import { performance } from 'node:perf_hooks';

// The UDP candidates of a description: [{ address, port }].
export function udpCandidates(sdp) {
  const out = [];
  for (const m of sdp.matchAll(/^a=candidate:\S+ \d+ udp \d+ (\S+) (\d+) typ/gim)) out.push({ address: m[1], port: Number(m[2]) });
  return out;
}

export function withoutCandidates(sdp) {
  return sdp.split('\r\n').filter((l) => !l.startsWith('a=candidate:')).join('\r\n');
}

// Every media section names one candidate: the relay's socket that faces the sender.
export function pointCandidatesAt(sdp, port) {
  const lines = [];
  for (const l of sdp.split('\r\n')) {
    if (l.startsWith('a=candidate:')) continue;
    lines.push(l);
    if (l.startsWith('a=mid:')) lines.push(`a=candidate:1 1 udp 2122260223 127.0.0.1 ${port} typ host`);
  }
  return lines.join('\r\n');
}

// link: { rateBps (0: none), queueMs, lossRate (0..1), delayMs (each way), cut (bool) }
export async function startLinkRelay(link = {}) {
  const toSender = dgram.createSocket('udp4');
  const toReceiver = dgram.createSocket('udp4');
  await Promise.all([
    new Promise((r) => toSender.bind(0, '127.0.0.1', r)),
    new Promise((r) => toReceiver.bind(0, '127.0.0.1', r)),
  ]);
  let settings = { rateBps: 0, queueMs: 200, lossRate: 0, delayMs: 0, cut: false, ...link };
  let sender = null;
  let receiver = null;
  let busyUntil = 0;
  const started = performance.now();
  // What the sender sent, per second since the start (before the link), and RTP packets by SSRC.
  const seconds = [];
  const ssrcPackets = new Map();
  let dropped = 0;

  const queue = [];  // [{ due, socket, msg, to }], due ascending per direction
  let timer = null;
  const pump = () => {
    timer = null;
    const now = performance.now();
    while (queue.length && queue[0].due <= now + 0.5) {
      const { socket, msg, to } = queue.shift();
      if (to) socket.send(msg, to.port, to.address);
    }
    if (queue.length) timer = setTimeout(pump, Math.max(0, queue[0].due - performance.now()));
  };
  const later = (due, socket, msg, to) => {
    if (due <= performance.now() && queue.length === 0) {
      if (to) socket.send(msg, to.port, to.address);
      return;
    }
    let i = queue.length;
    while (i > 0 && queue[i - 1].due > due) --i;
    queue.splice(i, 0, { due, socket, msg, to });
    if (timer) clearTimeout(timer);
    timer = setTimeout(pump, Math.max(0, queue[0].due - performance.now()));
  };

  toSender.on('message', (msg, from) => {
    sender = { address: from.address, port: from.port };
    const now = performance.now();
    const second = Math.floor((now - started) / 1000);
    seconds[second] = (seconds[second] ?? 0) + msg.length;
    // RTP (not RTCP, not STUN or DTLS): version 2 and a payload type outside RTCP's range.
    if (msg.length >= 12 && (msg[0] & 0xc0) === 0x80 && ((msg[1] & 0x7f) < 64 || (msg[1] & 0x7f) > 95)) {
      const ssrc = msg.readUInt32BE(8);
      ssrcPackets.set(ssrc, (ssrcPackets.get(ssrc) ?? 0) + 1);
    }
    if (settings.cut || Math.random() < settings.lossRate) { ++dropped; return; }
    let due = now;
    if (settings.rateBps > 0) {
      const begin = Math.max(now, busyUntil);
      if (begin - now > settings.queueMs) { ++dropped; return; }
      busyUntil = begin + (msg.length * 8 * 1000) / settings.rateBps;
      due = busyUntil;
    }
    later(due + settings.delayMs, toReceiver, msg, receiver);
  });
  toReceiver.on('message', (msg, from) => {
    receiver = { address: from.address, port: from.port };
    if (settings.cut) return;
    later(performance.now() + settings.delayMs, toSender, msg, sender);
  });

  return {
    senderFacingPort: toSender.address().port,
    receiverFacingPort: toReceiver.address().port,
    ends: () => ({ sender, receiver }),
    setReceiver(address, port) { receiver = { address, port }; },
    setSender(address, port) { sender = { address, port }; },
    set(changes) { settings = { ...settings, ...changes }; },
    // Seconds since the relay started.
    now: () => (performance.now() - started) / 1000,
    // Bytes the sender sent in each whole second from `from` to `to` (seconds since the start).
    bytesPerSecond(from, to) {
      const out = [];
      for (let s = Math.floor(from); s < Math.floor(to); ++s) out.push(seconds[s] ?? 0);
      return out;
    },
    // RTP packets the sender sent: the stream with the most packets is the media, the rest resent.
    packets() {
      const counts = [...ssrcPackets.values()].sort((a, b) => b - a);
      return { media: counts[0] ?? 0, resent: counts.slice(1).reduce((a, b) => a + b, 0), dropped };
    },
    close() {
      if (timer) clearTimeout(timer);
      toSender.close();
      toReceiver.close();
    },
  };
}
