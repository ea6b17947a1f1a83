// End-to-end checks of the real program under a private X server (DISPLAY comes from the
// harness): its pages are driven over the web engine's remote-debugging port on 127.0.0.1.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import {
  App, bin, call, events, invoke, launch, startOnly, stopAll, until,
} from "./harness.mjs";

assert.ok(process.env.DISPLAY, "DISPLAY must name the test's X server");
assert.ok(process.env.TAMSVELO_DEFAULT_SERVER, "TAMSVELO_DEFAULT_SERVER must name the program's built-in service");

after(stopAll);

// Whether the main window (the only one titled "Tamsvelo" here) is mapped on the X server.
function mainMapped() {
  const out = execFileSync("xwininfo", ["-name", "Tamsvelo"], { encoding: "utf8" });
  const state = /Map State: (\w+)/.exec(out)?.[1];
  assert.ok(state, out);
  return state === "IsViewable";
}

// The keyboard-hook process the program started (a child running it with --kbd-hook), or 0.
function kbdHookChild(pid) {
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    let kids = "";
    try {
      kids = readFileSync(`/proc/${pid}/task/${task}/children`, "utf8");
    } catch {
      continue;
    }
    for (const kid of kids.split(" ").filter(Boolean)) {
      try {
        if (readFileSync(`/proc/${kid}/cmdline`, "utf8").split("\0").includes("--kbd-hook")) return Number(kid);
      } catch {}
    }
  }
  return 0;
}

// Whether a process has ended (gone, or a zombie nobody collected yet).
function ended(pid) {
  try {
    return readFileSync(`/proc/${pid}/stat`, "utf8").split(") ").pop().startsWith("Z");
  } catch {
    return true;
  }
}

test("the shell end to end", { timeout: 600_000 }, async (t) => {
  const app = await App.start();
  const main = await app.page("index.html");

  await t.test("status answers the defaults and the page shows them", async () => {
    const r = await invoke(main, "status");
    assert.deepEqual(r, {
      ok: true,
      value: {
        device_id: null,
        device_name: "테스트 PC",
        host: { id: null, message: "", status: "off" },
        logged_in: false,
        server: process.env.TAMSVELO_DEFAULT_SERVER,
      },
    });
    await until("the sign-in card", async () => (await main.locator("body").innerText()).includes("테스트 PC"));
    const text = await main.locator(".login-card").innerText();
    assert.match(text, /Google 계정으로 로그인/);
    assert.match(text, /로그인하면 이 PC\(테스트 PC\)가 내 기기로 등록되고/);
  });

  await t.test("unknown commands and bad arguments reject with the shell's errors", async () => {
    assert.deepEqual(await invoke(main, "nope"), { ok: false, error: "알 수 없는 명령입니다: nope" });
    assert.deepEqual(await invoke(main, "Status"), { ok: false, error: "알 수 없는 명령입니다: Status" });
    const bad = await invoke(main, "kbd_capture", { on: "yes" });
    assert.equal(bad.ok, false);
    assert.match(bad.error, /kbd_capture.*on/);
    const bad2 = await invoke(main, "autostart", { enable: 1 });
    assert.equal(bad2.ok, false);
    assert.match(bad2.error, /autostart.*enable/);
  });

  await t.test("autostart writes and removes the logon entry", async () => {
    const entry = join(app.home.env.XDG_CONFIG_HOME, "autostart", "com.tamsvelo.tamsvelo.desktop");
    assert.deepEqual(await invoke(main, "autostart"), { ok: true, value: false });
    assert.deepEqual(await invoke(main, "autostart", { enable: true }), { ok: true, value: true });
    assert.match(readFileSync(entry, "utf8"), /^Exec=".*tamsvelo" --minimized$/m);
    assert.deepEqual(await invoke(main, "autostart", { enable: false }), { ok: true, value: false });
    assert.equal(existsSync(entry), false);
  });

  let viewX, other;
  await t.test("a view-* window may create windows, `other` may not but may run commands", async () => {
    assert.deepEqual(
      await call(main, "webview:create", { label: "view-x", url: "index.html#w=view-x", title: "X", width: 640, height: 400, center: true }),
      { ok: true, value: null },
    );
    viewX = await app.page("#w=view-x");
    assert.deepEqual(await call(viewX, "app:version"), { ok: true, value: "0.3.5" });
    const dup = await call(main, "webview:create", { label: "view-x", url: "index.html", width: 100, height: 100 });
    assert.equal(dup.ok, false);
    const outside = await call(main, "webview:create", { label: "view-y", url: "https://example.com/", width: 100, height: 100 });
    assert.equal(outside.ok, false);

    assert.deepEqual(
      await call(viewX, "webview:create", { label: "other", url: "index.html#w=other", title: "Other", width: 500, height: 300, x: 10, y: 10 }),
      { ok: true, value: null },
    );
    other = await app.page("#w=other");
    for (const [op, args] of [
      ["app:version", {}],
      ["event:listen", { event: "ping" }],
      ["webview:create", { label: "view-z", url: "index.html", width: 100, height: 100 }],
      ["window:close", {}],
    ]) {
      const r = await call(other, op, args);
      assert.deepEqual(r, { ok: false, error: `이 창에서는 허용되지 않는 작업입니다: ${op}` }, op);
    }
    const s = await invoke(other, "status");
    assert.equal(s.ok, true);
    assert.equal(s.value.logged_in, false);
  });

  await t.test("events reach every listening window; a targeted one only its window", async () => {
    for (const p of [main, viewX]) assert.equal((await call(p, "event:listen", { event: "ping" })).ok, true);
    assert.equal((await call(main, "event:emit", { event: "ping", payload: { n: 1 } })).ok, true);
    await until("ping in both windows", async () =>
      (await events(main)).length === 1 && (await events(viewX)).length === 1);
    assert.deepEqual(await events(viewX), [["ping", { n: 1 }]]);

    assert.equal((await call(main, "event:emit-to", { target: "view-x", event: "ping", payload: "only x" })).ok, true);
    await until("the targeted ping", async () => (await events(viewX)).length === 2);
    assert.deepEqual((await events(viewX))[1], ["ping", "only x"]);
    // A marker broadcast afterwards proves main had its chance to see the targeted one.
    await call(main, "event:emit", { event: "ping", payload: "marker" });
    await until("the marker", async () => (await events(main)).length === 2);
    assert.deepEqual((await events(main)).map((e) => e[1]), [{ n: 1 }, "marker"]);
    assert.deepEqual(await events(other), []);
  });

  await t.test("the URL opener refuses file: and the shell will not exit the process", async () => {
    const r = await call(main, "opener:open-url", { url: "file:///etc/passwd" });
    assert.equal(r.ok, false);
    assert.match(r.error, /file:\/\/\/etc\/passwd/);
    assert.deepEqual(await call(main, "process:exit", {}), {
      ok: false,
      error: "이 창에서는 허용되지 않는 작업입니다: process:exit",
    });
  });

  let hookPid = 0;
  await t.test("the keyboard hook runs beside the program; kbd_capture answers null", async () => {
    hookPid = await until("the keyboard-hook process", () => kbdHookChild(app.proc.child.pid));
    for (const [page, on] of [[main, true], [viewX, true], [main, false]])
      assert.deepEqual(await invoke(page, "kbd_capture", { on }), { ok: true, value: null });
    // view-x stays in the capture list until its window is destroyed below.
    assert.equal(kbdHookChild(app.proc.child.pid), hookPid);
  });

  await t.test("closing a view window destroys it", async () => {
    const closed = new Promise((r) => viewX.once("close", r));
    // Not awaited: the window may be gone before its answer gets out.
    await startOnly(viewX, "call", "window:close");
    await closed;
    assert.equal(app.pages().some((p) => p.url().endsWith("#w=view-x")), false);
  });

  await t.test("closing main hides it; a second start exits 0 and brings it back", async () => {
    assert.equal(mainMapped(), true);
    assert.deepEqual(await call(main, "window:close"), { ok: true, value: null });
    await until("main hidden", () => !mainMapped());
    assert.equal(app.alive, true);
    assert.equal((await invoke(main, "status")).ok, true);

    const second = launch(app.home, []);
    const end = await second.exited;
    assert.deepEqual(end, { code: 0, signal: null }, second.stderr());
    await until("main shown again", () => mainMapped());
    assert.equal(app.alive, true);
  });

  await t.test("quit exits 0", async () => {
    await startOnly(main, "invoke", "quit");
    const end = await app.proc.exited;
    assert.deepEqual(end, { code: 0, signal: null });
    await until("the keyboard hook gone with the program", () => ended(hookPid), 20_000);
  });
  await app.stop();
});

