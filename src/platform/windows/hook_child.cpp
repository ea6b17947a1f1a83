// The keyboard-hook process as a child: CreateProcessW without a console window, its standard input
// and output on anonymous pipes, standard error on NUL, and no other handle of ours inherited.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/files.hpp"
#include "platform/windows/win_text.hpp"

namespace tamsvelo {
namespace {

using platform::Handle;

// The pipe is switched to non-blocking writes: a hook that does not read takes less or nothing
// instead of stalling the program's thread that writes the capture list (a non-blocking byte-mode
// pipe takes what fits of a write).
class PipeInput final : public HookInput {
 public:
  explicit PipeInput(Handle pipe) : pipe_(std::move(pipe)) {
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    SetNamedPipeHandleState(pipe_.get(), &mode, nullptr, nullptr);
  }
  std::size_t write(std::string_view bytes) override {
    DWORD written = 0;
    if (!WriteFile(pipe_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) return 0;
    return written;
  }

 private:
  Handle pipe_;
};

class WindowsHookChild final : public HookChild {
 public:
  WindowsHookChild(PROCESS_INFORMATION info, Handle input, Handle output)
      : process_(info.hProcess), pid_(info.dwProcessId), input_(std::move(input)), output_(std::move(output)) {
    CloseHandle(info.hThread);
  }
  ~WindowsHookChild() override {
    if (!collected_) {
      terminate();
      wait();
    }
  }
  std::uint64_t pid() const override { return pid_; }
  std::unique_ptr<HookInput> take_input() override {
    if (!input_) return nullptr;
    return std::make_unique<PipeInput>(std::move(input_));
  }
  std::size_t read_output(std::span<char> buffer) override {
    if (!output_ || buffer.empty()) return 0;
    DWORD got = 0;
    // Ends with ERROR_BROKEN_PIPE once the child has gone and with it the only writing end.
    if (!ReadFile(output_.get(), buffer.data(), static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 20)),
                  &got, nullptr))
      return 0;
    return got;
  }
  void close_output() override { output_.reset(); }
  void terminate() override {
    if (!collected_) TerminateProcess(process_.get(), 1);
  }
  void wait() override {
    if (collected_) return;
    WaitForSingleObject(process_.get(), INFINITE);
    collected_ = true;
  }

 private:
  Handle process_;
  std::uint64_t pid_;
  Handle input_;
  Handle output_;
  std::atomic<bool> collected_{false};
};

// A pipe whose end `inherited` (0 read, 1 write) the child gets; the other stays ours only.
bool make_pipe(Handle& read, Handle& write, int inherited) {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return false;
  read.reset(r);
  write.reset(w);
  return SetHandleInformation(inherited == 0 ? r : w, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != FALSE;
}

}  // namespace

Result<std::unique_ptr<HookChild>> start_hook_child(const std::filesystem::path& program,
                                                    std::span<const std::string> args) {
  auto failed = [] { return fail(os_error_text(static_cast<int>(GetLastError()))); };
  Handle in_read, in_write, out_read, out_write;
  if (!make_pipe(in_read, in_write, 0) || !make_pipe(out_read, out_write, 1)) return failed();
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null_device(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                 OPEN_EXISTING, 0, nullptr));
  if (!null_device) return failed();

  // Only these three handles go to the child, even while other threads of this program make
  // inheritable handles of their own.
  HANDLE handles[] = {in_read.get(), out_write.get(), null_device.get()};
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_buffer(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) return failed();
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { DeleteProcThreadAttributeList(list); }
  } guard{list};
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr,
                                 nullptr))
    return failed();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in_read.get();
  startup.StartupInfo.hStdOutput = out_write.get();
  startup.StartupInfo.hStdError = null_device.get();
  startup.lpAttributeList = list;

  std::vector<std::string> rest(args.begin(), args.end());
  std::wstring line = windows::widen(windows::command_line(windows::narrow(program.native()), rest));
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
                      nullptr, &startup.StartupInfo, &info))
    return failed();
  // The child's ends are closed here, so that its end is seen as the end of its output.
  return std::unique_ptr<HookChild>(
      std::make_unique<WindowsHookChild>(info, std::move(in_write), std::move(out_read)));
}

}  // namespace tamsvelo
