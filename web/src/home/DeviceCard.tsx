import { groupId } from "../status";
import { isVersionLower, timeAgo } from "./format";
import type { DeviceRecord } from "./records";

interface Props {
  d: DeviceRecord;
  self: boolean;
  myVer?: string; // the running version; given for other devices only
  msg?: string; // that device's remote-update line
  onConnect(): void;
  onUpdate(): void;
}

export function DeviceCard({ d, self, myVer, msg, onConnect, onUpdate }: Props) {
  const outdated = d.online && !self && !!d.version && !!myVer && isVersionLower(d.version, myVer);
  const tooOldToReport = d.online && !self && !d.version;
  return (
    <div class={d.online ? "card" : "card off"}>
      <div class="card-preview">
        <div class="mini-mon">{d.os === "Windows" ? "⊞" : d.os}</div>
      </div>
      <div class="card-info">
        <div class="card-name">
          <bdi>{d.name}</bdi>
          {self && <span class="muted"> (이 PC)</span>}
        </div>
        <div class="muted">
          {d.os} · <span class="card-id">{groupId(d.id)}</span>
        </div>
        <div class="muted">
          <span class={d.online ? "dot on" : "dot"} /> {d.online ? "온라인" : `오프라인 (${timeAgo(d.last_seen)})`}
          {d.version && ` · v${d.version}`}
        </div>
        {outdated && <div class="warn">이 PC보다 낮은 버전 — 업데이트 후 연결하세요</div>}
        {tooOldToReport && (
          <div class="warn">구버전 (원격 업데이트 미지원) — 그 PC에서 Tamsvelo를 한 번 다시 켜면 자동 업데이트됩니다</div>
        )}
        {msg && <div class="update-msg">{msg}</div>}
      </div>
      <div class="card-actions">
        {self ? (
          <button title="이 PC 화면을 이 PC에서 받아보기 (전송 경로 점검용)" onClick={onConnect}>
            자기 자신 테스트
          </button>
        ) : d.online ? (
          <>
            {outdated && <button onClick={onUpdate}>원격 업데이트</button>}
            <button class="primary" onClick={onConnect}>
              연결
            </button>
          </>
        ) : (
          <button disabled>오프라인</button>
        )}
      </div>
    </div>
  );
}
