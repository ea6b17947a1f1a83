import { useRef, useState } from "preact/hooks";
import { DRAG_THRESHOLD_PX, isDetachZone } from "./windows";
import type { RemoteMonitor } from "./types";

interface Props {
  monitors: RemoteMonitor[];
  current: number | undefined;
  onSelect(i: number): void;
  onPopOut(m: RemoteMonitor, x?: number, y?: number): void;
  onSpread(): void;
}

interface Drag {
  monitor: RemoteMonitor;
  x: number;
  y: number;
  moved: boolean;
}

interface Ghost {
  name: string;
  x: number;
  y: number;
  detach: boolean;
}

// One tab per monitor: a click selects it, a drag out of the strip pops it out into a window.
export function MonitorTabs({ monitors, current, onSelect, onPopOut, onSpread }: Props) {
  const strip = useRef<HTMLDivElement>(null);
  const drag = useRef<Drag | null>(null);
  const [ghost, setGhost] = useState<Ghost | null>(null);

  const detach = (y: number) => {
    const r = strip.current?.getBoundingClientRect();
    return isDetachZone(r ? { top: r.top, bottom: r.bottom } : undefined, y);
  };

  const down = (m: RemoteMonitor) => (e: PointerEvent) => {
    (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
    drag.current = { monitor: m, x: e.clientX, y: e.clientY, moved: false };
  };
  const move = (e: PointerEvent) => {
    const d = drag.current;
    if (!d) return;
    if (!d.moved && Math.hypot(e.clientX - d.x, e.clientY - d.y) < DRAG_THRESHOLD_PX) return;
    d.moved = true;
    setGhost({ name: d.monitor.name, x: e.clientX, y: e.clientY, detach: detach(e.clientY) });
  };
  const up = (e: PointerEvent) => {
    const d = drag.current;
    drag.current = null;
    setGhost(null);
    if (!d) return;
    if (!d.moved) onSelect(d.monitor.i);
    else if (detach(e.clientY)) onPopOut(d.monitor, e.screenX, e.screenY);
  };
  const cancel = () => {
    drag.current = null;
    setGhost(null);
  };

  return (
    <>
      <div class="mon-tabs" ref={strip}>
        {monitors.map((m) => (
          <div
            key={m.i}
            class={m.i === current ? "mon-tab on" : "mon-tab"}
            title="클릭: 이 모니터 보기 · 아래로 끌어 놓기: 새 창"
            onPointerDown={down(m)}
            onPointerMove={move}
            onPointerUp={up}
            onPointerCancel={cancel}
          >
            <span>
              {m.primary ? "★ " : ""}
              {m.name}
            </span>
            <span class="muted small">
              {m.w}×{m.h}
            </span>
            <button
              class="tab-pop"
              title="새 창으로"
              onPointerDown={(e) => e.stopPropagation()}
              onPointerUp={(e) => e.stopPropagation()}
              onClick={() => onPopOut(m)}
            >
              ⧉
            </button>
          </div>
        ))}
        <button class="tab-all" title="나머지 모니터를 모두 새 창으로" onClick={onSpread}>
          모두 펼치기
        </button>
      </div>
      {ghost && (
        <div class={ghost.detach ? "tab-ghost detach" : "tab-ghost"} style={{ left: ghost.x + 12, top: ghost.y + 12 }}>
          <div class="tab-ghost-title">{ghost.name}</div>
          <div class="muted small">{ghost.detach ? "놓으면 새 창으로 열림" : "아래로 더 끌어 주세요"}</div>
        </div>
      )}
    </>
  );
}
