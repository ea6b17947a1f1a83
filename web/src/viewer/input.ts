// Pointer and keyboard over the picture, as the `input` messages the host reads.
import type { EventHandler, UnlistenFn } from "../bridge";
import type { SendInput } from "./types";

export type DisplayMode = "fit" | "1:1";

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

// The point as fractions of the shown picture. In fit mode the picture is letterboxed inside the
// element; in 1:1 mode it is the element itself (scrolling moves the element's rectangle).
export function toRemotePoint(
  rect: Rect,
  videoW: number,
  videoH: number,
  mode: DisplayMode,
  clientX: number,
  clientY: number,
): { x: number; y: number } {
  const vw = videoW || 1;
  const vh = videoH || 1;
  let shownW = rect.width;
  let shownH = rect.height;
  let offX = 0;
  let offY = 0;
  if (mode === "fit") {
    const scale = Math.min(rect.width / vw, rect.height / vh);
    shownW = vw * scale;
    shownH = vh * scale;
    offX = (rect.width - shownW) / 2;
    offY = (rect.height - shownH) / 2;
  }
  return { x: (clientX - rect.left - offX) / shownW, y: (clientY - rect.top - offY) / shownH };
}

// Points over the letterbox bands fall below 0 or above 1 and are sent as they are: the host
// clamps them to the screen's edge, so a click on a band or a push against an edge still acts.
// Only a picture without a size gives no point at all.
export const usablePoint = (p: { x: number; y: number }) => Number.isFinite(p.x) && Number.isFinite(p.y);

export interface PictureSource {
  rect(): Rect;
  videoSize(): { w: number; h: number };
  mode(): DisplayMode;
}

// Mouse handling for the picture element. Buttons pressed on the picture are released on the host
// wherever they are let go (or when the window loses the focus), so none stays pressed there.
export class PointerControl {
  private pressed = new Set<number>();

  constructor(
    private readonly picture: PictureSource,
    private readonly send: SendInput,
  ) {}

  private point(e: { clientX: number; clientY: number }) {
    const { w, h } = this.picture.videoSize();
    const p = toRemotePoint(this.picture.rect(), w, h, this.picture.mode(), e.clientX, e.clientY);
    return usablePoint(p) ? p : undefined;
  }

  move = (e: MouseEvent) => {
    const p = this.point(e);
    if (p) this.send({ t: "mm", x: p.x, y: p.y });
  };

  down = (e: MouseEvent) => {
    e.preventDefault();
    const p = this.point(e);
    if (!p) return;
    this.send({ t: "mm", x: p.x, y: p.y });
    this.send({ t: "md", b: e.button });
    this.pressed.add(e.button);
  };

  // Listened to on the whole window: a release outside the picture still ends the press.
  up = (e: MouseEvent) => {
    if (!this.pressed.delete(e.button)) return;
    this.send({ t: "mu", b: e.button });
  };

  wheel = (e: WheelEvent) => {
    if (this.point(e)) this.send({ t: "wh", dy: e.deltaY, dx: e.deltaX });
  };

  contextMenu = (e: Event) => e.preventDefault();

  releaseAll = () => {
    for (const b of this.pressed) this.send({ t: "mu", b });
    this.pressed.clear();
  };
}

export interface RemoteKey {
  sc: number;
  ext: boolean;
  up: boolean;
}

export interface KeyboardDeps {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn>;
  send: SendInput;
  target: Pick<Window, "addEventListener" | "removeEventListener">;
}

// Keys while connected. With shortcut capture on, the keyboard-hook process catches the keys
// (system shortcuts included) and they come back as `remote-key`; the page's own key events then
// send nothing. When native code cannot capture, the page's key events carry the keys instead.
export class KeyboardControl {
  readonly heldKeys = new Map<number, boolean>();
  // Codes sent as `kd` and not yet released.
  readonly heldCodes = new Set<string>();
  private captureActive = false;
  private running = false;
  private stopListening?: Promise<UnlistenFn | undefined>;

  constructor(
    private readonly deps: KeyboardDeps,
    private readonly capture: boolean,
  ) {}

  start(): void {
    if (this.running) return;
    this.running = true;
    this.captureActive = this.capture;
    this.deps.invoke("kbd_capture", { on: this.capture }).catch(() => {
      // No capture here: carry on with the page's key events.
      if (this.running) this.captureActive = false;
    });
    this.stopListening = this.deps.listen<RemoteKey>("remote-key", (e) => this.remoteKey(e.payload)).then(
      (stop) => {
        if (this.running) return stop;
        stop();
        return undefined;
      },
      () => undefined,
    );
    this.deps.target.addEventListener("keydown", this.keyDown as EventListener);
    this.deps.target.addEventListener("keyup", this.keyUp as EventListener);
    this.deps.target.addEventListener("blur", this.releaseAll);
  }

  stop(): void {
    if (!this.running) return;
    this.running = false;
    this.deps.invoke("kbd_capture", { on: false }).catch(() => {});
    void this.stopListening?.then((f) => f?.());
    this.deps.target.removeEventListener("keydown", this.keyDown as EventListener);
    this.deps.target.removeEventListener("keyup", this.keyUp as EventListener);
    this.deps.target.removeEventListener("blur", this.releaseAll);
    this.releaseAll();
  }

  private remoteKey(k: RemoteKey) {
    if (!this.running || k == null) return;
    if (k.up === true) this.heldKeys.delete(k.sc);
    else this.heldKeys.set(k.sc, k.ext);
    this.deps.send({ t: "sk", sc: k.sc, ext: k.ext, up: k.up });
  }

  private keyDown = (e: KeyboardEvent) => {
    e.preventDefault();
    if (this.captureActive || !e.code) return;
    this.heldCodes.add(e.code);
    this.deps.send({ t: "kd", c: e.code });
  };

  private keyUp = (e: KeyboardEvent) => {
    e.preventDefault();
    if (this.captureActive || !e.code) return;
    this.heldCodes.delete(e.code);
    this.deps.send({ t: "ku", c: e.code });
  };

  releaseAll = () => {
    for (const [sc, ext] of this.heldKeys) this.deps.send({ t: "sk", sc, ext, up: true });
    this.heldKeys.clear();
    for (const c of this.heldCodes) this.deps.send({ t: "ku", c });
    this.heldCodes.clear();
  };
}

// Presses the keys in order, then releases them in reverse order.
export function sendKeySequence(send: SendInput, codes: string[]): void {
  for (const c of codes) send({ t: "kd", c });
  for (const c of [...codes].reverse()) send({ t: "ku", c });
}

export const CTRL_ALT_DEL = ["ControlLeft", "AltLeft", "Delete"];
