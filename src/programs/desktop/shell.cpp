#include "programs/desktop/shell.hpp"

#include <QBuffer>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <future>

#include "app/app_state.hpp"
#include "app/desktop_ports.hpp"
#include "app/kbd_hook.hpp"
#include "app/start_args.hpp"
#include "build_settings.hpp"
#include "platform/platform.hpp"

namespace tamsvelo::qt {

using nlohmann::json;

// Lets the ports reach the shell from any thread for as long as it lives.
struct ShellLink {
  std::mutex mutex;
  Shell* shell = nullptr;
  std::shared_ptr<AppState> state;

  template <class F>
  void with_shell(F&& f) {
    std::lock_guard lock(mutex);
    if (shell) f(*shell);
  }
};

namespace {

QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string s(const QString& q) { return q.toStdString(); }

std::optional<std::filesystem::path> app_data_dir() {
  auto dir = platform::roaming_data_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(build::app_id);
}

// The ports only the shell can serve, reaching it from any thread for as long as it lives.
class QtPorts final : public EventSink, public Restarter {
 public:
  explicit QtPorts(std::shared_ptr<ShellLink> link) : link_(std::move(link)) {}

  void emit(std::string_view event, const nlohmann::ordered_json& payload) const override {
    send("", event, payload);
  }
  void emit_to(std::string_view label, std::string_view event,
               const nlohmann::ordered_json& payload) const override {
    send(std::string(label), event, payload);
  }
  Status restart() override {
    // The restart closes the instance socket and ends Qt's loop: it runs on the Qt thread.
    auto done = std::make_shared<std::promise<Status>>();
    auto outcome = done->get_future();
    bool posted = false;
    link_->with_shell([&](Shell& shell) {
      if (QThread::currentThread() == shell.thread()) {
        done->set_value(shell.restart());
      } else {
        shell.post([&shell, done] { done->set_value(shell.restart()); });
      }
      posted = true;
    });
    if (!posted) return fail("프로그램이 끝나는 중입니다");
    try {
      return outcome.get();
    } catch (const std::future_error&) {  // the shell went before it ran
      return fail("프로그램이 끝나는 중입니다");
    }
  }

 private:
  void send(std::string target, std::string_view event, const nlohmann::ordered_json& payload) const {
    std::string text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    link_->with_shell([&](Shell& shell) {
      shell.post([&shell, target, name = std::string(event), text] {
        shell.emit_event(target, name, text);
      });
    });
  }
  std::shared_ptr<ShellLink> link_;
};

// Pages stay on the app's own scheme; anything else is not loaded in a window.
class AppPage final : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    return url.scheme() == app_scheme;
  }
};

QString bootstrap_script() {
  QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!f.open(QIODevice::ReadOnly)) throw FatalError("qwebchannel.js is missing from Qt WebChannel");
  QString src = QString::fromUtf8(f.readAll());
  src += QStringLiteral(R"JS(
;(function () {
  if (window.__tamsvelo) return;
  window.__tamsvelo = new Promise(function (resolve, reject) {
    var tries = 0;
    (function connect() {
      if (window.qt && window.qt.webChannelTransport) {
        new QWebChannel(window.qt.webChannelTransport, function (ch) { resolve(ch.objects.bridge); });
      } else if (++tries < 500) {
        setTimeout(connect, 10);
      } else {
        reject(new Error("셸에 연결하지 못했습니다"));
      }
    })();
  });
})();
)JS");
  return src;
}

bool valid_label(const std::string& label) {
  if (label.empty()) return false;
  for (char c : label)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_'))
      return false;
  return true;
}

}  // namespace

void register_app_scheme() {
  QWebEngineUrlScheme scheme(app_scheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

// ---- scheme handler ----

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != app_host) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const std::string path = s(url.path());
  auto bytes = lookup_asset(assets_, path);
  if (!bytes) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size())));
  job->reply(QByteArray(mime_type_for(path).data()), buffer);
}

// ---- bridge ----

Bridge::Bridge(Shell& shell, ShellWindow& window) : QObject(&window), shell_(shell), window_(window) {}

bool Bridge::local_page() const {
  const QUrl url = window_.page()->url();
  return url.scheme() == app_scheme && url.host() == app_host;
}

void Bridge::answer(int id, const Result<json>& result) {
  if (result)
    Q_EMIT reply(id, true, q(result->dump(-1, ' ', false, json::error_handler_t::replace)));
  else
    Q_EMIT reply(id, false, q(result.error()));
}

std::function<void(CommandAnswer)> Bridge::replier(int id) {
  QPointer<Bridge> self(this);
  Shell* shell = &shell_;
  return [self, shell, id](CommandAnswer a) {
    // Pages live on Qt's thread; the answer may come from a runtime thread.
    if (QThread::currentThread() == shell->thread()) {
      if (self) self->answer(id, a);
      return;
    }
    shell->post([self, id, a = std::move(a)] {
      if (self) self->answer(id, a);
    });
  };
}

