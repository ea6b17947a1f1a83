import { useCallback, useEffect, useState } from "preact/hooks";
import { getVersion, invoke, listen } from "./bridge";
import { applyHostState, groupId, hostLine, type HostState, type StatusReply } from "./status";

export function App() {
  const [status, setStatus] = useState<StatusReply | null>(null);
  const [ver, setVer] = useState("");
  const [error, setError] = useState("");

  const refresh = useCallback(async () => {
    try {
      setStatus(await invoke<StatusReply>("status"));
    } catch (e) {
      setError(String((e as Error).message ?? e));
    }
  }, []);

  useEffect(() => {
    void refresh();
    getVersion().then(setVer, () => {});
    let stop: (() => void) | undefined;
    let gone = false;
    listen<HostState>("host-state", (e) => {
      setStatus((s) => (s ? applyHostState(s, e.payload) : s));
      if (e.payload.status === "online") void refresh();
    }).then(
      (f) => (gone ? f() : (stop = f)),
      () => {},
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, [refresh]);

  if (!status)
    return (
      <div class="login">
        <p class="muted">{error || "시작 중…"}</p>
      </div>
    );

  const id = status.host.id ?? status.device_id;
  return (
    <div class="devices">
      <div class="topbar">
        <span class="logo">
          Tamsvelo <span class="muted small">{ver && `v${ver}`}</span>
        </span>
        <span class="my-id">
          <span class={status.host.status === "online" ? "dot on" : "dot"} />
          <span>
            이 PC <b>{status.device_name}</b> · ID <b>{id ? groupId(id) : "—"}</b>
          </span>
          <span class="muted">{hostLine(status.host)}</span>
        </span>
        <button onClick={() => void refresh()}>새로고침</button>
        <button title="완전히 종료 (호스트도 오프라인)" onClick={() => void invoke("quit")}>
          종료
        </button>
      </div>
      <main class="dev-body">
        <dl class="state">
          <dt>로그인</dt>
          <dd>{status.logged_in ? "로그인됨" : "로그인하지 않음"}</dd>
          <dt>서버</dt>
          <dd>{status.server}</dd>
        </dl>
        {error && <p class="err">{error}</p>}
      </main>
    </div>
  );
}
