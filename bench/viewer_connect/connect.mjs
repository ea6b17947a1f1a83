// The viewer of the real program, timed. The program runs on an X server of its own, signed in to
// the loopback service; its host is the loopback answerer (capturing its own 1920×1080 X server),
// and the bench carries offer and answer where the relay would.
//   TAMSVELO_BIN=<tamsvelo> TAMSVELO_TEST_SERVICE=<test service> node connect.mjs
//     --host <webrtc_loopback_host> --painter <counter_painter> [--sessions 10] [--seconds 10]
// Prints, per session, the time from the click on "연결" to the first decoded frame and from the
// gathered offer to it (both measured in the page), their medians, then the viewer's decode time
// per frame from getStats over a session whose screen shows a counter changing 30 times a second.
import { spawn } from "node:child_process";
import { parseArgs } from "node:util";
import { App, signedIn, startTestService, startXvfb, stopAll, until } from "../../tests/shell/harness.mjs";
import { answerThrough, recordPeers } from "../../tests/shell/loopback_session.mjs";
import { startHost } from "../../tests/e2e/viewer.mjs";
import { clickConnect, firstFrameMs, median } from "./first_frame.mjs";

const { values: args } = parseArgs({
  options: {
    host: { type: "string" },
    painter: { type: "string" },
    sessions: { type: "string", default: "10" },
    seconds: { type: "string", default: "10" },
  },
});
if (!args.host || !args.painter) {
  console.error("usage: node connect.mjs --host <webrtc_loopback_host> --painter <counter_painter>");
  process.exit(2);
}
const TOKEN = "bench-token";
const HOST_ID = "555000111";
const stats = (page, n) =>
  page.evaluate(async (n) => {
    for (const s of (await window.__peers[n].getStats()).values())
      if (s.type === "inbound-rtp" && s.kind === "video")
        return { frames: s.framesDecoded, decode: s.totalDecodeTime, w: s.frameWidth, h: s.frameHeight };
    return null;
  }, n);

// The offer of the page's `n`th peer connection, taken the moment its gathering is over (the page
// waits for it, so no polling of ours delays the offer), and that moment in ms after the click.
const offerWhenGathered = (page, n) =>
  page.evaluate(async (n) => {
    while (!window.__peers[n]) await new Promise((r) => setTimeout(r, 1));
    const pc = window.__peers[n];
    while (!(pc.localDescription && pc.iceGatheringState === "complete"))
      await new Promise((r) => setTimeout(r, 1));
    return { sdp: pc.localDescription.sdp, at: performance.now() - window.__clicked };
  }, n);

const now = Math.floor(Date.now() / 1000);
const service = await startTestService({
  accounts: { [TOKEN]: { email: "bench@example.com", devices: [{ id: HOST_ID, name: "루프백 호스트", os: "Linux", online: true, last_seen: now, version: "0.3.5" }] } },
});
const viewX = await startXvfb(1600, 1000);
const answerer = startHost(args.host, ["--xvfb", "--width", "1920", "--height", "1080"]);
let painter;
try {
  const { display } = await answerer.waitFor((m) => m.display !== undefined, 30_000, "display");
  painter = spawn(args.painter, ["--fps", "30"], { env: { ...process.env, DISPLAY: display }, stdio: ["pipe", "ignore", "inherit"] });
  const app = await App.start([], signedIn(service.url, TOKEN, viewX.env));
  await app.context.addInitScript(recordPeers);
  await (await app.page("index.html")).reload();
  const main = await app.page("index.html");
  const connect = main.locator(".card", { hasText: "루프백 호스트" }).getByRole("button", { name: "연결" });

  const times = [];
  const fromOffer = [];
  const sessions = Number(args.sessions);
  for (let n = 0; n < sessions; n++) {
    await until("the host's card", async () => (await connect.count()) === 1);
    await clickConnect(main, "루프백 호스트");
    const offer = await offerWhenGathered(main, n);
    await answerThrough(answerer, main, HOST_ID, offer.sdp, n);
    const ms = await firstFrameMs(main);
    times.push(ms);
    fromOffer.push(ms - offer.at);
    console.log(`session ${n + 1}: click on 연결 → first decoded frame ${ms.toFixed(0)} ms ` +
      `(offer gathered after ${offer.at.toFixed(0)} ms, offer → first decoded frame ${(ms - offer.at).toFixed(0)} ms)`);
    if (n + 1 < sessions) {
      await main.getByRole("button", { name: "✕" }).click();
      answerer.send({ close: true, id: n });
      await answerer.waitFor((m) => m.closed === true && m.id === n, 30_000, "the session's end");
    }
  }
  console.log(`median of ${times.length}: ${median(times).toFixed(0)} ms (min ${Math.min(...times).toFixed(0)}, max ${Math.max(...times).toFixed(0)})`);
  // The first session loads the host's GStreamer plugins and starts its threads; the rest are warm.
  const warm = fromOffer.slice(1);
  if (warm.length)
    console.log(`offer → first decoded frame, warm (sessions 2-${sessions}): median ${median(warm).toFixed(0)} ms ` +
      `(min ${Math.min(...warm).toFixed(0)}, max ${Math.max(...warm).toFixed(0)})`);

  // The last session keeps running: decode time per frame over a window of it.
  const a = await stats(main, sessions - 1);
  await new Promise((r) => setTimeout(r, Number(args.seconds) * 1000));
  const b = await stats(main, sessions - 1);
  const frames = b.frames - a.frames;
  const perFrame = ((b.decode - a.decode) / frames) * 1000;
  console.log(`decode time per frame (viewer, getStats): ${perFrame.toFixed(2)} ms at ${b.w}×${b.h}, over ${frames} frames in ${args.seconds} s`);
  console.log(`whole session: ${((b.decode / b.frames) * 1000).toFixed(2)} ms per frame over ${b.frames} frames`);
} finally {
  painter?.stdin.end();
  await stopAll();
  await answerer.stop();
  await viewX.stop();
  await service.stop();
}
