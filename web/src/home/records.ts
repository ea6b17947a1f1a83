// What the service tells the page about the account and its devices (passed through by native code).

export interface Account {
  email: string;
  picture?: string;
}

export interface DeviceRecord {
  id: string;
  name: string;
  os: string;
  online: boolean;
  last_seen: number;
  version?: string;
}

// A `signal` event: the whole relay message.
export interface SignalMessage {
  from?: string;
  data?: { kind?: string; msg?: unknown } | null;
}

const text = (v: unknown) => (typeof v === "string" ? v : v == null ? "" : String(v));

// The device list as the page draws it. Anything but a list is a failure; entries without an id
// are dropped and the other fields are made into their expected types, so one odd record cannot
// take the page down.
export function readDeviceList(v: unknown): DeviceRecord[] {
  if (!Array.isArray(v)) throw new Error("잘못된 응답");
  const out: DeviceRecord[] = [];
  for (const e of v) {
    if (e === null || typeof e !== "object" || typeof e.id !== "string") continue;
    const d: DeviceRecord = {
      id: e.id,
      name: text(e.name),
      os: text(e.os),
      online: e.online === true,
      last_seen: typeof e.last_seen === "number" ? e.last_seen : NaN,
    };
    if (typeof e.version === "string" && e.version !== "") d.version = e.version;
    out.push(d);
  }
  return out;
}

export function readAccount(v: unknown): Account {
  if (v === null || typeof v !== "object") throw new Error("잘못된 응답");
  const a = v as Record<string, unknown>;
  return { email: text(a.email), picture: typeof a.picture === "string" ? a.picture : undefined };
}

// The failure text a rejected command carries, unchanged.
export const failureText = (e: unknown) => (e instanceof Error ? e.message : String(e));
