/*
 * Serves the embedded front-end files by path and names their content types; each lookup scans the
 * table and decompresses again, caching nothing.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

namespace tamsvelo {

std::optional<std::string> brotli_decode(std::span<const unsigned char> data, std::size_t size_hint) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  // The hint only reserves space; output grows past it as needed.
  out.reserve(size_hint);
  const uint8_t* next_in = data.data();
  size_t avail_in = data.size();
  uint8_t buf[16384];
  BrotliDecoderResult r;
  do {
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // Anything but a finished stream with no bytes left over is damage.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::optional<std::string> lookup_asset(AssetTable table, std::string_view path) {
  for (const auto& f : table)
    if (f.path == path) return brotli_decode({f.brotli, f.brotli_size}, f.plain_size);
  return std::nullopt;
}

std::string_view mime_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  // Suffix tests are case-sensitive: "app.min.js" is text/javascript, "INDEX.HTML" falls through
  // to octet-stream.
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace tamsvelo
