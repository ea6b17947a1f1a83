#pragma once
// The pieces of browser sign-in that need no network: the start URL's encoding, the one-shot
// callback's request parsing and its answers.
#include <optional>
#include <string>
#include <string_view>

namespace tamsvelo {

// Every UTF-8 byte outside A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// A fresh one-time value that ties the callback to the one sign-in that made it, so no other page
// in the user's browser can complete a sign-in with a token of its own: 256 bits from the system's
// random source as URL-safe Base64 without padding (43 characters). Never log it.
std::string make_callback_nonce();

// "{server}/auth/google/start?return={encoded http://127.0.0.1:{port}/cb/{nonce}}"; `server` as it is.
std::string login_start_url(std::string_view server, unsigned short port, std::string_view nonce);

// The token of a callback request: the bytes read are decoded as UTF-8 (invalid sequences become
// U+FFFD), only the first line counts, its second white-space separated piece must begin with
// "/cb/{nonce}?" (the nonce compared in constant time, byte for byte: no percent-decoding), and the
// first "&"-part of the query beginning with "token=" holds the token, taken as it stands (no
// percent-decoding; may be empty). None when any step finds nothing, and always for an empty nonce.
std::optional<std::string> parse_callback_token(std::string_view request_bytes, std::string_view nonce);

// `bytes` decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

inline constexpr std::string_view login_success_page =
    "<!doctype html><meta charset=utf-8><title>Tamsvelo</title><body style='font-family:sans-serif;"
    "background:#0f1115;color:#e7e9ee;display:grid;place-items:center;height:90vh'><div "
    "style='text-align:center'><h2>로그인 완료</h2><p>이 창을 닫고 Tamsvelo 프로그램으로 "
    "돌아가세요.</p></div><script>setTimeout(()=>window.close(),1500)</script>";
inline constexpr std::string_view bad_request_page = "<!doctype html><meta charset=utf-8>잘못된 요청";

// The whole HTTP answer the callback writes for `page` (status 200, then the connection closes).
std::string callback_answer(std::string_view page);

}  // namespace tamsvelo
