// Two devices of one account, each an instance of the real program on an X server of its own:
// A (the viewer) lists B, opens it and sees and controls its screen through the relay of the
// loopback test service; B's desktop has two RandR monitors. Everything is read back from B's X
// server and process: the picture's colour, the pointer, clicks, keys (shortcut capture on A
// included), the monitor shown, a pop-out's own session, and B back to idle after A leaves.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { call, screenshot, shimEveryWorld, startTestService, stopAll, until } from "../shell/harness.mjs";
import {
  captureSegments, card, decodesAndGrows, fittedPoint, signalsFrom, heldOn, near, paintDesktop, pictureColour, pointerOf, pressKeys,
  pointerProbe, startDevice, startXev, stopDevice, threadNames, threadsBeyond, typeAt, video, windowMiddle,
} from "./devices.mjs";

const TOKEN = "road-token";
const MON_A = 1920 * 1080 * 4;
const MON_B = 1280 * 1024 * 4;

let service, a, b;
// B's monitor captures (its web engine has shared-memory segments of other sizes).
const captures = () => captureSegments(b).filter((s) => s === MON_A || s === MON_B);

before(async () => {
  assert.ok(pointerProbe && pressKeys, "TAMSVELO_POINTER_PROBE and TAMSVELO_PRESS_KEYS name the X tools");
  service = await startTestService({ accounts: { [TOKEN]: { email: "road@example.com", devices: [] } } });
  // B first, hidden, so that no window of its own covers its desktop or takes its keyboard.
  b = await startDevice(service, {
    name: "집 PC", token: TOKEN, width: 3200, height: 1080, args: ["--minimized"],
    monitors: ["A 1920/510x1080/290+0+0", "B 1280/340x1024/270+1920+0"],
  });
  // A's keyboard hook takes XTEST keys as typed ones: Xvfb has no other keyboard.
  a = await startDevice(service, {
    name: "회사 PC", token: TOKEN, width: 1600, height: 1000, env: { TAMSVELO_KBD_HOOK_TEST_ACCEPT_XTEST: "1" },
  });
});

after(async () => {
  await stopAll();
  await stopDevice(a);
  await stopDevice(b);
  await service?.stop();
});

const offersFrom = async (id) => (await signalsFrom(service, id)).filter((m) => m.data?.kind === "offer");

