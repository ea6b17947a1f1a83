// The program's entry: the keyboard-hook process under --kbd-hook, else the application.
#include <pthread.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "app/app_context.hpp"
#include "app/kbd_hook.hpp"
#include "app/setup.hpp"
#include "app/start_args.hpp"
#include "core/runtime.hpp"
#include "core/tls.hpp"
#include "platform/platform.hpp"
#include "programs/desktop/shell.hpp"

namespace tamsvelo {
namespace {

// The context is built on a thread of its own with an 8 MiB stack.
AppContext build_context_on_thread() {
  struct Job {
    std::optional<AppContext> context;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          j->context = build_app_context(embedded_assets());
        } catch (const std::exception& e) {
          j->error = e.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal_start_failure("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.context) fatal_start_failure(job.error);
  return std::move(*job.context);
}

[[noreturn]] void run(int argc, char** argv, const std::vector<std::string>& args) {
  // The process-wide client TLS settings come first; every TLS client shares them.
  try {
    default_client_tls_context();
  } catch (const std::exception& e) {
    fatal_start_failure(std::string("TLS: ") + e.what());
  }

  // A second start hands its arguments to the running instance and ends here.
  auto socket = platform::instance_socket_path();
  // Without a private place for the check, a second instance would share the settings unnoticed.
  if (!socket) fatal_start_failure("단일 실행 확인에 쓸 개인 폴더를 만들 수 없습니다 (XDG_RUNTIME_DIR, 임시 폴더, 데이터 폴더)");
  if (platform::hand_over_to_running_instance(*socket, instance_message(args, QDir::currentPath().toStdString())))
    std::exit(0);

  AppContext context = build_context_on_thread();

  // Chromium's sandbox cannot run as root; everyone else keeps it.
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  qt::register_app_scheme();
  QApplication::setApplicationName(QString::fromStdString(context.app.identifier));
  QApplication::setApplicationVersion(QString::fromStdString(context.app.version));
  QApplication::setQuitOnLastWindowClosed(false);  // closing `main` only hides it
  QApplication app(argc, argv);

  Runtime runtime;
  int code = 0;
  {
    qt::Shell shell(context, args, runtime);
    if (socket && !shell.listen_for_instances(socket->string())) std::exit(0);
    shell.create_main_window();
    try {
      shell.setup();
    } catch (const std::exception& e) {
      fatal_start_failure(e.what());
    }
    code = QApplication::exec();
    shell.shutdown();
  }
  runtime.shutdown();
  std::exit(code);
}

}  // namespace

[[noreturn]] void program_main(int argc, char** argv) {
  const auto args = collect_args(argc, argv);
  run_kbd_hook_if_asked(args);
  run(argc, argv, args);
}

}  // namespace tamsvelo

int main(int argc, char** argv) { tamsvelo::program_main(argc, argv); }
