// Test doubles: a peer connection that records what the viewer does with it, and a native bridge
// object (what the shell injects as window.__tamsvelo) that answers commands from a table.
import type { NativeBridge } from "../bridge";

export class FakeChannel {
  readyState: RTCDataChannelState = "connecting";
  sent: unknown[] = [];
  onmessage?: (e: { data: unknown }) => void;
  constructor(
    readonly label: string,
    readonly init?: RTCDataChannelInit,
  ) {}
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  open() {
    this.readyState = "open";
  }
  receive(data: unknown) {
    this.onmessage?.({ data: typeof data === "string" ? data : JSON.stringify(data) });
  }
}

export interface FakeTransceiver {
  kind: string;
  init?: RTCRtpTransceiverInit;
  preferences?: unknown[];
  setCodecPreferences(codecs: unknown[]): void;
}

export class FakePeer extends EventTarget {
  static all: FakePeer[] = [];
  iceGatheringState: RTCIceGatheringState = "new";
  connectionState: RTCPeerConnectionState = "new";
  localDescription: { type: string; sdp: string } | null = null;
  remoteDescription: unknown = null;
  transceivers: FakeTransceiver[] = [];
  channels: FakeChannel[] = [];
  closed = false;
  // Gathering completes on its own after this many ms (never when null).
  gatherAfterMs: number | null = 0;
  report = new Map<string, Record<string, unknown>>();
  ontrack?: (e: unknown) => void;
  onconnectionstatechange?: () => void;

  constructor(readonly config: RTCConfiguration) {
    super();
    FakePeer.all.push(this);
  }
  static get last() {
    return FakePeer.all[FakePeer.all.length - 1];
  }
  addTransceiver(kind: string, init?: RTCRtpTransceiverInit) {
    const t: FakeTransceiver = {
      kind,
      init,
      setCodecPreferences(c) {
        t.preferences = c;
      },
    };
    this.transceivers.push(t);
    return t;
  }
  createDataChannel(label: string, init?: RTCDataChannelInit) {
    const ch = new FakeChannel(label, init);
    this.channels.push(ch);
    return ch;
  }
  async createOffer() {
    return { type: "offer", sdp: "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n" };
  }
  async setLocalDescription(d: { type: string; sdp: string }) {
    this.localDescription = { type: d.type, sdp: d.sdp };
    if (this.gatherAfterMs !== null)
      setTimeout(() => {
        this.localDescription!.sdp += "a=candidate:1 1 udp 1 127.0.0.1 5000 typ host\r\n";
        this.iceGatheringState = "complete";
        this.dispatchEvent(new Event("icegatheringstatechange"));
      }, this.gatherAfterMs);
  }
  async setRemoteDescription(d: unknown) {
    this.remoteDescription = d;
  }
  async getStats() {
    return {
      forEach: (cb: (s: unknown) => void) => this.report.forEach((s) => cb(s)),
      get: (id: string) => this.report.get(id),
    };
  }
  setState(s: RTCPeerConnectionState) {
    this.connectionState = s;
    this.onconnectionstatechange?.();
  }
  close() {
    this.closed = true;
  }
}

export type Answer = (kind: "invoke" | "call", name: string, args: Record<string, unknown>) => unknown;

// Every call is recorded; an answer that throws becomes the failure text.
export function fakeNative(answer: Answer = () => null) {
  const replies: ((id: number, ok: boolean, p: string) => void)[] = [];
  const events: ((name: string, p: string) => void)[] = [];
  const calls: { kind: string; name: string; args: Record<string, unknown> }[] = [];
  const respond = (kind: "invoke" | "call") => (id: number, name: string, argsJson: string) => {
    const args = JSON.parse(argsJson);
    calls.push({ kind, name, args });
    let ok = true;
    let payload: string;
    try {
      payload = JSON.stringify(answer(kind, name, args) ?? null);
    } catch (e) {
      ok = false;
      payload = (e as Error).message;
    }
    queueMicrotask(() => replies.forEach((h) => h(id, ok, payload)));
  };
  const native: NativeBridge = {
    invoke: respond("invoke"),
    call: respond("call"),
    reply: { connect: (h) => replies.push(h) },
    shellEvent: { connect: (h) => events.push(h) },
  };
  const fire = (name: string, payload: unknown) => events.forEach((h) => h(name, JSON.stringify(payload)));
  return { native, calls, fire };
}

export const settle = () => new Promise((r) => setTimeout(r, 0));
export const last = <T,>(list: T[]): T | undefined => list[list.length - 1];