void Bridge::invoke(int id, const QString& name, const QString& argsJson) {
  const std::string command = s(name);
  // Commands are for the app's own pages only, whatever window they are in.
  if (!local_page()) {
    answer(id, fail(refusal_text(command)));
    return;
  }
  json args = json::parse(s(argsJson), nullptr, false);
  if (args.is_discarded()) {
    answer(id, fail(argument_error_text(command, "args", "JSON 객체")));
    return;
  }
  CommandRequest request{command, std::move(args), s(window_.label()), replier(id)};
  if (!command_dispatcher(shell_.command_env(), request)) answer(id, fail(unknown_command_text(command)));
}

void Bridge::call(int id, const QString& opName, const QString& argsJson) {
  ShellOpRequest request{s(opName), s(argsJson), s(window_.label()), local_page(), replier(id)};
  shell_operation(shell_.shell_op_env(*this), request);
}

void Bridge::listen(const std::string& event, bool on) {
  if (on) {
    ++listening_[event];
  } else if (auto it = listening_.find(event); it != listening_.end() && --it->second <= 0) {
    listening_.erase(it);
  }
}

void Bridge::close() {
  QPointer<ShellWindow> w(&window_);
  QTimer::singleShot(0, &shell_, [w] {
    if (w) w->close();
  });
}

void Bridge::set_fullscreen(bool on) {
  if (on)
    window_.showFullScreen();
  else
    window_.showNormal();
}

Status Bridge::create_window(const WindowRequest& request) { return shell_.create_window(request); }

void Bridge::deliver(const std::string& name, const std::string& payload) {
  if (listening_.contains(name)) Q_EMIT shellEvent(q(name), q(payload));
}

// ---- windows ----

ShellWindow::ShellWindow(Shell& shell, QString label, QWebEngineProfile* profile)
    : shell_(shell), label_(std::move(label)) {
  auto* page = new AppPage(profile, this);
  setPage(page);
  bridge_ = new Bridge(shell, *this);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("bridge"), bridge_);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);
}

ShellWindow::~ShellWindow() { shell_.window_gone(label_); }

void ShellWindow::closeEvent(QCloseEvent* event) {
  if (on_close_requested(s(label_))) {
    event->ignore();
    hide();
    return;
  }
  QWebEngineView::closeEvent(event);
}

// ---- shell ----

Shell::Shell(const AppContext& context, std::vector<std::string> args, Runtime& runtime)
    : context_(context), args_(std::move(args)), runtime_(runtime), link_(std::make_shared<ShellLink>()) {
  link_->shell = this;
  auto ports = std::make_shared<QtPorts>(link_);
  auto desktop = std::make_shared<DesktopPorts>();
  ports_ = Ports{app_data_dir(), ports, desktop, desktop, ports};

  profile_ = new QWebEngineProfile(QStringLiteral("tamsvelo"), this);
  if (auto dir = platform::local_data_dir()) {
    auto base = *dir / std::string(build::app_id);
    profile_->setPersistentStoragePath(q((base / "webview").string()));
    profile_->setCachePath(q((base / "webview-cache").string()));
  }
  profile_->installUrlSchemeHandler(app_scheme, new SchemeHandler(context_.assets, this));

  QWebEngineScript script;
  script.setName(QStringLiteral("tamsvelo-bridge"));
  script.setSourceCode(bootstrap_script());
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  profile_->scripts()->insert(script);
}

Shell::~Shell() { shutdown(); }

void Shell::post(std::function<void()> f) { QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection); }

bool Shell::listen_for_instances(const std::string& socket_path) {
  socket_path_ = socket_path;
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(q(socket_path))) {
    if (server_->serverError() != QAbstractSocket::AddressInUseError) {
      delete server_;
      server_ = nullptr;
      return true;  // run on without the single-instance check rather than not at all
    }
    // Either a live instance (it would have answered) or a stale socket from a crash.
    if (platform::hand_over_to_running_instance(socket_path, instance_message(args_, s(QDir::currentPath()))))
      return false;
    QLocalServer::removeServer(q(socket_path));
    if (!server_->listen(q(socket_path))) {
      delete server_;
      server_ = nullptr;
      return true;
    }
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      auto done = std::make_shared<bool>(false);
      auto finish = [this, socket, done] {
        if (*done) return;
        *done = true;
        socket->write("ok\n");
        socket->flush();
        socket->disconnectFromServer();
        socket->deleteLater();
        on_second_instance();
      };
      connect(socket, &QLocalSocket::readyRead, socket, [socket, finish] {
        // The message (arguments and working directory) is not used beyond this point.
        if (socket->canReadLine() || socket->bytesAvailable() > (1 << 20)) finish();
      });
      connect(socket, &QLocalSocket::disconnected, socket, finish);
      QTimer::singleShot(10000, socket, finish);
    }
  });
  return true;
}

