// The device a window opens a viewer for, carried in its address: "#view=" + the URI-encoded JSON
// of `id`, `name` and `mon`. Pop-out windows get one; the main window has none.
import type { ViewTarget } from "./viewer/types";

function isViewTarget(v: unknown): v is ViewTarget {
  if (v === null || typeof v !== "object" || Array.isArray(v)) return false;
  const t = v as Record<string, unknown>;
  if (typeof t.id !== "string" || typeof t.name !== "string") return false;
  return t.mon === undefined || t.mon === null || (Number.isInteger(t.mon) && (t.mon as number) >= 0);
}

// The target in the address's fragment, or nothing when there is none or it does not read as one
// (bad escapes, bad JSON, or not a device).
export function readViewTarget(address: string): ViewTarget | undefined {
  const hash = address.indexOf("#");
  if (hash < 0) return undefined;
  const fragment = address.slice(hash + 1);
  const at = fragment.indexOf("view=");
  if (at < 0) return undefined;
  const start = at + "view=".length;
  const end = fragment.indexOf("&", start);
  let value: unknown;
  try {
    value = JSON.parse(decodeURIComponent(fragment.slice(start, end < 0 ? undefined : end)));
  } catch {
    return undefined;
  }
  return isViewTarget(value) ? value : undefined;
}
