// A stand-in for the native object the shell injects, for tests: answers come from the test,
// every request is recorded, and events can be fired at the page.
import type { NativeBridge } from "../bridge";

export type Answer = [ok: boolean, payload: string];
export type Answerer = (kind: "invoke" | "call", name: string, args: unknown) => Answer | Promise<Answer>;

export function fakeNative(answer: Answerer) {
  const replyHandlers: ((id: number, ok: boolean, p: string) => void)[] = [];
  const eventHandlers: ((name: string, p: string) => void)[] = [];
  const calls: [string, string, unknown][] = [];
  const respond = (kind: "invoke" | "call") => (id: number, name: string, argsJson: string) => {
    const args = JSON.parse(argsJson);
    calls.push([kind, name, args]);
    void Promise.resolve()
      .then(() => answer(kind, name, args))
      .then(([ok, payload]) => replyHandlers.forEach((h) => h(id, ok, payload)));
  };
  const native: NativeBridge = {
    invoke: respond("invoke"),
    call: respond("call"),
    reply: { connect: (h) => replyHandlers.push(h) },
    shellEvent: { connect: (h) => eventHandlers.push(h) },
  };
  const fire = (name: string, payload: unknown) =>
    eventHandlers.forEach((h) => h(name, JSON.stringify(payload)));
  return { native, calls, fire };
}

type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeShell {
  handlers: Record<string, Handler>;
  calls: [string, string, unknown][];
  fire(name: string, payload: unknown): void;
  commands(): string[];
  listening(event: string): number;
}

// The page keeps the first native object it is given, so one stands in for every test of a file;
// each installFakeShell gives it new handlers and an empty record.
let page: { native: ReturnType<typeof fakeNative>; shell?: FakeShell } | undefined;

// The page's shell in a test page (jsdom): commands and shell operations answered by `handlers`
// keyed by name ("status", "app:version", …); a handler that throws answers its message as the
// failure; a name without a handler fails as an unknown command would. The handlers can be
// swapped while a test runs.
export function installFakeShell(handlers: Record<string, Handler> = {}): FakeShell {
  if (!page) {
    const native = fakeNative(async (_kind, name, args) => {
      const h = page?.shell?.handlers[name];
      if (!h) return [false, "알 수 없는 명령입니다: " + name];
      try {
        const v = await h(args as Record<string, unknown>);
        return [true, JSON.stringify(v ?? null)];
      } catch (e) {
        return [false, e instanceof Error ? e.message : String(e)];
      }
    });
    page = { native };
    window.__tamsvelo = Promise.resolve(native.native);
  }
  const record = page.native.calls;
  const start = record.length;
  const shell: FakeShell = {
    handlers,
    get calls() {
      return record.slice(start);
    },
    fire: page.native.fire,
    // The names of the commands (not shell operations) asked for, in order.
    commands: () => shell.calls.filter(([k]) => k === "invoke").map(([, n]) => n),
    // How many listeners native code holds for `event` right now (counted from this install on).
    listening: (event: string) =>
      shell.calls.reduce(
        (n, [k, op, a]) =>
          k === "call" && (a as { event?: string }).event === event
            ? n + (op === "event:listen" ? 1 : op === "event:unlisten" ? -1 : 0)
            : n,
        0,
      ),
  };
  page.shell = shell;
  return shell;
}
