// Short texts of the device list: how long ago a device was seen, and which version is older.

// Seconds since the epoch in, e.g. "방금", "3분 전", "2시간 전", "5일 전" out. Halves round up.
export function timeAgo(lastSeen: number, nowMs: number = Date.now()): string {
  const age = nowMs / 1000 - lastSeen;
  // A record without a usable time says nothing rather than "NaN일 전": no number, before 1970,
  // more than a day ahead of this clock, or more than a hundred years ago.
  if (!Number.isFinite(age) || lastSeen < 0 || age < -86400 || age > 100 * 365 * 86400) return "—";
  if (age < 90) return "방금";
  if (age < 3600) return `${Math.round(age / 60)}분 전`;
  if (age < 86400) return `${Math.round(age / 3600)}시간 전`;
  return `${Math.round(age / 86400)}일 전`;
}

// Each part read as a number as a whole: "" reads as 0, "4-beta" and "x" are not numbers.
function versionParts(v: string): number[] {
  const parts = v.split(".");
  return [0, 1, 2].map((i) => (i < parts.length ? Number(parts[i]) : 0));
}

// Whether `a` is lower than `b` by major, minor and patch (missing parts count as 0). The first
// position where they differ decides; a part that is not a number differs from every part and is
// neither lower nor higher, so it never makes a version lower.
export function isVersionLower(a: string, b: string): boolean {
  const x = versionParts(a);
  const y = versionParts(b);
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] < y[i];
  return false;
}
