import { describe, expect, it } from "vitest";
import { last, settle } from "./fakes";
import {
  CTRL_ALT_DEL,
  KeyboardControl,
  PointerControl,
  sendKeySequence,
  toRemotePoint,
  usablePoint,
  type DisplayMode,
  type Rect,
  type RemoteKey,
} from "./input";
import type { InputMessage } from "./types";

describe("toRemotePoint", () => {
  const box: Rect = { left: 0, top: 0, width: 1000, height: 800 };
  // 1920×1080 fitted into 1000×800: 1000×562.5, bands of 118.75 px above and below.
  it.each([
    ["fit: the box's centre", box, "fit", 500, 400, { x: 0.5, y: 0.5 }],
    ["fit: top-left of the shown picture", box, "fit", 0, 118.75, { x: 0, y: 0 }],
    ["fit: bottom-right of the shown picture", box, "fit", 1000, 681.25, { x: 1, y: 1 }],
    ["fit: in the upper band", box, "fit", 500, 50, { x: 0.5, y: (50 - 118.75) / 562.5 }],
    ["fit: box placed on the page", { left: 100, top: 60, width: 1000, height: 800 }, "fit", 600, 460, { x: 0.5, y: 0.5 }],
    ["fit: a tall box gives side bands", { left: 0, top: 0, width: 800, height: 1000 }, "fit", 400, 500, { x: 0.5, y: 0.5 }],
    ["1:1: the picture's top-left corner", { left: 0, top: 40, width: 1920, height: 1080 }, "1:1", 0, 40, { x: 0, y: 0 }],
    // scrolled 500 px right and 300 down: the element starts left of and above the viewport
    ["1:1: scrolled", { left: -500, top: -260, width: 1920, height: 1080 }, "1:1", 460, 280, { x: 960 / 1920, y: 540 / 1080 }],
  ] as [string, Rect, DisplayMode, number, number, { x: number; y: number }][])("%s", (_n, rect, mode, cx, cy, want) => {
    const p = toRemotePoint(rect, 1920, 1080, mode, cx, cy);
    expect(p.x).toBeCloseTo(want.x, 9);
    expect(p.y).toBeCloseTo(want.y, 9);
  });

  it("a stream of unknown size counts as 1×1", () => {
    expect(toRemotePoint(box, 0, 0, "fit", 500, 400)).toEqual({ x: 0.5, y: 0.5 });
  });
});

function pointerOver(mode: DisplayMode, rect: Rect = { left: 0, top: 0, width: 1000, height: 800 }) {
  const sent: InputMessage[] = [];
  const p = new PointerControl(
    { rect: () => rect, videoSize: () => ({ w: 1920, h: 1080 }), mode: () => mode },
    (m) => sent.push(m),
  );
  return { p, sent };
}
const mouse = (clientX: number, clientY: number, button = 0) => {
  const e = { clientX, clientY, button, deltaX: 0, deltaY: 0, prevented: false, preventDefault() { e.prevented = true; } };
  return e;
};

describe("PointerControl", () => {
  it("sends moves, presses (with their point first), wheel and releases over the picture", () => {
    const { p, sent } = pointerOver("fit");
    p.move(mouse(500, 400) as unknown as MouseEvent);
    const down = mouse(250, 118.75, 2);
    p.down(down as unknown as MouseEvent);
    expect(down.prevented).toBe(true);
    p.wheel({ ...mouse(500, 400), deltaY: 100, deltaX: -3 } as unknown as WheelEvent);
    p.up(mouse(250, 118.75, 2) as unknown as MouseEvent);
    expect(sent).toEqual([
      { t: "mm", x: 0.5, y: 0.5 },
      { t: "mm", x: expect.closeTo(0.25, 9), y: 0 },
      { t: "md", b: 2 },
      { t: "wh", dy: 100, dx: -3 },
      { t: "mu", b: 2 },
    ]);
  });

  it("sends points over the letterbox bands unclamped", () => {
    const { p, sent } = pointerOver("fit");
    p.move(mouse(500, 700) as unknown as MouseEvent);
    p.down(mouse(500, 50) as unknown as MouseEvent);
    p.wheel({ ...mouse(500, 50), deltaY: 100 } as unknown as WheelEvent);
    p.up(mouse(500, 50) as unknown as MouseEvent);
    expect(sent).toEqual([
      { t: "mm", x: 0.5, y: expect.closeTo((700 - 118.75) / 562.5, 9) },
      { t: "mm", x: 0.5, y: expect.closeTo((50 - 118.75) / 562.5, 9) },
      { t: "md", b: 0 },
      { t: "wh", dy: 100, dx: 0 },
      { t: "mu", b: 0 },
    ]);
  });

  it("releases a press made on the picture wherever it ends, and on blur", () => {
    const { p, sent } = pointerOver("1:1", { left: 0, top: 0, width: 1920, height: 1080 });
    p.down(mouse(10, 10, 0) as unknown as MouseEvent);
    p.up(mouse(5000, 5000, 0) as unknown as MouseEvent); // released outside the picture
    p.down(mouse(10, 10, 1) as unknown as MouseEvent);
    p.releaseAll();
    p.releaseAll();
    expect(sent.filter((m) => m.t === "mu")).toEqual([
      { t: "mu", b: 0 },
      { t: "mu", b: 1 },
    ]);
  });
});

