import { describe, expect, it } from "vitest";
import { isVersionLower, timeAgo } from "./format";

describe("timeAgo", () => {
  const now = 1_800_000_000; // seconds
  it.each([
    [0, "방금"],
    [-30, "방금"], // a clock ahead of ours
    [89, "방금"],
    [89.999, "방금"],
    [90, "2분 전"], // 1.5 rounds up
    [150, "3분 전"], // 2.5 rounds up
    [149, "2분 전"],
    [3599, "60분 전"],
    [3600, "1시간 전"],
    [5399, "1시간 전"],
    [5400, "2시간 전"],
    [86399, "24시간 전"],
    [86400, "1일 전"],
    [2 * 86400, "2일 전"],
    [2.5 * 86400, "3일 전"],
  ])("%s s ago → %s", (age, text) => expect(timeAgo(now - age, now * 1000)).toBe(text));

  it("counts fractions of the current second", () => {
    expect(timeAgo(now - 89, now * 1000 + 999)).toBe("방금");
    expect(timeAgo(now - 89, now * 1000 + 1000)).toBe("2분 전");
  });

  it("says nothing usable for a missing time", () => {
    expect(timeAgo(NaN, now * 1000)).toBe("—");
  });

  it.each([-1e300, -1, 1e300, Infinity, -Infinity, now + 2 * 86400, now - 101 * 365 * 86400])(
    "shows an absurd time %s as unknown",
    (lastSeen) => expect(timeAgo(lastSeen, now * 1000)).toBe("—"),
  );

  it("takes a clock slightly behind the service and a long-gone device", () => {
    expect(timeAgo(now + 60, now * 1000)).toBe("방금");
    expect(timeAgo(now - 40 * 365 * 86400, now * 1000)).toBe(`${40 * 365}일 전`);
  });
});

describe("isVersionLower", () => {
  it.each([
    ["0.3.4", "0.3.5", true],
    ["0.3.5", "0.3.4", false],
    ["0.3.5", "0.3.5", false],
    ["0.4", "0.3.9", false],
    ["0.3", "0.3.1", true],
    ["1.0", "1.0.0", false],
    ["1", "1.0.1", true],
    ["0.9.9", "1.0.0", true],
    ["0.3.10", "0.3.9", false], // numbers, not text
    ["1.2.3.4", "1.2.3.5", false], // only three positions count
    // each part is read as a number as a whole: pre-release and build texts are not numbers
    ["0.3.4-beta.1", "0.3.5", false],
    ["0.3.4-beta", "0.3.5", false],
    ["0.3.5", "0.3.6-rc.1", false],
    ["0.3.4+build.7", "0.3.5", false],
    // malformed text never makes a version lower
    ["0.3.x", "0.3.5", false],
    ["0.3.5", "0.3.x", false],
    ["v0.3.4", "0.3.5", false],
    ["abc", "def", false],
    // an empty part reads as 0
    ["", "0.3.5", true],
    ["0..4", "0.3.5", true],
    ["0.3.5", "0..4", false],
    // a difference before the malformed part still decides
    ["0.2.x", "0.3.5", true],
  ])("%s < %s is %s", (a, b, lower) => expect(isVersionLower(a, b)).toBe(lower));
});