void Shell::on_second_instance() {
  ShellWindow* main = find("main");
  if (!main) return;
  main->setWindowState(main->windowState() & ~Qt::WindowMinimized);
  main->show();
  main->raise();
  main->activateWindow();
}

void Shell::create_main_window() {
  const auto& m = context_.main_window;
  auto* w = new ShellWindow(*this, q(m.label), profile_);
  windows_[q(m.label)] = w;
  w->setWindowTitle(q(m.title));
  w->resize(m.width, m.height);
  w->setMinimumSize(m.min_width, m.min_height);
  w->load(QUrl(QStringLiteral("%1://%2%3").arg(app_scheme, app_host, q(m.page))));
  w->show();
}

void Shell::setup() { on_setup(*this, args_); }

void Shell::manage_state(std::shared_ptr<AppState> state) {
  std::lock_guard lock(link_->mutex);
  link_->state = std::move(state);
}

void Shell::hide_window(std::string_view label) {
  if (auto* w = find(label)) w->hide();
}

ShellWindow* Shell::find(std::string_view label) const {
  auto it = windows_.find(q(label));
  return it == windows_.end() ? nullptr : it->second.data();
}

CommandEnv Shell::command_env() { return CommandEnv{ports_, this, &runtime_, &program_kbd_capture()}; }

ShellOpEnv Shell::shell_op_env(PageWindow& window) { return ShellOpEnv{&context_, ports_, &runtime_, &window}; }

std::shared_ptr<AppState> Shell::state() const {
  std::lock_guard lock(link_->mutex);
  return link_->state;
}

bool Shell::request_exit(int code) {
  return QMetaObject::invokeMethod(QCoreApplication::instance(), [code] { QCoreApplication::exit(code); },
                                   Qt::QueuedConnection);
}

void Shell::cleanup_for_exit() {
  if (server_) {
    server_->close();  // removes the socket file, so a new start does not hand over to us
    delete server_;
    server_ = nullptr;
  }
}

std::optional<std::uint64_t> Shell::native_window(std::string_view label) const {
  auto* w = find(label);
  if (!w) return std::nullopt;
  return static_cast<std::uint64_t>(w->winId());
}

Status Shell::create_window(const WindowRequest& r) {
  if (!valid_label(r.label)) return fail("창 이름에 쓸 수 없는 문자가 있습니다: " + r.label);
  if (find(r.label)) return fail("같은 이름의 창이 이미 있습니다: " + r.label);
  const QUrl base(QStringLiteral("%1://%2/").arg(app_scheme, app_host));
  const QUrl url = base.resolved(QUrl(q(r.url)));
  if (!url.isValid() || url.scheme() != app_scheme || url.host() != app_host)
    return fail("앱 밖의 주소로는 창을 열 수 없습니다: " + r.url);
  if (r.width <= 0 || r.height <= 0) return fail("창 크기가 올바르지 않습니다");

  auto* w = new ShellWindow(*this, q(r.label), profile_);
  w->setAttribute(Qt::WA_DeleteOnClose);
  windows_[q(r.label)] = w;
  w->setWindowTitle(q(r.title));
  w->resize(r.width, r.height);
  if (r.x && r.y) {
    w->move(*r.x, *r.y);
  } else if (r.center) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect area = screen->availableGeometry();
      w->move(area.center() - QPoint(r.width / 2, r.height / 2));
    }
  }
  w->load(url);
  w->show();
  return {};
}

void Shell::emit_event(const std::string& target, const std::string& name, const std::string& payload) {
  for (auto& [label, w] : windows_)
    if (w && (target.empty() || s(label) == target)) w->bridge().deliver(name, payload);
}

void Shell::window_gone(const QString& label) {
  windows_.erase(label);
  on_window_destroyed(program_kbd_capture(), s(label));
}

Status Shell::restart() {
  auto exe = platform::self_exe();
  if (!exe) return fail("실행 파일의 위치를 알 수 없습니다");
  // The socket goes first, or the new process would hand over to this one and end.
  cleanup_for_exit();
  if (auto st = platform::spawn_detached(*exe, args_, s(QDir::currentPath())); !st) {
    if (!socket_path_.empty()) listen_for_instances(socket_path_);
    return st;
  }
  request_exit(0);
  return {};
}

void Shell::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  {
    std::lock_guard lock(link_->mutex);
    link_->shell = nullptr;
  }
  cleanup_for_exit();
  // Web views go before the profile they use.
  std::vector<QPointer<ShellWindow>> all;
  for (auto& [label, w] : windows_) all.push_back(w);
  for (auto& w : all) delete w.data();
  windows_.clear();
  delete profile_;
  profile_ = nullptr;
}

}  // namespace tamsvelo::qt
