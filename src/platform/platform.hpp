#pragma once
// Everything a platform supplies, in one list. Code outside src/platform is written against this
// header only and never includes a platform folder's own headers (only a program entry under
// src/programs, which is one platform's program, may); each platform folder implements every
// facility below and is bound at link time. The platform folders use nothing above src/core but
// the neutral records they exchange with the modules (input records, hook lines, screen sources,
// the watched windows, and the sink the hardware pipeline works for).
//
//   display  enumerate_desktop_outputs, open_screen_source (ScreenSource), run_hardware_pipeline
//   input    make_input_injector (InputInjector)
//   keyboard make_keyboard_hook (KeyboardHook), start_hook_child (HookChild, HookInput)
//   misc     protect_token / unprotect_token, roaming_data_dir / local_data_dir, host_name,
//            replace_file / append_to_file / write_all / os_error_text (file I/O),
//            open_url_with_desktop / open_url_privately (opener), self_exe / spawn_detached (restart),
//            install_executable / watch_program_trial, on Windows hold_installer (self-update),
//            set_autostart_entry / autostart_entry_enabled (autostart),
//            instance_socket_path / hand_over_to_running_instance (single instance)
//
// The types here are neutral: an output is a display name and a rectangle; a screen gives BGRX
// pictures; an injector takes the data channel's actions; failures are text with a kind. How a
// platform names its outputs or words its errors stays inside its folder. The running program
// reaches the desktop facilities through the ports of core/ports.hpp, which the shell implements
// with these functions.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "stream/input/input_records.hpp"

namespace tamsvelo {

struct KeyReport;
class WatchedWindows;

// ---- display ----

// One output attached to the desktop, in the platform's enumeration order.
struct DesktopOutput {
  std::string name;  // as the user sees it: "모니터 " and the display number
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

// The outputs attached to the desktop, in enumeration order.
Result<std::vector<DesktopOutput>> enumerate_desktop_outputs();

struct CaptureRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Pointer position mapped into a picture of `rect` scaled to out_width x out_height:
// (p - origin) * out / size, in 32-bit integers, truncating toward zero.
inline std::pair<std::int32_t, std::int32_t> map_pointer(std::int32_t px, std::int32_t py,
                                                         const CaptureRect& rect, std::int32_t out_width,
                                                         std::int32_t out_height) {
  return {(px - rect.x) * out_width / rect.width, (py - rect.y) * out_height / rect.height};
}

// Where the software path takes its pictures from: the desktop of the platform's display server.
class ScreenSource {
 public:
  // What a source can say about the captured rectangle since its last grab (the pointer over it
  // included).
  enum class Change { none, some, unknown };

  virtual ~ScreenSource() = default;
  // The whole screen's size; {0, 0} when unknown.
  virtual std::pair<std::int32_t, std::int32_t> screen_size() = 0;
  // Prepares capturing `rect` into a picture of out_width x out_height (scaled when the sizes
  // differ). Failure texts are shown to viewers.
  virtual Status open(const CaptureRect& rect, std::int32_t out_width, std::int32_t out_height) = 0;
  // From the next grab on, the opened rectangle goes into a picture of out_width x out_height
  // instead. Failure texts are shown to viewers.
  virtual Status resize(std::int32_t out_width, std::int32_t out_height) = 0;
  // Captures the rectangle into the picture; false when the capture failed (the picture is then
  // not to be used).
  virtual bool grab() = 0;
  // Draws the pointer onto the picture, its image's top-left corner at the pointer position mapped
  // into the picture; does nothing when the pointer cannot be read.
  virtual void draw_pointer() = 0;
  // The picture: out_height rows of out_width pixels, bytes B G R and one ignored byte.
  virtual const std::uint8_t* pixels() const = 0;
  virtual std::size_t stride() const = 0;

