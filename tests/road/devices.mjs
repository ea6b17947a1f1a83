// Devices of the road tests: instances of the real program, each with its own X server, settings
// and data folders and device name, signed in to the loopback test service; and what the tests read
// back from a device's X server and process.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { App, invoke, signedIn, startXvfb, until } from "../shell/harness.mjs";

export const pointerProbe = process.env.TAMSVELO_POINTER_PROBE;
export const pressKeys = process.env.TAMSVELO_PRESS_KEYS;

// A device: its X server (`width`×`height`, with RandR `monitors` as "name w/mmw x h/mmh + x + y"
// strings, the first given the server's own output so that only these are listed), and the program
// on it signed in with `token`, named `name`. `args`, `env`: the program's; `exe`: another build of
// it. With `display` the program runs on that X server instead (a person's own), which is left as it is.
export async function startDevice(service, { name, token, width, height, monitors = [], args = [], env = {}, display, exe }) {
  const x = display ? { display, env: { DISPLAY: display }, stop: async () => {} } : await startXvfb(width, height);
  const xenv = { ...process.env, ...x.env };
  // The first takes over the server's own output (else that output's monitor, the whole screen,
  // would be listed as well).
  monitors.forEach((m, i) =>
    execFileSync("xrandr", ["--setmonitor", ...m.split(" "), i === 0 ? "screen" : "none"], { env: xenv, stdio: "ignore" }),
  );
  const appEnv = { ...x.env, COMPUTERNAME: name, ...env };
  const app = await App.start(args, signedIn(service.url, token, appEnv), exe);
  const main = await app.page("index.html");
  const device = { name, x, app, main, env: xenv, cleanups: [] };
  device.id = await until(`${name} online`, async () => {
    const r = await invoke(main, "status");
    return r.ok && r.value.host.status === "online" && r.value.host.id;
  });
  return device;
}

export async function stopDevice(device) {
  if (!device) return;
  for (const c of device.cleanups.reverse()) c();
  await device.app.stop();
  await device.x.stop();
}

// Where the device's X pointer is: [x, y].
export const pointerOf = (device) =>
  execFileSync(pointerProbe, { env: device.env, encoding: "utf8" }).trim().split(" ").map(Number);

// What is held down on the device's X server: "<button mask> <key codes or ->".
export const heldOn = (device) => execFileSync(pointerProbe, ["held"], { env: device.env, encoding: "utf8" }).trim();

// Types a chord (hexadecimal keysyms) at the device's X server, the pointer first moved to `at`.
export function typeAt(device, at, keysyms) {
  execFileSync(pressKeys, ["--at", String(at[0]), String(at[1]), ...keysyms], { env: device.env, stdio: "ignore" });
}

// The middle of the window showing `page`, in the X server's own coordinates (there is no window
// manager: the window's position is the page's screen position).
export const windowMiddle = (page) =>
  page.evaluate(() => [Math.round(window.screenX + window.innerWidth / 2), Math.round(window.screenY + window.innerHeight / 2)]);

// Fills the device's desktop background with `color` ("#rrggbb").
export const paintDesktop = (device, color) => execFileSync("xsetroot", ["-solid", color], { env: device.env });

// A test X client on the device's screen that reports the keys and buttons reaching its window.
export function startXev(device, geometry) {
  // Line-buffered: xev's output into a pipe would otherwise arrive in blocks of kilobytes.
  const child = spawn("stdbuf", ["-oL", "xev", "-geometry", geometry, "-event", "keyboard", "-event", "button"], {
    env: device.env,
    stdio: ["ignore", "pipe", "ignore"],
  });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  device.cleanups.push(() => child.kill("SIGTERM"));
  return { output: () => out };
}

// The program's shared-memory captures, by size in bytes (one per running capture).
export function captureSegments(device) {
  const maps = readFileSync(`/proc/${device.app.proc.child.pid}/maps`, "utf8");
  return maps
    .split("\n")
    .filter((l) => l.includes("/SYSV"))
    .map((l) => {
      const [from, to] = l.split(" ")[0].split("-").map((h) => parseInt(h, 16));
      return to - from;
    });
}

