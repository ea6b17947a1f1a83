// The program's state as `status` answers it, and how the page words it.

export interface HostState {
  status: string;
  id: string | null;
  message: string;
}

export interface StatusReply {
  server: string;
  logged_in: boolean;
  device_id: string | null;
  device_name: string;
  host: HostState;
}

const words: Record<string, string> = {
  off: "꺼짐",
  connecting: "연결 중",
  online: "온라인",
  error: "오류",
};

// The presence word; an unknown status has none. Only an error carries its message.
export function hostLine(host: HostState): string {
  const word = words[host.status] ?? "";
  return host.status === "error" ? `${word} — ${host.message}` : word;
}

// Digits in groups of three: "123456789" → "123 456 789".
export function groupId(id: string): string {
  return id.replace(/(\d{3})(?=\d)/g, "$1 ");
}

// A host-state event replaces the host record; an id of null keeps the one known.
export function applyHostState(status: StatusReply, host: HostState): StatusReply {
  return { ...status, host, device_id: host.id ?? status.device_id };
}
