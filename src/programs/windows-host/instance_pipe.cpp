#include "programs/windows-host/instance_pipe.hpp"

#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <cstring>

#include "platform/windows/desktop.hpp"
#include "platform/windows/win_text.hpp"

namespace tamsvelo::windows {
namespace {

// Waits for the overlapped operation on `pipe` or the stop event, at most `ms`. True when the
// operation completed (its result in `done`); otherwise it is cancelled and collected.
bool finish_io(HANDLE pipe, OVERLAPPED& ov, HANDLE stop, DWORD ms, DWORD& done) {
  HANDLE waits[2] = {ov.hEvent, stop};
  DWORD r = WaitForMultipleObjects(2, waits, FALSE, ms);
  if (r == WAIT_OBJECT_0) return GetOverlappedResult(pipe, &ov, &done, FALSE) != 0;
  CancelIoEx(pipe, &ov);
  GetOverlappedResult(pipe, &ov, &done, TRUE);
  return false;
}

// One overlapped call (ReadFile / WriteFile / ConnectNamedPipe) carried to its end.
template <class Start>
bool overlapped_call(HANDLE pipe, HANDLE event, HANDLE stop, DWORD ms, DWORD& done, Start start) {
  OVERLAPPED ov{};
  ov.hEvent = event;
  ResetEvent(event);
  done = 0;
  if (start(&ov)) return GetOverlappedResult(pipe, &ov, &done, TRUE) != 0;
  DWORD error = GetLastError();
  if (error == ERROR_PIPE_CONNECTED) return true;
  if (error != ERROR_IO_PENDING) return false;
  return finish_io(pipe, ov, stop, ms, done);
}

DWORD remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

}  // namespace

InstancePipe::Outcome InstancePipe::listen(const std::filesystem::path& name) {
  Outcome out;
  std::string sid = current_user_sid();
  if (sid.empty()) {
    out.error = "no user SID";
    return out;
  }
  // The pipe is the user's alone: nobody else may connect to it, or create further instances.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(widen("D:P(A;;GA;;;" + sid + ")").c_str(),
                                                            SDDL_REVISION_1, &sd, nullptr)) {
    out.error = "security descriptor: " + last_error_text();
    return out;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                 4096, 4096, 0, &sa);
  DWORD error = pipe == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  LocalFree(sd);
  if (pipe == INVALID_HANDLE_VALUE) {
    // The first instance already exists: another process serves the name.
    if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) {
      out.taken = Taken::in_use;
    } else {
      out.error = "CreateNamedPipeW: " + system_message(error);
    }
    return out;
  }
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stop) {
    out.error = "CreateEventW: " + last_error_text();
    CloseHandle(pipe);
    return out;
  }
  out.pipe.reset(new InstancePipe(pipe, stop));
  out.taken = Taken::ours;
  return out;
}

InstancePipe::InstancePipe(void* pipe, void* stop) : pipe_(pipe), stop_(stop) {
  thread_ = std::thread([this] { serve(); });
}

InstancePipe::~InstancePipe() {
  SetEvent(static_cast<HANDLE>(stop_));
  if (thread_.joinable()) thread_.join();
  CloseHandle(static_cast<HANDLE>(pipe_));
  CloseHandle(static_cast<HANDLE>(stop_));
}

void InstancePipe::serve() {
  HANDLE pipe = static_cast<HANDLE>(pipe_);
  HANDLE stop = static_cast<HANDLE>(stop_);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) return;
  auto stopped = [&] { return WaitForSingleObject(stop, 0) == WAIT_OBJECT_0; };
  while (!stopped()) {
    DWORD done = 0;
    if (!overlapped_call(pipe, event, stop, INFINITE, done, [&](OVERLAPPED* ov) { return ConnectNamedPipe(pipe, ov); })) {
      DisconnectNamedPipe(pipe);
      // A client that went before it was taken; a failing pipe is not retried in a busy loop.
      WaitForSingleObject(stop, 100);
      continue;
    }
    // The line, or as much of it as comes within the limits; its content is not needed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(instance_message_wait_ms);
    std::size_t received = 0;
    bool line_end = false;
    char buffer[4096];
    while (!line_end && received <= instance_message_limit && !stopped()) {
      if (!overlapped_call(pipe, event, stop, remaining_ms(deadline), done,
                           [&](OVERLAPPED* ov) { return ReadFile(pipe, buffer, sizeof buffer, nullptr, ov); }) ||
          done == 0)
        break;
      received += done;
      line_end = std::memchr(buffer, '\n', done) != nullptr;
    }
    if (!stopped()) {
      overlapped_call(pipe, event, stop, 1000, done,
                      [&](OVERLAPPED* ov) { return WriteFile(pipe, "ok\n", 3, nullptr, ov); });
      // Disconnecting drops what the client has not read yet: wait (a while) for it to close its end.
      const auto closing = std::chrono::steady_clock::now() + std::chrono::milliseconds(instance_message_wait_ms);
      while (overlapped_call(pipe, event, stop, remaining_ms(closing), done,
                             [&](OVERLAPPED* ov) { return ReadFile(pipe, buffer, sizeof buffer, nullptr, ov); }) &&
             done > 0) {
      }
    }
    DisconnectNamedPipe(pipe);
  }
  CloseHandle(event);
}

}  // namespace tamsvelo::windows
