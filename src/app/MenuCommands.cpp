// tarvio menu: read an instrument's configuration menu and print it.
#include <iostream>

#include "app/Commands.h"
#include "app/Interrupt.h"
#include "app/LinkOptions.h"
#include "config/CommMenuMemory.h"
#include "config/MenuPrint.h"
#include "config/MenuReader.h"
#include "config/RsDb.h"
#include "core/UserInterface.h"
#include "link/QXComm.h"
#include "platform/Files.h"

namespace tarvio::app {

namespace {

// Hides the wait window however the read ends.
struct TWaitWindow {
  TWaitWindow(const std::string& text, int max) { core::UI().ShowWait(text, max, true); }
  ~TWaitWindow() { core::UI().HideWait(); }
};

}  // namespace

void RegisterMenuCommands(CLI::App& app, TAction& action) {
  auto* cmd = app.add_subcommand("menu", "Read an instrument's configuration menu and print it");
  static TLinkOptions link;
  static bool tree = false, values = false;
  static std::string itemPath, dumpFile, offline;
  AddLinkOptions(cmd, link, false);
  auto* offlineOption = cmd->add_option("--offline", offline, "Print the off-line menu of the description database "
                                        "for this identification (as `tarvio identify` prints it) instead");
  cmd->get_option("--port")->required(false)->excludes(offlineOption);
  auto* treeOption = cmd->add_flag("--tree", tree, "Print the menu as a tree with values and access levels (default)");
  cmd->add_flag("--values", values, "Print one \"path = value\" line per setting")->excludes(treeOption);
  cmd->add_option("--item", itemPath, "Only this item and what lies below it (titles joined by \":\")");
  cmd->add_option("--dump-tables", dumpFile, "Write the instrument's menu tables to this file (.tbl)")
      ->check([](const std::string& file) { return file.empty() ? std::string("a file name is needed") : ""; });
  cmd->callback([&action] {
    if (offline.empty() && link.port.empty()) throw CLI::RequiredError("--port");
    action = [] {
      if (!offline.empty()) return PrintOfflineMenu(offline, values, itemPath);
      link::TQXComm comm;
      if (!ConnectOrPrint(link, comm)) return 1;
      config::TCommMenuMemory memory(comm);
      config::TMenuReader reader(memory);
      config::StartMenuReading(reader, memory);
      if (!reader.Base.Has(config::cap::MenuBase)) {
        std::cerr << "tarvio: the instrument (" << comm.Identification()
                  << ") has no configuration menu the program can read: it does not answer the menu-base queries\n";
        return 1;
      }
      reader.RsDb = &config::Rsdb();
      // The display settings: the first value is the display type, the second
      // the text language; an instrument that does not tell gets 0 for both.
      int32_t display = -1, language = -1, limits = 0;
      comm.Memory().ReadLocaleInfo(display, language, limits);
      reader.Display = display >= 0 && display < config::kDisplayTypes ? display : 0;
      reader.TextLanguage = language >= 0 && language < config::kDeviceLanguages ? language : 0;
      bool complete = false;
      {
        TWaitWindow wait("Reading the menu", reader.Items.MaxIndex);
        complete = reader.ReadWholeMenu([](int index, int max) {
          core::UI().SetWaitMax(max);
          return core::UI().SetWaitPosition(index);
        });
      }
      if (!complete) {
        std::cerr << "tarvio: reading the menu was stopped\n";
        return StoppedExitCode();
      }
      if (!dumpFile.empty()) {
        std::string error;
        if (!platform::WriteFileAtomic(dumpFile, reader.DumpTablesText(), &error)) {
          std::cerr << "tarvio: cannot write " << dumpFile << ": " << error << "\n";
          return 1;
        }
        if (!tree && !values) return 0;
      }
      config::TMItem* root = nullptr;
      if (!itemPath.empty() && !(root = config::FindItemByPath(reader.Items, itemPath))) {
        std::cerr << "tarvio: the menu has no item \"" << itemPath << "\"\n";
        return 1;
      }
      std::cout << config::MenuText(reader.Items, root, values, config::TextDb(),
                                    [&reader](const config::TMItem& item) { return reader.RsCodesOf(item); });
      return 0;
    };
  });
}

}  // namespace tarvio::app
