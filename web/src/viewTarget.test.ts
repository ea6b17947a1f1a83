import { describe, expect, it } from "vitest";
import { readViewTarget } from "./viewTarget";

const enc = (v: unknown) => encodeURIComponent(JSON.stringify(v));
const page = "app://tamsvelo/index.html";

describe("readViewTarget", () => {
  it.each([
    ["no fragment", page],
    ["empty fragment", page + "#"],
    ["no view key", page + "#w=view-x"],
    ["view= in the query only", page + "?view=" + enc({ id: "1", name: "a" })],
    ["bad escape", page + "#view=%E0%A4%A"],
    ["bad JSON", page + "#view=" + encodeURIComponent("{id:1}")],
    ["empty value", page + "#view="],
    ["JSON that is not a device", page + "#view=" + enc(42)],
    ["a list", page + "#view=" + enc([1, 2])],
    ["null", page + "#view=null"],
    ["id not text", page + "#view=" + enc({ id: 1, name: "a" })],
    ["no name", page + "#view=" + enc({ id: "1" })],
    ["monitor not an index", page + "#view=" + enc({ id: "1", name: "a", mon: "0" })],
    ["negative monitor", page + "#view=" + enc({ id: "1", name: "a", mon: -1 })],
  ])("%s → nothing", (_what, address) => expect(readViewTarget(address)).toBeUndefined());

  it.each([
    ["alone", (v: string) => `#view=${v}`],
    ["other keys before", (v: string) => `#w=x&view=${v}`],
    ["other keys after", (v: string) => `#view=${v}&w=x&z`],
    ["both", (v: string) => `#a=1&view=${v}&b=2`],
  ])("reads the target with %s", (_what, fragment) => {
    const t = { id: "123456789", name: "사무실 PC & 집", mon: 1 };
    expect(readViewTarget(page + fragment(enc(t)))).toEqual(t);
  });

  it("keeps a target without a monitor as it is", () => {
    expect(readViewTarget(page + "#view=" + enc({ id: "7", name: "n" }))).toEqual({ id: "7", name: "n" });
    expect(readViewTarget(page + "#view=" + enc({ id: "7", name: "n", mon: null }))).toEqual({ id: "7", name: "n", mon: null });
  });
});
