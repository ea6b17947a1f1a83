import { describe, expect, it } from "vitest";
import { applyHostState, groupId, hostLine, type StatusReply } from "./status";

describe("hostLine", () => {
  it.each([
    [{ status: "off", id: null, message: "" }, "꺼짐"],
    [{ status: "connecting", id: null, message: "무시됨" }, "연결 중"],
    [{ status: "online", id: "1", message: "" }, "온라인"],
    [{ status: "error", id: null, message: "끊김" }, "오류 — 끊김"],
    [{ status: "weird", id: null, message: "x" }, ""],
  ])("%o → %s", (host, text) => expect(hostLine(host)).toBe(text));
});

describe("groupId", () => {
  it.each([
    ["123456789", "123 456 789"],
    ["1234567", "123 456 7"],
    ["123", "123"],
    ["1234", "123 4"],
    ["123456", "123 456"],
    ["", ""],
    ["12a3456", "12a345 6"], // only runs of digits are grouped
  ])("%s → %s", (id, grouped) => expect(groupId(id)).toBe(grouped));
});

describe("applyHostState", () => {
  const base: StatusReply = {
    server: "https://x",
    logged_in: true,
    device_id: "111",
    device_name: "pc",
    host: { status: "off", id: null, message: "" },
  };
  it("keeps the known id when the event has none", () => {
    const s = applyHostState(base, { status: "connecting", id: null, message: "" });
    expect(s.device_id).toBe("111");
    expect(s.host.status).toBe("connecting");
  });
  it("takes a new id", () => {
    expect(applyHostState(base, { status: "online", id: "222", message: "" }).device_id).toBe("222");
  });
});
