import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { checkUpdate, downloadAndInstall, getVersion, invoke, restart } from "../bridge";
import { failureText } from "./records";

export const AUTO_CHECK_MS = 21_600_000;
export const LATEST_LINE_MS = 4000;

// Downloads and installs a newer release if there is one, telling its progress, then restarts.
async function installAnyUpdate(show: (line: string) => void): Promise<void> {
  const update = await checkUpdate();
  if (!update) return;
  const v = update.version;
  show(`새 버전 ${v} 내려받는 중…`);
  let total = 0;
  let received = 0;
  await downloadAndInstall((p) => {
    if (p.event === "Started") {
      total = p.data?.contentLength ?? 0;
    } else if (p.event === "Progress") {
      received += p.data?.chunkLength ?? 0;
      if (total > 0) show(`새 버전 ${v} 내려받는 중… ${Math.round((received * 100) / total)}%`);
    } else if (p.event === "Finished") {
      show(`새 버전 ${v} 설치 중…`);
    }
  });
  await restart();
}

// The update line of the main window and the running version: an automatic check at start and
// every six hours (its failures only reach the console), and the user's own check.
export function useUpdates() {
  const [msg, setMsg] = useState("");
  const [ver, setVer] = useState("");
  const verRef = useRef("");
  const alive = useRef(true);
  const clearTimers = useRef(new Set<ReturnType<typeof setTimeout>>());

  useEffect(() => {
    alive.current = true;
    const timers = clearTimers.current;
    getVersion().then(
      (v) => {
        if (!alive.current) return;
        verRef.current = String(v);
        setVer(String(v));
      },
      () => {},
    );
    const show = (line: string) => alive.current && setMsg(line);
    const check = () =>
      installAnyUpdate(show).catch((e) => console.error("업데이트 확인 실패", failureText(e)));
    void check();
    const every = setInterval(check, AUTO_CHECK_MS);
    return () => {
      alive.current = false;
      clearInterval(every);
      timers.forEach(clearTimeout);
      timers.clear();
    };
  }, []);

  const checkNow = useCallback(async () => {
    setMsg("업데이트 확인 중…");
    try {
      const r = await invoke<unknown>("update_self");
      if (!alive.current) return;
      const v =
        typeof r === "string" ? r : r && typeof r === "object" ? String((r as { version?: unknown }).version ?? "") : "";
      if (v) {
        setMsg(`v${v} 설치 완료 — 다시 시작합니다`);
        return;
      }
      setMsg(`최신 버전입니다 (v${verRef.current})`);
      // Clears whatever the line says by then, a newer line included.
      const t = setTimeout(() => {
        clearTimers.current.delete(t);
        setMsg("");
      }, LATEST_LINE_MS);
      clearTimers.current.add(t);
    } catch (e) {
      if (alive.current) setMsg(`업데이트 실패: ${failureText(e)}`);
    }
  }, []);

  return { msg, ver, checkNow };
}
