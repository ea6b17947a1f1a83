#pragma once
// The Qt WebEngine shell: web-view windows keyed by label, the app scheme that serves the
// embedded front end, the web-channel bridge each page talks through, and the single-instance
// server.
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "app/shell_ops.hpp"
#include "core/runtime.hpp"

class QWebEngineProfile;

namespace tamsvelo::qt {

inline constexpr char app_scheme[] = "tamsvelo";
inline constexpr char app_host[] = "app";

// Registers the app scheme; must run before the application object exists.
void register_app_scheme();

class Shell;
class ShellWindow;

// The object a page reaches as `bridge` over its web channel; the window operations of the page's
// window.
class Bridge : public QObject, public PageWindow {
  Q_OBJECT
 public:
  Bridge(Shell& shell, ShellWindow& window);

  // One of the program's commands; the answer arrives as reply(id, ...).
  Q_INVOKABLE void invoke(int id, const QString& name, const QString& argsJson);
  // One of the shell's own operations, checked against the capability set first.
  Q_INVOKABLE void call(int id, const QString& op, const QString& argsJson);

  // Passes an event to the page when it listens to that name.
  void deliver(const std::string& name, const std::string& payload);
  void answer(int id, const Result<nlohmann::json>& result);

  // PageWindow
  void listen(const std::string& event, bool on) override;
  void close() override;
  void set_fullscreen(bool on) override;
  Status create_window(const WindowRequest& request) override;

 Q_SIGNALS:
  void reply(int id, bool ok, const QString& payload);
  void shellEvent(const QString& name, const QString& payload);

 private:
  bool local_page() const;
  // Answers `id` on the Qt thread, whichever thread the answer comes from.
  std::function<void(CommandAnswer)> replier(int id);

  Shell& shell_;
  ShellWindow& window_;
  std::map<std::string, int> listening_;
};

class ShellWindow : public QWebEngineView {
  Q_OBJECT
 public:
  ShellWindow(Shell& shell, QString label, QWebEngineProfile* profile);
  ~ShellWindow() override;
  const QString& label() const { return label_; }
  Bridge& bridge() { return *bridge_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  Shell& shell_;
  QString label_;
  Bridge* bridge_;
};

class SchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  SchemeHandler(AssetTable assets, QObject* parent) : QWebEngineUrlSchemeHandler(parent), assets_(assets) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  AssetTable assets_;
};

class Shell final : public QObject, public ShellControl, public SetupHost {
  Q_OBJECT
 public:
  Shell(const AppContext& context, std::vector<std::string> args, Runtime& runtime);
  ~Shell() override;

  // Starts answering later starts of the program; false when another instance took the socket.
  bool listen_for_instances(const std::string& socket_path);
  void create_main_window();
  // Runs the setup hook; throws FatalError.
  void setup();
  // Closes every window and the single-instance socket; the ports stop reaching the shell.
  void shutdown();

  // SetupHost
  Ports ports() override { return ports_; }
  void manage_state(std::shared_ptr<AppState> state) override;
  void hide_window(std::string_view label) override;
  Runtime& runtime() override { return runtime_; }

  // ShellControl
  bool request_exit(int code) override;
  void cleanup_for_exit() override;
  std::optional<std::uint64_t> native_window(std::string_view label) const override;
  std::shared_ptr<AppState> state() const override;

  const AppContext& context() const { return context_; }
  CommandEnv command_env();
  ShellOpEnv shell_op_env(PageWindow& window);

  Status create_window(const WindowRequest& request);
  void emit_event(const std::string& target, const std::string& name, const std::string& payload);
  // Starts the program anew and ends this process; a failure leaves this one running.
  Status restart();
  void window_gone(const QString& label);
  // Runs f on the Qt thread (from any thread) while the shell lives.
  void post(std::function<void()> f);

 private:
  void on_second_instance();
  ShellWindow* find(std::string_view label) const;

  AppContext context_;
  std::vector<std::string> args_;
  Runtime& runtime_;
  QWebEngineProfile* profile_ = nullptr;
  QLocalServer* server_ = nullptr;
  std::string socket_path_;
  std::map<QString, QPointer<ShellWindow>> windows_;
  std::shared_ptr<struct ShellLink> link_;
  Ports ports_;
  bool shut_down_ = false;
};

}  // namespace tamsvelo::qt
