// Build-time tool: turns the front end's build output into a C++ table of Brotli streams.
// Usage: tamsvelo_asset_gen <dist dir> <output .cpp>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <dist dir> <output.cpp>\n", argv[0]);
    return 2;
  }
  const fs::path dist = argv[1];
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no files in %s\n", dist.c_str());
    return 1;
  }

  std::ostringstream out;
  out << "// Generated from the front end's build; do not edit.\n"
         "#include \"app/assets.hpp\"\n\nnamespace tamsvelo {\nnamespace {\n";
  std::ostringstream table;
  for (size_t i = 0; i < files.size(); ++i) {
    std::ifstream in(files[i], std::ios::binary);
    std::string plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(plain.size()) + 64);
    size_t packed_size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               plain.size(), reinterpret_cast<const uint8_t*>(plain.data()),
                               &packed_size, packed.data())) {
      std::fprintf(stderr, "brotli failed on %s\n", files[i].c_str());
      return 1;
    }
    out << "const unsigned char file" << i << "[] = {";
    for (size_t k = 0; k < packed_size; ++k) out << (k % 24 ? "" : "\n") << int(packed[k]) << ',';
    out << "};\n";
    std::string path = "/" + fs::relative(files[i], dist).generic_string();
    table << "    {\"" << path << "\", file" << i << ", " << packed_size << ", " << plain.size()
          << "},\n";
  }
  out << "const EmbeddedFile files[] = {\n" << table.str() << "};\n}  // namespace\n\n"
      << "AssetTable embedded_assets() { return files; }\n\n}  // namespace tamsvelo\n";

  const fs::path target = argv[2];
  std::string text = out.str();
  // Leave an unchanged file alone so nothing downstream rebuilds.
  std::ifstream old(target, std::ios::binary);
  std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (previous != text) {
    std::ofstream f(target, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) return 1;
  }
  return 0;
}
