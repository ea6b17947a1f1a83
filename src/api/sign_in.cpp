/*
 * Builds and checks the browser sign-in's loopback callback: a random nonce, the start URL whose
 * return address carries it, and the parser that takes the token from the callback's request line.
 * A token is returned only when the request path names the nonce. The request bytes are first made
 * valid UTF-8 by utf8_lossy, so that code_points can split the line on Unicode white space.
 * callback_answer wraps a page in a minimal HTTP response that closes the connection.
 */
#include "api/sign_in.hpp"

#include <sodium.h>

#include <array>
#include <stdexcept>
#include <vector>

#include "core/utf8.hpp"

namespace tamsvelo {
namespace {

// Code points of valid UTF-8 text, with the byte offset where each starts.
struct CodePoint {
  char32_t value;
  size_t offset;
  // Length in bytes, 1 to 4.
  size_t size;
};

// Expects valid UTF-8, as utf8_lossy produces. The lead byte gives the length, and each
// continuation byte adds six bits; e.g. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back({cp, i, len});
    i += len;
  }
  return out;
}

// The code points with the Unicode White_Space property, so that any of them separates the pieces
// of the request line.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// Keeps the RFC 3986 unreserved characters and writes every other byte as %XX in upper case; e.g.
// ':' becomes %3A and '/' becomes %2F.
std::string percent_encode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string make_callback_nonce() {
  // libsodium reads the kernel's random source; without it there is no safe value to make.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  std::array<unsigned char, 32> bytes{};
  // 32 random bytes become 43 characters of URL-safe base64 without padding.
  randombytes_buf(bytes.data(), bytes.size());
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
  // The encoded length includes a terminating NUL, which is cut off here.
  text.resize(text.find('\0'));
  sodium_memzero(bytes.data(), bytes.size());
  return text;
}

std::string login_start_url(std::string_view server, unsigned short port, std::string_view nonce) {
  std::string back = "http://127.0.0.1:" + std::to_string(port) + "/cb/" + std::string(nonce);
  return std::string(server) + "/auth/google/start?return=" + percent_encode(back);
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t len = 0;
    // The narrowed second-byte ranges reject overlong forms (E0, F0), surrogates (ED) and values
    // above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) len = 3;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    // Bytes 0x80..0xC1 and 0xF5..0xFF never start a sequence, so each becomes its own U+FFFD.
    if (len == 0) {
      append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    // The longest valid prefix of a sequence is replaced as one; the byte that breaks it is
    // looked at again.
    size_t j = i + 1;
    bool complete = true;
    for (size_t k = 1; k < len; ++k, ++j) {
      unsigned char first = k == 1 ? lo : 0x80, last = k == 1 ? hi : 0xBF;
      if (j >= s.size() || byte(j) < first || byte(j) > last) {
        complete = false;
        break;
      }
    }
    if (complete) out.append(s.substr(i, len));
    else append_utf8(out, 0xFFFD);
    // `j` stops at the byte that broke the sequence, or just past a complete one; e.g. E2 82 41
    // gives one U+FFFD, then 'A'.
    i = j;
  }
  return out;
}

std::optional<std::string> parse_callback_token(std::string_view request_bytes, std::string_view nonce) {
  // An empty nonce is refused, so a bare "/cb/?token=..." can never match.
  if (nonce.empty()) return std::nullopt;
  const std::string text = utf8_lossy(request_bytes);
  std::string_view line = text;
  // Only the first line is used; a trailing CR is dropped.
  if (auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }

  // The second white-space separated piece: the request target.
  std::vector<std::string_view> pieces;
  std::optional<size_t> start;
  for (const auto& cp : code_points(line)) {
    if (is_unicode_space(cp.value)) {
      if (start) pieces.push_back(line.substr(*start, cp.offset - *start));
      start.reset();
      if (pieces.size() == 2) break;
    } else if (!start) {
      start = cp.offset;
    }
  }
  // A second piece that runs to the end of the line, with no space after it, is still taken.
  if (start && pieces.size() < 2) pieces.push_back(line.substr(*start));
  if (pieces.size() < 2) return std::nullopt;

  std::string_view target = pieces[1];
  if (target.substr(0, 4) != "/cb/") return std::nullopt;
  target.remove_prefix(4);
  // Only the nonce's length is public; its bytes are compared without an early exit.
  if (target.size() <= nonce.size() || target[nonce.size()] != '?') return std::nullopt;
  if (sodium_memcmp(target.data(), nonce.data(), nonce.size()) != 0) return std::nullopt;
  std::string_view query = target.substr(nonce.size() + 1);
  for (;;) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // The first "token=" wins. Its value is returned as sent, without percent-decoding, and may be
    // empty.
    if (part.substr(0, 6) == "token=") return std::string(part.substr(6));
    if (amp == std::string_view::npos) return std::nullopt;
    query = query.substr(amp + 1);
  }
}

std::string callback_answer(std::string_view page) {
  // Content-Length counts the page's bytes, not its characters.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + std::string(page);
}

}  // namespace tamsvelo
