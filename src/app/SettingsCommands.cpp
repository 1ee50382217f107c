/*
 * Registers 'settings' and 'settings set'. 'settings' prints every catalogued setting with its
 * current and default value, the sample interval in effect and where passwords are kept. 'settings
 * set' takes one value from the command line, standard input or a hidden prompt, applies it and
 * echoes the result. Both levels only choose the action; name, value and fromStdin are static so
 * the later action can read them.
 */
#include <cstdio>
#include <iostream>

#include "app/Commands.h"
#include "app/HiddenInput.h"
#include "core/AppInfo.h"
#include "core/SettingsCatalogue.h"

namespace tarvio::app {

void RegisterSettingsCommands(CLI::App& app, TAction& action) {
  auto* cmd = app.add_subcommand("settings", "Show the settings, or set one with 'settings set NAME VALUE'");
  auto* set = cmd->add_subcommand(
      "set", "Set one value (e-mail values as Internet/NAME); a password is best given with --stdin or typed at the "
             "prompt that comes without VALUE, so it stays out of the shell history");
  static std::string name, value;
  static bool fromStdin = false;
  set->add_option("NAME", name, "Value name")->required();
  auto* valueOption = set->add_option("VALUE", value, "New value");
  // --stdin and a VALUE exclude each other on the command line.
  set->add_flag("--stdin", fromStdin, "Read the value from the first line of standard input (not echoed on a terminal)")
      ->excludes(valueOption);
  cmd->callback([&action, set] {
    // When 'set' was parsed, this callback leaves action alone, so only set's job is installed.
    if (set->parsed()) return;
    action = [] {
      std::printf("Settings file: %s\n\n", core::App().SettingsFileName.c_str());
      std::printf("%-30s %-24s %s\n", "NAME", "VALUE", "DEFAULT");
      std::vector<std::pair<std::string, std::string>> secrets;
      for (const auto& s : core::SettingsCatalogue()) {
        // An empty key gives the name alone, while key "Internet" and name "SmtpServer" give
        // "Internet/SmtpServer".
        const std::string full = std::string(s.key) + (*s.key ? "/" : "") + s.name;
        const std::string current = core::CurrentSettingText(s);
        std::printf("%-30s %-24s %s\n", full.c_str(), current.empty() ? "\"\"" : current.c_str(),
                    *s.defaultText ? s.defaultText : "\"\"");
        // Settings whose secret location is known are collected here and listed after the table.
        if (auto where = core::WhereSecretIsKept(s)) secrets.emplace_back(full, *where);
      }
      // What a new value's reads actually follow, whatever the settings hold.
      const int32_t interval = core::App().GetSampleInterval();
      if (interval > 0)
        std::printf("\nSample interval in effect: %d ms between two reads of a value\n", interval);
      else
        std::printf("\nSample interval in effect: none (a value is read at every pass of the measurement thread; "
                    "ValueSampleInterval applies with MeasurementFlags 0x1)\n");
      std::printf("\nWhere the passwords are kept:\n");
      for (const auto& [full, where] : secrets) std::printf("%-30s %s\n", full.c_str(), where.c_str());
      return 0;
    };
  });
  set->callback([&action, valueOption] {
    // Read at parse time and captured by value. A VALUE given as "" still counts as given.
    const bool valueGiven = valueOption->count() > 0;
    action = [valueGiven] {
      const core::TSettingInfo* info = core::FindSetting(name);
      if (!info) {
        std::cerr << "Unknown setting \"" << name << "\"; 'tarvio settings' lists them.\n";
        // Exit code 2 marks a usage error, as in the other refusals below.
        return 2;
      }
      std::string text = value;
      const bool secret = info->type == core::TSettingType::Password;
      // The value is read hidden with --stdin, or for a password given without VALUE when the
      // input is a terminal.
      if (fromStdin || (!valueGiven && secret && InputIsTerminal())) {
        if (!ReadHiddenLine(name + ": ", text)) {
          std::cerr << "No value for " << name << " on the standard input; nothing was set.\n";
          return 2;
        }
      } else if (!valueGiven) {
        std::cerr << "settings set " << name << " needs a VALUE"
                  << (secret ? ", or --stdin to read it from the standard input" : "") << ".\n";
        return 2;
      } else if (secret && !text.empty()) {
        // Accepted, as scripts may rely on it, but every local user can read
        // a process's arguments while it runs.
        std::cerr << "tarvio: warning: a password given on the command line can be read by other users of this "
                     "machine while the command runs (ps, /proc); give it with --stdin or at the prompt instead.\n";
      }
      if (auto error = core::SetSettingFromText(*info, text)) {
        std::cerr << error->text << "\n";
        // Errors that SetSettingFromText marks as usage errors give 2; other errors give 1.
        return error->usage ? 2 : 1;
      }
      const std::string current = core::CurrentSettingText(*info);
      std::cout << name << " = " << current;
      // Where the secret is kept is only named when a value is set.
      if (auto where = core::WhereSecretIsKept(*info); where && !current.empty())
        std::cout << ", kept in the " << *where;
      std::cout << "\n";
      return 0;
    };
  });
}

}  // namespace tarvio::app
