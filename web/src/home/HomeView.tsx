import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { invoke, listen, type UnlistenFn } from "../bridge";
import { applyHostState, type HostState, type StatusReply } from "../status";
import type { ViewTarget } from "../viewer/types";
import { Viewer } from "../viewer/Viewer";
import { DeviceCard } from "./DeviceCard";
import { HowTo } from "./HowTo";
import { LoginCard } from "./LoginCard";
import { failureText, readAccount, readDeviceList, type Account, type DeviceRecord, type SignalMessage } from "./records";
import { TopBar } from "./TopBar";
import { useUpdates } from "./useUpdates";

export const POLL_MS = 5000;

// The main window: sign-in, this PC and the account's devices, or the viewer of one of them.
export function HomeView() {
  const [status, setStatus] = useState<StatusReply | null>(null);
  const [account, setAccount] = useState<Account | null>(null);
  const [devices, setDevices] = useState<DeviceRecord[]>([]);
  const [error, setError] = useState("");
  const [signingIn, setSigningIn] = useState(false);
  const [viewing, setViewing] = useState<ViewTarget | null>(null);
  const [updateLines, setUpdateLines] = useState<Record<string, string>>({});
  const { msg, ver, checkNow } = useUpdates();
  // Once the view is gone nothing more is asked of native code.
  const alive = useRef(true);

  const refresh = useCallback(async () => {
    try {
      const s = await invoke<StatusReply>("status");
      if (!alive.current) return;
      setStatus(s);
      if (!s.logged_in) {
        setAccount(null);
        return;
      }
      const me = readAccount(await invoke("me"));
      if (!alive.current) return;
      setAccount(me);
      const list = readDeviceList(await invoke("devices"));
      if (!alive.current) return;
      setDevices(list);
      setError("");
    } catch (e) {
      if (alive.current) setError(failureText(e));
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void refresh();
    // The list stays current whatever is shown; a failed poll keeps the last list.
    const poll = setInterval(() => {
      invoke("devices").then(
        (v) => alive.current && setDevices(readDeviceList(v)),
        () => {},
      );
    }, POLL_MS);

    const stops: UnlistenFn[] = [];
    const keep = (p: Promise<UnlistenFn>) =>
      p.then(
        (stop) => (alive.current ? stops.push(stop) : stop()),
        () => {},
      );
    keep(
      listen<HostState>("host-state", (e) => {
        const host = e.payload;
        if (!host || typeof host !== "object") return;
        setStatus((s) => (s ? applyHostState(s, host) : s));
        if (host.status === "online") void refresh();
      }),
    );
    keep(
      listen<SignalMessage>("signal", (e) => {
        const m = e.payload;
        if (!m || typeof m.from !== "string" || m.data?.kind !== "update-status") return;
        const from = m.from;
        const line = typeof m.data.msg === "string" ? m.data.msg : "";
        setUpdateLines((u) => ({ ...u, [from]: line }));
      }),
    );
    return () => {
      alive.current = false;
      clearInterval(poll);
      stops.forEach((stop) => stop());
    };
  }, [refresh]);

  const signIn = async () => {
    setSigningIn(true);
    setError("");
    try {
      await invoke("login");
      await refresh();
    } catch (e) {
      if (alive.current) setError(failureText(e));
    } finally {
      if (alive.current) setSigningIn(false);
    }
  };

  const signOut = async () => {
    try {
      await invoke("logout");
    } catch (e) {
      // Still signed in: the view keeps its state and says why.
      setError(failureText(e));
      return;
    }
    setAccount(null);
    setDevices([]);
    await refresh();
  };

  const quit = () => invoke("quit").catch((e) => setError(failureText(e)));

  const requestUpdate = (id: string) => {
    setUpdateLines((u) => ({ ...u, [id]: "업데이트 요청 보냄…" }));
    invoke("signal_send", { to: id, data: { kind: "update" } }).catch((e) =>
      setUpdateLines((u) => ({ ...u, [id]: failureText(e) })),
    );
  };

  if (!status)
    return (
      <div class="login">
        <div>
          <p class="muted">시작 중…</p>
          {error && <p class="err">{error}</p>}
        </div>
      </div>
    );
  if (viewing) return <Viewer target={viewing} popout={false} onClose={() => setViewing(null)} />;
  if (!status.logged_in || !account)
    return <LoginCard deviceName={status.device_name} signingIn={signingIn} error={error} onSignIn={signIn} />;

  const mine = status.device_id ? devices.find((d) => d.id === status.device_id) : undefined;
  const others = devices.filter((d) => d !== mine);
  return (
    <div class="devices">
      <TopBar
        status={status}
        account={account}
        ver={ver}
        onCheckUpdate={() => void checkNow()}
        onSignOut={() => void signOut()}
        onQuit={() => void quit()}
      />
      <main class="dev-body">
        <div class="dev-head">
          <h2>내 기기</h2>
          <span class="muted">{devices.length}대 · 대수 제한 없음</span>
          <button onClick={() => void refresh()}>새로고침</button>
        </div>
        {msg && <div class="update-msg">{msg}</div>}
        {error && <p class="err">{error}</p>}
        <div class="grid">
          {mine && (
            <DeviceCard
              d={mine}
              self
              onConnect={() => setViewing({ ...mine, name: mine.name + " (자기 자신 테스트)" })}
              onUpdate={() => {}}
            />
          )}
          {others.map((d, i) => (
            <DeviceCard
              key={`${d.id}/${i}`}
              d={d}
              self={false}
              myVer={ver}
              msg={updateLines[d.id]}
              onConnect={() => setViewing(d)}
              onUpdate={() => requestUpdate(d.id)}
            />
          ))}
        </div>
        {others.length === 0 && <HowTo email={account.email} />}
      </main>
    </div>
  );
}
