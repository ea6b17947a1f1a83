// The whole road on one machine, without the real service: the loopback test service and two
// signed-in instances of the program, "집 PC" (the host, hidden) and "회사 PC" (the viewer).
//
// On a person's desktop (DISPLAY set) both run there: 회사 PC's window lists 집 PC online, and its
// 연결 shows this desktop through the relay. It runs until Ctrl+C.
// Without a desktop each gets an X server of its own; 회사 PC then opens 집 PC by itself and the
// windows are saved as pictures in the folder given as the first argument (./demo-shots by default).
import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import { startTestService, stopAll, until } from "../tests/shell/harness.mjs";
import { card, decodesAndGrows, paintDesktop, startDevice, startXev, stopDevice } from "../tests/road/devices.mjs";

const TOKEN = "demo-token";
const display = process.env.DISPLAY || undefined;
const devices = [];
let service;

async function stop() {
  await stopAll();
  for (const d of devices.reverse()) await stopDevice(d);
  await service?.stop();
}

try {
  service = await startTestService({ accounts: { [TOKEN]: { email: "demo@example.com", devices: [] } } });
  console.log(`test service: ${service.url}`);
  const host = await startDevice(service, {
    name: "집 PC", token: TOKEN, width: 1920, height: 1080, args: ["--minimized"], display,
  });
  devices.push(host);
  console.log(`집 PC online as ${host.id}${display ? "" : ` on ${host.x.display}`}`);
  const viewer = await startDevice(service, { name: "회사 PC", token: TOKEN, width: 1600, height: 1000, display });
  devices.push(viewer);
  console.log(`회사 PC online as ${viewer.id}${display ? "" : ` on ${viewer.x.display}`}`);
  const connect = card(viewer.main, "집 PC").getByRole("button", { name: "연결" });
  await until("집 PC in 회사 PC's list", async () => (await connect.count()) === 1);

  if (display) {
    console.log("In 회사 PC's window, press 연결 on 집 PC to see this desktop through the relay. Ctrl+C ends it.");
    await new Promise((done) => {
      process.once("SIGINT", done);
      process.once("SIGTERM", done);
    });
  } else {
    const out = resolve(process.argv[2] ?? "demo-shots");
    mkdirSync(out, { recursive: true });
    paintDesktop(host, "#2f6f9f");
    startXev(host, "640x400+200+150");
    await viewer.main.screenshot({ path: `${out}/1-devices.png` });
    await connect.click();
    await decodesAndGrows(viewer.main, "the picture");
    await new Promise((r) => setTimeout(r, 2000)); // the statistics box fills after a second or two
    await viewer.main.screenshot({ path: `${out}/2-viewing.png` });
    await viewer.main.getByRole("button", { name: "1:1" }).click();
    await viewer.main.screenshot({ path: `${out}/3-one-to-one.png` });
    await viewer.main.getByRole("button", { name: "✕" }).click();
    console.log(`회사 PC's window: ${out}/1-devices.png (the list), 2-viewing.png (집 PC's screen), 3-one-to-one.png`);
  }
} finally {
  await stop();
}
