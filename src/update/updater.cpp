#include "update/updater.hpp"

#include <sodium.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "api/http_client.hpp"
#include "platform/platform.hpp"
#include "update/release_comment.hpp"
#include "update/update_trial.hpp"

namespace tamsvelo {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view manifest_failed = "업데이트 정보를 가져오지 못했습니다: ";
constexpr std::string_view manifest_bad = "업데이트 정보가 올바르지 않습니다: ";
constexpr std::string_view download_failed = "업데이트 파일을 내려받지 못했습니다: ";

std::optional<std::string> text_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The body of a GET that must answer 2xx (empty when it went to the request's sink), or the
// failure's text.
Result<std::string> body_of(Result<HttpResponse> response) {
  if (!response) return response.failure();
  if (auto text = status_error_text(*response)) return fail(*text);
  if (response->status < 200 || response->status > 299)
    return fail("HTTP status " + std::to_string(response->status) + " for url (" + response->url + ")");
  if (response->body_error) return fail(*response->body_error);
  return std::move(response->body);
}

}  // namespace

json release_json(const Release& release, std::string_view current_version) {
  return json{{"version", release.version},
              {"currentVersion", current_version},
              {"date", release.pub_date},
              {"body", release.notes}};
}

Result<Updater> make_updater(UpdaterConfig config) {
  auto endpoint = parse_url(config.endpoint);
  if (!endpoint || !endpoint->https) return fail(https_only_text(config.endpoint));
  if (!config.http) return fail("업데이트에 쓸 HTTP 클라이언트가 없습니다");
  auto key = parse_minisign_public_key(config.public_key);
  if (!key) return key.failure();
  auto current = parse_semver(config.current_version);
  if (!current) return fail("실행 중인 버전을 읽을 수 없습니다: " + config.current_version);
  return Updater{std::move(config), *key, std::move(*current)};
}

asio::awaitable<Result<std::optional<Release>>> check_for_update(const Updater& updater) {
  const UpdaterConfig& c = updater.config;
  HttpRequest request = make_request("GET", c.endpoint);
  request.https_only = true;
  request.body_limit = c.manifest_limit;
  auto body = body_of(co_await c.http->send(std::move(request)));
  if (!body) co_return fail(std::string(manifest_failed) + body.error());

  const json manifest = json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (!manifest.is_object()) co_return fail(std::string(manifest_bad) + "JSON 객체가 아닙니다");
  auto version = text_member(manifest, "version");
  if (!version) co_return fail(std::string(manifest_bad) + "version이 없습니다");
  auto parsed = parse_semver(*version);
  if (!parsed) co_return fail(std::string(manifest_bad) + "version이 시맨틱 버전이 아닙니다 (" + *version + ")");
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object())
    co_return fail(std::string(manifest_bad) + "platforms가 없습니다");

  // Only a greater version is an update; nothing below needs to be usable otherwise.
  if (compare_semver(*parsed, updater.current) <= 0) co_return std::optional<Release>();

  auto entry = platforms->find(c.platform);
  if (entry == platforms->end() || !entry->is_object())
    co_return fail("이 플랫폼(" + c.platform + ")용 업데이트가 없습니다");
  auto url = text_member(*entry, "url");
  auto signature = text_member(*entry, "signature");
  if (!url || !signature) co_return fail(std::string(manifest_bad) + c.platform + "에 url 또는 signature가 없습니다");
  co_return Release{*version, text_member(manifest, "notes").value_or(""),
                    text_member(manifest, "pub_date").value_or(""), *url, *signature};
}

