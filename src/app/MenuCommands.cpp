// tarvio menu: read an instrument's configuration menu and print it; set,
// restore and store its settings.
#include <atomic>
#include <memory>
#include <optional>
#include <iostream>
#include <set>

#include "app/Commands.h"
#include "app/Interrupt.h"
#include "app/LinkOptions.h"
#include "app/MenuAccessOptions.h"
#include "app/Progress.h"
#include "app/SessionMenu.h"
#include "config/MenuPrint.h"
#include "config/MenuReader.h"
#include "config/SessionConfig.h"
#include "config/StoreInput.h"
#include "config/Storing.h"
#include "core/UserInterface.h"
#include "link/QXComm.h"
#include "platform/Files.h"

namespace tarvio::app {

namespace {

// A connected instrument with its menu read and, for writing, opened by
// its menu access (locked again when the session ends).
struct TMenuSession {
  // comm is declared first, so it exists when the constructor attaches config to it; members end
  // in reverse order, so access ends while the connection still exists.
  link::TQXComm comm;
  config::TSessionConfig config;
  // The prompt stays with the session, so RunStore can ask through it again after the menu was
  // read.
  std::unique_ptr<TCommandLineAccessPrompt> prompt;
  std::optional<access::TMenuAccess> access;
  TMenuSession() { config.AttachInstrument(comm); }
  config::TMItemList& Items() { return config.Items(); }
};

// Connects and reads the whole menu, first opening it for writing when
// menuAccess is given; 0 or the exit code.
int ReadMenu(const TLinkOptions& link, TMenuSession& s, const TMenuAccessOptions* menuAccess = nullptr) {
  // The identification is checked, which is ConnectOrPrint's default.
  if (!ConnectOrPrint(link, s.comm)) return kExitFailed;
  if (menuAccess) {
    s.prompt = std::make_unique<TCommandLineAccessPrompt>(*menuAccess);
    s.access.emplace(s.comm);
    // The menu is opened before it is read, and the granted level reaches the configuration before
    // the read starts.
    if (!OpenMenuAccessOrPrint(*s.access, *s.prompt)) return kExitFailed;
    s.config.SetAccessLevel(s.access->Level());
  }
  // The instrument keeps its menu open while the code comes again.
  return ReadWholeMenuOrPrint(s.config, [&s] {
    // Without menu access, as for plain printing or --dry-run, the callback does nothing.
    if (s.access) s.access->Tick();
  });
}

// Runs the passes, then reports what was written and what was not; the
// exit code.
int StoreAndReport(TMenuSession& s, config::TMItem* item, const TLinkOptions& link) {
  // The storer is fetched before RunStore; its Written, Refused, Stopped and Failure results, read
  // afterwards, feed the report.
  config::TMenuStorer& storer = *s.config.Storer();
  std::vector<std::string> notStored;
  const TStoreRun run = RunStore(s.config, item, s.access ? &*s.access : nullptr, s.prompt.get(), &notStored);
  const bool ok = run.ok, stillOpen = run.stillOpen;
  auto& items = s.Items();
  std::set<int> reported;
  for (const auto& w : storer.Written()) {
    config::TMItem* x = items.Get(w.Index);
    if (!x) continue;
    std::cout << "stored " << items.ItemPath(*x) << " = " << config::ItemValueText(*x);
    // Only writes made outside the second pass carry their pass name.
    if (w.Pass != config::TStorePass::Second) std::cout << " " << config::PassName(w.Pass);
    std::cout << "\n";
  }
  int unwritten = 0;
  // Refused items are those the instrument's rights keep from the PC; each one counts as
  // unwritten.
  for (const int16_t index : storer.Refused()) {
    config::TMItem* x = items.Get(index);
    if (!x) continue;
    std::cout << "not stored " << items.ItemPath(*x) << " = " << config::ItemValueText(*x)
              << " (the instrument's rights keep it from the PC)\n";
    ++unwritten;
  }
  // Index 0 is skipped; any other setting still marked changed after storing was not written and
  // is counted.
  for (size_t i = 1; i < items.Count(); ++i) {
    config::TMItem* x = items.Get(static_cast<int>(i));
    if (!x || x->IsGroup() || !x->IsChanged()) continue;
    std::cout << "not stored " << items.ItemPath(*x) << " = " << config::ItemValueText(*x) << "\n";
    ++unwritten;
  }
  PrintNewLinkParameters(s.comm, link);
  if (!stillOpen)
    std::cerr << "tarvio: the instrument no longer grants access to its menu after storing\n";
  // The checks come in order: a stop gives 128 plus the signal, then a failure, then unwritten
  // settings, each kExitFailed. Last, losing menu access turns an otherwise complete store into
  // kExitFailed.
  if (storer.Stopped()) {
    std::cerr << "tarvio: storing was stopped; the settings not stored are listed\n";
    return StoppedExitCode();
  }
  if (!ok) {
    std::cerr << "tarvio: storing failed: " << storer.Failure() << "\n";
    return kExitFailed;
  }
  if (unwritten > 0) {
    std::cerr << "tarvio: " << unwritten << " setting(s) were not stored (listed as \"not stored\")\n";
    return kExitFailed;
  }
  return stillOpen ? kExitOk : kExitFailed;
}

void RegisterSet(CLI::App* menu, TAction& action) {
  auto* cmd = menu->add_subcommand(
      "set", "Change settings and store them: PATH=VALUE with PATH as \"menu --values\" prints it");
  static TLinkOptions link;
  static std::vector<std::string> assignments;
  static bool dryRun = false;
  static TMenuAccessOptions menuAccess;
  AddLinkOptions(cmd, link, false);
  AddMenuAccessOptions(cmd, menuAccess);
  cmd->add_option("assignments", assignments,
                  "PATH=VALUE, e.g. \"KONFIG:LIMITY:LIM 2=250\": numbers with '.', list entries by their text, "
                  "check boxes as \"1[x] 2[ ]\" or the checked rows (\"1 3\", \"-\" none), texts")
      ->required();
  cmd->add_flag("--dry-run", dryRun, "Check the values against the instrument's menu; write nothing");
  cmd->footer(
      "Every value is checked before anything is written (exit 2 on a bad one). The output lists what was "
      "stored and what was not; exit 1 when anything could not be stored.");
  cmd->callback([&action] {
    action = [] {
      // Every assignment is split before connecting, so a malformed one exits 2 without touching
      // the instrument.
      std::vector<std::pair<std::string, std::string>> wanted;
      for (const auto& a : assignments) {
        std::string path, value;
        if (!config::SplitAssignment(a, path, value)) {
          std::cerr << "tarvio: \"" << a << "\" is not PATH=VALUE\n";
          return kExitUsage;
        }
        wanted.emplace_back(path, value);
      }
      TMenuSession s;
      // --dry-run reads the menu without opening menu access.
      if (const int rc = ReadMenu(link, s, dryRun ? nullptr : &menuAccess)) return rc;
      int bad = 0;
      // Every path is checked, so all bad values are reported in one run, not only the first.
      for (const auto& [path, value] : wanted) {
        config::TMItem* item = config::FindItemByPath(s.Items(), path);
        std::string error;
        if (!item) error = "the menu has no such item";
        else if (item->IsGroup()) error = "it is a group, not a setting";
        else if (!config::SetItemFromText(s.Items(), *item, value, error)) {}
        if (!error.empty()) {
          std::cerr << "tarvio: " << path << ": " << error << "\n";
          ++bad;
        }
      }
      if (bad) {
        std::cerr << "tarvio: nothing was written\n";
        return kExitUsage;
      }
      // What storing could not write is refused before anything is written.
      config::TMenuStorer& checker = *s.config.Storer();
      // Storability is checked only after every value is set. item cannot be null here, because
      // the first loop returned unless every path was found.
      for (const auto& [path, value] : wanted) {
        config::TMItem* item = config::FindItemByPath(s.Items(), path);
        if (const std::string why = checker.WhyNotStorable(*item); !why.empty()) {
          std::cerr << "tarvio: " << s.Items().ItemPath(*item) << " cannot be stored: " << why << "\n";
          ++bad;
        }
      }
      if (bad) {
        std::cerr << "tarvio: nothing was written\n";
        return kExitUsage;
      }
      // A dry run shows each value as it would be stored and writes nothing.
      if (dryRun) {
        for (const auto& [path, value] : wanted) {
          config::TMItem* item = config::FindItemByPath(s.Items(), path);
          std::cout << "would store " << s.Items().ItemPath(*item) << " = " << config::ItemValueText(*item) << "\n";
        }
        return kExitOk;
      }
      return StoreAndReport(s, nullptr, link);
    };
  });
}

void RegisterRestore(CLI::App* menu, TAction& action) {
  auto* cmd = menu->add_subcommand("restore", "Put the instrument's defaults back through its Restore list");
  static TLinkOptions link;
  static std::string kind;
  static TMenuAccessOptions menuAccess;
  AddLinkOptions(cmd, link, false);
  AddMenuAccessOptions(cmd, menuAccess);
  cmd->add_option("--kind", kind, "The Restore list's entry to apply (default: the one it shows)");
  cmd->callback([&action] {
    action = [] {
      TMenuSession s;
      if (const int rc = ReadMenu(link, s, &menuAccess)) return rc;
      // Get gives null when the menu has no Restore list.
      config::TMItem* restore = s.Items().Get(s.Items().RestoreItem());
      if (!restore) {
        std::cerr << "tarvio: the instrument's menu has no Restore list under its first item\n";
        return kExitFailed;
      }
      std::string error;
      // Without --kind, the list's current text is set again, which chooses the entry it shows.
      if (!config::SetItemFromText(s.Items(), *restore,
                                   kind.empty() ? config::ItemValueText(*restore) : kind, error)) {
        std::cerr << "tarvio: --kind: " << error << "\n";
        return kExitUsage;
      }
      // The Restore item is handed to RunStore through StoreAndReport.
      return StoreAndReport(s, restore, link);
    };
  });
}

void RegisterStore(CLI::App* menu, TAction& action) {
  auto* cmd = menu->add_subcommand("store", "Write the instrument's settings back as they are read");
  static TLinkOptions link;
  static bool all = false;
  static TMenuAccessOptions menuAccess;
  AddLinkOptions(cmd, link, false);
  AddMenuAccessOptions(cmd, menuAccess);
  cmd->add_flag("--all", all, "Every setting the PC may change (the only mode so far)");
  cmd->callback([&action] {
    action = [] {
      // Without --all, the command exits 2 before connecting.
      if (!all) {
        // A new run has no edits of its own: there is nothing but "all" to store.
        std::cerr << "tarvio: menu store writes the settings back as they are read: give --all "
                     "(to change settings, use \"tarvio menu set PATH=VALUE\")\n";
        return kExitUsage;
      }
      TMenuSession s;
      if (const int rc = ReadMenu(link, s, &menuAccess)) return rc;
      // Every setting is marked after the read, so the values just read are the ones written back.
      s.config.Storer()->MarkAllForStoring();
      return StoreAndReport(s, nullptr, link);
    };
  });
}

}  // namespace

void RegisterMenuCommands(CLI::App& app, TAction& action) {
  // The menu command keeps its options in statics bound by CLI11; set, restore and store register
  // under it with statics of their own.
  auto* cmd = app.add_subcommand("menu", "Read an instrument's configuration menu and print it; change settings");
  static TLinkOptions link;
  static bool tree = false, values = false;
  static std::string itemPath, dumpFile, offline;
  AddLinkOptions(cmd, link, false);
  // The subcommands take their own --port.
  auto* offlineOption = cmd->add_option("--offline", offline, "Print the off-line menu of the description database "
                                        "for this identification (as `tarvio identify` prints it) instead");
  // --port is optional at this level because --offline needs no instrument; the callback demands
  // it when neither is given.
  cmd->get_option("--port")->required(false)->excludes(offlineOption);
  auto* treeOption = cmd->add_flag("--tree", tree, "Print the menu as a tree with values and access levels (default)");
  cmd->add_flag("--values", values, "Print one \"path = value\" line per setting")->excludes(treeOption);
  cmd->add_option("--item", itemPath, "Only this item and what lies below it (titles joined by \":\")");
  cmd->add_option("--dump-tables", dumpFile, "Write the instrument's menu tables to this file (.tbl)")
      ->check([](const std::string& file) { return file.empty() ? std::string("a file name is needed") : ""; });
  // At most one of set, restore and store may follow.
  cmd->require_subcommand(0, 1);
  RegisterSet(cmd, action);
  RegisterRestore(cmd, action);
  RegisterStore(cmd, action);
  cmd->callback([cmd, &action] {
    // When a subcommand was given, its own callback sets the action.
    if (!cmd->get_subcommands().empty()) return;
    // Raised while parsing, like CLI11's own error for a missing required option.
    if (offline.empty() && link.port.empty()) throw CLI::RequiredError("--port");
    action = [] {
      // The off-line menu comes from the description database, and no connection is made.
      if (!offline.empty()) return PrintOfflineMenu(offline, values, itemPath);
      TMenuSession s;
      if (const int rc = ReadMenu(link, s)) return rc;
      if (!dumpFile.empty()) {
        std::string error;
        if (!platform::WriteFileAtomic(dumpFile, s.config.Reader()->DumpTablesText(), &error)) {
          std::cerr << "tarvio: cannot write " << dumpFile << ": " << error << "\n";
          return kExitFailed;
        }
        // With --dump-tables alone, only the file is written; --tree or --values prints the menu
        // as well.
        if (!tree && !values) return kExitOk;
      }
      config::TMItem* root = nullptr;
      // Without --item, root stays null and the whole menu is printed.
      if (!itemPath.empty() && !(root = config::FindItemByPath(s.Items(), itemPath))) {
        std::cerr << "tarvio: the menu has no item \"" << itemPath << "\"\n";
        return kExitFailed;
      }
      std::cout << config::MenuText(s.Items(), root, values, config::TextDb(),
                                    [&s](const config::TMItem& item) { return s.config.Reader()->RsCodesOf(item); });
      return kExitOk;
    };
  });
}

}  // namespace tarvio::app
