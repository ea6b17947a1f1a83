export function HowTo({ email }: { email: string }) {
  return (
    <div class="howto">
      <h4>다른 PC 추가하기</h4>
      <ol>
        <li>접속할 PC에 Tamsvelo 설치 파일을 실행합니다.</li>
        <li>같은 Google 계정({email})으로 로그인합니다.</li>
        <li>
          그 PC가 이 목록에 <b>온라인</b>으로 나타나면 연결할 수 있습니다.
        </li>
      </ol>
    </div>
  );
}
