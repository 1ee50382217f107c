#include <cstdio>
#include <iostream>

#include "app/Commands.h"
#include "core/AppInfo.h"
#include "core/SettingsCatalogue.h"

namespace tarvio::app {

void RegisterSettingsCommands(CLI::App& app, TAction& action) {
  auto* cmd = app.add_subcommand("settings", "Show the settings, or set one with 'settings set NAME VALUE'");
  auto* set = cmd->add_subcommand("set", "Set one value (e-mail values as Internet/NAME)");
  static std::string name, value;
  set->add_option("NAME", name, "Value name")->required();
  set->add_option("VALUE", value, "New value")->required();
  cmd->callback([&action, set] {
    if (set->parsed()) return;
    action = [] {
      std::printf("Settings file: %s\n\n", core::App().SettingsFileName.c_str());
      std::printf("%-30s %-24s %s\n", "NAME", "VALUE", "DEFAULT");
      for (const auto& s : core::SettingsCatalogue()) {
        const std::string full = std::string(s.key) + (*s.key ? "/" : "") + s.name;
        const std::string current = core::CurrentSettingText(s);
        std::printf("%-30s %-24s %s\n", full.c_str(), current.empty() ? "\"\"" : current.c_str(),
                    *s.defaultText ? s.defaultText : "\"\"");
      }
      // What a new value's reads actually follow, whatever the settings hold.
      const int32_t interval = core::App().GetSampleInterval();
      if (interval > 0)
        std::printf("\nSample interval in effect: %d ms between two reads of a value\n", interval);
      else
        std::printf("\nSample interval in effect: none (a value is read at every pass of the measurement thread; "
                    "ValueSampleInterval applies with MeasurementFlags 0x1)\n");
      return 0;
    };
  });
  set->callback([&action] {
    action = [] {
      const core::TSettingInfo* info = core::FindSetting(name);
      if (!info) {
        std::cerr << "Unknown setting \"" << name << "\"; 'tarvio settings' lists them.\n";
        return 2;
      }
      if (auto error = core::SetSettingFromText(*info, value)) {
        std::cerr << error->text << "\n";
        return error->usage ? 2 : 1;
      }
      std::cout << name << " = " << core::CurrentSettingText(*info) << "\n";
      return 0;
    };
  });
}

}  // namespace tarvio::app
