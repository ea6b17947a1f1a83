// The relay between devices, seen from the real program at both ends: a device of another account
// that offers to B is refused and reaches nothing of B's; B's relay connection cut by the service
// comes back with a growing back-off while A's list shows B offline and online again.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startTestService, stopAll, until } from "../shell/harness.mjs";
import {
  captureSegments, card, heldOn, signalsFrom, pointerOf, pointerProbe, startDevice, stopDevice, threadNames, threadsBeyond, video,
} from "./devices.mjs";

const TOKEN = "road-token";
const OTHER = "other-token";
const accounts = (otherDevices = []) => ({
  [TOKEN]: { email: "road@example.com", devices: [] },
  [OTHER]: { email: "other@example.com", devices: otherDevices },
});

let service, a, b, c;

before(async () => {
  assert.ok(pointerProbe, "TAMSVELO_POINTER_PROBE names the pointer probe");
  // The relay routes between accounts here, so that B itself must refuse the other account.
  service = await startTestService({ accounts: accounts(), relay: { cross_account: true } });
  b = await startDevice(service, { name: "집 PC", token: TOKEN, width: 1280, height: 800, args: ["--minimized"] });
  a = await startDevice(service, { name: "회사 PC", token: TOKEN, width: 1280, height: 800 });
  c = await startDevice(service, { name: "남의 PC", token: OTHER, width: 1280, height: 800 });
});

after(async () => {
  await stopAll();
  for (const d of [c, a, b]) await stopDevice(d);
  await service?.stop();
});

test("a device of another account is refused and reaches nothing of B's", { timeout: 240_000 }, async () => {
  const before = { pointer: pointerOf(b), threads: threadNames(b), held: heldOn(b) };
  // The other account lists B (as the service would a device it knows of).
  const now = Math.floor(Date.now() / 1000);
  await service.admin("PUT", "/admin/config", {
    accounts: accounts([{ id: b.id, name: "집 PC", os: "Linux", online: true, last_seen: now, version: "0.0.1" }]),
    relay: { cross_account: true },
  });
  const connect = card(c.main, "집 PC").getByRole("button", { name: "연결" });
  await until("B in the other account's list", async () => (await connect.count()) === 1);
  await connect.click();
  const overlay = c.main.locator(".overlay-msg");
  await until("the refusal in C's viewer", async () =>
    (await overlay.count()) > 0 && (await overlay.innerText()).includes("같은 계정의 기기만 접속할 수 있습니다"));
  const rejects = (await signalsFrom(service, b.id)).filter((m) => m.data?.kind === "reject");
  assert.equal(rejects.length, 1);
  assert.equal(rejects[0].to, c.id);
  assert.deepEqual(rejects[0].data, { kind: "reject", reason: "같은 계정의 기기만 접속할 수 있습니다" });
  // Nothing answered, nothing captured, nothing injected.
  assert.equal((await signalsFrom(service, b.id)).filter((m) => m.data?.kind === "answer").length, 0);
  const box = await c.main.locator(".stage").boundingBox();
  await c.main.mouse.move(box.x + box.width / 3, box.y + box.height / 3);
  await c.main.mouse.down();
  await c.main.mouse.up();
  await c.main.keyboard.press("KeyQ");
  await new Promise((r) => setTimeout(r, 1500));
  assert.deepEqual(pointerOf(b), before.pointer);
  assert.equal(heldOn(b), before.held);
  assert.deepEqual(captureSegments(b).filter((s) => s === 1280 * 800 * 4), []);
  assert.deepEqual(threadsBeyond(before.threads, threadNames(b)), {});
  const v = await video(c.main);
  assert.ok(!v || v.decoded === 0, JSON.stringify(v));
  await c.main.getByRole("button", { name: "닫기" }).click();
});

test("B's relay connection is cut; it comes back with back-off while A sees it go and return", { timeout: 240_000 }, async () => {
  const bCard = card(a.main, "집 PC");
  await until("B online in A's list", async () => (await bCard.count()) === 1 && /온라인/.test(await bCard.innerText()));
  // B's own record of its relay connection, with the times its states arrived.
  await b.main.evaluate(async () => {
    const n = await window.__tamsvelo;
    window.__hostStates = [];
    n.shellEvent.connect((name, payload) => {
      if (name === "host-state") window.__hostStates.push({ t: Date.now(), ...JSON.parse(payload) });
    });
  });
  // Attempts before 9 s are turned away, so B stays away long enough for A's list to notice.
  await service.admin("POST", "/admin/relay/refuse", { ms: 9000 });
  const cut = Date.now();
  assert.deepEqual(await service.admin("POST", "/admin/relay/drop", { id: b.id }), { dropped: 1 });

  await until("B offline in A's list", async () => /오프라인/.test(await bCard.innerText()), 30_000);
  assert.equal(await bCard.getByRole("button", { name: "연결" }).count(), 0);
  await until("B online again in A's list", async () => /온라인/.test(await bCard.innerText()), 60_000);
  assert.equal(await bCard.getByRole("button", { name: "연결" }).count(), 1);

  const states = await b.main.evaluate(() => window.__hostStates);
  const attempts = states.filter((s) => s.status === "connecting").map((s) => s.t);
  // Attempts at about 1, 3 and 7 s are turned away; the one at about 15 s gets through.
  assert.ok(attempts.length >= 3, JSON.stringify(states));
  assert.equal(states[states.length - 1].status, "online");
  assert.equal(states[states.length - 1].id, b.id);
  // The waits between attempts double from one second: 1, 2, 4, 8 s (each attempt itself takes a
  // moment on top; a slow machine only makes the gaps longer). The times are those at which B's page
  // heard of each attempt: a late event shortens the gap after it by its delay, never the time since
  // the cut, so each attempt is held to the sum of the waits before it and each gap to its wait less
  // such a delay.
  const gaps = attempts.map((t, i) => t - (i === 0 ? cut : attempts[i - 1]));
  attempts.forEach((t, i) =>
    assert.ok(t - cut >= 1000 * (2 ** (i + 1) - 1) - 150, `attempt ${i} at ${t - cut} ms (gaps: ${gaps})`));
  gaps.forEach((g, i) => assert.ok(g >= 1000 * 2 ** i - 500, `gap ${i}: ${g} ms (all: ${gaps})`));
  assert.ok(attempts[attempts.length - 1] - cut >= 9000 - 150, `back online only after the refusal: ${gaps}`);
});
