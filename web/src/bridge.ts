// The page's one way to native code: the program's commands, events, and the few shell
// operations a window may use. Native code answers over a QWebChannel object that the shell
// injects as `window.__tamsvelo` (a promise of the channel's `bridge` object).

interface Signal<A extends unknown[]> {
  connect(handler: (...args: A) => void): void;
}

// The native object as QWebChannel shows it.
export interface NativeBridge {
  invoke(id: number, name: string, argsJson: string): void;
  call(id: number, op: string, argsJson: string): void;
  reply: Signal<[id: number, ok: boolean, payload: string]>;
  shellEvent: Signal<[name: string, payload: string]>;
}

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}
export type EventHandler<T = unknown> = (e: ShellEvent<T>) => void;
export type UnlistenFn = () => void;

export interface WindowOptions {
  label: string;
  url: string; // a page of the app, e.g. "index.html#view=…"
  title?: string;
  width?: number;
  height?: number;
  x?: number;
  y?: number;
  center?: boolean;
}

export type UpdateProgress =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface UpdateInfo {
  version: string;
}

export class Bridge {
  private nextId = 1;
  private pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();
  private handlers = new Map<string, Set<EventHandler>>();
  private ready: Promise<NativeBridge>;

  constructor(native: Promise<NativeBridge>) {
    this.ready = native.then((n) => {
      n.reply.connect((id, ok, payload) => this.settle(id, ok, payload));
      n.shellEvent.connect((name, payload) => this.deliver(name, payload));
      return n;
    });
  }

  // Runs one of the program's commands; rejects with the failure text.
  invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.send((n, id) => n.invoke(id, name, JSON.stringify(args))) as Promise<T>;
  }

  // Runs a shell operation; rejects with the failure text (a refused operation included).
  call<T = unknown>(op: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.send((n, id) => n.call(id, op, JSON.stringify(args))) as Promise<T>;
  }

  // Events sent to every window or to this window alone.
  async listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
    await this.call("event:listen", { event });
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(handler as EventHandler);
    let done = false;
    return () => {
      if (done) return;
      done = true;
      void this.unlisten(event, handler as EventHandler);
    };
  }

  async unlisten(event: string, handler: EventHandler): Promise<void> {
    const set = this.handlers.get(event);
    if (!set || !set.delete(handler)) return;
    if (set.size === 0) this.handlers.delete(event);
    // Native code counts one subscription per listen.
    await this.call("event:unlisten", { event });
  }

  private send(go: (n: NativeBridge, id: number) => void): Promise<unknown> {
    return this.ready.then(
      (n) =>
        new Promise((resolve, reject) => {
          const id = this.nextId++;
          this.pending.set(id, { resolve, reject });
          go(n, id);
        }),
    );
  }

  private settle(id: number, ok: boolean, payload: string) {
    const p = this.pending.get(id);
    if (!p) return;
    this.pending.delete(id);
    if (!ok) {
      p.reject(new Error(payload));
      return;
    }
    try {
      p.resolve(payload === "" ? null : JSON.parse(payload));
    } catch {
      p.reject(new Error("잘못된 응답"));
    }
  }

  private deliver(name: string, payload: string) {
    const set = this.handlers.get(name);
    if (!set) return;
    let value: unknown;
    try {
      value = JSON.parse(payload);
    } catch {
      return;
    }
    for (const h of [...set]) h({ event: name, payload: value });
  }
}

declare global {
  interface Window {
    __tamsvelo?: Promise<NativeBridge>;
  }
}

function nativeFromPage(): Promise<NativeBridge> {
  const n = typeof window !== "undefined" ? window.__tamsvelo : undefined;
  return n ?? Promise.reject(new Error("Tamsvelo 셸 밖에서는 쓸 수 없습니다"));
}

let shared: Bridge | undefined;
function bridge(): Bridge {
  if (!shared) shared = new Bridge(nativeFromPage());
  return shared;
}

export const invoke = <T = unknown>(name: string, args?: Record<string, unknown>) =>
  bridge().invoke<T>(name, args);
export const listen = <T = unknown>(event: string, handler: EventHandler<T>) =>
  bridge().listen<T>(event, handler);
export const unlisten = (event: string, handler: EventHandler) => bridge().unlisten(event, handler);

export const emit = (event: string, payload?: unknown) =>
  bridge().call<null>("event:emit", { event, payload });
export const emitTo = (target: string, event: string, payload?: unknown) =>
  bridge().call<null>("event:emit-to", { target, event, payload });

export const getVersion = () => bridge().call<string>("app:version");
export const createWindow = (options: WindowOptions) =>
  bridge().call<null>("webview:create", { ...options });
export const closeWindow = () => bridge().call<null>("window:close");
export const setFullscreen = (on: boolean) => bridge().call<null>("window:set-fullscreen", { on });
export const openUrl = (url: string) => bridge().call<null>("opener:open-url", { url });
export const restart = () => bridge().call<null>("process:restart");

// The self-updater: whether a newer release exists, and its download with installation.
export const checkUpdate = () => bridge().call<UpdateInfo | null>("updater:check");
export async function downloadAndInstall(onProgress: (p: UpdateProgress) => void): Promise<void> {
  const stop = await listen<UpdateProgress>("updater://progress", (e) => onProgress(e.payload));
  try {
    await bridge().call<null>("updater:download-and-install");
  } finally {
    stop();
  }
}
