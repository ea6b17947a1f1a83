// The Windows program under Wine as the host: signed in at the loopback test service, online at its
// relay over wss (the service's certificate trusted as a Windows user trusts a root), viewed by
// headless Chromium on Linux that reaches it only through the relay. Wine draws on
// an X server of this test's own Wine session, so what the viewer sees and where its pointer moves
// are read back from that X server. Run directly (node windows_host.test.mjs); exit code 77 when
// the Linux build's test service or probe is not there.
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { wineProgramProcesses } from './wine_programs.mjs';

const run = promisify(execFile);
const env = process.env;
const needed = ['TAMSVELO_BIN', 'TAMSVELO_TRUST_ROOT', 'TAMSVELO_WINE_RUN', 'TAMSVELO_WINE_SESSION', 'TAMSVELO_TEST_SERVICE', 'TAMSVELO_POINTER_PROBE'];
const missing = needed.filter((n) => !env[n] || (n !== 'TAMSVELO_WINE_SESSION' && !existsSync(env[n])));
if (missing.length) {
  console.log(`SKIPPED: not there: ${missing.map((n) => `${n}=${env[n] ?? ''}`).join(', ')} ` +
    '(the Linux build, e.g. ./scripts/build, gives the test service and the pointer probe; ' +
    'TAMSVELO_LINUX_BUILD_DIR in the Windows build names it)');
  process.exit(77);
}

const { after, before, test } = await import('node:test');
const assert = (await import('node:assert/strict')).default;
const { setTimeout: sleep } = await import('node:timers/promises');
const { accounts, startTestService, startViewer, until } = await import('./relay_peer.mjs');

const wineRun = env.TAMSVELO_WINE_RUN;
const session = env.TAMSVELO_WINE_SESSION;
const SEALED = 'tamsvelo-sealed:v1:';
// Two colours the root window takes in turn: the picture must follow the screen, not show an old frame.
const COLOURS = [[208, 32, 144], [32, 160, 64]];
const hex = ([r, g, b]) => '#' + [r, g, b].map((c) => c.toString(16).padStart(2, '0')).join('');

let svc, v, host, display, dataDir, viewerId;
let idle;  // the program's threads before the first session

const wine = (args, opts = {}) => run(wineRun, [session, ...args], { timeout: 120_000, ...opts });
const onScreen = (cmd, args) => run(cmd, args, { env: { ...env, DISPLAY: display } });
const pointer = async () => (await onScreen(env.TAMSVELO_POINTER_PROBE, [])).stdout.trim().split(' ').map(Number);

const programProcesses = () => wineProgramProcesses(session);
const hostThreads = () => programProcesses().find((p) => !p.hook)?.threads ?? 0;

// The user's roaming folder inside the session's Windows prefix.
function roamingDir() {
  const users = join(session, 'prefix', 'drive_c', 'users');
  const user = readdirSync(users).find((u) => u !== 'Public');
  return join(users, user, 'AppData', 'Roaming');
}

// The program started under Wine; its end is awaited by stop().
function startHost() {
  const child = spawn(wineRun, [session, env.TAMSVELO_BIN], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    child,
    exited,
    output: () => output,
    log: () => (existsSync(join(dataDir, 'tamsvelo.log')) ? readFileSync(join(dataDir, 'tamsvelo.log'), 'utf8') : ''),
  };
}

// In the page: the mean colour of the middle of the video of peer `key`.
const middleColour = (key) => v.page.evaluate((k) => {
  const video = window.T.peers[k]?.video;
  if (!video || !video.videoWidth) return null;
  const canvas = document.createElement('canvas');
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  const g = canvas.getContext('2d');
  g.drawImage(video, 0, 0);
  const d = g.getImageData(canvas.width / 2 - 8, canvas.height / 2 - 8, 16, 16).data;
  const sum = [0, 0, 0];
  for (let i = 0; i < d.length; i += 4) for (let c = 0; c < 3; c++) sum[c] += d[i + c];
  return { size: [video.videoWidth, video.videoHeight], rgb: sum.map((s) => Math.round(s / (d.length / 4))) };
}, key);
const near = (a, b, tolerance = 24) => a.every((x, i) => Math.abs(x - b[i]) <= tolerance);

