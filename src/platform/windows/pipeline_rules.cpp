#include "platform/windows/pipeline_rules.hpp"

#include "core/utf8.hpp"
#include "platform/windows/error_text.hpp"

namespace tamsvelo::windows {

Failure setup_failure(std::string message, std::uint32_t code) {
  return fail(code == e_invalidarg ? FailureKind::invalid_argument : FailureKind::other,
              error_text_with_code(std::move(message), code));
}

Failure frame_failure(std::string message, std::uint32_t code) {
  return fail(FailureKind::restartable, error_text_with_code(std::move(message), code));
}

Failure no_monitor_failure() { return setup_failure("모니터 없음", e_fail); }
Failure no_encoder_failure() { return setup_failure("하드웨어 H.264 인코더 없음", mf_e_no_encoder); }

std::optional<std::size_t> choose_output(std::uint64_t index, const std::vector<OutputOrigin>& origins) {
  if (origins.empty()) return std::nullopt;
  if (index < origins.size()) return static_cast<std::size_t>(index);
  for (std::size_t i = 0; i < origins.size(); ++i)
    if (origins[i].left == 0 && origins[i].top == 0) return i;
  return 0;
}

std::int64_t sample_time(std::uint64_t n) {
  return static_cast<std::int64_t>(n * 10'000'000u / 60u);
}

std::string encoder_name(const std::optional<std::u16string>& attribute) {
  if (!attribute) return "?";
  std::string out;
  const std::u16string& s = *attribute;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return {};
      u = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return {};
    }
    append_utf8(out, u);
  }
  return out;
}

std::string ready_line(std::uint32_t width, std::uint32_t height, std::uint32_t out_width,
                       std::uint32_t out_height, const std::string& encoder) {
  return "화면 " + std::to_string(width) + "×" + std::to_string(height) + " → 전송 " + std::to_string(out_width) +
         "×" + std::to_string(out_height) + " · 인코더 " + encoder;
}

TextureRing::Capture TextureRing::capture(bool new_image) {
  Capture c{current_, std::nullopt};
  if (!new_image && current_ != latest_) c.copy_from = latest_;
  latest_ = current_;
  return c;
}

}  // namespace tamsvelo::windows
