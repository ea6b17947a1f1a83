import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { createWindow, invoke, listen, setFullscreen } from "../bridge";
import { SteadyText } from "../SteadyText";
import { TEXT, ViewerConnection, type ConnectionDeps } from "./connection";
import { CTRL_ALT_DEL, KeyboardControl, PointerControl, sendKeySequence, type DisplayMode } from "./input";
import { MonitorTabs } from "./MonitorTabs";
import { statsLines } from "./stats";
import type { InputMessage, RemoteMonitor, ViewTarget, ViewerStats } from "./types";
import { nextMonitor, openViewerWindow, spreadPositions } from "./windows";
import "./viewer.css";

export interface ViewerProps {
  target: ViewTarget;
  onClose(): void;
  initialMon?: number | null;
  popout?: boolean;
}

const pageDeps: ConnectionDeps = {
  invoke,
  listen,
  createPeer: (config) => new RTCPeerConnection(config),
  videoCapabilities: () =>
    typeof RTCRtpReceiver !== "undefined" && typeof RTCRtpReceiver.getCapabilities === "function"
      ? RTCRtpReceiver.getCapabilities("video")
      : null,
};

const isMonitor = (m: unknown): m is RemoteMonitor =>
  m != null && typeof m === "object" && typeof (m as RemoteMonitor).i === "number";