test("--minimized starts with main hidden", { timeout: 300_000 }, async () => {
  const app = await App.start(["--minimized"]);
  const main = await app.page("index.html");
  app.proc.exited.then((e) => e.code !== 0 && console.error("program ended", e, app.proc.stderr()));
  assert.equal((await invoke(main, "status")).ok, true);  // the page has loaded
  assert.equal(mainMapped(), false);
  assert.equal((await invoke(main, "status")).ok, true);
  await startOnly(main, "invoke", "quit");
  assert.deepEqual(await app.proc.exited, { code: 0, signal: null });
  await app.stop();
});

// Processes of this user whose environment carries `home` (the program under test and its
// engine helpers), with their command lines.
function processesWithHome(home) {
  const out = [];
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const env = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      if (!env.includes(`HOME=${home}`)) continue;
      out.push({ pid: Number(pid), cmd: readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").slice(0, -1) });
    } catch {}
  }
  return out;
}

test("restart starts the program anew and ends the old process", { timeout: 300_000 }, async () => {
  const app = await App.start(["--minimized"]);
  const main = await app.page("index.html");
  const oldPid = app.proc.child.pid;
  await startOnly(main, "call", "process:restart");
  assert.deepEqual(await app.proc.exited, { code: 0, signal: null });

  // Not a keyboard-hook child: that is the same program under --kbd-hook.
  const fresh = await until("the restarted program", () =>
    processesWithHome(app.home.root).find((p) => p.cmd[0] === bin && p.pid !== oldPid && !p.cmd.includes("--kbd-hook")));
  try {
    assert.deepEqual(fresh.cmd.slice(1), ["--minimized"]);  // same arguments
    // Once it has taken the instance socket, a further start hands over and ends.
    const socket = join(app.home.env.XDG_RUNTIME_DIR, "com.tamsvelo.tamsvelo.sock");
    await until("the new instance socket", () => existsSync(socket));
    const again = launch(app.home, []);
    const timer = setTimeout(() => again.child.kill("SIGKILL"), 60_000);
    assert.deepEqual(await again.exited, { code: 0, signal: null }, again.stderr());
    clearTimeout(timer);
  } finally {
    process.kill(fresh.pid, "SIGTERM");
    await until("the restarted program to end", () => !existsSync(`/proc/${fresh.pid}`) ||
      readFileSync(`/proc/${fresh.pid}/stat`, "utf8").split(" ")[2] === "Z");
  }
  await app.stop();
});
