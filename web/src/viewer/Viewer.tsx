import type { ViewTarget } from "./types";

export interface ViewerProps {
  target: ViewTarget;
  onClose(): void;
  initialMon?: number | null;
  popout?: boolean;
}

// Stands in for the device's screen until the viewer is built: the routing around it is final.
export function Viewer({ target, onClose }: ViewerProps) {
  return (
    <div class="devices">
      <div class="topbar">
        <span class="logo">{target.name}</span>
        <span class="my-id" />
        <button onClick={onClose}>닫기</button>
      </div>
      <main class="dev-body">
        <p class="muted">연결 준비 중…</p>
      </main>
    </div>
  );
}
