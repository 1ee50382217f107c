// Lines typed at the terminal without echo, or read from standard input.
#pragma once

#include <string>

namespace tarvio::app {

// One line of standard input without its line end; typed at a terminal it
// is not echoed (the prompt goes to stderr), so a password never shows on
// the screen. False at the end of the input.
bool ReadHiddenLine(const std::string& prompt, std::string& line);

// Whether standard input is a terminal a question can be typed at.
bool InputIsTerminal();

}  // namespace tarvio::app
