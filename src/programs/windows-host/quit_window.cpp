/*
 * Keeps a hidden top-level window whose procedure turns a close request, the private quit message
 * or an ending session into WM_QUIT. That message ends run()'s loop with the code it carries.
 * request_quit() only posts to the window, so the quitting happens on the thread that runs the
 * loop.
 */
#include "programs/windows-host/quit_window.hpp"

#include <windows.h>

#include "platform/windows/win_text.hpp"

namespace tamsvelo::windows {
namespace {

constexpr wchar_t class_name[] = L"TamsveloHost";
// WM_APP and above are left to applications, so no system message uses this value.
constexpr UINT quit_message = WM_APP + 1;

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:  // a plain task-ending request (taskkill without /f, a session tool)
      PostQuitMessage(0);
      return 0;
    case quit_message:
      PostQuitMessage(static_cast<int>(wparam));
      return 0;
    // Agreeing lets the session end; quitting waits for WM_ENDSESSION with wparam true, since the
    // end may still be cancelled.
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam) PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

Result<std::unique_ptr<QuitWindow>> QuitWindow::create() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = window_procedure;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = class_name;
  // A class left registered by an earlier create() is reused.
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return fail("RegisterClassExW: " + last_error_text());
  // Top-level (message-only windows get no end-of-session messages) and never shown.
  HWND window = CreateWindowExW(0, class_name, L"Tamsvelo", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                wc.hInstance, nullptr);
  if (!window) return fail("CreateWindowExW: " + last_error_text());
  return std::unique_ptr<QuitWindow>(new QuitWindow(window));
}

QuitWindow::~QuitWindow() { DestroyWindow(static_cast<HWND>(window_)); }

int QuitWindow::run() {
  MSG msg;
  for (;;) {
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) return static_cast<int>(msg.wParam);
    if (got == -1) return 1;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void QuitWindow::request_quit(int code) {
  PostMessageW(static_cast<HWND>(window_), quit_message, static_cast<WPARAM>(code), 0);
}

}  // namespace tamsvelo::windows