before(async () => {
  // A fresh Windows prefix: nothing trusted or stored by an earlier run (each service start makes
  // a new certificate under the same name).
  await wine(['--stop']).catch(() => {});
  rmSync(join(session, 'prefix'), { recursive: true, force: true });
  await wine(['--start'], { timeout: 300_000 });
  display = ':' + readFileSync(join(session, 'display'), 'utf8').trim();
  await onScreen('xsetroot', ['-solid', hex(COLOURS[0])]);
  svc = await startTestService(accounts, { tls: true });
  await wine([env.TAMSVELO_TRUST_ROOT, svc.certificate]);
  // Signed in the way a finished sign-in leaves it: the token in config.json, here in plain text,
  // which the program seals at its first save.
  dataDir = join(roamingDir(), 'com.tamsvelo.tamsvelo');
  rmSync(dataDir, { recursive: true, force: true });
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, 'config.json'), JSON.stringify({ server: svc.httpsUrl, token: 'tok-host', device_id: null }));
  host = startHost();
  host.id = await until('the Windows host online at the relay', async () => {
    if (host.child.exitCode !== null) throw new Error('the program ended: ' + host.output());
    const d = (await svc.admin('GET', '/admin/relay')).devices.find((x) => x.online && x.os === 'Windows');
    return d?.id;
  }, 120_000);
  v = await startViewer(svc);
  viewerId = await v.connect('a', 'tok-viewer');
});

after(async () => {
  await v?.close();
  if (host && host.child.exitCode === null) {
    // Whatever the tests left: the program, then the whole session.
    await wine(['taskkill.exe', '/im', 'tamsvelo.exe']).catch(() => {});
    await Promise.race([host.exited, sleep(20_000)]);
  }
  await wine(['--stop']).catch(() => {});
  if (host && host.child.exitCode === null) process.kill(-host.child.pid, 'SIGKILL');
  await svc?.stop();
});

test('signed in from the settings: online over wss as a Windows device, the token sealed by the system, the hook process up; a second start hands over', { timeout: 240_000 }, async () => {
  const config = JSON.parse(readFileSync(join(dataDir, 'config.json'), 'utf8'));
  assert.equal(config.device_id, host.id);
  assert.equal(config.server, svc.httpsUrl);
  assert.ok(config.token.startsWith(SEALED), config.token);
  assert.ok(!config.token.includes('tok-host'));
  await until('the hook process line', () => host.log().includes('키보드 훅 설치(도우미): 성공'), 30_000);
  assert.match(host.log(), /키보드 도우미 실행 \(pid \d+\)/);
  assert.equal(programProcesses().filter((p) => p.hook).length, 1);

  // A second start hands over to the running one through the instance pipe and ends at once:
  // still one program, one connection, one device online.
  const connections = (await svc.admin('GET', '/admin/relay')).connections;
  // (Generous: a Wine process start alone takes many seconds on a loaded machine.)
  await wine([env.TAMSVELO_BIN], { timeout: 120_000 });
  const relay = await svc.admin('GET', '/admin/relay');
  assert.equal(relay.connections, connections);
  assert.equal(relay.devices.filter((d) => d.online && d.os === 'Windows').length, 1);
  assert.deepEqual(programProcesses().map((p) => p.hook).sort(), [false, true]);
});

