// @vitest-environment jsdom
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { FakePeer, fakeNative, last, settle } from "./fakes";
import { Viewer } from "./Viewer";

let answer: (kind: string, name: string, args: Record<string, unknown>) => unknown = () => null;
const native = fakeNative((k, n, a) => answer(k, n, a));

beforeAll(() => {
  // jsdom has no pointer-event handler properties, which is how Preact recognises DOM event names.
  for (const n of ["onpointerdown", "onpointermove", "onpointerup", "onpointercancel"])
    if (!(n in HTMLElement.prototype)) Object.defineProperty(HTMLElement.prototype, n, { value: null, writable: true });
  window.__tamsvelo = Promise.resolve(native.native);
  Object.assign(globalThis, {
    RTCPeerConnection: FakePeer,
    MediaStream: class {
      constructor(readonly tracks: unknown[]) {}
    },
  });
});

let root: HTMLDivElement;
beforeEach(() => {
  FakePeer.all = [];
  native.calls.length = 0;
  answer = () => null;
  root = document.createElement("div");
  document.body.appendChild(root);
});
afterEach(async () => {
  await act(() => render(null, root));
  root.remove();
});

const flush = () => act(async () => {
  await settle();
  await settle();
});
const signalSends = () => native.calls.filter((c) => c.name === "signal_send").map((c) => c.args);
const button = (text: string) =>
  [...root.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement;
const click = (el: Element) => act(() => void el.dispatchEvent(new MouseEvent("click", { bubbles: true })));
const pointer = (el: Element, type: string, x: number, y: number) =>
  act(() => {
    const e = new MouseEvent(type, { bubbles: true, clientX: x, clientY: y, screenX: x + 1000, screenY: y + 500 });
    Object.assign(e, { pointerId: 1 });
    el.dispatchEvent(e);
  });

const monitors = {
  t: "monitors",
  cur: 0,
  list: [
    { i: 0, name: "DP-1", x: 0, y: 0, w: 1920, h: 1080, primary: true },
    { i: 1, name: "HDMI-1", x: 1920, y: 0, w: 1280, h: 1024, primary: false },
  ],
};

async function showViewer(props: { popout?: boolean; initialMon?: number } = {}) {
  const onClose = vi.fn();
  await act(() => render(<Viewer target={{ id: "42", name: "작업 PC" }} onClose={onClose} {...props} />, root));
  await flush();
  const pc = FakePeer.last;
  const channel = pc.channels[0];
  const connect = async () => {
    channel.open();
    await act(() => pc.setState("connected"));
    await flush();
  };
  const receive = (m: unknown) => act(() => channel.receive(m));
  return { onClose, pc, channel, connect, receive };
}

describe("Viewer", () => {
  it("offers through the bridge and shows the host's answer, log and the connection state", async () => {
    const { pc } = await showViewer();
    const [offer] = signalSends();
    expect(offer).toMatchObject({ to: "42", data: { kind: "offer", mon: null, sdp: { type: "offer" } } });
    const sid = (offer.data as { sid: string }).sid;
    expect(root.textContent).toContain("상대 PC에 접속 요청…");
    expect(root.querySelector(".tb-title")!.textContent).toBe("작업 PC 42");

    await act(() => native.fire("signal", { from: "42", data: { kind: "answer", sid, sdp: { type: "answer", sdp: "v=0" } } }));
    expect(pc.remoteDescription).toEqual({ type: "answer", sdp: "v=0" });
    expect(root.textContent).toContain("화면 받는 중…");
    await act(() => native.fire("signal", { from: "42", data: { kind: "log", msg: "연결 상태: connected" } }));
    expect(root.querySelector(".host-log")!.textContent).toBe("상대 PC: 연결 상태: connected");
    await act(() => pc.setState("connected"));
    const status = [...root.querySelectorAll(".toolbar .muted")].find((e) => e.textContent === "연결됨");
    expect(status?.classList.contains("ok")).toBe(true);
  });

  it("shows an error with 닫기, which closes the viewer and says bye", async () => {
    const { onClose } = await showViewer();
    await act(() => native.fire("signal", { from: "42", data: { kind: "reject", reason: "" } }));
    expect(root.querySelector(".overlay-msg")!.textContent).toBe("상대가 거절함닫기");
    await click(button("닫기"));
    expect(onClose).toHaveBeenCalledOnce();
    await flush();
    expect(last(signalSends())).toMatchObject({ to: "42", data: { kind: "bye" } });
    expect(FakePeer.last.closed).toBe(true);
  });

  it("a tab click sends mon; the host's cur moves the highlighted tab", async () => {
    const { connect, receive, channel } = await showViewer();
    await connect();
    await receive(monitors);
    const tabs = () => [...root.querySelectorAll(".mon-tab")];
    expect(tabs().map((t) => t.textContent)).toEqual(["★ DP-11920×1080⧉", "HDMI-11280×1024⧉"]);
    expect(tabs()[0].classList.contains("on")).toBe(true);

    await pointer(tabs()[1], "pointerdown", 100, 20);
    await pointer(tabs()[1], "pointermove", 105, 25); // under 8 px: still a click
    await pointer(tabs()[1], "pointerup", 105, 25);
    expect(channel.sent).toEqual([{ t: "mon", i: 1 }]);
    expect(tabs()[0].classList.contains("on")).toBe(true);
    await receive({ t: "cur", i: 1 });
    expect(tabs()[1].classList.contains("on")).toBe(true);
    expect(tabs()[0].classList.contains("on")).toBe(false);

    // The current monitor's tab sends nothing.
    await pointer(tabs()[1], "pointerdown", 100, 20);
    await pointer(tabs()[1], "pointerup", 100, 20);
    expect(channel.sent).toHaveLength(1);
  });

  it("pops a monitor out into a view- window; popping the current one switches this viewer", async () => {
    const { connect, receive, channel } = await showViewer();
    await connect();
    await receive(monitors);
    const before = Date.now();
    await click(root.querySelectorAll(".tab-pop")[0]);
    await flush();
    const create = native.calls.find((c) => c.name === "webview:create")!;
    expect(create.kind).toBe("call");
    const { label, ...rest } = create.args as { label: string };
    expect(label).toMatch(/^view-42-0-\d+$/);
    expect(Number(label.split("-")[3])).toBeGreaterThanOrEqual(before);
    expect(rest).toEqual({
      url: "index.html#view=" + encodeURIComponent('{"id":"42","name":"작업 PC","mon":0}'),
      title: "작업 PC — DP-1",
      width: 1280,
      height: 760,
      center: true,
    });
    expect(channel.sent).toEqual([{ t: "mon", i: 1 }]);
  });

  it("a tab dragged out of the strip opens a window at the drop point; a ghost follows the drag", async () => {
    const { connect, receive, channel } = await showViewer();
    await connect();
    await receive(monitors);
    const tab = root.querySelectorAll(".mon-tab")[1];
    // jsdom lays nothing out: the strip's rectangle is 0..0, so 41 px below it is the detach zone.
    await pointer(tab, "pointerdown", 100, 0);
    await pointer(tab, "pointermove", 100, 39);
    expect(root.querySelector(".tab-ghost")!.textContent).toBe("HDMI-1아래로 더 끌어 주세요");
    await pointer(tab, "pointermove", 100, 41);
    expect(root.querySelector(".tab-ghost.detach")!.textContent).toBe("HDMI-1놓으면 새 창으로 열림");
    await pointer(tab, "pointerup", 100, 41);
    await flush();
    expect(root.querySelector(".tab-ghost")).toBeNull();
    const create = native.calls.find((c) => c.name === "webview:create")!;
    expect(create.args).toMatchObject({ x: 900, y: 521, title: "작업 PC — HDMI-1" });
    expect(create.args).not.toHaveProperty("center");
    expect(channel.sent).toEqual([]);
  });

  it("모두 펼치기 opens every other monitor at staggered places and keeps this one", async () => {
    const { connect, receive, channel } = await showViewer();
    await connect();
    await receive({
      ...monitors,
      list: [0, 1, 2, 3].map((i) => ({ i, name: `M${i}`, x: 0, y: 0, w: 800, h: 600, primary: i === 0 })),
    });
    await click(button("모두 펼치기"));
    await flush();
    const made = native.calls.filter((c) => c.name === "webview:create").map((c) => c.args);
    expect(made.map((a) => [(a.label as string).split("-")[2], a.x, a.y])).toEqual([
      ["1", 0, 80],
      ["2", 0, 140],
      ["3", 20, 200],
    ]);
    expect(channel.sent).toEqual([]);
  });

  it("a pop-out offers its monitor, shows no tabs and names the monitor in its title", async () => {
    const { connect, receive } = await showViewer({ popout: true, initialMon: 1 });
    expect((signalSends()[0].data as { mon: number }).mon).toBe(1);
    await connect();
    await receive({ ...monitors, cur: 1 });
    expect(root.querySelector(".mon-tabs")).toBeNull();
    expect(root.querySelector(".tb-title")!.textContent).toBe("작업 PC — HDMI-1 42");
  });

  it("keys: capture on by default; without native capture they go as kd/ku; released on blur", async () => {
    answer = (_k, name) => {
      if (name === "kbd_capture") throw new Error("이 버전에서는 아직 사용할 수 없는 기능입니다");
    };
    const { connect, channel } = await showViewer();
    await connect();
    expect(native.calls.find((c) => c.name === "kbd_capture")!.args).toEqual({ on: true });
    expect(button("⌨ 단축키 원격").classList.contains("on")).toBe(true);
    await act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { code: "ShiftLeft", cancelable: true })));
    await act(() => void window.dispatchEvent(new Event("blur")));
    expect(channel.sent).toEqual([
      { t: "kd", c: "ShiftLeft" },
      { t: "ku", c: "ShiftLeft" },
    ]);
    await click(button("Ctrl+Alt+Del"));
    expect(channel.sent.slice(2).map((m) => (m as { t: string }).t)).toEqual(["kd", "kd", "kd", "ku", "ku", "ku"]);
  });

  it("switching capture restarts the key handling with the new state", async () => {
    const { connect } = await showViewer();
    await connect();
    await click(button("⌨ 단축키 원격"));
    await flush();
    const kbd = native.calls.filter((c) => c.name === "kbd_capture").map((c) => c.args.on);
    expect(kbd).toEqual([true, false, false]);
    expect(button("⌨ 단축키 원격").classList.contains("on")).toBe(false);
  });

  it("statistics box and full screen toggle", async () => {
    const { pc } = await showViewer();
    pc.report.set("in", { id: "in", type: "inbound-rtp", kind: "video", timestamp: 0, bytesReceived: 0, framesDecoded: 0 });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 1100));
    });
    expect(root.querySelector(".hud")!.textContent).toContain("경로 확인 중 · ");
    await click(button("📊"));
    expect(root.querySelector(".hud")).toBeNull();
    await click(button("⛶"));
    await flush();
    expect(native.calls.find((c) => c.name === "window:set-fullscreen")!.args).toEqual({ on: true });
    expect(button("🗗")).toBeTruthy();
  });
});
