#pragma once
// What the supervisor needs of the platform to run the keyboard-hook process: the program's own
// executable, and a child started from it with its standard input and output as pipes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tamsvelo {

// The writing end of the hook's standard input.
class HookInput {
 public:
  virtual ~HookInput() = default;
  // Writes `line` and "\n" without waiting: a hook that does not read, or one that has gone,
  // costs the line. True when the whole line went out.
  virtual bool write_line(std::string_view line) = 0;
};

class HookChild {
 public:
  // Releases what is still held of the child (pipes, process handle); collects nothing.
  virtual ~HookChild() = default;
  virtual std::uint64_t pid() const = 0;
  // Hands over the writing end of its standard input (once; null afterwards).
  virtual std::unique_ptr<HookInput> take_input() = 0;
  // Waits for some of its standard output; 0 at its end or on a read error.
  virtual std::size_t read_output(std::span<char> buffer) = 0;
  virtual void close_output() = 0;
  // Ends the process (exit code 1 where the platform has one); failures, e.g. because it has ended
  // already, are ignored. May be called from another thread while read_output waits, before wait.
  virtual void terminate() = 0;
  // Waits, without a limit, for the process to end and collects it.
  virtual void wait() = 0;
};

// The running program's executable; none when it cannot be found.
std::optional<std::filesystem::path> running_program();

// Starts `program` with `args` (not counting the program itself), standard input and output as
// pipes, standard error discarded, no window and none of this process's other descriptors or
// handles. The failure is the system's error text.
Result<std::unique_ptr<HookChild>> start_hook_child(const std::filesystem::path& program,
                                                    std::span<const std::string> args);

}  // namespace tamsvelo
