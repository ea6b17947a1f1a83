// The offering side of one streaming session: peer connection, signalling through the relay,
// statistics. The component (Viewer) only renders what this reports.
import type { EventHandler, UnlistenFn } from "../bridge";
import { StatsSampler, type StatsSource } from "./stats";
import type { InputMessage, ViewerStats } from "./types";

declare const __TAMSVELO_STUN_SERVERS__: string[];

// The same STUN servers as the host's, from the build settings (a build may name none); no TURN.
export const ICE_SERVERS: RTCIceServer[] = __TAMSVELO_STUN_SERVERS__.length ? [{ urls: __TAMSVELO_STUN_SERVERS__ }] : [];

export const GATHER_LIMIT_MS = 2500;
export const STATS_PERIOD_MS = 1000;
export const HOST_LOG_LINES = 4;

export const TEXT = {
  preparing: "연결 준비 중…",
  gathering: "연결 정보 수집 중…",
  requesting: "상대 PC에 접속 요청…",
  receiving: "화면 받는 중…",
  failed: "P2P 연결 실패 — 양쪽 네트워크에서 직접 연결이 막혀 있습니다 (릴레이는 다음 단계)",
  rejected: "상대가 거절함",
  offline: "상대 PC가 오프라인입니다",
};

const STATE_TEXT: Record<string, string> = {
  new: "준비",
  connecting: "연결 중…",
  connected: "연결됨",
  disconnected: "연결 끊김",
  failed: "연결 실패",
  closed: "종료",
};
export const connectionStateText = (state: string) => STATE_TEXT[state] ?? state;

// Tells this viewer's signals apart from other viewers of the same host: up to eight base-36
// characters.
export const makeSid = (random: () => number = Math.random) => random().toString(36).slice(2, 10);

// Completes once ICE gathering is complete or `limitMs` has passed, whichever is first.
export function waitForIceGathering(pc: RTCPeerConnection, limitMs: number): Promise<void> {
  if (pc.iceGatheringState === "complete") return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      pc.removeEventListener("icegatheringstatechange", check);
      resolve();
    };
    const check = () => {
      if (pc.iceGatheringState === "complete") done();
    };
    const timer = setTimeout(done, limitMs);
    pc.addEventListener("icegatheringstatechange", check);
  });
}

// High profile first, then constrained baseline; the host answers with the matching payload type.
// Without either, the engine's defaults stay.
export function preferH264(
  transceiver: RTCRtpTransceiver,
  capabilities: RTCRtpCapabilities | null | undefined,
): RTCRtpCapabilities["codecs"] | undefined {
  if (!capabilities || typeof transceiver.setCodecPreferences !== "function") return undefined;
  const h264 = capabilities.codecs.filter((c) => c.mimeType.toLowerCase() === "video/h264");
  const withProfile = (prefix: string) =>
    h264.filter((c) => (c.sdpFmtpLine ?? "").includes(`profile-level-id=${prefix}`));
  const chosen = [...withProfile("64"), ...withProfile("42e0")];
  if (chosen.length === 0) return undefined;
  transceiver.setCodecPreferences(chosen);
  return chosen;
}

export interface SignalPayload {
  from?: unknown;
  data?: unknown;
}

export interface ConnectionDeps {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn>;
  createPeer(config: RTCConfiguration): RTCPeerConnection;
  videoCapabilities(): RTCRtpCapabilities | null | undefined;
}

// What the connection reports to its viewer.
export interface ConnectionView {
  status(text: string): void;
  connected(on: boolean): void;
  error(text: string): void;
  hostLog(lines: string[]): void;
  stats(s: ViewerStats): void;
  stream(s: MediaStream): void;
  message(msg: Record<string, unknown>): void;
}

export class ViewerConnection {
  readonly sid: string;
  private pc?: RTCPeerConnection;
  private channel?: RTCDataChannel;
  private closed = false;
  private unlisteners: Promise<UnlistenFn | undefined>[] = [];
  private timer?: ReturnType<typeof setInterval>;
  private sampler = new StatsSampler();
  private log: string[] = [];

  constructor(
    private readonly deviceId: string,
    private readonly initialMon: number | null | undefined,
    private readonly deps: ConnectionDeps,
    private readonly view: ConnectionView,
    random?: () => number,
  ) {
    this.sid = makeSid(random);
  }

