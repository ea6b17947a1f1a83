// The main window of the real program under a private X server (DISPLAY comes from the harness):
// sign-in through the loopback test service, the account's devices, sign-out.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { App, invoke, screenshot, startTestService, stopAll, until } from "./harness.mjs";

assert.ok(process.env.DISPLAY, "DISPLAY must name the test's X server");

after(stopAll);

// Puts a stand-in for the desktop's URL opener first on the program's PATH. Like a browser it opens
// what it is given: a page file that forwards to an address (read from its refresh), or the
// address itself. It follows the service's redirect to the program's callback, but first opens a
// connection to the callback's port that sends nothing and stays open (a page probing loopback
// ports), then times the real redirect. It writes its arguments to `args.json` and
// {mode, redirect_ms} to `opened.json` in its folder.
function fakeBrowser(home) {
  const bin = join(home.root, "bin");
  mkdirSync(bin);
  const opener = join(bin, "xdg-open");
  const script = `
    const fs = require("fs"), net = require("net");
    const [arg] = process.argv.slice(1);
    fs.writeFileSync(${JSON.stringify(join(bin, "args.json"))}, JSON.stringify(process.argv.slice(1)));
    (async () => {
      let url = arg, mode = null;
      if (arg.startsWith("file://")) {
        const file = decodeURIComponent(arg.slice(7));
        mode = fs.statSync(file).mode & 0o777;
        const page = fs.readFileSync(file, "utf8");
        url = /content="0;url=([^"]*)"/.exec(page)[1].replaceAll("&amp;", "&");
      }
      const start = await fetch(url, { redirect: "manual" });
      const callback = start.headers.get("location");
      const silent = net.connect(Number(new URL(callback).port), "127.0.0.1");
      await new Promise((r) => silent.on("connect", r));
      const began = Date.now();
      await (await fetch(callback)).text();
      const redirect_ms = Date.now() - began;
      fs.writeFileSync(${JSON.stringify(join(bin, "opened.json"))}, JSON.stringify({ mode, redirect_ms }));
      silent.destroy();
    })().catch((e) => { console.error(e); process.exit(1); });
  `;
  // Like xdg-open handing the address to a browser that is already running, the opener ends at
  // once and the browser goes on by itself.
  writeFileSync(opener, `#!/bin/sh\n'${process.execPath}' -e '${script.replaceAll("'", "'\\''")}' "$@" &\n`);
  chmodSync(opener, 0o755);
  return { PATH: `${bin}:${process.env.PATH}` };
}

