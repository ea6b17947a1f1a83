// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../testing/fakeNative";
import { mount, settle } from "../testing/page";
import { AUTO_CHECK_MS, LATEST_LINE_MS, useUpdates } from "./useUpdates";

function Probe() {
  const { msg, ver, checkNow } = useUpdates();
  return (
    <div>
      <span class="msg">{msg}</span>
      <span class="ver">{ver}</span>
      <button onClick={() => void checkNow()}>check</button>
    </div>
  );
}

const turns = async (n: number) => {
  for (let i = 0; i < n; i++) await Promise.resolve();
};

const UNAVAILABLE = "이 버전에서는 아직 사용할 수 없는 기능입니다";
const base = {
  "app:version": () => "0.3.5",
  "event:listen": () => null,
  "event:unlisten": () => null,
};

let view: ReturnType<typeof mount> | undefined;
let logged: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  logged = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.useRealTimers();
  logged.mockRestore();
});

async function start(shell: FakeShell) {
  view = mount(<Probe />);
  await settle();
  return {
    msg: () => view!.root.querySelector(".msg")!.textContent,
    ver: () => view!.root.querySelector(".ver")!.textContent,
    checks: () => shell.calls.filter(([, op]) => op === "updater:check").length,
  };
}

describe("useUpdates automatic check", () => {
  it("checks at start and every six hours; a failure only reaches the console", async () => {
    const shell = installFakeShell({ ...base, "updater:check": () => { throw new Error(UNAVAILABLE); } });
    const p = await start(shell);
    expect(p.ver()).toBe("0.3.5");
    expect(p.checks()).toBe(1);
    expect(p.msg()).toBe("");
    expect(logged).toHaveBeenCalledWith("업데이트 확인 실패", UNAVAILABLE);
    await vi.advanceTimersByTimeAsync(AUTO_CHECK_MS - 1);
    await settle();
    expect(p.checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(p.checks()).toBe(2);
    expect(p.msg()).toBe("");
  });

  it("with no release stays quiet", async () => {
    const shell = installFakeShell({ ...base, "updater:check": () => null });
    const p = await start(shell);
    expect(p.msg()).toBe("");
    expect(shell.calls.some(([, op]) => op === "updater:download-and-install")).toBe(false);
  });

  it("downloads with percentages, installs and restarts", async () => {
    const lines: string[] = [];
    const shell: FakeShell = installFakeShell({
      ...base,
      "updater:check": () => ({ version: "0.3.6" }),
      "updater:download-and-install": async () => {
        const step = async (payload: unknown) => {
          shell.fire("updater://progress", payload);
          await turns(5);
          lines.push(view!.root.querySelector(".msg")!.textContent ?? "");
        };
        lines.push(view!.root.querySelector(".msg")!.textContent ?? "");
        await step({ event: "Started", data: { contentLength: 3000 } });
        await step({ event: "Progress", data: { chunkLength: 1000 } });
        await step({ event: "Progress", data: { chunkLength: 500 } }); // 50 %
        await step({ event: "Progress", data: { chunkLength: 1499 } }); // 99.97 → 100
        await step({ event: "Finished" });
        return null;
      },
      "process:restart": () => null,
    });
    // Outside act(), so that each line is drawn as it comes rather than once at the end.
    view = mount(<Probe />);
    await turns(200);
    expect(lines).toEqual([
      "새 버전 0.3.6 내려받는 중…",
      "새 버전 0.3.6 내려받는 중…",
      "새 버전 0.3.6 내려받는 중… 33%",
      "새 버전 0.3.6 내려받는 중… 50%",
      "새 버전 0.3.6 내려받는 중… 100%",
      "새 버전 0.3.6 설치 중…",
    ]);
    expect(view!.root.querySelector(".msg")!.textContent).toBe("새 버전 0.3.6 설치 중…");
    expect(shell.calls.map(([, op]) => op)).toContain("process:restart");
  });

  it("without a total size shows no percentage", async () => {
    const shell: FakeShell = installFakeShell({
      ...base,
      "updater:check": () => ({ version: "1.0.0" }),
      "updater:download-and-install": () => {
        shell.fire("updater://progress", { event: "Started", data: {} });
        shell.fire("updater://progress", { event: "Progress", data: { chunkLength: 10 } });
        throw new Error("서명이 맞지 않습니다");
      },
    });
    const p = await start(shell);
    expect(p.msg()).toBe("새 버전 1.0.0 내려받는 중…"); // the last line stays
    expect(logged).toHaveBeenCalledWith("업데이트 확인 실패", "서명이 맞지 않습니다");
    expect(shell.calls.some(([, op]) => op === "process:restart")).toBe(false);
  });
});

describe("useUpdates manual check", () => {
  it("says the version is the latest and clears that 4 s later, with any line set meanwhile", async () => {
    const shell = installFakeShell({ ...base, "updater:check": () => null, update_self: () => null });
    const p = await start(shell);
    view!.button("check").click();
    expect(p.msg()).toBe("");
    await settle();
    expect(p.msg()).toBe("최신 버전입니다 (v0.3.5)");
    await vi.advanceTimersByTimeAsync(2000);
    shell.handlers.update_self = () => {
      throw new Error("HTTP 404");
    };
    view!.button("check").click();
    await settle();
    expect(p.msg()).toBe("업데이트 실패: HTTP 404");
    await vi.advanceTimersByTimeAsync(LATEST_LINE_MS - 2000 - 1);
    await settle();
    expect(p.msg()).toBe("업데이트 실패: HTTP 404");
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(p.msg()).toBe("");
  });

  it("shows the checking line while it runs, and the installed version", async () => {
    let answer!: (v: unknown) => void;
    const shell = installFakeShell({ ...base, "updater:check": () => null, update_self: () => new Promise((r) => (answer = r)) });
    const p = await start(shell);
    view!.button("check").click();
    await settle();
    expect(p.msg()).toBe("업데이트 확인 중…");
    answer("0.3.6");
    await settle();
    expect(p.msg()).toBe("v0.3.6 설치 완료 — 다시 시작합니다");
  });

  it("shows this build's missing updater as a failure line", async () => {
    const shell = installFakeShell({
      ...base,
      "updater:check": () => { throw new Error(UNAVAILABLE); },
      update_self: () => { throw new Error(UNAVAILABLE); },
    });
    const p = await start(shell);
    view!.button("check").click();
    await settle();
    expect(p.msg()).toBe(`업데이트 실패: ${UNAVAILABLE}`);
  });
});
