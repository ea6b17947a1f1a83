import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Bridge } from "../bridge";
import {
  ICE_SERVERS,
  TEXT,
  ViewerConnection,
  connectionStateText,
  makeSid,
  preferH264,
  waitForIceGathering,
  type ConnectionView,
} from "./connection";
import { FakePeer, fakeNative, last, settle, type Answer } from "./fakes";
import type { ViewerStats } from "./types";

// A connection over a real Bridge on a fake native side, with a recording view.
function setup(opts: { answer?: Answer; caps?: RTCRtpCapabilities | null; mon?: number | null; id?: string } = {}) {
  const f = fakeNative(opts.answer);
  const bridge = new Bridge(Promise.resolve(f.native));
  const seen = {
    status: [] as string[],
    connected: [] as boolean[],
    error: [] as string[],
    hostLog: [] as string[][],
    stats: [] as ViewerStats[],
    messages: [] as unknown[],
  };
  const view: ConnectionView = {
    status: (t) => seen.status.push(t),
    connected: (c) => seen.connected.push(c),
    error: (t) => seen.error.push(t),
    hostLog: (l) => seen.hostLog.push(l),
    stats: (s) => seen.stats.push(s),
    stream: () => {},
    message: (m) => seen.messages.push(m),
  };
  const conn = new ViewerConnection(
    opts.id ?? "123456789",
    opts.mon,
    {
      invoke: (n, a) => bridge.invoke(n, a),
      listen: (e, h) => bridge.listen(e, h),
      createPeer: (c) => new FakePeer(c) as unknown as RTCPeerConnection,
      videoCapabilities: () => opts.caps ?? null,
    },
    view,
  );
  const sends = () => f.calls.filter((c) => c.name === "signal_send").map((c) => c.args);
  return { f, conn, seen, sends };
}

beforeEach(() => {
  FakePeer.all = [];
});
afterEach(() => {
  vi.useRealTimers();
});

describe("sid", () => {
  it("is the base-36 digits 3 to 10 of a random fraction", () => {
    expect(makeSid(() => 0.5)).toBe("i");
    expect(makeSid(() => 0.123456789)).toBe("4fzzzxjy"); // 0.4fzzzxjylrx in base 36
    for (let n = 0; n < 200; n++) expect(makeSid()).toMatch(/^[0-9a-z]{0,8}$/);
  });
});

