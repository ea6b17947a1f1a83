// The Windows program updated through its installer under Wine (Wine ships msiexec). The outdated
// build is installed from its package into the user's programs folder and started from there,
// signed in at the loopback test service. Another device of the account asks it to update (the
// request comes through the relay); the release is the loopback build's package, signed with the
// build tree's release key. The program ends while the installer runs; the installer replaces
// the installed program and starts it again, and it comes back online with the release's version.
// Run directly (node windows_update.test.mjs); exit code 77 when the Linux build's test service is
// not there.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { wineProgramProcesses } from './wine_programs.mjs';

const run = promisify(execFile);
const env = process.env;
const needed = ['TAMSVELO_OUTDATED_MSI', 'TAMSVELO_RELEASE_MSI', 'TAMSVELO_RELEASE_BIN', 'TAMSVELO_UPDATE_KEY',
  'TAMSVELO_TRUST_ROOT', 'TAMSVELO_WINE_RUN', 'TAMSVELO_TEST_SERVICE'];
const missing = needed.filter((n) => !env[n] || !existsSync(env[n]));
if (missing.length || !env.TAMSVELO_WINE_SESSION) {
  console.log(`SKIPPED: not there: ${missing.map((n) => `${n}=${env[n] ?? ''}`).join(', ')} ` +
    '(the Linux build, e.g. ./scripts/build, gives the test service)');
  process.exit(77);
}

const { after, before, test } = await import('node:test');
const assert = (await import('node:assert/strict')).default;
const { setTimeout: sleep } = await import('node:timers/promises');
const { startTestService, until } = await import('./relay_peer.mjs');

const wineRun = env.TAMSVELO_WINE_RUN;
const session = env.TAMSVELO_WINE_SESSION;
const OLD = env.TAMSVELO_OUTDATED_VERSION;
const NEW = env.TAMSVELO_VERSION;
const PLATFORM = 'windows-x86_64';
const EMAIL = 'update@example.com';
const accounts = { accounts: { 'tok-host': { email: EMAIL } } };
// (The harness the test service comes from wants TAMSVELO_BIN, the loopback build, the release here.)
// The device that asks (its id as the relay would give it; its replies are read at the relay).
const ASKER = '900000001';

let svc, host, release, dataDir;

const wine = (args, opts = {}) => run(wineRun, [session, ...args], { timeout: 120_000, ...opts });
const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

function userDir() {
  const users = join(session, 'prefix', 'drive_c', 'users');
  return join(users, readdirSync(users).find((u) => u !== 'Public'));
}
// The installed program, in Linux's and in Windows' terms.
const installed = () => join(userDir(), 'AppData', 'Local', 'Programs', 'Tamsvelo', 'tamsvelo.exe');
const windowsPath = (linux) => 'C:' + linux.slice(join(session, 'prefix', 'drive_c').length).replaceAll('/', '\\');

// The program's processes in this test's Wine session, not its keyboard-hook process.
const programs = () => wineProgramProcesses(session).filter((p) => !p.hook).map((p) => p.pid);

// The versions of Tamsvelo that Windows Installer lists as installed in the prefix (Wine keeps a
// per-user product's entry with the machine's).
async function installedVersions() {
  const { stdout } = await wine(['reg.exe', 'query', 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall', '/s']);
  const versions = [];
  for (const entry of stdout.split(/\r?\n(?=HKEY_)/)) {
    const value = (name) => entry.match(new RegExp(`^\\s+${name}\\s+REG_SZ\\s+(.*?)\\s*$`, 'm'))?.[1];
    if (value('DisplayName') === 'Tamsvelo') versions.push(value('DisplayVersion'));
  }
  return versions;
}

const log = () => (existsSync(join(dataDir, 'tamsvelo.log')) ? readFileSync(join(dataDir, 'tamsvelo.log'), 'utf8') : '');
const device = async () => (await svc.admin('GET', '/admin/relay')).devices.find((d) => d.email === EMAIL);
// The update-status lines the program sent to the asking device, in order.
const statusLines = async () => (await svc.admin('GET', '/admin/relay')).received
  .map((r) => JSON.parse(r.text))
  .filter((m) => m.type === 'signal' && m.to === ASKER && m.data?.kind === 'update-status')
  .map((m) => m.data.msg);

before(async () => {
  const began = Date.now();
  await wine(['--stop']).catch(() => {});
  rmSync(join(session, 'prefix'), { recursive: true, force: true });
  await wine(['--start'], { timeout: 300_000 });
  svc = await startTestService(accounts, { tls: true, tlsPort: Number(env.TAMSVELO_UPDATE_PORT) });
  await wine([env.TAMSVELO_TRUST_ROOT, svc.certificate]);
  release = mkdtempSync(join(tmpdir(), 'tamsvelo-win-release-'));
  dataDir = join(userDir(), 'AppData', 'Roaming', 'com.tamsvelo.tamsvelo');
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, 'config.json'), JSON.stringify({ server: svc.httpsUrl, token: 'tok-host', device_id: null }));
  console.log(`# Wine session and service ready in ${Date.now() - began} ms`);
});

