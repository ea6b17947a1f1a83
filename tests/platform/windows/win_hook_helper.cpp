// The keyboard-hook process as the program runs it with --kbd-hook, for the tests that start it.
#include "kbd/hook_process.hpp"

int main() {
  tamsvelo::run_kbd_hook();
  return 0;
}
