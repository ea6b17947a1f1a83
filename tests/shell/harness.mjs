// Drives the real program over the web engine's remote-debugging port on 127.0.0.1: private
// homes, launching, pages with a driver of the native bridge beside the page's own module, the
// loopback test service and private X servers.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import net from "node:net";
import { chromium } from "playwright-core";

export const bin = process.env.TAMSVELO_BIN;
assert.ok(bin && existsSync(bin), "TAMSVELO_BIN must name the built program");

export const LONG = 90_000;
const started = new Set();

// Ends every program started here (for a test's `after`).
export async function stopAll() {
  for (const app of started) await app.stop();
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export async function until(what, check, timeout = LONG) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? ": " + last.message : ""}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// Qt 6.4's engine predates Element.prototype.checkVisibility, which Playwright's clicks use.
export const visibilityShim = () => {
  if (!Element.prototype.checkVisibility) {
    Element.prototype.checkVisibility = function () {
      const r = this.getBoundingClientRect();
      const s = getComputedStyle(this);
      return r.width > 0 && r.height > 0 && s.visibility !== "hidden" && s.display !== "none";
    };
  }
};

// Playwright queries from an isolated world of its own, so the shim goes into every execution
// context of the page: those that exist now and any made later.
export async function shimEveryWorld(page) {
  const cdp = await page.context().newCDPSession(page);
  const pending = [];
  cdp.on("Runtime.executionContextCreated", (e) => {
    pending.push(
      cdp.send("Runtime.evaluate", { expression: `(${visibilityShim})()`, contextId: e.context.id }).catch(() => {}),
    );
  });
  await cdp.send("Runtime.enable");  // reports the existing contexts before it answers
  await Promise.all(pending);
}

// A private home for one program run: settings, data and the runtime dir (single instance).
export function makeHome() {
  const root = mkdtempSync(join(tmpdir(), "tamsvelo-e2e-"));
  const dirs = { HOME: root, XDG_CONFIG_HOME: join(root, "config"), XDG_DATA_HOME: join(root, "data"),
                 XDG_CACHE_HOME: join(root, "cache"), XDG_RUNTIME_DIR: join(root, "run") };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true });
  chmodSync(dirs.XDG_RUNTIME_DIR, 0o700);
  return { root, env: dirs };
}

