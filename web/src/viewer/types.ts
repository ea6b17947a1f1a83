// Records the viewer shares with the rest of the page.

// The device a viewer shows: a device record, or in a pop-out window `id`, `name` and `mon`.
export interface ViewTarget {
  id: string;
  name: string;
  mon?: number | null;
}

// One monitor of the host, as its `monitors` message lists it.
export interface RemoteMonitor {
  i: number;
  name: string;
  x?: number;
  y?: number;
  w: number;
  h: number;
  primary: boolean;
}

// Connection figures, rebuilt once a second from the peer connection's statistics.
export interface ViewerStats {
  path: string;
  codec?: string;
  w?: number;
  h?: number;
  fps?: number;
  mbps?: number;
  rtt?: number;
  decodeMs?: number;
  jitterMs?: number;
  lost?: number;
}

// What the host sends and reads on the data channel `input`.
export type InputMessage =
  | { t: "mm"; x: number; y: number }
  | { t: "md" | "mu"; b: number }
  | { t: "wh"; dy: number; dx: number }
  | { t: "kd" | "ku"; c: string }
  | { t: "sk"; sc: number; ext: boolean; up: boolean }
  | { t: "mon"; i: number };

export type SendInput = (msg: InputMessage) => void;
