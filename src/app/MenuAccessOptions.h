// The instrument's menu access on the command line: --access-code NNNN or
// --user-menu for the commands that open an instrument's menu for writing.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>

#include "access/MenuAccess.h"

namespace tarvio::app {

struct TMenuAccessOptions {
  int32_t code = -1;  // -1: not given
  bool userMenu = false;
};

void AddMenuAccessOptions(CLI::App* cmd, TMenuAccessOptions& options);

// The menu access dialog of the command line: the code or the user menu of
// the options, given once (a wrong code ends it with the tries left); without
// either, asked at a terminal (not echoed) until the instrument accepts or
// blocks.
class TCommandLineAccessPrompt : public access::IMenuAccessPrompt {
 public:
  explicit TCommandLineAccessPrompt(const TMenuAccessOptions& options) : options_(options) {}
  std::optional<access::TMenuAccessChoice> Ask(int32_t accessValue, const std::string& triesLine) override;

 private:
  const TMenuAccessOptions& options_;
  bool given_ = false;
};

// Opens the menu for writing; false after saying why (nothing is written then).
bool OpenMenuAccessOrPrint(access::TMenuAccess& menu, access::IMenuAccessPrompt& prompt);

}  // namespace tarvio::app
