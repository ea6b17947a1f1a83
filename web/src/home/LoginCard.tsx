interface Props {
  deviceName: string;
  signingIn: boolean;
  error: string;
  onSignIn(): void;
}

export function LoginCard({ deviceName, signingIn, error, onSignIn }: Props) {
  return (
    <div class="login">
      <div class="login-card">
        <h1>Tamsvelo</h1>
        <p class="muted">어디서든 내 PC로. 기기 수 제한 없음.</p>
        <button class="google" disabled={signingIn} onClick={onSignIn}>
          <span class="g">G</span>
          {signingIn ? "브라우저에서 로그인을 마쳐 주세요…" : "Google 계정으로 로그인"}
        </button>
        <p class="muted small">
          로그인하면 이 PC(<bdi>{deviceName}</bdi>)가 내 기기로 등록되고, 다른 기기에서 접속할 수 있게 됩니다.
        </p>
        {error && <p class="err">{error}</p>}
      </div>
    </div>
  );
}
