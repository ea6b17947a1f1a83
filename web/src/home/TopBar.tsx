import { groupId, hostLine, type StatusReply } from "../status";
import type { Account } from "./records";

interface Props {
  status: StatusReply;
  account: Account;
  ver: string;
  onCheckUpdate(): void;
  onSignOut(): void;
  onQuit(): void;
}

// Only web pictures are loaded; anything else shows the initial instead.
const webPicture = (p?: string) => (p && /^https?:\/\//i.test(p) ? p : "");

export function TopBar({ status, account, ver, onCheckUpdate, onSignOut, onQuit }: Props) {
  const id = status.host.id || status.device_id;
  const picture = webPicture(account.picture);
  return (
    <div class="topbar">
      <span class="logo">
        Tamsvelo <span class="muted small">{ver && `v${ver}`}</span>
      </span>
      <span class="my-id">
        <span class={status.host.status === "online" ? "dot on" : "dot"} />
        <span>
          이 PC <b><bdi>{status.device_name}</bdi></b> · ID <b>{id ? groupId(id) : "—"}</b>
        </span>
        <span class="muted">{hostLine(status.host)}</span>
      </span>
      <span class="user">
        {picture ? (
          <img class="g-avatar" src={picture} referrerpolicy="no-referrer" alt="" />
        ) : (
          <span class="g-avatar">{Array.from(account.email)[0] ?? ""}</span>
        )}
        <span>{account.email}</span>
        <button title="이 PC의 Tamsvelo를 최신 버전으로" onClick={onCheckUpdate}>
          업데이트 확인
        </button>
        <button onClick={onSignOut}>로그아웃</button>
        <button title="완전히 종료 (호스트도 오프라인)" onClick={onQuit}>
          종료
        </button>
      </span>
    </div>
  );
}