test('an offer through the relay is answered; the GPU path fails under Wine, the picture comes by GDI and follows the screen', { timeout: 180_000 }, async () => {
  idle = hostThreads();
  const reply = await v.call('a', host.id, 'p1', 's1');
  assert.match(reply.sdp.sdp, /a=rtpmap:\d+ H264\/90000/);
  assert.match(reply.sdp.sdp, /a=candidate:\S+ 1 UDP \d+ 127\.0\.0\.1 \d+ typ host/i);
  await v.framesBeyond('p1', 10, 60_000);

  const lines = (await v.signals('a', host.id)).filter((d) => d.kind === 'log').map((d) => d.msg);
  assert.ok(lines.includes('연결 상태: connected'), lines.join('\n'));
  assert.ok(lines.some((l) => /^GPU 캡처\/인코더 사용 불가 \(.*\(0x[0-9A-F]{8}\)\) → 소프트웨어 방식으로 전환$/.test(l)), lines.join('\n'));
  assert.ok(lines.some((l) => l.startsWith('소프트웨어 방식 시작')), lines.join('\n'));
  assert.match(host.log(), new RegExp(`\\] ${viewerId} 에서 접속 요청\n`));

  for (const colour of COLOURS) {
    await onScreen('xsetroot', ['-solid', hex(colour)]);
    const seen = await until(`the picture in ${hex(colour)}`, async () => {
      const m = await middleColour('p1');
      return m && near(m.rgb, colour) && m;
    }, 30_000);
    assert.deepEqual(seen.size, [1920, 1080]);
  }
  assert.ok(hostThreads() > idle, 'a session runs threads of its own');
});

test("the viewer's pointer moves land on the X screen Wine draws on", { timeout: 60_000 }, async () => {
  // Where 0.25/0.75 and the corners of a 1920x1080 screen fall (one pixel either way: Windows
  // scales absolute moves over 0..65535).
  const cases = [[0.25, 0.75, 480, 809], [1, 0, 1919, 0], [0, 1, 0, 1079], [0.5, 0.5, 960, 540]];
  for (const [x, y, px, py] of cases) {
    await until(`the pointer at ${px},${py}`, async () => {
      await v.page.evaluate(([x, y]) => window.T.peers.p1.dc.send(JSON.stringify({ t: 'mm', x, y })), [x, y]);
      await sleep(100);
      const [ax, ay] = await pointer();
      return Math.abs(ax - px) <= 1 && Math.abs(ay - py) <= 1;
    }, 20_000);
  }
});

// Threads once they stop changing: the same count for three seconds.
async function settledThreads(what, below) {
  const seen = [];
  return until(what, async () => {
    seen.push(hostThreads());
    await sleep(1000);
    const last = seen.slice(-3);
    return last.length === 3 && last.every((n) => n === last[0] && n < below) && last[0];
  }, 45_000);
}

// Ends the session `sid` of peer `key` with a bye: the end of streaming is reported and no frame
// follows.
async function bye(key, sid) {
  const since = await v.now();
  await v.signal('a', host.id, { kind: 'bye', sid });
  const ended = await v.waitSignal('a', host.id, (d) => d.kind === 'log' && d.msg === '스트리밍 종료', 'the end of streaming', since);
  assert.equal(ended.sid, sid);
  const stopped = await v.frames(key);
  await sleep(1500);
  assert.ok((await v.frames(key)) <= stopped + 1, 'frames still arrive after bye');
  await v.closePeer(key);
}

test('the viewer leaves: streaming and capture stop, the threads settle and do not grow with the next session; the program ends cleanly', { timeout: 180_000 }, async (t) => {
  const streaming = hostThreads();
  await bye('p1', 's1');
  // The first session also started what lives for the whole process (GStreamer's clock thread,
  // the software GL renderer behind Wine's Direct3D for the GPU attempt): idle after a session is
  // where the count settles then, and every later session must come back to it.
  const first = await settledThreads('the threads after the first session', streaming);
  await v.call('a', host.id, 'p2', 's2');
  await v.framesBeyond('p2', 10, 60_000);
  const again = hostThreads();
  await bye('p2', 's2');
  // GLib ends the idle threads of its shared pools on a timer of its own: allow for that.
  const second = await until(`the threads back to ${first} after the second session`, () => {
    const n = hostThreads();
    return n <= first && n;
  }, 45_000);
  t.diagnostic(`threads: before any session ${idle}, streaming ${streaming}, after one ${first}, streaming again ${again}, after two ${second}`);

  // Asked to end as Windows asks a program (its top-level window gets WM_CLOSE): exit code 0 and
  // neither it nor its hook process left.
  await wine(['taskkill.exe', '/im', 'tamsvelo.exe']);
  const end = await Promise.race([host.exited, sleep(30_000).then(() => null)]);
  assert.deepEqual(end, { code: 0, signal: null }, host.output());
  await until('no program process left', () => programProcesses().length === 0, 15_000);
});