describe("offer", () => {
  it("goes out through signal_send with kind, sid, mon and the gathered sdp as an object", async () => {
    const { conn, sends, seen } = setup({ mon: 1 });
    await conn.open();
    const pc = FakePeer.last;
    expect(pc.config).toEqual({ iceServers: ICE_SERVERS });
    expect(ICE_SERVERS).toEqual([{ urls: ["stun:stun.test.invalid:3478"] }]);
    expect(pc.transceivers.map((t) => [t.kind, t.init])).toEqual([["video", { direction: "recvonly" }]]);
    expect(pc.channels.map((c) => [c.label, c.init])).toEqual([["input", { ordered: true }]]);
    expect(sends()).toEqual([
      {
        to: "123456789",
        data: { kind: "offer", sid: conn.sid, mon: 1, sdp: { type: "offer", sdp: pc.localDescription!.sdp } },
      },
    ]);
    expect(pc.localDescription!.sdp).toContain("a=candidate"); // sent after gathering
    expect(conn.sid).toMatch(/^[0-9a-z]{1,8}$/);
    expect(seen.status).toEqual([TEXT.gathering, TEXT.requesting]);
    conn.close();
  });

  it("asks for no monitor in the main window", async () => {
    const { conn, sends } = setup();
    await conn.open();
    expect((sends()[0].data as { mon: unknown }).mon).toBeNull();
    conn.close();
  });

  it("waits at most 2500 ms for gathering, then sends what it has", async () => {
    vi.useFakeTimers();
    const { conn, sends } = setup();
    const opening = conn.open();
    FakePeer.last.gatherAfterMs = null;
    await vi.advanceTimersByTimeAsync(2499);
    expect(sends()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await opening;
    expect(sends()).toHaveLength(1);
    conn.close();
  });

  it("shows the failure text of signal_send", async () => {
    const { conn, seen } = setup({
      answer: (_k, name) => {
        if (name === "signal_send") throw new Error("중개 서버에 연결되지 않음");
      },
    });
    await conn.open();
    expect(seen.error).toEqual(["중개 서버에 연결되지 않음"]);
    conn.close();
  });

  it("sends nothing when closed while gathering", async () => {
    vi.useFakeTimers();
    const { conn, sends } = setup();
    const opening = conn.open();
    FakePeer.last.gatherAfterMs = null;
    conn.close();
    await vi.advanceTimersByTimeAsync(3000);
    await opening;
    expect(sends().map((s) => (s.data as { kind: string }).kind)).toEqual(["bye"]);
  });
});

describe("signals from the host", () => {
  async function opened() {
    const s = setup({ id: "42" });
    await s.conn.open();
    await settle();
    return s;
  }

  it("takes answers only from its device and with its own sid", async () => {
    const { f, conn, seen } = await opened();
    const pc = FakePeer.last;
    const sdp = { type: "answer", sdp: "v=0 answer" };
    f.fire("signal", { from: "43", data: { kind: "answer", sid: conn.sid, sdp } });
    f.fire("signal", { from: "42", data: { kind: "answer", sid: conn.sid + "x", sdp } });
    expect(pc.remoteDescription).toBeNull();
    f.fire("signal", { from: "42", data: { kind: "answer", sid: conn.sid, sdp } });
    expect(pc.remoteDescription).toEqual(sdp);
    expect(last(seen.status)).toBe(TEXT.receiving);
    conn.close();
  });

  it("keeps the last four log lines; a log without sid is shown", async () => {
    const { f, conn, seen } = await opened();
    f.fire("signal", { from: "42", data: { kind: "log", msg: "other", sid: "zzz" } });
    for (const n of [1, 2, 3, 4, 5]) f.fire("signal", { from: "42", data: { kind: "log", msg: `줄 ${n}` } });
    expect(last(seen.hostLog)).toEqual(["줄 2", "줄 3", "줄 4", "줄 5"]);
    expect(seen.hostLog).toHaveLength(5);
    conn.close();
  });

  it("shows a refusal: its reason, or the default text; refusals for others are ignored", async () => {
    const { f, conn, seen } = await opened();
    f.fire("signal", { from: "42", data: { kind: "reject", sid: "other", reason: "no" } });
    f.fire("signal", { from: "7", data: { kind: "reject", reason: "no" } });
    expect(seen.error).toEqual([]);
    f.fire("signal", { from: "42", data: { kind: "reject", reason: "" } });
    f.fire("signal", { from: "42", data: { kind: "reject", sid: conn.sid, reason: "모니터가 없습니다" } });
    f.fire("signal", { from: "42", data: { kind: "reject" } });
    expect(seen.error).toEqual([TEXT.rejected, "모니터가 없습니다", TEXT.rejected]);
    conn.close();
  });

  it("shows an offline relay error and ignores other codes", async () => {
    const { f, conn, seen } = await opened();
    f.fire("signal-error", { code: "rate", message: "x" });
    f.fire("signal-error", { code: "offline", message: "x" });
    expect(seen.error).toEqual(["상대 PC가 오프라인입니다"]);
    conn.close();
  });

  it("ignores everything once closed and says bye with its sid", async () => {
    const { f, conn, seen, sends } = await opened();
    conn.close();
    await settle();
    f.fire("signal", { from: "42", data: { kind: "reject" } });
    f.fire("signal-error", { code: "offline" });
    expect(seen.error).toEqual([]);
    expect(last(sends())).toEqual({ to: "42", data: { kind: "bye", sid: conn.sid } });
    expect(FakePeer.last.closed).toBe(true);
    expect(f.calls.filter((c) => c.name === "event:unlisten").map((c) => c.args.event)).toEqual([
      "signal",
      "signal-error",
    ]);
  });

  it("a second viewer of the same device uses a new sid; a failed bye is ignored", async () => {
    const a = setup({ answer: (_k, n, args) => {
      if (n === "signal_send" && (args.data as { kind: string }).kind === "bye") throw new Error("x");
    } });
    await a.conn.open();
    a.conn.close();
    const b = setup();
    await b.conn.open();
    expect(b.conn.sid).not.toBe(a.conn.sid);
    await settle();
    expect(a.seen.error).toEqual([]);
    b.conn.close();
  });
});

describe("connection states", () => {
  it("shows each state's text; connected only in connected; failed sets the error", async () => {
    const { conn, seen } = setup();
    await conn.open();
    const pc = FakePeer.last;
    for (const s of ["new", "connecting", "connected", "disconnected", "failed", "closed"] as const) pc.setState(s);
    expect(seen.status.slice(2)).toEqual(["준비", "연결 중…", "연결됨", "연결 끊김", "연결 실패", "종료"]);
    expect(seen.connected).toEqual([false, false, true, false, false, false]);
    expect(seen.error).toEqual([TEXT.failed]);
    expect(connectionStateText("weird")).toBe("weird");
    conn.close();
  });
});

describe("H.264 preference", () => {
  const codec = (mimeType: string, fmtp?: string) => ({ mimeType, clockRate: 90000, sdpFmtpLine: fmtp });
  const qt64 = {
    codecs: [
      codec("video/VP8"),
      codec("video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"),
      codec("video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"),
      codec("video/H264", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f"),
      codec("video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f"),
      codec("video/rtx"),
    ],
    headerExtensions: [],
  } as RTCRtpCapabilities;

  it.each([
    [
      "Qt 6.4's engine: constrained baseline only, in reported order",
      qt64,
      [
        "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
        "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f",
      ],
    ],
    [
      "high profile ahead of constrained baseline",
      { codecs: [codec("video/H264", "profile-level-id=42e01f"), codec("video/H264", "profile-level-id=640c1f")], headerExtensions: [] },
      ["profile-level-id=640c1f", "profile-level-id=42e01f"],
    ],
    ["neither prefix: defaults stay", { codecs: [codec("video/H264", "profile-level-id=4d001f"), codec("video/VP8")], headerExtensions: [] }, undefined],
    ["no capabilities: defaults stay", null, undefined],
  ])("%s", (_name, caps, want) => {
    const t = new FakePeer({}).addTransceiver("video");
    const got = preferH264(t as unknown as RTCRtpTransceiver, caps as RTCRtpCapabilities | null);
    if (want === undefined) {
      expect(got).toBeUndefined();
      expect(t.preferences).toBeUndefined();
    } else {
      expect((t.preferences as { sdpFmtpLine: string }[]).map((c) => c.sdpFmtpLine)).toEqual(want);
      expect(got).toBe(t.preferences);
    }
  });
});

describe("waitForIceGathering", () => {
  it("completes at once when already complete, else at the change or the limit", async () => {
    vi.useFakeTimers();
    const pc = new FakePeer({});
    pc.iceGatheringState = "complete";
    let done = false;
    void waitForIceGathering(pc as unknown as RTCPeerConnection, 2500).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toBe(true);

    const pc2 = new FakePeer({});
    done = false;
    void waitForIceGathering(pc2 as unknown as RTCPeerConnection, 2500).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(100);
    pc2.iceGatheringState = "gathering";
    pc2.dispatchEvent(new Event("icegatheringstatechange"));
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toBe(false);
    pc2.iceGatheringState = "complete";
    pc2.dispatchEvent(new Event("icegatheringstatechange"));
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toBe(true);
  });
});

describe("statistics tick", () => {
  it("starts with the offer sequence and reads the report every 1000 ms", async () => {
    vi.useFakeTimers();
    const { conn, seen } = setup();
    const opening = conn.open();
    const pc = FakePeer.last;
    pc.report.set("p", { id: "p", type: "candidate-pair", nominated: true, state: "succeeded", currentRoundTripTime: 0.0124, localCandidateId: "l", remoteCandidateId: "r" });
    pc.report.set("l", { id: "l", type: "local-candidate", candidateType: "host" });
    pc.report.set("r", { id: "r", type: "remote-candidate", candidateType: "host" });
    await vi.advanceTimersByTimeAsync(1000);
    await opening;
    expect(seen.stats).toEqual([{ path: "P2P (같은 네트워크)", rtt: 12 }]);
    conn.close();
    await vi.advanceTimersByTimeAsync(3000);
    expect(seen.stats).toHaveLength(1);
  });
});