  // Starts the offer sequence; the host's answer arrives later through `signal`.
  async open(): Promise<void> {
    const pc = this.deps.createPeer({ iceServers: ICE_SERVERS });
    this.pc = pc;
    const transceiver = pc.addTransceiver("video", { direction: "recvonly" });
    preferH264(transceiver, this.deps.videoCapabilities());

    const channel = pc.createDataChannel("input", { ordered: true });
    this.channel = channel;
    channel.onmessage = (e) => this.onChannelMessage(e.data);

    pc.ontrack = (e) => {
      const receiver = e.receiver as RTCRtpReceiver & { jitterBufferTarget?: number; playoutDelayHint?: number };
      // Frames are shown as soon as they are decoded, where the engine lets us.
      try {
        receiver.jitterBufferTarget = 0;
      } catch {}
      try {
        receiver.playoutDelayHint = 0;
      } catch {}
      if (!this.closed) this.view.stream(new MediaStream([e.track]));
    };
    pc.onconnectionstatechange = () => {
      if (this.closed) return;
      const state = pc.connectionState;
      this.view.status(connectionStateText(state));
      this.view.connected(state === "connected");
      if (state === "failed") this.view.error(TEXT.failed);
    };

    this.unlisteners.push(this.listen<SignalPayload>("signal", (e) => this.onSignal(e.payload)));
    this.unlisteners.push(
      this.listen<{ code?: unknown }>("signal-error", (e) => this.onSignalError(e.payload)),
    );

    this.timer = setInterval(() => void this.sampleStats(), STATS_PERIOD_MS);

    try {
      this.view.status(TEXT.gathering);
      await pc.setLocalDescription(await pc.createOffer());
      await waitForIceGathering(pc, GATHER_LIMIT_MS);
      // The answer must find this viewer listening.
      await Promise.all(this.unlisteners);
      if (this.closed) return;
      this.view.status(TEXT.requesting);
      const desc = pc.localDescription!;
      await this.deps.invoke("signal_send", {
        to: this.deviceId,
        data: {
          kind: "offer",
          sid: this.sid,
          mon: this.initialMon ?? null,
          sdp: { type: desc.type, sdp: desc.sdp },
        },
      });
    } catch (e) {
      if (!this.closed) this.view.error(errorText(e));
    }
  }

  // Sends one input message when the data channel is open; otherwise drops it.
  send = (msg: InputMessage): void => {
    const ch = this.channel;
    if (this.closed || !ch || ch.readyState !== "open") return;
    try {
      ch.send(JSON.stringify(msg));
    } catch {}
  };

  close(): void {
    if (this.closed) return;
    this.closed = true;
    clearInterval(this.timer);
    for (const u of this.unlisteners) void u.then((f) => f?.());
    this.deps
      .invoke("signal_send", { to: this.deviceId, data: { kind: "bye", sid: this.sid } })
      .catch(() => {});
    this.pc?.close();
  }

  private listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn | undefined> {
    return this.deps.listen<T>(event, handler).then(
      (stop) => {
        if (this.closed) {
          stop();
          return undefined;
        }
        return stop;
      },
      (e) => {
        if (!this.closed) this.view.error(errorText(e));
        return undefined;
      },
    );
  }

  onSignal(p: SignalPayload): void {
    if (this.closed || p == null || String(p.from) !== this.deviceId) return;
    const data = p.data;
    if (data == null || typeof data !== "object") return;
    const d = data as Record<string, unknown>;
    if (d.sid != null && d.sid !== this.sid) return;
    switch (d.kind) {
      case "answer":
        if (d.sdp == null || typeof d.sdp !== "object") return;
        this.view.status(TEXT.receiving);
        // A refused answer shows through the connection states.
        this.pc?.setRemoteDescription(d.sdp as RTCSessionDescriptionInit).catch(() => {});
        return;
      case "log":
        if (typeof d.msg !== "string") return;
        this.log = [...this.log, d.msg].slice(-HOST_LOG_LINES);
        this.view.hostLog(this.log);
        return;
      case "reject":
        this.view.error(typeof d.reason === "string" && d.reason !== "" ? d.reason : TEXT.rejected);
        return;
    }
  }

  // The relay does not say which device an error concerns, so every open viewer shows it.
  onSignalError(p: { code?: unknown }): void {
    if (this.closed || p == null) return;
    if (p.code === "offline") this.view.error(TEXT.offline);
  }

  private onChannelMessage(data: unknown): void {
    if (this.closed || typeof data !== "string") return;
    let msg: unknown;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (msg != null && typeof msg === "object" && !Array.isArray(msg)) this.view.message(msg as Record<string, unknown>);
  }

  async sampleStats(): Promise<void> {
    const pc = this.pc;
    if (!pc || this.closed) return;
    let report: StatsSource;
    try {
      report = (await pc.getStats()) as unknown as StatsSource;
    } catch {
      return;
    }
    if (!this.closed) this.view.stats(this.sampler.tick(report));
  }
}

export const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
