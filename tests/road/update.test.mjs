// Two devices of one account: B runs the outdated build (one release behind, updating from the
// loopback test service over HTTPS and trusting the build tree's test release key) from a private
// folder; A runs the program. A sees B's lower version, asks it to update and follows its progress
// lines: a package that does not verify, and files signed with the release key that are not that
// release (a text file, the older release itself), leave B as it was; the signed release replaces
// B's executable, B restarts as that release and A lists it with its own version.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import {
  appendFileSync, chmodSync, copyFileSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { bin, call, events, startTestService, stopAll, until } from "../shell/harness.mjs";
import { card, signalsFrom, startDevice, stopDevice } from "./devices.mjs";

const outdatedBin = process.env.TAMSVELO_OUTDATED_BIN;
const OLD = process.env.TAMSVELO_OUTDATED_VERSION;
const NEW = process.env.TAMSVELO_VERSION;
const updatePort = Number(process.env.TAMSVELO_UPDATE_PORT);
const releaseKey = process.env.TAMSVELO_UPDATE_KEY;

const TOKEN = "road-update-token";
const accounts = { [TOKEN]: { email: "road@example.com", devices: [] } };
const platform = { x64: "linux-x86_64", arm64: "linux-aarch64" }[process.arch];

const REQUESTED = "업데이트 요청 보냄…";
const CHECKING = "최신 버전 확인 중…";
const WILL_RECONNECT = "새 버전이 있으면 설치 후 자동으로 다시 접속합니다";
const INSTALLED = `v${NEW} 설치 완료 — 다시 시작합니다`;
const NOT_VERIFIED =
  "업데이트 실패: 업데이트 파일의 서명을 확인할 수 없습니다: " +
  "파일 서명이 맞지 않습니다 (파일이 바뀌었거나 손상되었습니다)";
// A release's package carries this trusted comment in its signature, naming what it is.
const releaseComment = (version) => `product=Tamsvelo version=${version} platform=${platform}`;
const NOT_THIS_RELEASE = (comment) =>
  "업데이트 실패: 업데이트 파일의 서명을 확인할 수 없습니다: " +
  `업데이트 파일이 ${platform}용 ${NEW} 릴리스가 아닙니다 (서명된 설명: "${comment}")`;

let service, a, b, folder, release, bExe;

const sha256 = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");

// The processes running B's executable: the one started here and, after an installation, the one
// it restarted as (detached, in a session of its own) and any that still runs the replaced file.
function runningB() {
  const pids = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let exe;
    try {
      exe = readlinkSync(`/proc/${entry}/exe`);
    } catch {
      continue; // ended meanwhile, or not ours to read
    }
    if (exe === bExe || exe === `${bExe} (deleted)`) pids.push(Number(entry));
  }
  return pids;
}

// B's program processes among them: those not started by another of them (the program runs its
// own executable again as a helper, its keyboard hook).
function programsOfB() {
  const pids = runningB();
  const parent = (pid) => {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
    } catch {
      return null;
    }
  };
  return pids.filter((pid) => !pids.includes(parent(pid)));
}

async function endB() {
  if (!bExe) return;
  const signal = (pids, s) => pids.forEach((pid) => { try { process.kill(pid, s); } catch {} });
  signal(runningB(), "SIGTERM");
  try {
    await until("B's processes to end", () => runningB().length === 0, 15_000);
  } catch {
    signal(runningB(), "SIGKILL");
    await until("B's processes to end after SIGKILL", () => runningB().length === 0, 10_000);
  }
}

// The service's manifest: the release `NEW` for this platform, its package the file `pkg`, with the
// signature (minisign, Base64 of the signature file) of `signed` carrying the trusted comment
// `comment` (by default the one of the release `NEW`).
async function serveRelease(pkg, signed, comment = releaseComment(NEW)) {
  const sig = join(release, "signature.minisig");
  execFileSync("minisign", ["-S", "-s", releaseKey, "-m", signed, "-x", sig, "-t", comment], {
    stdio: "ignore",
  });
  const manifest = join(release, "latest.json");
  writeFileSync(manifest, JSON.stringify({
    version: NEW,
    notes: "road test release",
    pub_date: new Date().toISOString(),
    platforms: {
      [platform]: { url: `${service.httpsUrl}/pkg/tamsvelo`, signature: readFileSync(sig).toString("base64") },
    },
  }));
  await service.admin("PUT", "/admin/config", {
    accounts,
    files: {
      "/update/latest.json": { path: manifest, content_type: "application/json" },
      "/pkg/tamsvelo": { path: pkg },
    },
  });
}