after(async () => {
  if (programs().length) await wine(['taskkill.exe', '/im', 'tamsvelo.exe']).catch(() => {});
  await wine(['--stop']).catch(() => {});
  if (host && host.exitCode === null) process.kill(-host.pid, 'SIGKILL');
  await svc?.stop();
  if (release) rmSync(release, { recursive: true, force: true });
});

test('an update through the installer replaces the installed program, which starts again as the release', { timeout: 500_000 }, async (t) => {
  // Installed as a user installs it (no start asked for: it is started below, as at logon).
  const packages = join(userDir(), 'packages');
  mkdirSync(packages, { recursive: true });
  copyFileSync(env.TAMSVELO_OUTDATED_MSI, join(packages, 'outdated.msi'));
  const installing = Date.now();
  await wine(['msiexec.exe', '/i', windowsPath(join(packages, 'outdated.msi')), '/qn'], { timeout: 180_000 });
  const installTime = Date.now() - installing;
  assert.ok(existsSync(installed()), 'the program installed into the user\'s programs folder');
  const outdatedHash = sha256(installed());
  assert.deepEqual(await installedVersions(), [OLD]);
  await sleep(1000);
  assert.deepEqual(programs(), [], 'the package started the program without being asked to');

  const starting = Date.now();
  host = spawn(wineRun, [session, windowsPath(installed())], { env, stdio: 'ignore', detached: true });
  const exited = new Promise((resolve) => host.on('exit', (code, signal) => resolve({ code, signal })));
  const first = await until('the outdated program online', async () => {
    const d = await device();
    return d?.online && d;
  }, 120_000);
  assert.equal(first.ver, OLD);
  t.diagnostic(`outdated package installed in ${installTime} ms, its program online ${Date.now() - starting} ms after its start`);
  const [firstPid] = programs();

  // The release: the loopback build's package, signed as releases are, named in the manifest.
  const pkg = join(release, 'tamsvelo.msi');
  const sig = join(release, 'tamsvelo.msi.minisig');
  copyFileSync(env.TAMSVELO_RELEASE_MSI, pkg);
  execFileSync('minisign', ['-S', '-s', env.TAMSVELO_UPDATE_KEY, '-m', pkg, '-x', sig,
    '-t', `product=Tamsvelo version=${NEW} platform=${PLATFORM}`], { stdio: 'ignore' });
  const manifest = join(release, 'latest.json');
  writeFileSync(manifest, JSON.stringify({
    version: NEW, notes: 'Windows update test', pub_date: new Date().toISOString(),
    platforms: { [PLATFORM]: { url: `${svc.httpsUrl}/pkg/tamsvelo.msi`, signature: readFileSync(sig).toString('base64') } },
  }));
  await svc.admin('PUT', '/admin/config', {
    ...accounts,
    files: {
      '/update/latest.json': { path: manifest, content_type: 'application/json' },
      '/pkg/tamsvelo.msi': { path: pkg },
    },
  });

  // Another device of the account asks, through the relay.
  const asked = Date.now();
  await svc.admin('POST', '/admin/relay/inject', {
    id: first.id,
    text: JSON.stringify({ type: 'signal', from: ASKER, email: EMAIL, data: { kind: 'update' } }),
  });
  // The program ends by itself, with code 0, once it has the package and has started the installer.
  // (A time limit that does not keep the test's process alive once it is over.)
  const end = await Promise.race([exited, sleep(180_000, null, { ref: false })]);
  assert.deepEqual(end, { code: 0, signal: null }, `lines sent: ${JSON.stringify(await statusLines())}\nlog:\n${log()}`);
  const ended = Date.now();
  const served = (await svc.requests()).map((r) => r.target);
  assert.ok(served.includes('/pkg/tamsvelo.msi'), served.join(' '));

  // The installer replaces it and starts it again: a new process of the installed file, back online
  // under the same id with the release's version.
  const again = await until('the program online again as the release', async () => {
    const d = await device();
    return d?.online && d.ver === NEW && d;
  }, 240_000);
  assert.equal(again.id, first.id);
  const now = programs();
  assert.equal(now.length, 1);
  assert.notEqual(now[0], firstPid);
  assert.equal(sha256(installed()), sha256(env.TAMSVELO_RELEASE_BIN));
  assert.notEqual(sha256(installed()), outdatedHash);
  // The package the installer ran from goes once the started program has reported in.
  await until('the package removed', () => readdirSync(join(installed(), '..')).join() === 'tamsvelo.exe', 30_000);
  // One product installed: the release took the outdated one's place.
  assert.deepEqual(await installedVersions(), [NEW]);
  // The lines before the check went out; the program ended while installing, so no line of an
  // installed release follows them.
  assert.deepEqual(await statusLines(), ['최신 버전 확인 중…', '새 버전이 있으면 설치 후 자동으로 다시 접속합니다']);
  t.diagnostic(`package ${(readFileSync(pkg).length / 1e6).toFixed(1)} MB: request to the program's end ${ended - asked} ms, ` +
    `then back online as v${NEW} ${Date.now() - ended} ms`);

  await wine(['taskkill.exe', '/im', 'tamsvelo.exe']);
  await until('no program left', () => programs().length === 0, 30_000);
});
