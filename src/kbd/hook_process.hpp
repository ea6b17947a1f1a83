#pragma once
// The keyboard-hook process (the program started with --kbd-hook): reads the list of watched
// windows from its standard input, writes key and "#" lines to its standard output, opens no
// window.
namespace tamsvelo {

// Never returns: the process ends with exit code 0 when its input ends or fails, when its output
// cannot be written, 200 ms after the hook could not be installed, or when the hook stops.
[[noreturn]] void run_kbd_hook();

}  // namespace tamsvelo
