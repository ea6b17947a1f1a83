import type { ViewerStats } from "./types";

// Statistics entries as the engine reports them; only the members read here.
export interface StatsEntry {
  id: string;
  type: string;
  timestamp?: number;
  [member: string]: unknown;
}
export interface StatsSource {
  forEach(cb: (entry: StatsEntry) => void): void;
  get(id: string): StatsEntry | undefined;
}

const oneDecimal = (v: number) => Math.round(v * 10) / 10;
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

export const PATH_RELAY = "릴레이";
export const PATH_LAN = "P2P (같은 네트워크)";
export const PATH_INTERNET = "P2P (인터넷)";

// Turns successive statistics reports into `ViewerStats`: rates come from the difference to the
// previous report, so the first report only primes them.
export class StatsSampler {
  private prev?: { t: number; bytes: number; frames: number };
  private current?: ViewerStats;

  tick(report: StatsSource): ViewerStats {
    const next: Partial<ViewerStats> = {};
    let pair: { local: string; remote: string } | undefined;
    const candidates = new Map<string, StatsEntry>();

    report.forEach((s) => {
      if (s.type === "inbound-rtp" && (s.kind ?? s.mediaType) === "video") this.inbound(s, report, next);
      else if (s.type === "candidate-pair" && s.nominated === true && s.state === "succeeded") {
        next.rtt = Math.round((num(s.currentRoundTripTime) ?? 0) * 1000);
        pair = { local: String(s.localCandidateId), remote: String(s.remoteCandidateId) };
      } else if (s.type === "local-candidate" || s.type === "remote-candidate") candidates.set(s.id, s);
    });

    const local = pair && candidates.get(pair.local)?.candidateType;
    const remote = pair && candidates.get(pair.remote)?.candidateType;
    if (local === "relay" || remote === "relay") next.path = PATH_RELAY;
    else if (local === "host" && remote === "host") next.path = PATH_LAN;
    else if (local !== undefined) next.path = PATH_INTERNET;
    else next.path = "";

    this.current = { ...this.current, ...next } as ViewerStats;
    return this.current;
  }

  private inbound(s: StatsEntry, report: StatsSource, next: Partial<ViewerStats>) {
    const now = num(s.timestamp) ?? 0;
    const bytes = num(s.bytesReceived) ?? 0;
    const frames = num(s.framesDecoded) ?? 0;
    if (this.prev) {
      const seconds = (now - this.prev.t) / 1000;
      if (seconds > 0) {
        next.mbps = oneDecimal(((bytes - this.prev.bytes) * 8) / seconds / 1_000_000);
        next.fps = Math.round((frames - this.prev.frames) / seconds);
      }
    }
    this.prev = { t: now, bytes, frames };
    if (num(s.frameWidth) !== undefined) next.w = num(s.frameWidth);
    if (num(s.frameHeight) !== undefined) next.h = num(s.frameHeight);
    next.lost = num(s.packetsLost) ?? 0;
    const decodeTime = num(s.totalDecodeTime) ?? 0;
    next.decodeMs = frames > 0 ? oneDecimal((decodeTime / frames) * 1000) : 0;
    const emitted = num(s.jitterBufferEmittedCount) ?? 0;
    next.jitterMs = emitted > 0 ? oneDecimal(((num(s.jitterBufferDelay) ?? 0) / emitted) * 1000) : 0;
    const codec = typeof s.codecId === "string" ? report.get(s.codecId) : undefined;
    const mime = typeof codec?.mimeType === "string" ? codec.mimeType : "";
    next.codec = mime.replace(/^video\//, "");
  }
}

// The statistics box's four lines. Until the report has a video entry its figures read 0; only the
// round trip, unknown until a pair is selected, reads "?".
export function statsLines(s: ViewerStats): string[] {
  return [
    `${s.path || "경로 확인 중"} · ${s.codec ?? ""}`,
    `${s.w ?? 0}×${s.h ?? 0} @ ${s.fps ?? 0}fps · ${s.mbps ?? 0} Mbps`,
    `왕복 ${s.rtt ?? "?"}ms · 디코드 ${s.decodeMs ?? 0}ms · 버퍼 ${s.jitterMs ?? 0}ms`,
    `손실 패킷 ${s.lost ?? 0}`,
  ];
}
