// A viewer session of the real program with the loopback answerer as its host: the test carries the
// offer and the answer that the relay would carry.
import { call, until } from "./harness.mjs";

// For an init script: records the page's peer connections.
export const recordPeers = () => {
  const Native = window.RTCPeerConnection;
  window.__peers = [];
  window.RTCPeerConnection = function (config) {
    const pc = new Native(config);
    window.__peers.push(pc);
    return pc;
  };
  window.RTCPeerConnection.prototype = Native.prototype;
};

// The offer of the page's `n`th peer connection once gathering is over.
export const gatheredOffer = (page, n) =>
  until(
    "the gathered offer",
    () =>
      page.evaluate((n) => {
        const pc = window.__peers[n];
        return pc?.localDescription && pc.iceGatheringState === "complete" && pc.localDescription.sdp;
      }, n),
    10_000,
  );

// Hands the offer (its loopback candidates) to the answerer under `id` and the answer to the page,
// as the host `from` would send it.
export async function answerThrough(answerer, page, from, offer, id = null) {
  const local = offer.split("\r\n").filter((l) => !l.startsWith("a=candidate:") || l.includes(" 127.0.0.1 "));
  answerer.send({ offer: local.join("\r\n"), id });
  const reply = await answerer.waitFor(
    (m) => (m.answer !== undefined || m.reject !== undefined) && m.id === id,
    30_000,
    "answer",
  );
  if (!reply.answer) throw new Error(`the answerer refused: ${reply.reject}`);
  const r = await call(page, "event:emit", {
    event: "signal",
    payload: { from, data: { kind: "answer", sdp: { type: "answer", sdp: reply.answer } } },
  });
  if (!r.ok) throw new Error(r.error);
  return reply.answer;
}