// The program's threads by name: {name: count}.
export function threadNames(device) {
  const pid = device.app.proc.child.pid;
  const names = {};
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    let name;
    try {
      name = readFileSync(`/proc/${pid}/task/${task}/comm`, "utf8").trim();
    } catch {
      continue; // ended meanwhile
    }
    names[name] = (names[name] ?? 0) + 1;
  }
  return names;
}

// Threads that live on once a first session has used them: GStreamer's system clock, GLib's
// main-context thread, and the idle threads GLib's shared pool keeps (it ends them after a while).
const LASTING = { GstSystemClock: 1, gmain: 1 };
const LASTING_POOL = 2;

// The threads of `now` beyond those of `idle`, by name, leaving out the web engine's worker pool
// (its size follows the page's work, not the sessions) and the threads that outlive a first
// session by design. Empty when the program is back to idle.
export function threadsBeyond(idle, now) {
  const extra = {};
  for (const [name, count] of Object.entries(now)) {
    if (name.startsWith("ThreadPool")) continue;
    const allowed = (idle[name] ?? 0) + (LASTING[name] ?? (name.startsWith("pool-") ? LASTING_POOL : 0));
    if (count > allowed) extra[name] = count - (idle[name] ?? 0);
  }
  return extra;
}

// The program's CPU time so far (user + system), in clock ticks.
export function cpuTicks(device) {
  const stat = readFileSync(`/proc/${device.app.proc.child.pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return Number(fields[11]) + Number(fields[12]);
}

// The viewer's picture in `page`: frames decoded and its size.
export const video = (page) =>
  page.evaluate(() => {
    const v = document.querySelector("video.remote-video");
    return v && { decoded: v.webkitDecodedFrameCount, w: v.videoWidth, h: v.videoHeight };
  });

export async function decodesAndGrows(page, what) {
  const first = await until(`${what}: a decoded frame`, async () => {
    const v = await video(page);
    return v && v.decoded > 0 && v;
  });
  await until(`${what}: more decoded frames`, async () => (await video(page)).decoded > first.decoded + 5);
  return video(page);
}

// The colour [r, g, b] of the picture at the fraction (fx, fy) of its own size, read from the
// decoded frame drawn on a canvas.
export const pictureColour = (page, fx, fy) =>
  page.evaluate(
    ([fx, fy]) => {
      const v = document.querySelector("video.remote-video");
      if (!v || !v.videoWidth) return null;
      const c = document.createElement("canvas");
      c.width = v.videoWidth;
      c.height = v.videoHeight;
      const g = c.getContext("2d");
      g.drawImage(v, 0, 0);
      const d = g.getImageData(Math.floor(fx * (c.width - 1)), Math.floor(fy * (c.height - 1)), 1, 1).data;
      return [d[0], d[1], d[2]];
    },
    [fx, fy],
  );

// Whether `rgb` is `hex` within what H.264's colour subsampling and rounding change.
export function near(rgb, hex, tolerance = 40) {
  assert.ok(rgb, "no picture to sample");
  const want = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  return want.every((w, i) => Math.abs(w - rgb[i]) <= tolerance);
}

// A device card in `page`'s list by the device's name.
export const card = (page, name) => page.locator(".card", { hasText: name });

// A point of the remote screen (`hx`, `hy` on a `width`×`height` monitor) as a point of `page` over
// the picture fitted into its video element (letterboxed, centred).
export async function fittedPoint(page, hx, hy, width = 1920, height = 1080) {
  const r = await page.locator("video.remote-video").boundingBox();
  const scale = Math.min(r.width / width, r.height / height);
  const ox = (r.width - width * scale) / 2;
  const oy = (r.height - height * scale) / 2;
  return [r.x + ox + (hx / (width - 1)) * width * scale, r.y + oy + (hy / (height - 1)) * height * scale];
}

// The signals the device `id` sent through the test service's relay, parsed.
export async function signalsFrom(service, id) {
  const relay = await service.admin("GET", "/admin/relay");
  return relay.received
    .filter((r) => r.id === id)
    .map((r) => JSON.parse(r.text))
    .filter((m) => m.type === "signal");
}
