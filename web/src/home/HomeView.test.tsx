// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell } from "../testing/fakeNative";
import { mount, settle } from "../testing/page";
import { HomeView, POLL_MS } from "./HomeView";
import type { DeviceRecord } from "./records";

vi.mock("../viewer/Viewer", async () => ({ Viewer: (await import("../testing/viewerStub")).ViewerStub }));

const NOW = 1_800_000_000; // seconds
const SELF = "111222333";

const signedOut = {
  server: "https://example.test",
  logged_in: false,
  device_id: null as string | null,
  device_name: "테스트 PC",
  host: { status: "off", id: null as string | null, message: "" },
};
const signedIn = { ...signedOut, logged_in: true, device_id: SELF, host: { status: "online", id: SELF, message: "" } };

const devices: DeviceRecord[] = [
  { id: "444555666", name: "사무실", os: "Windows", online: true, last_seen: NOW, version: "0.3.4" },
  { id: SELF, name: "테스트 PC", os: "Linux", online: true, last_seen: NOW, version: "0.3.5" },
  { id: "777888999", name: "노트북", os: "Windows", online: true, last_seen: NOW },
  { id: "1234567", name: "집", os: "Linux", online: false, last_seen: NOW - 150, version: "0.3.5" },
  { id: "222333444", name: "새 PC", os: "macOS", online: true, last_seen: NOW, version: "0.4.0" },
];

function shellWith(over: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  return installFakeShell({
    status: () => signedIn,
    me: () => ({ email: "user@example.com", picture: "" }),
    devices: () => devices,
    "app:version": () => "0.3.5",
    "updater:check": () => null,
    "event:listen": () => null,
    "event:unlisten": () => null,
    ...over,
  });
}

let view: ReturnType<typeof mount> | undefined;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  vi.setSystemTime(NOW * 1000);
});
afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.useRealTimers();
});

async function show(shell = shellWith()) {
  view = mount(<HomeView />);
  await settle();
  return { shell, view };
}

const cardOf = (name: string) => {
  const c = view!.all(".card").find((el) => el.querySelector(".card-name")?.textContent?.startsWith(name));
  if (!c) throw new Error("no card " + name);
  return c;
};
const buttons = (el: HTMLElement) => Array.from(el.querySelectorAll("button")).map((b) => b.textContent);

describe("HomeView signed out", () => {
  it("shows the starting line until status answers", async () => {
    let answer!: (v: unknown) => void;
    shellWith({ status: () => new Promise((r) => (answer = r)) });
    view = mount(<HomeView />);
    await settle();
    expect(view.text()).toBe("시작 중…");
    answer(signedOut);
    await settle();
    expect(view.text()).toContain("Google 계정으로 로그인");
  });

  it("shows the card; signing in disables the button until the browser is done, then the list", async () => {
    let finish!: (v: unknown) => void;
    let signedInNow = false;
    const { shell, view } = await show(
      shellWith({
        status: () => (signedInNow ? signedIn : signedOut),
        login: () => new Promise((r) => (finish = r)),
      }),
    );
    expect(view.root.querySelector(".login-card h1")?.textContent).toBe("Tamsvelo");
    expect(view.text()).toContain("어디서든 내 PC로. 기기 수 제한 없음.");
    expect(view.text()).toContain(
      "로그인하면 이 PC(테스트 PC)가 내 기기로 등록되고, 다른 기기에서 접속할 수 있게 됩니다.",
    );
    const button = view.root.querySelector<HTMLButtonElement>("button.google")!;
    expect(button.textContent).toBe("GGoogle 계정으로 로그인");
    expect(button.querySelector(".g")?.textContent).toBe("G");

    button.click();
    await settle();
    expect(button.textContent).toBe("G브라우저에서 로그인을 마쳐 주세요…");
    expect(button.disabled).toBe(true);
    button.click(); // ignored while disabled
    await settle();
    expect(shell.commands().filter((c) => c === "login")).toHaveLength(1);

    signedInNow = true;
    finish({ email: "user@example.com" });
    await settle();
    expect(view.root.querySelector(".login-card")).toBeNull();
    expect(view.all(".card")).toHaveLength(5);
    expect(shell.commands().slice(-3)).toEqual(["status", "me", "devices"]);
  });

  it("shows a failed sign-in's text unchanged and enables the button again", async () => {
    const { view } = await show(
      shellWith({
        status: () => signedOut,
        login: () => {
          throw new Error("로그인 시간 초과 (5분)");
        },
      }),
    );
    view.root.querySelector<HTMLButtonElement>("button.google")!.click();
    await settle();
    expect(view.root.querySelector(".err")?.textContent).toBe("로그인 시간 초과 (5분)");
    const button = view.root.querySelector<HTMLButtonElement>("button.google")!;
    expect(button.disabled).toBe(false);
    expect(button.textContent).toBe("GGoogle 계정으로 로그인");
  });

  it("shows the card with the failure when the account cannot be read", async () => {
    const { view } = await show(
      shellWith({
        me: () => {
          throw new Error("HTTP 503");
        },
      }),
    );
    expect(view.root.querySelector(".login-card")).not.toBeNull();
    expect(view.root.querySelector(".err")?.textContent).toBe("HTTP 503");
  });

  it("keeps polling while signed out, ignoring failures", async () => {
    const { shell, view } = await show(
      shellWith({
        status: () => signedOut,
        devices: () => {
          throw new Error("로그인이 필요합니다");
        },
      }),
    );
    const before = view.root.innerHTML;
    await vi.advanceTimersByTimeAsync(POLL_MS * 3);
    await settle();
    expect(shell.commands().filter((c) => c === "devices")).toHaveLength(3);
    expect(view.root.innerHTML).toBe(before);
  });
});

