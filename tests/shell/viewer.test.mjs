// The viewer of the real program end to end, on an X server of its own: signed in to the loopback
// service, it opens a device from the list; the host is the loopback answerer on a second X server
// (the offer and answer are carried by the test). Picture, statistics, pointer, click and key read
// back from the host's X server, 1:1, and the end of the session.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { startHost } from "../e2e/viewer.mjs";
import { App, screenshot, signedIn, startTestService, startXvfb, stopAll, until } from "./harness.mjs";
import { answerThrough, gatheredOffer, recordPeers } from "./loopback_session.mjs";

const pointerProbe = process.env.TAMSVELO_POINTER_PROBE;
const loopbackHost = process.env.TAMSVELO_LOOPBACK_HOST;
const TOKEN = "viewer-e2e-token";
const HOST_ID = "555000111";

let service, viewX, answerer;
const cleanups = [];

before(async () => {
  assert.ok(pointerProbe, "TAMSVELO_POINTER_PROBE names the pointer probe");
  assert.ok(loopbackHost, "TAMSVELO_LOOPBACK_HOST names the loopback answerer");
  const now = Math.floor(Date.now() / 1000);
  service = await startTestService({
    accounts: {
      [TOKEN]: {
        email: "viewer@example.com",
        devices: [{ id: HOST_ID, name: "루프백 호스트", os: "Linux", online: true, last_seen: now, version: "0.3.5" }],
      },
    },
  });
  viewX = await startXvfb(1600, 1000);
  answerer = startHost(loopbackHost, ["--xvfb", "--width", "1920", "--height", "1080"]);
});

after(async () => {
  for (const c of cleanups.reverse()) c();
  await stopAll();
  await answerer?.stop();
  await viewX?.stop();
  await service?.stop();
});

// A test X client on the host's screen that reports the keys and buttons reaching its window.
function startXev(display, geometry) {
  const child = spawn("xev", ["-geometry", geometry, "-event", "keyboard", "-event", "button"], {
    env: { ...process.env, DISPLAY: display },
    stdio: ["ignore", "pipe", "ignore"],
  });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  cleanups.push(() => child.kill("SIGTERM"));
  return { output: () => out };
}

const video = (page) =>
  page.evaluate(() => {
    const v = document.querySelector("video.remote-video");
    return v && { decoded: v.webkitDecodedFrameCount, w: v.videoWidth, h: v.videoHeight };
  });
const hud = (page) => page.evaluate(() => document.querySelector(".hud")?.innerText ?? "");

