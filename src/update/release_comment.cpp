#include "update/release_comment.hpp"

namespace tamsvelo {

std::string release_trusted_comment(std::string_view version, std::string_view platform) {
  std::string out = "product=";
  out += release_product;
  out += " version=";
  out += version;
  out += " platform=";
  out += platform;
  return out;
}

Status check_release_comment(std::string_view comment, std::string_view version, std::string_view platform) {
  if (comment == release_trusted_comment(version, platform)) return {};
  // The comment is the signer's text; only a short, printable piece of it goes into the failure
  // text (every byte outside printable ASCII shown as '?').
  constexpr std::size_t shown = 120;
  std::string quoted;
  for (char c : comment.substr(0, shown)) quoted += (c >= 0x20 && c < 0x7F) ? c : '?';
  if (comment.size() > shown) quoted += "…";
  return fail("업데이트 파일이 " + std::string(platform) + "용 " + std::string(version) +
              " 릴리스가 아닙니다 (서명된 설명: \"" + quoted + "\")");
}

}  // namespace tamsvelo
