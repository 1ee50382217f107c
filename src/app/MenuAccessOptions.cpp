/*
 * Adds the --access-code and --user-menu options and turns them, or a code typed at the terminal,
 * into the choice the menu access asks for. TCommandLineAccessPrompt reads the options by
 * reference, so it must not outlive them. Each prompt object answers from the options once, then
 * declines; without options, it asks at a terminal until a well-formed line or the end of input.
 * OpenMenuAccessOrPrint runs TMenuAccess::Open with such a prompt and reports a refusal.
 */
#include "app/MenuAccessOptions.h"

#include <iostream>

#include "app/HiddenInput.h"
#include "core/Text.h"

namespace tarvio::app {

void AddMenuAccessOptions(CLI::App* cmd, TMenuAccessOptions& options) {
  auto* code = cmd->add_option("--access-code", options.code,
                               "The instrument's menu access code (four digits) for its light/profi menu")
                   ->check([](const std::string& text) -> std::string {
                     // One to four digits pass, such as "7" or "0042"; empty text and "12345" do
                     // not.
                     if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
                       return "the access code is up to four digits (0000 to 9999)";
                     return {};
                   });
  cmd->add_flag("--user-menu", options.userMenu, "Enter the instrument's user menu, which needs no access code")
      ->excludes(code);
}

std::optional<access::TMenuAccessChoice> TCommandLineAccessPrompt::Ask(int32_t, const std::string& triesLine) {
  const bool fromOptions = options_.code >= 0 || options_.userMenu;
  if (fromOptions) {
    if (given_) return std::nullopt;  // one try a run
    given_ = true;
    // The user menu is asked for with code 0.
    return access::TMenuAccessChoice{options_.userMenu, options_.userMenu ? 0 : options_.code};
  }
  if (!InputIsTerminal()) {
    std::cerr << "tarvio: the instrument's menu needs its access code: give --access-code NNNN or --user-menu ("
              << triesLine << ")\n";
    return std::nullopt;
  }
  for (;;) {
    std::string line;
    if (!ReadHiddenLine("Menu access code of the instrument (0000-9999; \"user\" for the user menu; " + triesLine +
                            "): ",
                        line))
      return std::nullopt;
    line = core::Trimmed(line);
    if (line == "user" || line == "u") return access::TMenuAccessChoice{true, 0};
    if (line.size() <= 4 && line.find_first_not_of("0123456789") == std::string::npos)
      return access::TMenuAccessChoice{false, line.empty() ? 0 : std::stoi(line)};
    std::cerr << "The access code is up to four digits.\n";
  }
}

bool OpenMenuAccessOrPrint(access::TMenuAccess& menu, access::IMenuAccessPrompt& prompt) {
  if (menu.Open(prompt)) return true;
  std::cerr << "tarvio: the instrument did not open its menu for writing; nothing was written\n";
  return false;
}

}  // namespace tarvio::app
