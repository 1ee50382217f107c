/*
 * Reads one line from standard input. When the input is a terminal, the prompt goes to stderr and
 * echo is turned off for the read, then the saved settings are put back; off a terminal the line
 * is read plainly with no prompt.
 */
#include "app/HiddenInput.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace tarvio::app {

bool InputIsTerminal() { return ::isatty(0) != 0; }

bool ReadHiddenLine(const std::string& prompt, std::string& line) {
  const bool terminal = InputIsTerminal();
  termios saved{};
  const bool hidden = terminal && ::tcgetattr(0, &saved) == 0;
  if (terminal) std::cerr << prompt << std::flush;
  if (hidden) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the newline, so output after the hidden entry starts on a new line.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(0, TCSAFLUSH, &quiet);
  }
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (hidden) ::tcsetattr(0, TCSAFLUSH, &saved);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return got;
}

}  // namespace tarvio::app