test("the main window: sign in, the account's devices, sign out", { timeout: 600_000 }, async (t) => {
  const now = Math.floor(Date.now() / 1000);
  const SELF = "123456789";
  const account = (devices) => ({
    login_token: "tok-e2e",
    accounts: { "tok-e2e": { email: "e2e@example.com", picture: "", devices } },
  });
  const office = { id: "987654321", name: "사무실 PC", os: "Windows", online: true, last_seen: now, version: "0.3.4" };
  const laptop = { id: "5550001", name: "집 노트북", os: "Windows", online: false, last_seen: now - 600, version: "0.3.5" };
  const svc = await startTestService(account([office, laptop]));
  // Where the service has a relay, this PC's own entry is the one its registration there makes;
  // otherwise the service lists it as a canned record.
  const hasRelay = (await fetch(`${svc.url}/admin/relay`)).ok;
  if (!hasRelay) {
    const self = { id: SELF, name: "테스트 PC", os: "Linux", online: true, last_seen: now, version: "0.3.5" };
    await svc.admin("PUT", "/admin/config", account([office, self, laptop]));
  }
  after(() => svc.stop());
  const app = await App.start([], (home) => {
    const dir = join(home.env.XDG_CONFIG_HOME, "com.tamsvelo.tamsvelo");
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, "config.json"), JSON.stringify({ server: svc.url, token: null, device_id: SELF }));
    return fakeBrowser(home);
  });
  const main = await app.page("index.html");
  const text = (sel) => main.locator(sel).innerText();
  const listShown = async () =>
    (await main.locator(".card").count()) === 3 && /\(이 PC\)/.test(await main.locator(".card").first().innerText());

  await t.test("starts signed out on the sign-in card", async () => {
    assert.equal((await invoke(main, "status")).value.server, svc.url);
    await until("the sign-in card", () => main.locator(".login-card").count());
    assert.match(await text(".login-card"), /로그인하면 이 PC\(테스트 PC\)가 내 기기로 등록되고/);
    assert.equal(await main.locator(".card").count(), 0);
    // The text it shows while signing in takes two lines: the button has their room already.
    const heights = await main.locator("button.google").evaluate((b) => {
      const busy = b.cloneNode(true);
      busy.lastChild.textContent = "브라우저에서 로그인을 마쳐 주세요…";
      b.after(busy);
      const h = [b.offsetHeight, busy.offsetHeight];
      busy.remove();
      return h;
    });
    assert.equal(heights[0], heights[1]);
    await screenshot(main, "sign-in-card.png");
  });

  await t.test("signing in through the browser turns the card into the device list", async () => {
    await main.locator("button.google").click();
    await until("the device list with this PC", listShown);
    // The one-time value was in no process's arguments: the opener got a private page file, which
    // forwarded the browser; a silent connection did not hold up the real redirect.
    const args = JSON.parse(readFileSync(join(app.home.root, "bin", "args.json"), "utf8"));
    assert.equal(args.length, 1);
    assert.match(args[0], /^file:\/\/\/.*-sign-in\.html$/);
    for (const part of ["google", "return", "127.0.0.1"]) assert.ok(!args[0].includes(part), args[0]);
    const opened = JSON.parse(readFileSync(join(app.home.root, "bin", "opened.json"), "utf8"));
    assert.equal(opened.mode, 0o600);
    assert.ok(opened.redirect_ms < 1000, `the real redirect took ${opened.redirect_ms} ms`);
    if (hasRelay) await until("this PC online at the relay", async () => /온라인/.test(await text(".my-id")));
    const targets = (await svc.requests()).map((r) => `${r.method} ${r.target.split("?")[0]} ${r.authorization ?? "-"}`);
    assert.ok(targets.includes("GET /auth/google/start -"), targets.join("\n"));
    assert.ok(targets.includes("GET /api/me Bearer tok-e2e"), targets.join("\n"));
    assert.ok(targets.includes("GET /api/devices Bearer tok-e2e"), targets.join("\n"));

    assert.match(await text(".topbar"), /e2e@example\.com/);
    assert.match(await text(".my-id"), /이 PC 테스트 PC · ID 123 456 789/);
    assert.match(await text(".dev-head"), /3대 · 대수 제한 없음/);
    const cards = await main.locator(".card").allInnerTexts();
    // This PC first, then the others in the service's order.
    assert.match(cards[0], /테스트 PC \(이 PC\)/);
    assert.match(cards[0], /자기 자신 테스트/);
    assert.match(cards[1], /사무실 PC/);
    assert.match(cards[1], /온라인 · v0\.3\.4/);
    assert.match(cards[1], /이 PC보다 낮은 버전/);
    assert.match(cards[1], /원격 업데이트/);
    assert.match(cards[2], /집 노트북/);
    // Seen 600 s before the test began: ten minutes and however long starting and signing in took.
    assert.match(cards[2], /오프라인 \(1\d분 전\) · v0\.3\.5/);
    assert.equal(await main.locator(".card.off").count(), 1);
    assert.equal(await main.locator(".card.off button").isDisabled(), true);
    // The look: buttons keep their own height and line up along a row of cards, the grouped id
    // stays on one line, an offline card is faded once (not its button again).
    const look = await main.evaluate(() => ({
      buttons: [...document.querySelectorAll(".card")].flatMap((c) =>
        [...c.querySelectorAll(".card-actions button")].map((b) => {
          const r = b.getBoundingClientRect();
          return { row: c.getBoundingClientRect().top, top: r.top, height: r.height };
        })),
      idLines: [...document.querySelectorAll(".card-id")].map((e) => e.getClientRects().length),
      offButton: getComputedStyle(document.querySelector(".card.off button")).opacity,
    }));
    assert.equal(new Set(look.buttons.map((b) => b.height)).size, 1, JSON.stringify(look.buttons));
    for (const b of look.buttons)
      assert.equal(b.top, look.buttons.find((o) => o.row === b.row).top, JSON.stringify(look.buttons));
    assert.deepEqual(look.idLines, [1, 1, 1]);
    assert.equal(look.offButton, "1");
    await screenshot(main, "device-list.png");
  });

  await t.test("the page and its buttons use a font stack ending in Debian's Hangul fonts", async () => {
    const families = await main.evaluate(() =>
      [document.body, document.querySelector("button")].map((e) => getComputedStyle(e).fontFamily));
    for (const f of families) assert.match(f, /"?NanumGothic"?, "?NanumBarunGothic"?$/);
  });

  await t.test("signing out returns to the card; signed in again, quit from the list exits 0", async () => {
    await main.getByRole("button", { name: "로그아웃" }).click();
    await until("the sign-in card", () => main.locator(".login-card").count());
    assert.equal(await main.locator(".card").count(), 0);
    assert.ok((await svc.requests()).some((r) => r.method === "POST" && r.target === "/auth/logout"));
    assert.equal((await invoke(main, "status")).value.logged_in, false);

    await main.locator("button.google").click();
    await until("the device list again", listShown);
    try {
      await main.getByRole("button", { name: "종료" }).click();
    } catch (e) {
      if (!/closed/.test(e.message)) throw e;  // the program may end before the click returns
    }
    assert.deepEqual(await app.proc.exited, { code: 0, signal: null });
  });
  await app.stop();
});