  // Waits until the captured rectangle or the pointer over it has changed since the last grab, or
  // until `deadline`, whichever comes first. A source that cannot tell waits for the deadline and
  // answers `unknown`.
  virtual Change wait_for_change(std::chrono::steady_clock::time_point deadline);
  // A source that scales may hand the picture of the last grab, with the pointer on it, to `band`
  // as it scales it, band by band from the top, so that whatever is done with a band finds it still
  // in the processor's cache: `rows` rows (an even number: the picture's height is even) of
  // `stride` bytes at `bgrx`, the first of them the picture's row `first`. `wanted` has one entry
  // per picture row, or none for all of them: only the bands holding a row whose entry is not 0
  // need to be handed over (more may be). False (the default): the picture is pixels() once
  // draw_pointer has drawn on it.
  using Band = std::function<void(const std::uint8_t* bgrx, std::size_t stride, std::int32_t first,
                                  std::int32_t rows)>;
  virtual bool picture_bands(const Band& band, std::span<const std::uint8_t> wanted) {
    (void)band;
    (void)wanted;
    return false;
  }
  // After a successful grab: sets to 1 the entries of `rows` (one per picture row) whose rows of
  // the picture, the pointer included, may differ from the picture of the grab before, and leaves
  // the others as they are. A source that cannot tell (the default) sets all of them.
  virtual void mark_changed_rows(std::span<std::uint8_t> rows) const {
    std::fill(rows.begin(), rows.end(), 1);
  }
};

// The platform's screen (X11 on Linux). Never null; connection problems show in its results.
std::unique_ptr<ScreenSource> open_screen_source();

// How one attempt of the hardware pipeline failed: kind restartable for a failure while frames
// were flowing, invalid_argument for a set-up call that refused an argument (retried), other for
// any other set-up failure. The text is the failing call's message for viewers.
using PipelineError = Failure;
// std::nullopt: the pipeline ended because the hub was stopped.
using PipelineOutcome = std::optional<PipelineError>;

// What the hardware pipeline works for (the capture worker's monitor hub): how it encodes and how
// fast it may send, when it makes a key frame and when it ends, and where its rectangle, status
// line and pictures go. Called on the pipeline's thread.
class PipelineSink {
 public:
  struct Encoding {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bit_rate = 0;  // bit/s
  };
  virtual ~PipelineSink() = default;
  // The picture size and bit rate a monitor of width x height is encoded at.
  virtual Encoding encoding(std::uint32_t width, std::uint32_t height) const = 0;
  // True once the pipeline is to end.
  virtual bool stopped() const = 0;
  // True once for every key frame asked for since the last call.
  virtual bool take_keyframe_request() = 0;
  // The mean bit rate to encode at now: what the viewers' paths carry, never above `ceiling`.
  virtual std::uint32_t bit_rate(std::uint32_t ceiling) = 0;
  // False while what was sent has not drained at that rate: no picture is to be fed now.
  virtual bool may_send(std::chrono::steady_clock::time_point now) = 0;
  // The desktop rectangle captured, once the pipeline is set up; then its one status line.
  virtual void capturing(const CaptureRect& desktop) = 0;
  virtual void status(std::string line) = 0;
  // One encoded access unit, counted against what may be sent.
  virtual void frame(std::span<const std::uint8_t> access_unit) = 0;
};

// The hardware capture-and-encode pipeline of one monitor, run on the capture thread. One attempt:
// set-up, then frames until the sink says stop or a call fails.
PipelineOutcome run_hardware_pipeline(std::uint64_t monitor, PipelineSink& sink);

// ---- input ----

// Where the data channel's input goes: the platform turns each action into desktop input.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Injects one action at once; failures are not reported (nothing is retried).
  virtual void inject(const InputAction& action) = 0;
};

// The platform's injector (XTest on X11). Each one keeps its own desktop connection.
std::shared_ptr<InputInjector> make_input_injector();

// ---- keyboard hook ----

// Takes, while the window in front is one of the watched windows, every key away from the local
// system (its shortcuts included) and reports it; keys of every other window are left alone, and
// so is this program's own injected input.
class KeyboardHook {
 public:
  virtual ~KeyboardHook() = default;
  // Takes its place in the system's keyboard path; false when it cannot.
  virtual bool install() = 0;
  // Runs until the hook can no longer work (after install succeeded); keys taken from a watched
  // window go to `report`, on this thread.
  virtual void run(const std::function<void(const KeyReport&)>& report) = 0;
};

// The platform's hook over `windows` (an XInput2 grab on X11); it reads them again whenever they
// change.
std::unique_ptr<KeyboardHook> make_keyboard_hook(WatchedWindows& windows);

// The writing end of the keyboard-hook process's standard input.
class HookInput {
 public:
  virtual ~HookInput() = default;
  // Writes as much of `bytes` as the pipe takes now, without waiting: from a hook that does not
  // read, once its pipe is full, or one that has gone, less or nothing. How many bytes went out.
  virtual std::size_t write(std::string_view bytes) = 0;
};

// The keyboard-hook process as seen by the program that started it.
class HookChild {
 public:
  // Releases what is still held of the child (pipes, process handle).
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

// Starts `program` with `args` (not counting the program itself), standard input and output as
// pipes, standard error discarded, no window and none of this process's other descriptors or
// handles. The failure is the system's error text.
Result<std::unique_ptr<HookChild>> start_hook_child(const std::filesystem::path& program,
                                                    std::span<const std::string> args);

// ---- token protection ----

// Per-user protection of the stored token: only the same user on the same machine can turn the
// stored form back into the token.
Result<std::string> protect_token(std::string_view token);
// None when the stored form cannot be opened (other user, other machine, tampered).
std::optional<std::string> unprotect_token(std::string_view stored);

// ---- file I/O ----

// The platform's text for an error number: the system's message, then " (os error N)".
std::string os_error_text(int error_number);

namespace platform {

// Replaces `file` with `contents`, readable by the user only. The old file stays intact until the
// new one is complete (a sibling file is written, flushed to disk and renamed over it).
Status replace_file(const std::filesystem::path& file, std::string_view contents);

// Appends `text` to `file` in one write (whole with respect to other appenders), creating it
// readable by the user only; a file already larger than `size_limit` bytes is started afresh.
// The folder is not created. False when nothing was written.
bool append_to_file(const std::filesystem::path& file, std::string_view text, long long size_limit);

// ---- paths ----

// Per-user roaming settings folder ($XDG_CONFIG_HOME, else ~/.config, on Linux).
std::optional<std::filesystem::path> roaming_data_dir();
// Per-user folder for data that must stay on this machine ($XDG_DATA_HOME, else ~/.local/share).
std::optional<std::filesystem::path> local_data_dir();

// The machine's host name; none when the system has none.
std::optional<std::string> host_name();

// ---- desktop: opener, restart, autostart, single instance ----

// Hands a mailto:, tel:, http: or https: URL to the desktop's opener; every other URL is refused.
// Fails when the opener cannot be started or soon reports that it could not open the URL.
Status open_url_with_desktop(std::string_view url);
// Opens an address that carries a secret so that, where other local users can read a process's
// arguments, it appears in none; elsewhere the same as open_url_with_desktop.
Status open_url_privately(std::string_view url);

// The running executable's own path (also after an update has replaced the file).
std::optional<std::filesystem::path> self_exe();

// Starts `exe` with args[1..] in `cwd`, in a session of its own and holding none of this process's
// descriptors beyond the standard three (the program's own sockets must not outlive it).
Status spawn_detached(const std::filesystem::path& exe, const std::vector<std::string>& args,
                      const std::string& cwd);

// ---- self-update ----
// How a verified release package takes the running program's place differs: on Linux the package
// is the program itself, renamed into place while the old one is kept for its trial; on Windows it
// is an installer, which can replace the program's files only once the program has ended.

#if defined(_WIN32)
// The installer of a release, started but held until the program has ended.
class HeldInstaller {
 public:
  virtual ~HeldInstaller() = default;  // never let go: the installer is ended unstarted
  // Lets it run; the program's last act.
  virtual void release() = 0;
};

// Starts the installer for `package` (a complete, verified file) with the program's folder
// `folder` as its installation folder, in the user-interface mode `install_mode`, held.
Result<std::unique_ptr<HeldInstaller>> hold_installer(const std::filesystem::path& package,
                                                      const std::filesystem::path& folder,
                                                      std::string_view install_mode);
#else
// Replaces the executable `target` with the program in `staged` (a complete file in the same
// folder, moved into place): given the old file's mode and flushed; the old program is kept as
// `previous` (replacing any file of that name) and the new one then renamed over `target`. A
// crash part-way leaves a whole program at `target`; a failure leaves `target` as it was.
Status install_executable(const std::filesystem::path& staged, const std::filesystem::path& target,
                          const std::filesystem::path& previous);

// Watches the trial of the program just installed at `executable` from a small process of its own
// (this one may end or restart meanwhile): it waits up to `limit` for the kept program `previous`
// to be claimed by the new program, and when it is still there then, renames it back over
// `executable` and starts that.
Status watch_program_trial(const std::filesystem::path& executable, const std::filesystem::path& previous,
                           std::chrono::seconds limit);
#endif

// Start at logon: an entry that starts `exe` with --minimized, or none.
Status set_autostart_entry(bool enabled, const std::filesystem::path& exe);
Result<bool> autostart_entry_enabled();

// Where the single-instance socket lives, private to the user. None when no private folder can be
// had.
std::optional<std::filesystem::path> instance_socket_path();

// Connects to a running instance and hands it the message. True when one took it; false when no
// instance is listening.
bool hand_over_to_running_instance(const std::filesystem::path& socket, const std::string& message);

}  // namespace platform
}  // namespace tamsvelo
