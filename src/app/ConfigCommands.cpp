#include <cstdio>
#include <iostream>

#include "app/Commands.h"
#include "config/FuncDefs.h"
#include "config/RsDb.h"
#include "config/TextDb.h"
#include "core/AppInfo.h"
#include "core/Errors.h"
#include "platform/Files.h"

namespace tarvio::app {

namespace {

std::string FolderOr(const std::string& folder) {
  if (folder.empty()) return core::App().AppFolder;
  return folder.back() == '/' ? folder : folder + "/";
}

// Loads the three shipped databases and reports each; 1 when one fails.
int CheckDatabases(const std::string& folder) {
  int rc = 0;
  std::string error;
  config::TTextDb texts;
  // Damaged lines do not stop the program from using a file, but a check names them.
  const auto damaged = [&rc](const std::vector<std::string>& warnings) {
    for (const auto& w : warnings) std::printf("%s\n", w.c_str());
    if (!warnings.empty()) rc = 1;
  };
  if (texts.Load(folder + config::kTextDbFileName, &error)) {
    std::printf("%s: ok, %zu lines\n", (folder + config::kTextDbFileName).c_str(), texts.RowCount());
    damaged(texts.Warnings());
  } else {
    std::printf("%s\n", error.c_str());
    rc = 1;
  }
  config::TRsdb rs;
  if (rs.Load(folder + config::kRsDbFileName, &error)) {
    std::printf("%s: ok, %zu functions, %d lookup entries\n", (folder + config::kRsDbFileName).c_str(),
                rs.Functions().size(), rs.EntryCount());
    damaged(rs.Warnings());
  } else {
    std::printf("%s\n", error.c_str());
    rc = 1;
  }
  const std::string defs = folder + config::kFuncDefsFileName;
  try {
    auto bytes = platform::ReadWholeFile(defs, &error);
    if (!bytes) throw core::EQXError(defs + ": " + error);
    const std::string text = config::DecipherDefinitions(*bytes, defs, true);
    std::printf("%s: ok, %zu characters of definitions\n", defs.c_str(), text.size());
  } catch (const core::EQXError& e) {
    std::printf("%s\n", e.what());
    rc = 1;
  }
  return rc;
}

}  // namespace

void RegisterConfigCommands(CLI::App& app, TAction& action) {
  auto* db = app.add_subcommand("db", "Check the shipped menu-text, RS-function and script-function databases");
  db->require_subcommand(1);
  static std::string folder;

  auto* check = db->add_subcommand("check", "Load the databases and report errors");
  check->add_option("--folder", folder, "Folder holding the files (default: the program's data folder)");
  check->callback([&action] { action = [] { return CheckDatabases(FolderOr(folder)); }; });

  auto* translate = db->add_subcommand("translate", "Translate an item title through the menu-text database");
  static std::string parent, name;
  static int deviceLanguage = 0, displayType = 0, uiLanguage = -1;
  translate->add_option("NAME", name, "Item title as the instrument stores it (\"first|second\")")->required();
  translate->add_option("--parent", parent, "Title of the parent group");
  translate->add_option("--device-language", deviceLanguage, "Instrument text language 0..4")
      ->check(CLI::Range(0, config::kDeviceLanguages - 1))
      ->capture_default_str();
  translate->add_option("--display-type", displayType, "Instrument display type 0..6")
      ->check(CLI::Range(0, config::kDisplayTypes - 1))
      ->capture_default_str();
  translate->add_option("--language", uiLanguage, "User-interface language 0..4 (default: the program's)")
      ->check(CLI::Range(0, config::kUiLanguages - 1));
  translate->add_option("--folder", folder, "Folder holding the file");
  translate->callback([&action] {
    action = [] {
      config::TTextDb texts;
      std::string error;
      if (!texts.Load(FolderOr(folder) + config::kTextDbFileName, &error)) {
        std::cerr << error << "\n";
        return 1;
      }
      const int u = uiLanguage >= 0 ? uiLanguage : core::App().Settings()->LanguageIndex;
      const auto t = texts.TranslateTitle(parent, name, deviceLanguage, displayType, u);
      std::printf("Title: %s\nHint:  %s\nImage: %s\n", t.Text.c_str(), t.Hint.c_str(), t.Image.c_str());
      return 0;
    };
  });

  auto* rsCmd = db->add_subcommand("rs", "List the RS functions of an instrument's menu item");
  static std::string identification, path;
  rsCmd->add_option("IDENTIFICATION", identification, "The instrument's identification")->required();
  rsCmd->add_option("PATH", path, "Menu path (titles joined by ':'; none for the general functions)");
  rsCmd->add_option("--folder", folder, "Folder holding the file");
  rsCmd->callback([&action] {
    action = [] {
      config::TRsdb rs;
      std::string error;
      if (!rs.Load(FolderOr(folder) + config::kRsDbFileName, &error)) {
        std::cerr << error << "\n";
        return 1;
      }
      const int first = rs.FindRs(identification, path);
      if (first < 0) {
        std::cout << "No RS functions.\n";
        return 1;
      }
      const int column = core::App().Settings()->LanguageIndex == 0 ? 0 : 1;
      for (int e = first; e < rs.EntryCount() && rs.RsEntryKey(e) == rs.RsEntryKey(first); ++e) {
        const auto& f = rs.Functions()[static_cast<size_t>(rs.RsEntryRow(e))];
        std::printf("%s  flags %.8X  types %.4X  %s\n", f.Code.c_str(), rs.RsEntryFlags(e),
                    static_cast<unsigned>(f.Types), f.TextA[static_cast<size_t>(column)].c_str());
      }
      return 0;
    };
  });
}

}  // namespace tarvio::app
