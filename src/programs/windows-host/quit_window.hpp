#pragma once
// How the host without a visible window is asked to end: a hidden top-level window that takes
// the system's close and end-of-session messages (a program using user32 gets no console events
// at logoff) and ends the message loop of the thread that made it.
#include <memory>

#include "core/result.hpp"

namespace tamsvelo::windows {

class QuitWindow {
 public:
  // Made on the thread that then calls run().
  static Result<std::unique_ptr<QuitWindow>> create();
  ~QuitWindow();
  QuitWindow(const QuitWindow&) = delete;
  QuitWindow& operator=(const QuitWindow&) = delete;

  // Dispatches the thread's messages until the program is asked to end; answers its exit code.
  int run();
  // Asks run() to end with `code`; from any thread, while this window exists.
  void request_quit(int code);

 private:
  explicit QuitWindow(void* window) : window_(window) {}
  void* window_;
};

}  // namespace tamsvelo::windows
