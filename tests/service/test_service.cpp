// A stand-in for the Tamsvelo service, for tests only: one process on 127.0.0.1 at a port chosen at
// start. It knows a set of accounts (bearer token -> email, picture, devices) and answers the HTTP
// API the program uses; tests reshape it through /admin/* on the same loopback port.
//
//   tamsvelo_test_service --port-file PATH [--config FILE] [--tls] [--port N] [--tls-port N]
//
// --port N listens on that port instead of a free one (a test that stops the service and starts it
// again where its clients look for it).
//
// Configuration (the JSON of --config, or the body of PUT /admin/config):
//   {
//     "accounts": {"<token>": {"email": "...", "picture": "...", "devices": [ ... ]}},
//     "login_token": "<token>",     // handed out by /auth/google/start
//     "routes": {"GET /api/me": {"status": 503, "reason": "Busy", "body": "text" | "json": value,
//                               "content_type": "...", "headers": {"Location": "..."},
//                               "delay_ms": 0, "stall": "head" | "body",
//                               "close_delimited": true}},  // no length: the body ends at close
//     "files": {"/update/latest.json": {"path": "/abs/file", "content_type": "application/json"}},
//     "relay": {"cross_account": false}  // true: the relay routes signals between accounts too
//   }
// Admin: PUT /admin/config, GET /admin/requests (every non-admin request: method, target,
// authorization or null), DELETE /admin/requests.
// The relay at /ws (see relay.cpp): auth with an account's token, register (digit ids), signals
// routed with from and email added. Its admin: GET /admin/relay ({received: [{conn, id, t, text}],
// opened: [{conn, t}] (when the connection's upgrade request had been read), devices, connections};
// t: milliseconds on the relay's clock), DELETE /admin/relay/received, POST /admin/relay/drop
// {id|conn|nothing: all}, POST /admin/relay/refuse {ms}, POST /admin/relay/inject {id|conn, text |
// hex, pad: "@PAD@" as that many x},
// POST /admin/relay/register-errors [{code, message}] (answers the next registers).
// With --tls the service also answers over TLS (https and wss: the same answers as the plain port,
// with a certificate for 127.0.0.1 made at start), on a port of its own (a free one, or --tls-port
// N, for a client built to look for it there): the port file gets that port as its second line and
// the certificate goes to PORT_FILE.pem.
#include <sys/prctl.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "relay.hpp"
#include "support/tls_pass_through.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Service {
  json config = json::object();
  json requests = json::array();
  std::shared_ptr<test_relay::Relay> relay = test_relay::make_relay(config);
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string url_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
        hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string url_encode(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> query_param(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    auto eq = part.find('=');
    if (url_decode(part.substr(0, eq)) == key)
      return eq == std::string_view::npos ? std::string() : url_decode(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return std::nullopt;
}

using Response = http::response<http::string_body>;

Response make(unsigned status, std::string body, std::string content_type = "application/json") {
  Response res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// The account of the request's bearer token, or null.
const json* account_of(const Service& svc, const http::request<http::string_body>& req) {
  auto it = req.find(http::field::authorization);
  if (it == req.end()) return nullptr;
  std::string_view value = it->value();
  if (value.substr(0, 7) != "Bearer ") return nullptr;
  std::string token(value.substr(7));
  auto accounts = svc.config.find("accounts");
  if (accounts == svc.config.end() || !accounts->is_object()) return nullptr;
  auto a = accounts->find(token);
  return a == accounts->end() ? nullptr : &*a;
}

Response unauthorized() { return make(401, R"({"error":"unauthorized"})"); }

Response answer(Service& svc, const http::request<http::string_body>& req) {
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  const auto method = req.method();

  if (path == "/admin/config" && method == http::verb::put) {
    try {
      svc.config = json::parse(req.body());
    } catch (const json::exception& e) {
      return make(400, json{{"error", e.what()}}.dump());
    }
    return make(200, "{}");
  }
  if (auto a = test_relay::relay_admin(*svc.relay, method, path, req.body())) return make(a->status, a->body);
  if (path == "/admin/requests" && method == http::verb::get) return make(200, svc.requests.dump());
  if (path == "/admin/requests" && method == http::verb::delete_) {
    svc.requests = json::array();
    return make(200, "{}");
  }

  const json files = svc.config.value("files", json::object());
  if (method == http::verb::get && files.contains(path)) {
    const json& f = files[path];
    std::ifstream in(f.value("path", std::string()), std::ios::binary);
    if (!in) return make(404, "");
    std::ostringstream data;
    data << in.rdbuf();
    return make(200, data.str(), f.value("content_type", std::string("application/octet-stream")));
  }

  if (path == "/api/me" && method == http::verb::get) {
    const json* account = account_of(svc, req);
    if (!account) return unauthorized();
    return make(200, json{{"email", account->value("email", "")}, {"picture", account->value("picture", "")}}.dump());
  }
  if (path == "/api/devices" && method == http::verb::get) {
    const json* account = account_of(svc, req);
    if (!account) return unauthorized();
    // The configured devices as they are; devices the relay knows besides them are added.
    json devices = account->value("devices", json::array());
    const json listed = devices;
    for (auto& d : test_relay::relay_devices(*svc.relay, account->value("email", ""))) {
      bool known = false;
      for (const auto& l : listed) known |= l.is_object() && l.value("id", json()) == d["id"];
      if (!known) devices.push_back(d);
    }
    return make(200, devices.dump());
  }
  if (path == "/auth/logout" && method == http::verb::post) return make(200, "{}");
  if (path == "/auth/google/start" && method == http::verb::get) {
    auto back = query_param(target, "return");
    if (!back || back->empty()) return make(400, R"({"error":"return missing"})");
    if (!svc.config.contains("login_token")) return make(403, R"({"error":"no test account signs in"})");
    std::string token = svc.config["login_token"].get<std::string>();
    std::string location = *back + (back->find('?') == std::string::npos ? "?" : "&") + "token=" + url_encode(token);
    Response res = make(302, "");
    res.set(http::field::location, location);
    return res;
  }
  return make(404, R"({"error":"not found"})");
}

// Waits until the client closes the connection (or sends more): an answer that never comes.
asio::awaitable<void> hold(beast::tcp_stream& stream) {
  char byte[256];
  for (;;) {
    auto [ec, n] = co_await stream.socket().async_read_some(asio::buffer(byte), use_tuple);
    if (ec) co_return;
  }
}

// Answers one request; false when the connection should close afterwards.
asio::awaitable<bool> handle(Service& svc, beast::tcp_stream& stream, http::request<http::string_body>& req) {
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  if (path.rfind("/admin/", 0) != 0) {
    auto auth = req.find(http::field::authorization);
    svc.requests.push_back({{"method", std::string(req.method_string())},
                            {"target", target},
                            {"authorization", auth == req.end() ? json(nullptr) : json(std::string(auth->value()))}});
  }

  const json routes = svc.config.value("routes", json::object());
  std::string key = std::string(req.method_string()) + " " + path;
  Response res;
  if (auto r = routes.find(key); r != routes.end()) {
    const json spec = *r;  // the config may be replaced while we wait
    if (auto delay = spec.value("delay_ms", 0); delay > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(delay));
      co_await timer.async_wait(use_tuple);
    }
    std::string stall = spec.value("stall", "");
    if (stall == "head") {
      co_await hold(stream);
      co_return false;
    }
    std::string body = spec.contains("json") ? spec["json"].dump() : spec.value("body", std::string());
    res = make(spec.value("status", 200), body, spec.value("content_type", std::string("application/json")));
    if (spec.contains("reason")) res.reason(spec["reason"].get<std::string>());
    const json headers = spec.value("headers", json::object());
    for (const auto& [name, value] : headers.items()) res.set(name, value.get<std::string>());
    if (spec.value("close_delimited", false)) {
      std::ostringstream head;
      head << "HTTP/1.1 " << res.result_int() << " " << res.reason() << "\r\nContent-Type: "
           << res[http::field::content_type] << "\r\nConnection: close\r\n\r\n";
      std::string bytes = head.str();
      co_await asio::async_write(stream, asio::buffer(bytes), use_tuple);
      for (std::size_t at = 0; at < body.size(); at += 64 * 1024)
        co_await asio::async_write(stream, asio::buffer(body.data() + at, std::min<std::size_t>(64 * 1024, body.size() - at)),
                                   use_tuple);
      co_return false;
    }
    if (stall == "body") {
      std::ostringstream head;
      head << "HTTP/1.1 " << res.result_int() << " " << res.reason() << "\r\nContent-Type: "
           << res[http::field::content_type] << "\r\nContent-Length: " << body.size() + 100 << "\r\n\r\n"
           << body;
      std::string bytes = head.str();
      co_await asio::async_write(stream, asio::buffer(bytes), use_tuple);
      co_await hold(stream);
      co_return false;
    }
  } else {
    res = answer(svc, req);
  }
  res.keep_alive(req.keep_alive());
  auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
  co_return !ec && req.keep_alive();
}

asio::awaitable<void> session(Service& svc, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, use_tuple);
    if (ec) break;
    if (req.target() == "/ws" && beast::websocket::is_upgrade(req)) {
      svc.requests.push_back({{"method", "GET"}, {"target", "/ws"}, {"authorization", nullptr}});
      if (!test_relay::refusing(*svc.relay)) {
        co_await test_relay::serve_relay(svc.relay, std::move(stream), std::move(req));
        co_return;
      }
      Response refused = make(503, R"({"error":"relay refuses connections"})");
      refused.keep_alive(false);
      co_await http::async_write(stream, refused, use_tuple);
      break;
    }
    bool keep_open = false;
    try {
      keep_open = co_await handle(svc, stream, req);
    } catch (const std::exception& e) {
      // A test's malformed configuration ends this connection, not the service.
      std::cerr << "test service: " << e.what() << std::endl;
    }
    if (!keep_open) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// TLS connections, passed through to the plain port: HTTP and the relay alike.
asio::awaitable<void> serve_tls(tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> tls,
                                unsigned short plain) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), tamsvelo::testing::pass_through_tls(std::move(socket), *tls, plain),
                   asio::detached);
  }
}

