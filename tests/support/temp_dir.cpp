/*
 * Creates a uniquely named, owner-only folder under the system temp directory and removes it with
 * its contents on destruction. The helpers read and write whole files in binary. Destruction
 * ignores every error, so it never throws.
 */
#include "support/temp_dir.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tamsvelo::testing {

// A random name made only by this process (create_directory fails on an existing one), owner-only
// as mkdtemp would make it; written without mkdtemp so the Windows tests share it.
TempDir::TempDir() {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937_64 random(seed());
  // The upper bound subtracts 2 to leave out the array's terminating null: indices 0 to 35.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
  const auto base = std::filesystem::temp_directory_path();
  // A name collision retries with a fresh name, any other error stops at once, and throwing
  // follows either case.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "tamsvelo-test-";
    for (int i = 0; i < 10; ++i) name += letters[pick(random)];
    std::error_code ec;
    if (std::filesystem::create_directory(base / name, ec)) {
      path_ = base / name;
      std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
      return;
    }
    if (ec && ec != std::errc::file_exists) break;
  }
  throw std::runtime_error("cannot make a temporary folder in " + base.string());
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner rights are added back to the top folder first, in case a test removed them, so removal
  // can proceed.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, which TestService's start-up loop takes as
// not yet written.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace tamsvelo::testing