// One device's screen, controlled from here: its own streaming session with the host.
export function Viewer({ target, onClose, initialMon, popout = false }: ViewerProps) {
  const [status, setStatus] = useState(TEXT.preparing);
  const [connected, setConnected] = useState(false);
  const [error, setError] = useState("");
  const [mode, setMode] = useState<DisplayMode>("fit");
  const [showStats, setShowStats] = useState(true);
  const [capture, setCapture] = useState(true);
  const [stats, setStats] = useState<ViewerStats | null>(null);
  const [hostLog, setHostLog] = useState<string[]>([]);
  const [monitors, setMonitors] = useState<RemoteMonitor[]>([]);
  const [current, setCurrent] = useState<number | undefined>(undefined);
  const [full, setFull] = useState(false);
  const [stream, setStream] = useState<MediaStream | null>(null);
  const [conn, setConn] = useState<ViewerConnection | null>(null);

  const video = useRef<HTMLVideoElement>(null);
  const modeRef = useRef(mode);
  modeRef.current = mode;
  const connRef = useRef<ViewerConnection | null>(null);
  const send = (msg: InputMessage) => connRef.current?.send(msg);

  useEffect(() => {
    const c = new ViewerConnection(target.id, initialMon, pageDeps, {
      status: setStatus,
      connected: setConnected,
      error: setError,
      hostLog: setHostLog,
      stats: setStats,
      stream: setStream,
      message: (msg) => {
        if (msg.t === "monitors" && Array.isArray(msg.list)) {
          setMonitors(msg.list.filter(isMonitor));
          if (typeof msg.cur === "number") setCurrent(msg.cur);
        } else if (msg.t === "cur" && typeof msg.i === "number") setCurrent(msg.i);
      },
    });
    connRef.current = c;
    setConn(c);
    setStatus(TEXT.preparing);
    setConnected(false);
    setError("");
    setStats(null);
    setHostLog([]);
    setStream(null);
    void c.open();
    return () => {
      c.close();
      if (connRef.current === c) connRef.current = null;
    };
  }, [target.id]);

  useEffect(() => {
    if (video.current) video.current.srcObject = stream;
  }, [stream]);

  // Keys go to the host only while connected; switching capture restarts the handling.
  useEffect(() => {
    if (!connected || !conn) return;
    const keys = new KeyboardControl({ invoke, listen, send: conn.send, target: window }, capture);
    keys.start();
    return () => keys.stop();
  }, [connected, capture, conn]);

  const pointer = useMemo(
    () =>
      new PointerControl(
        {
          rect: () => video.current!.getBoundingClientRect(),
          videoSize: () => ({ w: video.current?.videoWidth || 1, h: video.current?.videoHeight || 1 }),
          mode: () => modeRef.current,
        },
        send,
      ),
    [],
  );
  useEffect(() => {
    window.addEventListener("mouseup", pointer.up);
    window.addEventListener("blur", pointer.releaseAll);
    return () => {
      window.removeEventListener("mouseup", pointer.up);
      window.removeEventListener("blur", pointer.releaseAll);
      pointer.releaseAll();
    };
  }, [pointer]);

  const close = () => {
    connRef.current?.close();
    onClose();
  };

  const selectMonitor = (i: number) => {
    if (i !== current) send({ t: "mon", i });
  };
  const popOutMonitor = (m: RemoteMonitor, x?: number, y?: number) => {
    void openViewerWindow(createWindow, target, m.i, m.name, x, y);
    if (m.i === current) {
      const other = nextMonitor(monitors, m.i);
      if (other) selectMonitor(other.i);
    }
  };
  const spread = () => {
    for (const p of spreadPositions(monitors, current)) void openViewerWindow(createWindow, target, p.monitor.i, p.monitor.name, p.x, p.y);
  };
  const toggleFull = () => {
    const next = !full;
    setFullscreen(next).then(
      () => setFull(next),
      () => {},
    );
  };

  const monName = popout && monitors.length > 0 ? monitors.find((m) => m.i === current)?.name : undefined;
  const waiting = connected && stats !== null && !stats.fps && !error;

  return (
    <div class="viewer">
      <div class="toolbar">
        <button class="tb-close" title="연결 끊기" onClick={close}>
          ✕
        </button>
        <span class="tb-title">
          <bdi>{target.name}</bdi>
          {monName !== undefined && ` — ${monName}`} <span class="muted">{target.id}</span>
        </span>
        <SteadyText class={connected ? "tb-status muted ok" : "tb-status muted"} text={status} room={[TEXT.requesting, TEXT.gathering]} />
        <span class="tb-group">
          <button class={mode === "fit" ? "on" : ""} onClick={() => setMode("fit")}>
            맞춤
          </button>
          <button class={mode === "1:1" ? "on" : ""} onClick={() => setMode("1:1")}>
            1:1
          </button>
        </span>
        <span class="tb-group">
          <button
            class={capture ? "on" : ""}
            title="켜면 Alt+Tab·Win 키 등 모든 키가 원격 PC로 갑니다 (이 창이 앞에 있을 때)"
            onClick={() => setCapture((c) => !c)}
          >
            ⌨ 단축키 원격
          </button>
          <button title="Ctrl+Alt+Del (보안 화면은 서비스 모드 필요)" onClick={() => sendKeySequence(send, CTRL_ALT_DEL)}>
            Ctrl+Alt+Del
          </button>
          <button class={showStats ? "on" : ""} onClick={() => setShowStats((s) => !s)}>
            📊
          </button>
          <button title="전체 화면" onClick={toggleFull}>
            {full ? "🗗" : "⛶"}
          </button>
        </span>
      </div>
      {!popout && monitors.length > 1 && (
        <MonitorTabs
          monitors={monitors}
          current={current}
          onSelect={selectMonitor}
          onPopOut={popOutMonitor}
          onSpread={spread}
        />
      )}
      <div class="stage">
        <div class={mode === "fit" ? "viewport fit" : "viewport one"}>
          <video
            ref={video}
            class={mode === "fit" ? "remote-video fit" : "remote-video one"}
            autoplay
            muted
            playsInline
            onMouseMove={pointer.move}
            onMouseDown={pointer.down}
            onWheel={pointer.wheel}
            onContextMenu={pointer.contextMenu}
          />
        </div>
        {showStats && stats && (
          <div class="hud">
            {statsLines(stats).map((l, n) => (
              <div key={n}>{l}</div>
            ))}
          </div>
        )}
        {hostLog.length > 0 && (
          <div class="host-log">
            {hostLog.map((l, n) => (
              <div key={n}>상대 PC: {l}</div>
            ))}
          </div>
        )}
        {waiting && <div class="overlay-msg">연결됨 — 화면을 기다리는 중…</div>}
        {error && (
          <div class="overlay-msg">
            <div>{error}</div>
            <button onClick={close}>닫기</button>
          </div>
        )}
      </div>
    </div>
  );
}
