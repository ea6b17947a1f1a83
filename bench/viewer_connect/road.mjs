// The real program at both ends, through the relay of the loopback test service: device A clicks
// "연결" on device B (each on an X server of its own; B's 1920×1080 screen shows a counter changing
// 30 times a second).
//   TAMSVELO_BIN=<tamsvelo> TAMSVELO_TEST_SERVICE=<test service> node road.mjs
//     --painter <counter_painter> [--sessions 10] [--seconds 20]
// Prints, per session, the time from the click to the first decoded frame and their median; then
// B's CPU use (user + system time from /proc) while idle and while one viewer watches, over
// `--seconds` each.
import { execFileSync, spawn } from "node:child_process";
import { parseArgs } from "node:util";
import { stopAll, startTestService, until } from "../../tests/shell/harness.mjs";
import { captureSegments, card, cpuTicks, decodesAndGrows, startDevice, stopDevice } from "../../tests/road/devices.mjs";
import { clickConnect, firstFrameMs, median } from "./first_frame.mjs";

const { values: args } = parseArgs({
  options: {
    painter: { type: "string" },
    sessions: { type: "string", default: "10" },
    seconds: { type: "string", default: "20" },
  },
});
if (!args.painter) {
  console.error("usage: node road.mjs --painter <counter_painter>");
  process.exit(2);
}
const TOKEN = "bench-token";
const TICKS_PER_SECOND = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" })); // /proc/<pid>/stat's unit
const CAPTURE = 1920 * 1080 * 4;

// B's CPU use over `seconds`, in per cent of one core.
async function cpuOver(device, seconds) {
  const t0 = Date.now();
  const c0 = cpuTicks(device);
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const c1 = cpuTicks(device);
  return ((c1 - c0) / TICKS_PER_SECOND / ((Date.now() - t0) / 1000)) * 100;
}

const service = await startTestService({ accounts: { [TOKEN]: { email: "bench@example.com", devices: [] } } });
let a, b, painter;
try {
  b = await startDevice(service, { name: "집 PC", token: TOKEN, width: 1920, height: 1080, args: ["--minimized"] });
  painter = spawn(args.painter, ["--fps", "30"], { env: b.env, stdio: ["pipe", "ignore", "inherit"] });
  a = await startDevice(service, { name: "회사 PC", token: TOKEN, width: 1600, height: 1000 });
  const connect = card(a.main, "집 PC").getByRole("button", { name: "연결" });

  const times = [];
  const sessions = Number(args.sessions);
  for (let n = 0; n < sessions; n++) {
    await until("B's card", async () => (await connect.count()) === 1);
    await clickConnect(a.main, "집 PC");
    const ms = await firstFrameMs(a.main);
    times.push(ms);
    console.log(`session ${n + 1}: click on 연결 → first decoded frame ${ms.toFixed(0)} ms`);
    await a.main.getByRole("button", { name: "✕" }).click();
    // Each session starts from an idle B.
    await until("B's capture stopped", () => !captureSegments(b).includes(CAPTURE), 30_000);
  }
  console.log(`median of ${times.length}: ${median(times).toFixed(0)} ms (min ${Math.min(...times).toFixed(0)}, max ${Math.max(...times).toFixed(0)})`);

  const seconds = Number(args.seconds);
  const idle = await cpuOver(b, seconds);
  await until("B's card", async () => (await connect.count()) === 1);
  await connect.click();
  await decodesAndGrows(a.main, "the picture");
  const watched = await cpuOver(b, seconds);
  const fps = (await a.main.locator(".hud").innerText()).match(/@ (\d+)fps/)?.[1];
  console.log(`B's CPU, idle: ${idle.toFixed(1)} % of one core over ${seconds} s`);
  console.log(`B's CPU, one viewer (1920×1080, counter at 30 fps, viewer reports ${fps ?? "?"} fps): ${watched.toFixed(1)} % of one core`);
  console.log(`per viewer: ${(watched - idle).toFixed(1)} % of one core`);
} finally {
  painter?.stdin.end();
  await stopAll();
  await stopDevice(a);
  await stopDevice(b);
  await service.stop();
}
