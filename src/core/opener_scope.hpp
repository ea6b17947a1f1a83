#pragma once
// Which URLs the desktop's opener may be handed, the same for every page and every platform.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace tamsvelo {

// The URL opener's one scope for every page: mailto, tel, http and https only.
inline bool opener_allows(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme == "mailto" || scheme == "tel" || scheme == "http" || scheme == "https";
}

}  // namespace tamsvelo