test("the viewer shows and controls a host", { timeout: 600_000 }, async (t) => {
  const { display } = await answerer.waitFor((m) => m.display !== undefined, 30_000, "the answerer's display");
  const hostPointer = () =>
    execFileSync(pointerProbe, { env: { ...process.env, DISPLAY: display }, encoding: "utf8" }).trim().split(" ").map(Number);
  const xev = startXev(display, "400x300+100+100");

  const app = await App.start([], signedIn(service.url, TOKEN, viewX.env));
  await app.context.addInitScript(recordPeers);
  await (await app.page("index.html")).reload();
  const main = await app.page("index.html");

  await t.test("연결 offers H.264 42e01f only, after gathering; the answer brings the picture and statistics", async () => {
    const connect = main.locator(".card", { hasText: "루프백 호스트" }).getByRole("button", { name: "연결" });
    await until("the host's card", async () => (await connect.count()) === 1);
    await connect.click();
    assert.match(await main.locator(".tb-title").innerText(), new RegExp(`루프백 호스트 ${HOST_ID}`));
    const controlsAt = () => main.locator(".tb-group").first().evaluate((g) => g.getBoundingClientRect().x);
    const controlsBefore = await controlsAt();
    // The offer goes out once gathering is over (at most 2.5 s); the test carries it.
    const offer = await gatheredOffer(main, 0);
    const h264 = [...offer.matchAll(/a=fmtp:\d+ (.*)/g)].map((m) => m[1]).filter((l) => /profile-level-id/.test(l));
    assert.ok(h264.length > 0 && h264.every((l) => l.includes("profile-level-id=42e01f")), h264.join("\n"));
    assert.match(offer, /a=recvonly/);
    assert.match(offer, /m=application .* webrtc-datachannel/);
    await answerThrough(answerer, main, HOST_ID, offer);

    const first = await until("a decoded frame", async () => {
      const v = await video(main);
      return v && v.decoded > 0 && v;
    });
    await until("more decoded frames", async () => (await video(main)).decoded > first.decoded + 5);
    // The element's size follows its first frame a moment later: read it once frames keep coming.
    const later = await video(main);
    assert.deepEqual([later.w, later.h], [1920, 1080]);
    const text = await until("statistics with a frame rate", async () => {
      const h = await hud(main);
      return /@ [1-9]\d*fps/.test(h) && h;
    });
    assert.match(text, /· H264\n/);
    assert.match(text, /^1920×1080 @/m);
    assert.match(text, /왕복 \d+ms · 디코드 [\d.]+ms · 버퍼 [\d.]+ms/);
    assert.match(await main.locator(".toolbar").innerText(), /연결됨/);
    assert.equal(await controlsAt(), controlsBefore, "the status text changed, the controls stayed");
    // The offer itself found no relay here: that failure is the only overlay. It goes, so that the
    // picture takes the pointer.
    await main.evaluate(() => document.querySelectorAll(".overlay-msg").forEach((e) => e.remove()));
    await screenshot(main, "viewer-fit.png");
  });

  // A point of the host's screen as a page point over the fitted picture.
  const pagePoint = async (hx, hy) => {
    const r = await main.locator("video.remote-video").boundingBox();
    const scale = Math.min(r.width / 1920, r.height / 1080);
    const ox = (r.width - 1920 * scale) / 2;
    const oy = (r.height - 1080 * scale) / 2;
    return [r.x + ox + (hx / 1919) * 1920 * scale, r.y + oy + (hy / 1079) * 1080 * scale];
  };
  const pointerNear = (x, y) => () => {
    const [px, py] = hostPointer();
    return Math.abs(px - x) <= 3 && Math.abs(py - y) <= 3;
  };

  await t.test("pointer moves and clicks land on the host's X screen, over the bands at its edge", async () => {
    await main.mouse.move(...(await pagePoint(960, 540)));
    await until("the host pointer at the centre", pointerNear(960, 540), 20_000);
    const box = await main.locator("video.remote-video").boundingBox();
    await main.mouse.move(box.x + box.width / 2, box.y + 2); // over the band above the picture
    await until("the host pointer at the top edge", pointerNear(960, 0), 20_000);

    await main.mouse.move(...(await pagePoint(300, 250))); // inside the test client's window
    await until("the host pointer over the test client", pointerNear(300, 250), 20_000);
    await main.mouse.down();
    await main.mouse.up();
    await until("the click in the test client", () => /ButtonRelease event[\s\S]*button 1,/.test(xev.output()), 20_000);
    assert.match(xev.output(), /ButtonPress event[\s\S]*button 1,/);
  });

  await t.test("a key typed in the viewer reaches the test client", async () => {
    // With shortcut capture on (the default) keys come from the keyboard hook where native code
    // captures; switched off, the page's own key events carry them.
    const toggle = main.getByRole("button", { name: "⌨ 단축키 원격" });
    assert.match((await toggle.getAttribute("class")) ?? "", /\bon\b/);
    await toggle.click();
    await until("capture off", async () => !/\bon\b/.test((await toggle.getAttribute("class")) ?? ""));
    // The key handling restarts just after the toggle redraws: a key typed before that is dropped.
    await until("the key in the test client", async () => {
      await main.keyboard.press("KeyQ");
      return /KeyRelease event[\s\S]*keysym 0x71, q\)/.test(xev.output());
    }, 20_000);
    assert.match(xev.output(), /KeyPress event[\s\S]*keysym 0x71, q\)/);
  });

  await t.test("1:1 shows the picture at its own size and maps the scrolled picture", async () => {
    await main.getByRole("button", { name: "1:1" }).click();
    const box = await main.locator("video.remote-video").boundingBox();
    assert.deepEqual([Math.round(box.width), Math.round(box.height)], [1920, 1080]);
    await screenshot(main, "viewer-1to1.png");
    await main.locator(".viewport").evaluate((v) => v.scrollTo(500, 300));
    const scrolled = await main.locator("video.remote-video").boundingBox();
    await main.mouse.move(scrolled.x + 1000, scrolled.y + 700); // the picture's own pixel (1000, 700)
    await until("the host pointer at the 1:1 point", pointerNear(1000 * 1919 / 1920, 700 * 1079 / 1080), 20_000);
    await main.getByRole("button", { name: "맞춤" }).click();
  });

  await t.test("closing closes the peer connection; the host's capture stops with the session", async () => {
    await main.getByRole("button", { name: "✕" }).click();
    await until("the device list back", async () => (await main.locator(".card").count()) > 0);
    assert.equal(await main.evaluate(() => window.__peers[0].signalingState), "closed");
    assert.equal(await main.evaluate(() => document.querySelector("video.remote-video")), null);
    // The viewer's bye travels through the relay, which this test stands in for.
    answerer.send({ close: true });
    await answerer.waitFor((m) => m.closed === true, 30_000, "the session's end");
    await answerer.waitFor((m) => m.hub_stopped !== undefined, 30_000, "the hub's end");
  });
});