asio::awaitable<void> serve(Service& svc, tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), session(svc, std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Never outlive the test that started us.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 1;

  std::string port_file, config_file;
  bool tls = false;
  unsigned short wanted_port = 0, wanted_tls_port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--tls") tls = true;
    else if (arg == "--port-file" && i + 1 < argc) port_file = argv[++i];
    else if (arg == "--config" && i + 1 < argc) config_file = argv[++i];
    else if (arg == "--port" && i + 1 < argc) wanted_port = static_cast<unsigned short>(std::stoi(argv[++i]));
    else if (arg == "--tls-port" && i + 1 < argc) wanted_tls_port = static_cast<unsigned short>(std::stoi(argv[++i]));
  }
  Service svc;
  if (!config_file.empty()) {
    std::ifstream in(config_file);
    try {
      svc.config = json::parse(in);
    } catch (const json::exception& e) {
      std::cerr << "bad config: " << e.what() << "\n";
      return 2;
    }
  }

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), wanted_port));
  const unsigned short port = acceptor.local_endpoint().port();
  tcp::acceptor tls_acceptor(io);
  std::shared_ptr<asio::ssl::context> tls_context;
  if (tls) {
    auto certificate = test_relay::make_test_certificate();
    tls_context = certificate.server;
    tls_acceptor = tcp::acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), wanted_tls_port));
    if (!port_file.empty()) std::ofstream(port_file + ".pem") << certificate.pem;
  }
  if (!port_file.empty()) {
    // Written whole, then renamed, so a reader never sees half a number.
    std::string tmp = port_file + ".tmp";
    std::ofstream out(tmp);
    out << port << "\n";
    if (tls) out << tls_acceptor.local_endpoint().port() << "\n";
    out.close();
    std::filesystem::rename(tmp, port_file);
  }
  std::cout << "port " << port << std::endl;

  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](auto, int) { io.stop(); });
  asio::co_spawn(io, serve(svc, acceptor), asio::detached);
  if (tls) asio::co_spawn(io, serve_tls(tls_acceptor, tls_context, port), asio::detached);
  io.run();
  return 0;
}
