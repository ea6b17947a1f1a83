#pragma once
// The front end's files, embedded in the executable as Brotli streams and served by path.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamsvelo {

struct EmbeddedFile {
  std::string_view path;  // request path, e.g. "/index.html"
  const unsigned char* brotli;
  std::size_t brotli_size;
  std::size_t plain_size;
};

using AssetTable = std::span<const EmbeddedFile>;

// The plain bytes of the file at `path`, or none when the table has no such path (or its stream
// is damaged).
std::optional<std::string> lookup_asset(AssetTable table, std::string_view path);

// Decodes one Brotli stream; none when it is not a complete, valid stream.
std::optional<std::string> brotli_decode(std::span<const unsigned char> data, std::size_t size_hint = 0);

// The content type a web view is given for a file name.
std::string_view mime_type_for(std::string_view path);

// The table built into the program (generated at build time from the front end's build).
AssetTable embedded_assets();

}  // namespace tamsvelo