test("A views and controls B through the relay", { timeout: 540_000 }, async (t) => {
  const main = a.main;
  let idleThreads;

  await t.test("A lists B online with its version", async () => {
    const version = (await call(main, "app:version")).value;
    assert.match(version, /^\d+\.\d+\.\d+/);
    const bCard = card(main, "집 PC");
    const text = await until("B's card", async () => (await bCard.count()) === 1 && bCard.innerText());
    assert.match(text, /온라인/);
    assert.ok(text.includes(`v${version}`), text);
    assert.match(await card(main, "회사 PC").innerText(), /\(이 PC\)/);
    assert.deepEqual(captures(), []);
    // Settled: B's threads before any session, to compare with after the last one.
    await new Promise((r) => setTimeout(r, 2000));
    idleThreads = threadNames(b);
  });

  // Large enough that B's pointer stays over it when A's own pointer crosses the picture's middle.
  const xev = startXev(b, "1000x700+100+100");

  await t.test("연결 shows B's first monitor with what is drawn on it", async () => {
    paintDesktop(b, "#c000c0");
    await card(main, "집 PC").getByRole("button", { name: "연결" }).click();
    const v = await decodesAndGrows(main, "A's viewer");
    assert.deepEqual([v.w, v.h], [1920, 1080]);
    // Below and right of the test client's window: the desktop's colour.
    await until("B's colour in A's picture", async () => near(await pictureColour(main, 0.75, 0.75), "#c000c0"));
    paintDesktop(b, "#00b000");
    await until("B's new colour in A's picture", async () => near(await pictureColour(main, 0.75, 0.75), "#00b000"));
    assert.match(await main.locator(".hud").innerText(), /· H264/);
    assert.match(await main.locator(".toolbar").innerText(), /연결됨/);
    const offers = await offersFrom(a.id);
    assert.equal(offers.length, 1);
    assert.equal(offers[0].to, b.id);
    assert.equal(offers[0].data.mon, null);
    assert.ok(captureSegments(b).includes(MON_A));
    await screenshot(main, "road-a-views-b.png");
    await main.getByRole("button", { name: "1:1" }).click();
    await screenshot(main, "road-one-to-one.png");
    await main.getByRole("button", { name: "맞춤" }).click();
  });

  const pagePoint = (hx, hy) => fittedPoint(main, hx, hy);
  const pointerNear = (x, y) => () => {
    const [px, py] = pointerOf(b);
    return Math.abs(px - x) <= 3 && Math.abs(py - y) <= 3;
  };

  await t.test("A's pointer and click land on B", async () => {
    await main.mouse.move(...(await pagePoint(1500, 900)));
    await until("B's pointer moved", pointerNear(1500, 900), 20_000);
    await main.mouse.move(...(await pagePoint(300, 250))); // inside the test client's window
    await until("B's pointer over the test client", pointerNear(300, 250), 20_000);
    await main.mouse.down();
    await main.mouse.up();
    await until("the click in B's test client", () => /ButtonRelease event[\s\S]*button 1,/.test(xev.output()), 20_000);
    assert.match(xev.output(), /ButtonPress event[\s\S]*button 1,/);
  });

  await t.test("with shortcut capture on, Alt+Tab typed at A reaches B", async () => {
    const toggle = main.getByRole("button", { name: "⌨ 단축키 원격" });
    assert.match((await toggle.getAttribute("class")) ?? "", /\bon\b/);
    // Typed at A's X server over the viewer window, as a user would; the hook takes the chord away
    // from A's desktop and the viewer sends it on.
    const middle = await windowMiddle(main);
    await until("Alt+Tab in B's test client", () => {
      typeAt(a, middle, ["0xffe9", "0xff09"]);
      return /KeyRelease event[\s\S]*keysym 0xff09, Tab\)/.test(xev.output());
    }, 30_000);
    const out = xev.output();
    assert.match(out, /KeyPress event[\s\S]*keysym 0xffe9, Alt_L\)[\s\S]*KeyPress event[\s\S]*keysym 0xff09, Tab\)/);
    assert.match(out, /KeyRelease event[\s\S]*keysym 0xffe9, Alt_L\)/);
    await until("nothing held on B", () => heldOn(b) === "0 -", 10_000);
  });

  await t.test("with capture off, a key typed in A's viewer reaches B", async () => {
    const toggle = main.getByRole("button", { name: "⌨ 단축키 원격" });
    await toggle.click();
    await until("capture off", async () => !/\bon\b/.test((await toggle.getAttribute("class")) ?? ""));
    await until("Q in B's test client", async () => {
      await main.keyboard.press("KeyQ");
      return /KeyRelease event[\s\S]*keysym 0x71, q\)/.test(xev.output());
    }, 20_000);
    assert.match(xev.output(), /KeyPress event[\s\S]*keysym 0x71, q\)/);
    await until("nothing held on B", () => heldOn(b) === "0 -", 10_000);
  });

  let popout;
  await t.test("A switches B's monitor and pops the other out into a window of its own", async () => {
    const second = main.locator(".mon-tab", { hasText: "1280×1024" });
    await until("the monitor tabs", async () => (await second.count()) === 1);
    await second.click();
    await until("the second monitor in A's picture", async () => {
      const v = await video(main);
      return v && v.w === 1280 && v.h === 1024;
    });
    await until("the second tab current", async () => /\bon\b/.test((await second.getAttribute("class")) ?? ""));
    await until("B captures only the second monitor", () => {
      const s = captureSegments(b);
      return s.includes(MON_B) && !s.includes(MON_A);
    });

    const first = main.locator(".mon-tab", { hasText: "1920×1080" });
    await first.locator(".tab-pop").click();
    popout = await until("the pop-out window", () => a.app.pages().find((p) => /#view=/.test(p.url())));
    await shimEveryWorld(popout);
    const target = JSON.parse(decodeURIComponent(popout.url().split("#view=")[1]));
    assert.deepEqual([target.id, target.mon], [b.id, 0]);
    const v = await decodesAndGrows(popout, "the pop-out");
    assert.deepEqual([v.w, v.h], [1920, 1080]);
    await until("B's colour in the pop-out", async () => near(await pictureColour(popout, 0.75, 0.75), "#00b000"));
    assert.match(await popout.locator(".tb-title").innerText(), /집 PC/);
    const offers = await offersFrom(a.id);
    const last = offers[offers.length - 1];
    assert.equal(last.data.mon, 0);
    assert.notEqual(last.data.sid, offers[0].data.sid);
    // The main viewer kept the second monitor.
    assert.match((await second.getAttribute("class")) ?? "", /\bon\b/);
    await until("B captures both monitors", () => {
      const s = captureSegments(b);
      return s.includes(MON_A) && s.includes(MON_B);
    });
    await screenshot(popout, "road-popout.png");
  });

  await t.test("A leaves: B's captures stop and its threads return to idle", async () => {
    // The button closes the very page it is on: Playwright may see the page go before its click
    // returns, which is the click having done its work.
    await popout.getByRole("button", { name: "✕" }).click().catch((e) => {
      if (!popout.isClosed()) throw e;
    });
    await until("the first monitor's capture stopped", () => !captureSegments(b).includes(MON_A));
    assert.ok(captureSegments(b).includes(MON_B), "the main viewer's capture keeps running");
    assert.ok((await video(main)).decoded > 0);

    await main.getByRole("button", { name: "✕" }).click();
    await until("A's device list back", async () => (await card(main, "집 PC").count()) === 1);
    await until("every capture on B stopped", () => captures().length === 0);
    const byes = (await signalsFrom(service, a.id)).filter((m) => m.data?.kind === "bye");
    assert.ok(byes.length >= 2 && byes.every((m) => m.to === b.id), JSON.stringify(byes));
    let extra;
    await until("B's threads back to idle", () => {
      extra = threadsBeyond(idleThreads, threadNames(b));
      return Object.keys(extra).length === 0;
    }, 30_000).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(extra)}`));
    assert.equal(heldOn(b), "0 -");
  });
});