// Every new text B's card in A's window shows as its update line, in order (installed before the
// request, so that no line can pass unseen). `clearUpdateLines` forgets those seen so far; the line
// shown then is not seen again.
const recordUpdateLines = (page) =>
  page.evaluate(() => {
    window.__updateLines = [];
    let shown = "";
    const look = () => {
      const bCard = [...document.querySelectorAll(".card")].find((c) => c.textContent.includes("집 PC"));
      const line = bCard?.querySelector(".update-msg")?.textContent ?? "";
      if (line && line !== shown) window.__updateLines.push(line);
      shown = line;
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
const updateLines = (page) => page.evaluate(() => window.__updateLines.slice());
const clearUpdateLines = (page) => page.evaluate(() => (window.__updateLines = []));

// The update-status lines A's page received from B, in order.
const statusLinesFrom = async (page, id) =>
  (await events(page))
    .filter(([name, m]) => name === "signal" && m?.from === id && m.data?.kind === "update-status")
    .map(([, m]) => m.data.msg);

// What B told the relay it sent to A as update-status lines, in order.
const statusLinesSent = async (id, to) =>
  (await signalsFrom(service, id))
    .filter((m) => m.to === to && m.data?.kind === "update-status")
    .map((m) => m.data.msg);

before(async () => {
  assert.ok(outdatedBin && OLD && NEW && updatePort && releaseKey && platform, "the outdated build's settings");
  // The outdated build looks for its updates at this port only.
  try {
    service = await startTestService({ accounts }, { tls: true, tlsPort: updatePort });
  } catch (e) {
    throw new Error(
      `the test service did not listen on ${updatePort}, the outdated build's update port (held by another ` +
        `program? configure another with -DTAMSVELO_TEST_UPDATE_PORT): ${e.message}`,
    );
  }
  folder = mkdtempSync(join(tmpdir(), "tamsvelo-outdated-"));
  release = mkdtempSync(join(tmpdir(), "tamsvelo-release-"));
  // An installation replaces the executable it runs: a copy of its own, never the build tree's.
  bExe = join(folder, "tamsvelo");
  copyFileSync(outdatedBin, bExe);
  chmodSync(bExe, 0o755);
  b = await startDevice(service, {
    name: "집 PC", token: TOKEN, width: 1280, height: 800, args: ["--minimized"], exe: bExe,
    // The service's certificate, trusted the way OpenSSL's default paths are pointed elsewhere.
    env: { SSL_CERT_FILE: service.certificate },
  });
  // B's own automatic check at start has found no release yet (nothing served): only what A asks
  // for updates it below.
  await until("B's automatic update check", async () =>
    (await service.requests()).some((r) => r.target === "/update/latest.json"),
  );
  a = await startDevice(service, { name: "회사 PC", token: TOKEN, width: 1400, height: 900 });
});

after(async () => {
  await stopAll();
  await endB();
  await stopDevice(a);
  await stopDevice(b);
  await service?.stop();
  for (const dir of [folder, release]) if (dir) rmSync(dir, { recursive: true, force: true });
});

test("A updates B remotely and follows its progress", { timeout: 540_000 }, async (t) => {
  const main = a.main;
  const bCard = card(main, "집 PC");
  const outdatedHash = sha256(bExe);
  const firstPid = b.app.proc.child.pid;

  await t.test("A lists B with its lower version and offers the remote update", async () => {
    assert.equal((await call(main, "app:version")).value, NEW);
    assert.notEqual(OLD, NEW);
    const text = await until("B's card", async () => (await bCard.count()) === 1 && bCard.innerText());
    assert.match(text, /온라인/);
    assert.ok(text.includes(`v${OLD}`), text);
    assert.ok(text.includes("이 PC보다 낮은 버전 — 업데이트 후 연결하세요"), text);
    const buttons = await bCard.locator("button").allInnerTexts();
    assert.deepEqual(buttons, ["원격 업데이트", "연결"]);
  });

  await recordUpdateLines(main);

  // Refused before anything is swapped, and fetched once per request (no installation, so no
  // restart that fetches it again): a package altered on the way, and packages signed with the
  // release key that are not the release the manifest names.
  const downloads = async () => (await service.requests()).filter((r) => r.target === "/pkg/tamsvelo").length;
  const refusedPackages = [
    ["a package that does not verify", () => {
      // Signed as released, altered on the way.
      const pkg = join(release, "tampered");
      const signed = join(release, "signed");
      copyFileSync(bin, signed);
      copyFileSync(bin, pkg);
      appendFileSync(pkg, "\0");
      return { pkg, signed, refused: NOT_VERIFIED };
    }],
    ["a signed text file", () => {
      const text = join(release, "notes.txt");
      writeFileSync(text, "release notes, signed by mistake\n");
      const comment = "tamsvelo road test notes";
      return { pkg: text, signed: text, comment, refused: NOT_THIS_RELEASE(comment) };
    }],
    ["the signed older release offered as the new one", () => {
      const older = join(release, "older");
      copyFileSync(outdatedBin, older);
      const comment = releaseComment(OLD);
      return { pkg: older, signed: older, comment, refused: NOT_THIS_RELEASE(comment) };
    }],
  ];
  for (const [what, make] of refusedPackages) {
    await t.test(`${what}: A sees the refusal, B stays as it was and fetched it once`, async () => {
      const { pkg, signed, comment, refused } = make();
      await serveRelease(pkg, signed, comment);
      await clearUpdateLines(main);
      const before = await downloads();
      const receivedBefore = (await statusLinesFrom(main, b.id)).length;
      await bCard.getByRole("button", { name: "원격 업데이트" }).click();
      await until("the refusal on B's card", async () => (await updateLines(main)).includes(refused));
      assert.deepEqual(await updateLines(main), [REQUESTED, CHECKING, WILL_RECONNECT, refused]);
      assert.deepEqual((await statusLinesFrom(main, b.id)).slice(receivedBefore), [CHECKING, WILL_RECONNECT, refused]);
      // Time for a restart or a second fetch to show, had there been one.
      await new Promise((r) => setTimeout(r, 3000));
      assert.equal(await downloads(), before + 1);
      // Still the same process, the same executable, the same version, online.
      assert.ok(b.app.alive);
      assert.deepEqual(programsOfB(), [firstPid]);
      assert.equal(sha256(bExe), outdatedHash);
      assert.deepEqual(readdirSync(folder), ["tamsvelo"]);
      const text = await bCard.innerText();
      assert.match(text, /온라인/);
      assert.ok(text.includes(`v${OLD}`), text);
    });
  }

  await t.test("the signed release: B installs it, restarts as it and comes back with A's version", async (st) => {
    const pkg = join(release, "tamsvelo");
    copyFileSync(bin, pkg);
    await serveRelease(pkg, pkg);
    await clearUpdateLines(main);
    const receivedBefore = (await statusLinesFrom(main, b.id)).length;
    const clicked = Date.now();
    await bCard.getByRole("button", { name: "원격 업데이트" }).click();
    await until("the installed line on B's card", async () => (await updateLines(main)).includes(INSTALLED));
    const installed = Date.now();
    assert.deepEqual(await updateLines(main), [REQUESTED, CHECKING, WILL_RECONNECT, INSTALLED]);
    assert.deepEqual((await statusLinesFrom(main, b.id)).slice(receivedBefore), [CHECKING, WILL_RECONNECT, INSTALLED]);
    assert.deepEqual((await statusLinesSent(b.id, a.id)).slice(-3), [CHECKING, WILL_RECONNECT, INSTALLED]);

    // The old process ends by itself; its successor runs the new file.
    const exit = await b.app.proc.exited;
    assert.deepEqual(exit, { code: 0, signal: null });
    const [successor] = await until("B restarted", () => {
      const pids = programsOfB();
      return pids.length === 1 && pids[0] !== firstPid && pids;
    });
    assert.equal(readlinkSync(`/proc/${successor}/exe`), bExe);
    assert.equal(sha256(bExe), sha256(bin));
    // Once its start-up is done the successor reports in, which lets the kept old program go.
    await until("B's successor reported in", () => {
      const names = readdirSync(folder);
      return names.length === 1 && names[0] === "tamsvelo";
    });

    // Back online with the same id, reporting A's version: no warning, no remote update.
    await until("B online again with the new version", async () => {
      const text = await bCard.innerText();
      return text.includes("온라인") && text.includes(`v${NEW}`) && !text.includes(`v${OLD}`);
    });
    st.diagnostic(
      `package ${(statSync(pkg).size / 1e6).toFixed(1)} MB: click to the installed line ${installed - clicked} ms, ` +
        `then back online as v${NEW} ${Date.now() - installed} ms`,
    );
    const text = await bCard.innerText();
    assert.ok(!text.includes("낮은 버전"), text);
    assert.deepEqual(await bCard.locator("button").allInnerTexts(), ["연결"]);
    const { devices } = await service.admin("GET", "/admin/relay");
    assert.ok(devices.some((d) => d.id === b.id && d.ver === NEW && d.online), JSON.stringify(devices));
    // The line stays until the next one.
    assert.equal(await bCard.locator(".update-msg").innerText(), INSTALLED);
  });
});
