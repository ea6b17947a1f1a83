#pragma once
// The program's one keyboard-capture list and the keyboard-hook process that serves it.
#include <string>
#include <vector>

#include "core/ports.hpp"

namespace tamsvelo {

class KbdCapture;

// The list `kbd_capture` and closing windows change. It lives until the process ends: the
// supervisor thread is detached and may still be using it while the process exits.
KbdCapture& program_kbd_capture();

// The supervisor thread's body: keeps the keyboard-hook process running for the program's list,
// logging into the data folder and sending `remote-key` through the events port.
void supervise_program_kbd_hook(Ports ports);

// Under the hook-process switch the process is the keyboard-hook helper: it runs that and ends.
// Otherwise it returns and start-up goes on.
void run_kbd_hook_if_asked(const std::vector<std::string>& args);

}  // namespace tamsvelo
