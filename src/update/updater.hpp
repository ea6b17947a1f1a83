#pragma once
// The self-updater: the release manifest, the version check, the signed package's download and its
// installation in place of the running program.
//
// Manifest (JSON): {"version": "0.3.6", "notes": "...", "pub_date": "...",
//                   "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// `signature` is the Base64 of the package's minisign signature file.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/ports.hpp"
#include "core/result.hpp"
#include "update/minisign.hpp"
#include "update/semver.hpp"

namespace tamsvelo {

class HttpClient;

// The manifest's key for this build's platform.
#if defined(_WIN32)
inline constexpr std::string_view update_platform_key = "windows-x86_64";
#elif defined(__x86_64__)
inline constexpr std::string_view update_platform_key = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view update_platform_key = "linux-aarch64";
#else
inline constexpr std::string_view update_platform_key = "linux-unknown";
#endif

// The manifest's path on the service host.
inline constexpr std::string_view update_manifest_path = "/update/latest.json";

struct UpdaterConfig {
  std::string endpoint;    // the manifest's https address
  std::string public_key;  // Base64 of the minisign public-key file releases are signed with
  std::string current_version;
  // The installer's user-interface mode on Windows ("passive"); unused where the package is the
  // program itself.
  std::string install_mode;
  std::string platform = std::string(update_platform_key);
  std::shared_ptr<HttpClient> http;  // verifies TLS peers; its own time limit bounds the manifest
  // The executable an installation replaces; empty: the running one.
  std::filesystem::path executable;
  std::uint64_t manifest_limit = 1024 * 1024;
  std::uint64_t package_limit = 256ull * 1024 * 1024;
  std::chrono::milliseconds package_time_limit{std::chrono::minutes(10)};
  // Ends the program for the installer on Windows, where installing ends the program.
  std::shared_ptr<ProgramEnd> ending;
};

struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

// For the pages: {"version", "currentVersion", "date", "body"}.
nlohmann::json release_json(const Release& release, std::string_view current_version);

// A configured updater; building one fails with a text when the settings cannot be used (an
// endpoint that is not https, a public key or running version that does not parse).
struct Updater {
  UpdaterConfig config;
  MinisignPublicKey key;
  SemVer current;
};
Result<Updater> make_updater(UpdaterConfig config);

// Reads the manifest and answers the release for this platform when its version is greater than
// the running one, none otherwise; a failure text when the manifest cannot be had or used.
boost::asio::awaitable<Result<std::optional<Release>>> check_for_update(const Updater& updater);

// The pages' download progress: {"event":"Started","data":{"contentLength":n}},
// {"event":"Progress","data":{"chunkLength":n}}, {"event":"Finished"}.
using UpdateProgress = std::function<void(const nlohmann::json&)>;

// Downloads the package (https only, within the size and time limits), checks its signature and
// only then installs it. A failure text says which step failed; nothing is installed then. On
// Windows installing starts the package's installer held, ends the program through
// `config.ending` and lets the installer run as the program's last act: it returns only with a
// failure text then.
boost::asio::awaitable<Status> download_and_install(const Updater& updater, const Release& release,
                                                    UpdateProgress progress = {});

}  // namespace tamsvelo
