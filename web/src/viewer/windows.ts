// Pop-out viewer windows: one window per monitor, each with its own session with the host.
import type { WindowOptions } from "../bridge";
import type { RemoteMonitor, ViewTarget } from "./types";

export const POPOUT_WIDTH = 1280;
export const POPOUT_HEIGHT = 760;

export function viewerWindowOptions(
  device: ViewTarget,
  mon: number,
  monName: string,
  x?: number,
  y?: number,
  now: number = Date.now(),
): WindowOptions {
  const target = { id: device.id, name: device.name, mon };
  const options: WindowOptions = {
    label: `view-${device.id}-${mon}-${now}`,
    url: "index.html#view=" + encodeURIComponent(JSON.stringify(target)),
    title: `${device.name} — ${monName}`,
    width: POPOUT_WIDTH,
    height: POPOUT_HEIGHT,
  };
  if (x !== undefined && y !== undefined) {
    options.x = Math.max(0, x - 200);
    options.y = Math.max(0, y - 20);
  } else {
    options.center = true;
  }
  return options;
}

export function openViewerWindow(
  create: (o: WindowOptions) => Promise<unknown>,
  device: ViewTarget,
  mon: number,
  monName: string,
  x?: number,
  y?: number,
): Promise<void> {
  return create(viewerWindowOptions(device, mon, monName, x, y)).then(
    () => {},
    (e) => console.error("창 생성 실패", e),
  );
}

// Whether a tab dropped at page height `y` leaves the strip and becomes a window.
export function isDetachZone(strip: { top: number; bottom: number } | undefined, y: number): boolean {
  if (!strip) return true;
  return y > strip.bottom + 40 || y < strip.top - 20;
}

export const DRAG_THRESHOLD_PX = 8;

// The monitor this viewer switches to when its current one pops out.
export function nextMonitor(list: RemoteMonitor[], popped: number): RemoteMonitor | undefined {
  return list.find((m) => m.i !== popped);
}

// Window positions for "모두 펼치기": every monitor but the current one.
export function spreadPositions(list: RemoteMonitor[], current: number | undefined) {
  return list
    .filter((m) => m.i !== current)
    .map((m, n) => ({ monitor: m, x: 100 + 60 * n, y: 100 + 60 * n }));
}