class FakeWindow extends EventTarget {
  key(type: "keydown" | "keyup", code: string) {
    const e = new Event(type, { cancelable: true }) as Event & { code: string };
    e.code = code;
    this.dispatchEvent(e);
    return e;
  }
}

function keyboard(capture: boolean, kbdCaptureFails = false) {
  const sent: InputMessage[] = [];
  const calls: unknown[] = [];
  const remote: ((e: { event: string; payload: RemoteKey }) => void)[] = [];
  let unlistened = 0;
  const win = new FakeWindow();
  const k = new KeyboardControl(
    {
      invoke: async (name, args) => {
        calls.push([name, args]);
        if (kbdCaptureFails) throw new Error("이 버전에서는 아직 사용할 수 없는 기능입니다");
        return null;
      },
      listen: async <T,>(event: string, h: (e: { event: string; payload: T }) => void) => {
        calls.push(["listen", event]);
        remote.push(h as never);
        return () => void unlistened++;
      },
      send: (m) => sent.push(m),
      target: win as unknown as Window,
    },
    capture,
  );
  const fireRemote = (payload: RemoteKey) => remote.forEach((h) => h({ event: "remote-key", payload }));
  return { k, sent, calls, win, fireRemote, unlistened: () => unlistened };
}

describe("KeyboardControl", () => {
  it("with capture off sends kd/ku by code and keeps the page from acting on keys", async () => {
    const { k, sent, calls, win } = keyboard(false);
    k.start();
    await settle();
    const e = win.key("keydown", "KeyA");
    win.key("keyup", "KeyA");
    expect(e.defaultPrevented).toBe(true);
    expect(sent).toEqual([
      { t: "kd", c: "KeyA" },
      { t: "ku", c: "KeyA" },
    ]);
    expect(calls).toEqual([["kbd_capture", { on: false }], ["listen", "remote-key"]]);
    k.stop();
  });

  it("with capture on sends keys only as sk from remote-key", async () => {
    const { k, sent, win, fireRemote } = keyboard(true);
    k.start();
    await settle();
    expect(win.key("keydown", "KeyA").defaultPrevented).toBe(true);
    win.key("keyup", "KeyA");
    fireRemote({ sc: 30, ext: false, up: false });
    fireRemote({ sc: 30, ext: false, up: true });
    expect(sent).toEqual([
      { t: "sk", sc: 30, ext: false, up: false },
      { t: "sk", sc: 30, ext: false, up: true },
    ]);
    k.stop();
  });

  it("without native capture the page's keys carry on as kd/ku", async () => {
    const { k, sent, win } = keyboard(true, true);
    k.start();
    await settle();
    win.key("keydown", "KeyB");
    expect(sent).toEqual([{ t: "kd", c: "KeyB" }]);
    k.stop();
  });

  it("releases every held key when the window loses the focus", async () => {
    const { k, sent, win, fireRemote } = keyboard(true);
    k.start();
    await settle();
    fireRemote({ sc: 29, ext: false, up: false });
    fireRemote({ sc: 56, ext: true, up: false });
    fireRemote({ sc: 77, ext: true, up: true }); // never pressed: still sent
    sent.length = 0;
    win.dispatchEvent(new Event("blur"));
    expect(sent).toEqual([
      { t: "sk", sc: 29, ext: false, up: true },
      { t: "sk", sc: 56, ext: true, up: true },
    ]);
    expect(k.heldKeys.size).toBe(0);
    k.stop();
  });

  it("releases kd keys on blur too, so none stays down on the host", async () => {
    const { k, sent, win } = keyboard(false);
    k.start();
    await settle();
    win.key("keydown", "AltLeft");
    win.key("keydown", "Tab");
    win.key("keyup", "Tab");
    sent.length = 0;
    win.dispatchEvent(new Event("blur"));
    expect(sent).toEqual([{ t: "ku", c: "AltLeft" }]);
  });

  it("stopping turns capture off, stops listening, removes handlers and releases keys", async () => {
    const { k, sent, calls, win, fireRemote, unlistened } = keyboard(true);
    k.start();
    await settle();
    fireRemote({ sc: 42, ext: false, up: false });
    k.stop();
    await settle();
    expect(last(sent)).toEqual({ t: "sk", sc: 42, ext: false, up: true });
    expect(last(calls)).toEqual(["kbd_capture", { on: false }]);
    expect(unlistened()).toBe(1);
    sent.length = 0;
    win.key("keydown", "KeyA");
    win.dispatchEvent(new Event("blur"));
    fireRemote({ sc: 42, ext: false, up: false });
    expect(sent).toEqual([]);
  });
});

describe("sendKeySequence", () => {
  it("Ctrl+Alt+Del: three presses, then three releases in reverse order", () => {
    const sent: InputMessage[] = [];
    sendKeySequence((m) => sent.push(m), CTRL_ALT_DEL);
    expect(sent).toEqual([
      { t: "kd", c: "ControlLeft" },
      { t: "kd", c: "AltLeft" },
      { t: "kd", c: "Delete" },
      { t: "ku", c: "Delete" },
      { t: "ku", c: "AltLeft" },
      { t: "ku", c: "ControlLeft" },
    ]);
  });
});

describe("usablePoint", () => {
  it.each([
    [{ x: 0, y: 0 }, true],
    [{ x: -0.12, y: 1.5 }, true], // over the bands
    [{ x: NaN, y: 0.5 }, false], // a picture without a size
    [{ x: 0.5, y: Infinity }, false],
  ])("%o → %s", (p, want) => expect(usablePoint(p)).toBe(want));
});