describe("HomeView device list", () => {
  it("puts this PC first, then the others in list order, with presence, versions and buttons", async () => {
    const { view } = await show();
    const names = view.all(".card-name").map((n) => n.textContent);
    expect(names).toEqual(["테스트 PC (이 PC)", "사무실", "노트북", "집", "새 PC"]);
    expect(view.root.querySelector(".dev-head")?.textContent).toBe("내 기기5대 · 대수 제한 없음새로고침");

    const self = cardOf("테스트 PC");
    expect(buttons(self)).toEqual(["자기 자신 테스트"]);
    expect(self.querySelector("button")?.title).toBe("이 PC 화면을 이 PC에서 받아보기 (전송 경로 점검용)");
    expect(self.textContent).toContain("Linux · 111 222 333");
    expect(self.textContent).toContain(" 온라인 · v0.3.5");
    expect(self.querySelector(".warn")).toBeNull();

    const older = cardOf("사무실");
    expect(buttons(older)).toEqual(["원격 업데이트", "연결"]);
    expect(older.querySelector("button.primary")?.textContent).toBe("연결");
    expect(older.querySelector(".warn")?.textContent).toBe("이 PC보다 낮은 버전 — 업데이트 후 연결하세요");
    expect(older.querySelector(".mini-mon")?.textContent).toBe("⊞");

    const noVersion = cardOf("노트북");
    expect(buttons(noVersion)).toEqual(["연결"]);
    expect(noVersion.querySelector(".warn")?.textContent).toBe(
      "구버전 (원격 업데이트 미지원) — 그 PC에서 Tamsvelo를 한 번 다시 켜면 자동 업데이트됩니다",
    );

    const offline = cardOf("집");
    expect(offline.classList.contains("off")).toBe(true);
    expect(offline.querySelector(".dot.on")).toBeNull();
    expect(offline.textContent).toContain(" 오프라인 (3분 전) · v0.3.5");
    expect(offline.textContent).toContain("Linux · 123 456 7");
    expect(offline.querySelector(".mini-mon")?.textContent).toBe("Linux");
    const off = offline.querySelector("button")!;
    expect([off.textContent, off.disabled]).toEqual(["오프라인", true]);

    const newer = cardOf("새 PC");
    expect(buttons(newer)).toEqual(["연결"]);
    expect(newer.querySelector(".warn")).toBeNull();
    expect(view.root.querySelector(".howto")).toBeNull();
    // Every name sits isolated, so bidirectional marks in one cannot reorder the text around it.
    expect(view.all(".card-name bdi").map((n) => n.textContent)).toEqual(["테스트 PC", "사무실", "노트북", "집", "새 PC"]);
    expect(view.root.querySelector(".my-id bdi")?.textContent).toBe("테스트 PC");
  });

  it("shows the top bar: this PC, its grouped id and status word, the account and its buttons", async () => {
    const { view } = await show();
    const bar = view.root.querySelector(".topbar")!;
    expect(bar.querySelector(".logo")?.textContent).toBe("Tamsvelo v0.3.5");
    expect(bar.querySelector(".my-id")?.textContent).toBe("이 PC 테스트 PC · ID 111 222 333온라인");
    expect(bar.querySelector(".my-id .dot.on")).not.toBeNull();
    expect(bar.querySelector(".g-avatar")?.textContent).toBe("u");
    expect(buttons(bar as HTMLElement)).toEqual(["업데이트 확인", "로그아웃", "종료"]);
    expect(view.button("종료").title).toBe("완전히 종료 (호스트도 오프라인)");
    expect(view.button("업데이트 확인").title).toBe("이 PC의 Tamsvelo를 최신 버전으로");
  });

  it("loads the account picture without a referrer", async () => {
    const { view } = await show(shellWith({ me: () => ({ email: "a@b.c", picture: "https://pics.example/a.png" }) }));
    const img = view.root.querySelector<HTMLImageElement>("img.g-avatar")!;
    expect(img.getAttribute("src")).toBe("https://pics.example/a.png");
    expect(img.getAttribute("referrerpolicy")).toBe("no-referrer");
  });

  it("with only this PC shows its card and the how-to", async () => {
    const { view } = await show(shellWith({ devices: () => [devices[1]] }));
    expect(view.all(".card")).toHaveLength(1);
    expect(view.root.querySelector(".dev-head .muted")?.textContent).toBe("1대 · 대수 제한 없음");
    const howto = view.root.querySelector(".howto")!;
    expect(howto.querySelector("h4")?.textContent).toBe("다른 PC 추가하기");
    expect(Array.from(howto.querySelectorAll("li")).map((l) => l.textContent)).toEqual([
      "접속할 PC에 Tamsvelo 설치 파일을 실행합니다.",
      "같은 Google 계정(user@example.com)으로 로그인합니다.",
      "그 PC가 이 목록에 온라인으로 나타나면 연결할 수 있습니다.",
    ]);
    expect(howto.querySelector("b")?.textContent).toBe("온라인");
  });

  it("without a device id shows — and every device as another", async () => {
    const { view } = await show(
      shellWith({ status: () => ({ ...signedIn, device_id: null, host: { status: "connecting", id: null, message: "x" } }) }),
    );
    expect(view.root.querySelector(".my-id")?.textContent).toBe("이 PC 테스트 PC · ID —연결 중");
    expect(view.text()).not.toContain("(이 PC)");
    expect(view.all(".card")).toHaveLength(5);
    expect(buttons(cardOf("테스트 PC"))).toEqual(["연결"]);
  });

  it("replaces the list on every poll and keeps it when a poll fails, showing nothing", async () => {
    const shell = shellWith();
    await show(shell);
    shell.handlers.devices = () => devices.slice(0, 2);
    await vi.advanceTimersByTimeAsync(POLL_MS);
    await settle();
    expect(view!.all(".card")).toHaveLength(2);

    shell.handlers.devices = () => {
      throw new Error("HTTP 500");
    };
    const before = view!.root.innerHTML;
    await vi.advanceTimersByTimeAsync(POLL_MS);
    await settle();
    expect(shell.commands().filter((c) => c === "devices")).toHaveLength(3);
    expect(view!.root.innerHTML).toBe(before);
  });

  it("refreshes on the button and on host-state online; other states only patch the top bar", async () => {
    const { shell, view } = await show();
    const statuses = () => shell.commands().filter((c) => c === "status").length;
    expect(statuses()).toBe(1);
    view.button("새로고침").click();
    await settle();
    expect(statuses()).toBe(2);

    shell.fire("host-state", { status: "error", id: null, message: "unauthorized: token" });
    await settle();
    expect(statuses()).toBe(2);
    expect(view.root.querySelector(".my-id")?.textContent).toBe(
      "이 PC 테스트 PC · ID 111 222 333오류 — unauthorized: token",
    );
    expect(view.root.querySelector(".my-id .dot.on")).toBeNull();

    shell.handlers.status = () => ({ ...signedIn, device_id: "999000111", host: { status: "online", id: "999000111", message: "" } });
    shell.fire("host-state", { status: "online", id: "999000111", message: "" });
    await settle();
    expect(statuses()).toBe(3);
    expect(shell.commands().slice(-3)).toEqual(["status", "me", "devices"]);
    expect(view.root.querySelector(".my-id")?.textContent).toBe("이 PC 테스트 PC · ID 999 000 111온라인");
  });

  it("sends an update request to that device alone and shows the lines it gets back", async () => {
    const shell = shellWith({ signal_send: () => null });
    const { view } = await show(shell);
    view.button("원격 업데이트", cardOf("사무실")).click();
    await settle();
    const sent = shell.calls.filter(([, n]) => n === "signal_send");
    expect(sent).toEqual([["invoke", "signal_send", { to: "444555666", data: { kind: "update" } }]]);
    expect(cardOf("사무실").querySelector(".update-msg")?.textContent).toBe("업데이트 요청 보냄…");

    shell.fire("signal", { type: "signal", from: "444555666", email: "user@example.com", data: { kind: "update-status", msg: "최신 버전 확인 중…" } });
    shell.fire("signal", { from: "444555666", data: { kind: "answer", sid: "x" } });
    shell.fire("signal", { from: "777888999", data: { kind: "update-status" } });
    await settle();
    expect(cardOf("사무실").querySelector(".update-msg")?.textContent).toBe("최신 버전 확인 중…");
    expect(cardOf("노트북").querySelector(".update-msg")).toBeNull(); // an empty line shows nothing
    expect(cardOf("테스트 PC").querySelector(".update-msg")).toBeNull();
  });

  it("shows a failed update request's text in place of the line", async () => {
    const { view } = await show(
      shellWith({
        signal_send: () => {
          throw new Error("중개 서버에 연결되지 않음");
        },
      }),
    );
    view.button("원격 업데이트", cardOf("사무실")).click();
    await settle();
    expect(cardOf("사무실").querySelector(".update-msg")?.textContent).toBe("중개 서버에 연결되지 않음");
  });

  it("signs out: the card returns and the list is emptied", async () => {
    let out = false;
    const shell = shellWith({
      status: () => (out ? signedOut : signedIn),
      logout: () => {
        out = true;
        return null;
      },
    });
    const { view } = await show(shell);
    view.button("로그아웃").click();
    await settle();
    expect(shell.commands().slice(-2)).toEqual(["logout", "status"]);
    expect(view.root.querySelector(".login-card")).not.toBeNull();
    // Signed in again (the service answering nothing yet), the old list is gone.
    out = false;
    shell.handlers.devices = () => new Promise(() => {});
    view.root.querySelector<HTMLButtonElement>("button.google")!.click();
    shell.handlers.login = () => ({ email: "user@example.com" });
    await settle();
    expect(view.all(".card")).toHaveLength(0);
  });

  it("keeps its state when sign-out fails and says why", async () => {
    const { view } = await show(
      shellWith({
        logout: () => {
          throw new Error("설정 저장 실패");
        },
      }),
    );
    view.button("로그아웃").click();
    await settle();
    expect(view.all(".card")).toHaveLength(5);
    expect(view.root.querySelector(".err")?.textContent).toBe("설정 저장 실패");
  });

  it("quits through the command", async () => {
    const shell = shellWith({ quit: () => null });
    const { view } = await show(shell);
    view.button("종료").click();
    await settle();
    expect(shell.commands()).toContain("quit");
  });

  it("views a device in place of the list while the poll goes on; closing brings the list back", async () => {
    const shell = shellWith();
    const { view } = await show(shell);
    const shown = () => JSON.parse(view.root.querySelector(".viewer-stub .props")!.textContent!);
    view.button("연결", cardOf("사무실")).click();
    await settle();
    expect(view.root.querySelector(".grid")).toBeNull();
    expect(shown()).toEqual({ target: devices[0], initialMon: "none", popout: false });
    const polls = shell.commands().filter((c) => c === "devices").length;
    await vi.advanceTimersByTimeAsync(POLL_MS);
    await settle();
    expect(shell.commands().filter((c) => c === "devices")).toHaveLength(polls + 1);
    shell.fire("signal", { from: "444555666", data: { kind: "update-status", msg: "보는 중에 온 줄" } });
    await settle();
    view.button("stub-close").click();
    await settle();
    expect(view.all(".card")).toHaveLength(5);
    expect(cardOf("사무실").querySelector(".update-msg")?.textContent).toBe("보는 중에 온 줄");

    view.button("자기 자신 테스트").click();
    await settle();
    expect(shown().target).toEqual({ ...devices[1], name: "테스트 PC (자기 자신 테스트)" });
  });

  it("after unmount asks nothing more and listens to nothing", async () => {
    const shell = shellWith();
    const { view } = await show(shell);
    expect(shell.listening("host-state")).toBe(1);
    expect(shell.listening("signal")).toBe(1);
    view.unmount();
    await settle();
    expect(shell.listening("host-state")).toBe(0);
    expect(shell.listening("signal")).toBe(0);
    const n = shell.calls.length;
    shell.fire("host-state", { status: "online", id: SELF, message: "" });
    await vi.advanceTimersByTimeAsync(POLL_MS * 4);
    await settle();
    expect(shell.calls.length).toBe(n);
  });

  it("stops listening even when the view goes before a listen is answered", async () => {
    let grant!: () => void;
    const gate = new Promise<void>((r) => (grant = r));
    const shell = shellWith({ "event:listen": () => gate.then(() => null) });
    view = mount(<HomeView />);
    await settle();
    view.unmount();
    view = undefined;
    grant();
    await settle();
    expect(shell.listening("host-state")).toBe(0);
    expect(shell.listening("signal")).toBe(0);
  });
});