namespace {

// The package as it downloads: a file of its own beside the program (so that the final rename
// stays on one file system), removed again unless it was installed.
class StagedPackage {
 public:
  explicit StagedPackage(const std::filesystem::path& target) {
    std::array<unsigned char, 8> random{};
    if (sodium_init() < 0) std::abort();  // idempotent; the random source needs it
    randombytes_buf(random.data(), random.size());
    std::string suffix;
    for (unsigned char b : random) suffix += "0123456789abcdef"[b >> 4], suffix += "0123456789abcdef"[b & 15];
    std::filesystem::path name = staged_package_prefix(target);
    name += suffix;
    path_ = target.parent_path() / name;
    out_.open(path_, std::ios::binary | std::ios::trunc);
  }
  ~StagedPackage() {
    out_.close();
    if (!kept_) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }
  bool open() const { return out_.is_open(); }
  bool write(std::string_view piece) {
    out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    return static_cast<bool>(out_);
  }
  bool close() {
    out_.close();
    return !out_.fail();
  }
  void keep() { kept_ = true; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::ofstream out_;
  bool kept_ = false;
};

}  // namespace

asio::awaitable<Status> download_and_install(const Updater& updater, const Release& release,
                                             UpdateProgress progress) {
  const UpdaterConfig& c = updater.config;
  // Only a release newer than the running program is ever installed, whoever asks.
  auto version = parse_semver(release.version);
  if (!version || compare_semver(*version, updater.current) <= 0)
    co_return fail("업데이트 설치 실패: " + release.version + "은(는) 실행 중인 " + c.current_version +
                   "보다 새 버전이 아닙니다");

  std::filesystem::path target = c.executable;
  if (target.empty()) {
    auto running = platform::self_exe();
    if (!running) co_return fail("업데이트 설치 실패: 실행 파일의 위치를 알 수 없습니다");
    target = *running;
  }
  StagedPackage staged(target);
  if (!staged.open()) co_return fail("업데이트 설치 실패: 내려받을 파일을 만들 수 없습니다: " + staged.path().string());
  bool write_failed = false;

  HttpRequest request = make_request("GET", release.url);
  request.https_only = true;
  request.body_limit = c.package_limit;
  request.total_limit = c.package_time_limit;
  request.on_body_data = [&staged, &write_failed](std::string_view piece) {
    if (staged.write(piece)) return true;
    write_failed = true;
    return false;
  };
  if (progress) {
    request.on_body_start = [progress](std::uint64_t length) {
      json data = json::object();
      if (length > 0) data["contentLength"] = length;
      progress(json{{"event", "Started"}, {"data", data}});
    };
    request.on_body_chunk = [progress](std::size_t n) {
      progress(json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
    };
  }
  auto downloaded = body_of(co_await c.http->send(std::move(request)));
  if (write_failed || !staged.close())
    co_return fail(std::string(download_failed) + "파일을 쓸 수 없습니다: " + staged.path().string());
  if (!downloaded) co_return fail(std::string(download_failed) + downloaded.error());
  if (progress) progress(json{{"event", "Finished"}});

  // The signature, then what it says the file is: this very release for this platform. Nothing
  // is swapped before both hold.
  auto comment = verify_minisign_file(staged.path(), release.signature, updater.key);
  if (!comment) co_return fail("업데이트 파일의 서명을 확인할 수 없습니다: " + comment.error());
  if (auto bound = check_release_comment(*comment, release.version, c.platform); !bound)
    co_return fail("업데이트 파일의 서명을 확인할 수 없습니다: " + bound.error());

#if defined(_WIN32)
  if (!c.ending) co_return fail("업데이트 설치 실패: 프로그램을 끝낼 수 없습니다");
  auto held = platform::hold_installer(staged.path(), target.parent_path(), c.install_mode);
  if (!held) co_return fail("업데이트 설치 실패: " + held.error());
  std::shared_ptr<platform::HeldInstaller> installer = std::move(*held);
  // Not let go, the installer is ended with the last reference (here when the program cannot end).
  if (auto ending = c.ending->end_with([installer] { installer->release(); }); !ending)
    co_return fail("업데이트 설치 실패: " + ending.error());
  staged.keep();  // the installer reads it after this process has gone
  // The program is ending: nothing follows an installation here (no line, no restart).
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto waited = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)waited;
  co_return fail("업데이트 설치 실패: 프로그램이 끝나지 않았습니다");
#else
  if (auto installed = platform::install_executable(staged.path(), target, previous_program_path(target)); !installed)
    co_return fail("업데이트 설치 실패: " + installed.error());
  staged.keep();  // it is the program now
  // Without its watcher a new program that never starts would not be undone: said, not hidden.
  if (auto watched = watch_update_trial(target); !watched)
    std::fprintf(stderr, "tamsvelo: the installed update has no watcher: %s\n", watched.error().c_str());
  co_return Status{};
#endif
}

}  // namespace tamsvelo
