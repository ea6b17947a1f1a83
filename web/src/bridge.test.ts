import { describe, expect, it } from "vitest";
import { Bridge } from "./bridge";
import { fakeNative } from "./testing/fakeNative";

describe("Bridge", () => {
  it("resolves answers and rejects with the failure text", async () => {
    const f = fakeNative((_k, name) =>
      name === "status" ? [true, '{"logged_in":false}'] : name === "quit" ? [true, "null"] : [false, "알 수 없는 명령입니다: " + name],
    );
    const b = new Bridge(Promise.resolve(f.native));
    await expect(b.invoke("status")).resolves.toEqual({ logged_in: false });
    await expect(b.invoke("quit")).resolves.toBeNull();
    await expect(b.invoke("nope", { a: 1 })).rejects.toThrow("알 수 없는 명령입니다: nope");
    expect(f.calls).toContainEqual(["invoke", "nope", { a: 1 }]);
  });

  it("answers concurrent requests by id", async () => {
    const f = fakeNative((_k, _n, args) => [true, JSON.stringify((args as { n: number }).n)]);
    const b = new Bridge(Promise.resolve(f.native));
    const got = await Promise.all([1, 2, 3].map((n) => b.invoke("echo", { n })));
    expect(got).toEqual([1, 2, 3]);
  });

  it("delivers events to listeners until they unlisten, one native subscription each", async () => {
    const f = fakeNative(() => [true, "null"]);
    const b = new Bridge(Promise.resolve(f.native));
    const seen: unknown[] = [];
    const stop1 = await b.listen("host-state", (e) => seen.push(["a", e.payload]));
    const stop2 = await b.listen("host-state", (e) => seen.push(["b", e.payload]));
    f.fire("host-state", { status: "online" });
    f.fire("other", 1);
    stop1();
    stop1();
    await new Promise((r) => setTimeout(r, 0));
    f.fire("host-state", 2);
    stop2();
    await new Promise((r) => setTimeout(r, 0));
    f.fire("host-state", 3);
    expect(seen).toEqual([
      ["a", { status: "online" }],
      ["b", { status: "online" }],
      ["b", 2],
    ]);
    const subs = f.calls.filter(([k]) => k === "call").map(([, op]) => op);
    expect(subs).toEqual(["event:listen", "event:listen", "event:unlisten", "event:unlisten"]);
  });

  it("rejects when a listen is refused and then delivers nothing", async () => {
    const f = fakeNative(() => [false, "허용되지 않음"]);
    const b = new Bridge(Promise.resolve(f.native));
    const seen: unknown[] = [];
    await expect(b.listen("x", (e) => seen.push(e))).rejects.toThrow("허용되지 않음");
    f.fire("x", 1);
    expect(seen).toEqual([]);
  });

  it("rejects every call when there is no shell", async () => {
    const b = new Bridge(Promise.reject(new Error("no shell")));
    await expect(b.invoke("status")).rejects.toThrow("no shell");
  });
});
