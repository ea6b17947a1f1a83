#pragma once
// One encoded H.264 access unit, shared read-only between every viewer of a monitor.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace tamsvelo {

// Copying an EncodedFrame shares the bytes (reference counted); they are freed with the last copy.
// An empty frame owns no buffer.
class EncodedFrame {
 public:
  EncodedFrame() = default;

  // Copies `bytes` once into a new shared buffer.
  static EncodedFrame copy_of(std::span<const std::uint8_t> bytes) {
    EncodedFrame frame;
    if (bytes.empty()) return frame;
    auto buffer = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
    std::memcpy(buffer.get(), bytes.data(), bytes.size());
    frame.buffer_ = std::move(buffer);
    frame.size_ = bytes.size();
    return frame;
  }

  const std::uint8_t* data() const { return buffer_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {buffer_.get(), size_}; }
  // True when both share one buffer (or both are empty).
  bool shares_bytes_with(const EncodedFrame& other) const { return buffer_ == other.buffer_; }

 private:
  std::shared_ptr<const std::uint8_t[]> buffer_;
  std::size_t size_ = 0;
};

}  // namespace tamsvelo