export function launch(home, args, extraEnv = {}, exe = bin) {
  const child = spawn(exe, args, {
    env: { ...process.env, ...home.env, COMPUTERNAME: "테스트 PC", ...extraEnv },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return { child, exited, stderr: () => stderr };
}

export class App {
  // `prepare(home)` may write files into the private home first and answer more environment; `exe`:
  // another build of the program.
  static async start(args = [], prepare = () => ({}), exe = bin) {
    const app = new App();
    app.home = makeHome();
    const extraEnv = prepare(app.home);
    app.port = await freePort();
    app.proc = launch(app.home, args, {
      ...extraEnv,
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${app.port}`,
      // In the sanitizer build the web engine's in-process GPU thread crashes inside the engine
      // itself (a screen without a GPU gains nothing from it there): software compositing only.
      QTWEBENGINE_CHROMIUM_FLAGS:
        "--disable-background-networking --disable-component-update --disable-sync --no-first-run" +
        (process.env.ASAN_OPTIONS ? " --disable-gpu" : ""),
    }, exe);
    started.add(app);
    app.alive = true;
    app.proc.exited.then(() => (app.alive = false));
    const url = `http://127.0.0.1:${app.port}`;
    await until("the remote-debugging port", async () => {
      if (!app.alive) throw new Error("program ended: " + app.proc.stderr());
      const r = await fetch(`${url}/json/version`);
      return r.ok;
    });
    app.browser = await chromium.connectOverCDP(url, { noDefaults: true });
    app.context = app.browser.contexts()[0];
    await app.context.addInitScript(visibilityShim);
    return app;
  }

  pages() {
    return this.browser.contexts().flatMap((c) => c.pages());
  }

  // The window whose page address ends with `suffix` (main: "index.html").
  async page(suffix) {
    const page = await until(`a page ending in ${suffix}`, () => this.pages().find((p) => p.url().endsWith(suffix)));
    await until("the bridge of " + suffix, () => page.evaluate(() => !!window.__tamsvelo));
    await shimEveryWorld(page);
    await installDriver(page);
    return page;
  }

  async stop() {
    if (!started.has(this)) return;
    started.delete(this);
    try {
      await this.browser?.close();
    } catch {}
    if (this.alive) {
      this.proc.child.kill("SIGTERM");
      const t = setTimeout(() => this.proc.child.kill("SIGKILL"), 15_000);
      await this.proc.exited;
      clearTimeout(t);
    }
    rmSync(this.home.root, { recursive: true, force: true });
  }
}

// Drives the native bridge object the page gets, beside the page's own module (ids far above
// the page's so answers never mix).
export async function installDriver(page) {
  await page.evaluate(async () => {
    if (window.__drive) return;
    const n = await window.__tamsvelo;
    let next = 1_000_000_000;
    const waiting = new Map();
    const events = [];
    n.reply.connect((id, ok, payload) => {
      const w = waiting.get(id);
      if (!w) return;
      waiting.delete(id);
      ok ? w.resolve(payload === "" ? null : JSON.parse(payload)) : w.reject(new Error(payload));
    });
    n.shellEvent.connect((name, payload) => events.push([name, JSON.parse(payload)]));
    const send = (fn, name, args) =>
      new Promise((resolve, reject) => {
        const id = next++;
        waiting.set(id, { resolve, reject });
        n[fn](id, name, JSON.stringify(args ?? {}));
      });
    window.__drive = {
      invoke: (name, args) => send("invoke", name, args),
      call: (op, args) => send("call", op, args),
      events,
    };
  });
}

// Runs a command or shell operation in a page; gives {ok, value} or {ok: false, error}.
export async function run(page, kind, name, args) {
  return page.evaluate(
    async ([kind, name, args]) => {
      try {
        return { ok: true, value: await window.__drive[kind](name, args) };
      } catch (e) {
        return { ok: false, error: e.message };
      }
    },
    [kind, name, args],
  );
}
// Starts a call whose page goes away with it: neither its answer nor the evaluation's own result
// need get out.
export async function startOnly(page, kind, name) {
  try {
    await page.evaluate(([kind, name]) => void window.__drive[kind](name), [kind, name]);
  } catch (e) {
    if (!/closed/.test(e.message)) throw e;
  }
}
export const invoke = (page, name, args) => run(page, "invoke", name, args);
export const call = (page, op, args) => run(page, "call", op, args);
export const events = (page) => page.evaluate(() => window.__drive.events.slice());
// The loopback test service (tests/service) with `config`, on a free port (or `port`); the caller
// stops it. With `tls` it also answers over HTTPS (on a free port or `tlsPort`): `httpsUrl`, and
// `certificate`, the file of its certificate for clients to trust.
export async function startTestService(config, { port: wanted, tls = false, tlsPort } = {}) {
  const exe = process.env.TAMSVELO_TEST_SERVICE;
  assert.ok(exe && existsSync(exe), "TAMSVELO_TEST_SERVICE must name the built test service");
  const dir = mkdtempSync(join(tmpdir(), "tamsvelo-svc-"));
  const configFile = join(dir, "config.json");
  writeFileSync(configFile, JSON.stringify(config));
  const portFile = join(dir, "port");
  const args = ["--port-file", portFile, "--config", configFile, ...(wanted ? ["--port", String(wanted)] : []),
                ...(tls ? ["--tls", ...(tlsPort ? ["--tls-port", String(tlsPort)] : [])] : [])];
  const child = spawn(exe, args, { stdio: ["ignore", "ignore", "inherit"] });
  const exited = new Promise((r) => child.on("exit", r));
  const ports = await until(
    "the test service",
    () => existsSync(portFile) && readFileSync(portFile, "utf8").split("\n").map(Number),
    30_000,
  );
  const port = ports[0];
  const url = `http://127.0.0.1:${port}`;
  // An admin request (/admin/...): its JSON answer.
  const admin = async (method, path, body) => {
    const r = await fetch(url + path, { method, body: body === undefined ? undefined : JSON.stringify(body) });
    assert.ok(r.ok, `${method} ${path}: ${r.status}`);
    const text = await r.text();
    return text ? JSON.parse(text) : null;
  };
  const svc = {
    url,
    port,
    ...(tls ? { httpsUrl: `https://127.0.0.1:${ports[1]}`, certificate: `${portFile}.pem` } : {}),
    admin,
    requests: () => admin("GET", "/admin/requests"),
    async stop() {
      child.kill("SIGTERM");
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
  return svc;
}

export const SCREENSHOTS = process.env.TAMSVELO_SCREENSHOT_DIR;
export async function screenshot(page, name) {
  if (SCREENSHOTS) await page.screenshot({ path: join(SCREENSHOTS, name) });
}

// A private X server (for tests that need desktops of their own): its display name, the
// environment that points a program at it, and its end. -noreset: an X server resets when its last
// client leaves, which would drop what a short-lived client set up (RandR monitors, the root
// window's colour) before the program under test connects. Its programs run in an X11 session,
// also when started from a Wayland desktop.
export async function startXvfb(width, height) {
  const args = ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp", "-noreset"];
  const child = spawn("Xvfb", args, {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const number = await new Promise((resolve, reject) => {
    let text = "";
    child.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(text.trim());
    });
    child.once("exit", (code) => reject(new Error(`Xvfb ended (${code})`)));
  });
  const display = `:${number}`;
  const exited = new Promise((resolve) => child.once("exit", resolve));
  return {
    display,
    env: { DISPLAY: display, XDG_SESSION_TYPE: "x11" },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      await exited;
    },
  };
}

// For App.start: settings signed in to `server` with `token` (stored as plain text, which the
// program accepts and seals at its next save), and `env` for the program.
export const signedIn = (server, token, env = {}) => (home) => {
  const dir = join(home.env.XDG_CONFIG_HOME, "com.tamsvelo.tamsvelo");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "config.json"), JSON.stringify({ server, token, device_id: null }));
  return env;
};
