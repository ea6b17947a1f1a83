import { describe, expect, it } from "vitest";
import { StatsSampler, statsLines, type StatsEntry } from "./stats";

const report = (...entries: StatsEntry[]) => {
  const m = new Map(entries.map((e) => [e.id, e]));
  return { forEach: (cb: (e: StatsEntry) => void) => m.forEach((e) => cb(e)), get: (id: string) => m.get(id) };
};
const inbound = (o: Record<string, unknown>): StatsEntry => ({
  id: "in",
  type: "inbound-rtp",
  kind: "video",
  codecId: "c",
  frameWidth: 1920,
  frameHeight: 1080,
  ...o,
});
const h264: StatsEntry = { id: "c", type: "codec", mimeType: "video/H264" };
const pair = (local: string, remote: string, o: Record<string, unknown> = {}): StatsEntry[] => [
  { id: "p", type: "candidate-pair", nominated: true, state: "succeeded", currentRoundTripTime: 0.0036, localCandidateId: "l", remoteCandidateId: "r", ...o },
  { id: "l", type: "local-candidate", candidateType: local },
  { id: "r", type: "remote-candidate", candidateType: remote },
];

describe("ViewerStats from two samples", () => {
  // previous and current inbound sample → rates of the second tick
  it.each([
    ["250,000 bytes and 30 frames in 1 s", { t: 1000, b: 0, f: 0 }, { t: 2000, b: 250_000, f: 30 }, { mbps: 2, fps: 30 }],
    ["rounded to one decimal and to whole frames", { t: 0, b: 0, f: 0 }, { t: 1000, b: 123_456, f: 29.6 }, { mbps: 1, fps: 30 }],
    ["1.04 Mbps over 0.5 s", { t: 10_000, b: 1_000_000, f: 100 }, { t: 10_500, b: 1_065_000, f: 114 }, { mbps: 1, fps: 28 }],
    ["1.06 Mbps rounds up", { t: 0, b: 0, f: 0 }, { t: 1000, b: 132_500, f: 1 }, { mbps: 1.1, fps: 1 }],
    ["a late tick: 2000 ms", { t: 0, b: 0, f: 0 }, { t: 2000, b: 500_000, f: 61 }, { mbps: 2, fps: 31 }],
  ])("%s", (_name, a, b, want) => {
    const s = new StatsSampler();
    const first = s.tick(report(inbound({ timestamp: a.t, bytesReceived: a.b, framesDecoded: a.f }), h264));
    expect(first.fps).toBeUndefined();
    expect(first.mbps).toBeUndefined();
    const second = s.tick(report(inbound({ timestamp: b.t, bytesReceived: b.b, framesDecoded: b.f }), h264));
    expect({ mbps: second.mbps, fps: second.fps }).toEqual(want);
  });

  it("averages decode time and jitter-buffer delay per frame, one decimal", () => {
    const s = new StatsSampler();
    const got = s.tick(
      report(
        inbound({ timestamp: 0, bytesReceived: 9, framesDecoded: 300, totalDecodeTime: 1.234, jitterBufferDelay: 4.5, jitterBufferEmittedCount: 290, packetsLost: 3 }),
        h264,
      ),
    );
    expect(got).toEqual({ path: "", codec: "H264", w: 1920, h: 1080, lost: 3, decodeMs: 4.1, jitterMs: 15.5 });
  });

  it("before any frame: decodeMs and jitterMs 0, no codec entry: empty codec, rtt missing", () => {
    const got = new StatsSampler().tick(report(inbound({ timestamp: 0, codecId: undefined, frameWidth: undefined, frameHeight: undefined })));
    expect(got).toEqual({ path: "", codec: "", lost: 0, decodeMs: 0, jitterMs: 0 });
    expect(statsLines(got)[2]).toBe("왕복 ?ms · 디코드 0ms · 버퍼 0ms");
  });

  it.each([
    ["host", "host", "P2P (같은 네트워크)"],
    ["host", "srflx", "P2P (인터넷)"],
    ["srflx", "prflx", "P2P (인터넷)"],
    ["relay", "host", "릴레이"],
    ["host", "relay", "릴레이"],
  ])("path of a selected %s / %s pair: %s", (l, r, want) => {
    const got = new StatsSampler().tick(report(...pair(l, r)));
    expect(got).toEqual({ path: want, rtt: 4 });
  });

  it("only a nominated, succeeded pair counts; the last one wins", () => {
    const s = new StatsSampler();
    expect(s.tick(report(...pair("host", "host", { nominated: false })))).toEqual({ path: "" });
    expect(s.tick(report(...pair("host", "host", { state: "in-progress" })))).toEqual({ path: "" });
    const two = report(
      ...pair("host", "host"),
      { id: "p2", type: "candidate-pair", nominated: true, state: "succeeded", localCandidateId: "l2", remoteCandidateId: "r" },
      { id: "l2", type: "local-candidate", candidateType: "relay" },
    );
    expect(s.tick(two)).toEqual({ path: "릴레이", rtt: 0 });
  });

  it("keeps fields a tick does not produce, except path", () => {
    const s = new StatsSampler();
    s.tick(report(inbound({ timestamp: 0, bytesReceived: 0, framesDecoded: 0 }), h264, ...pair("host", "host")));
    s.tick(report(inbound({ timestamp: 1000, bytesReceived: 125_000, framesDecoded: 30 }), h264, ...pair("host", "host")));
    const third = s.tick(report());
    expect(third).toMatchObject({ path: "", codec: "H264", fps: 30, mbps: 1, rtt: 4, w: 1920, h: 1080 });
  });

  it("the box's four lines", () => {
    expect(
      statsLines({ path: "", codec: "H264", w: 1920, h: 1080, fps: 30, mbps: 2.5, rtt: 3, decodeMs: 1.2, jitterMs: 0, lost: 0 }),
    ).toEqual(["경로 확인 중 · H264", "1920×1080 @ 30fps · 2.5 Mbps", "왕복 3ms · 디코드 1.2ms · 버퍼 0ms", "손실 패킷 0"]);
    expect(statsLines({ path: "릴레이", codec: "H264", w: 640, h: 480, decodeMs: 0, jitterMs: 0, lost: 2 })[1]).toBe(
      "640×480 @ 0fps · 0 Mbps",
    );
    // before the report has a video entry: only the path is known
    expect(statsLines({ path: "" })).toEqual(["경로 확인 중 · ", "0×0 @ 0fps · 0 Mbps", "왕복 ?ms · 디코드 0ms · 버퍼 0ms", "손실 패킷 0"]);
  });
});
