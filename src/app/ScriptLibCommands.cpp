// tarvio script lib: the user script libraries of user channels and user
// actions ("UserChannels.qxslib", "UserActions.qxslib" in the data folder).
#include <algorithm>
#include <iostream>
#include <iterator>
#include <sstream>

#include "app/ScriptLibCommands.h"
#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/TextIds.h"
#include "platform/Files.h"
#include "script/UserLibrary.h"

namespace tarvio::app {

namespace {

// Options of every 'script lib' subcommand. Each subcommand binds its arguments into the one
// instance below, and only one subcommand runs per call.
struct TLibOptions {
  bool actions = false;
  // Empty means the library of the chosen kind in the data folder.
  std::string file;  // another library file
  std::string name;
  std::string body;  // a file, or "-" for standard input
  // Stored with the body by 'store'. The default applies when --ident is not given.
  std::string ident = "QX";
  bool replace = false;
};

TLibOptions gLib;

// Builds a new library object on each call. With --file the path changes, but the display name
// still follows --actions.
script::TUserLibrary Library() {
  const auto kind = gLib.actions ? script::TLibraryKind::Actions : script::TLibraryKind::Channels;
  if (gLib.file.empty()) return script::TUserLibrary(kind);
  return script::TUserLibrary(gLib.file, script::LibraryDisplayName(kind));
}

void AddLibraryOptions(CLI::App* cmd) {
  cmd->add_flag("--actions", gLib.actions, "The user action library (default: the user channel library)");
  cmd->add_option("--file", gLib.file, "Another library file instead of the one in the data folder");
}

// Runs one library job: a library error is the job's failure.
template <class F>
int Guarded(F f) {
  // Only core::EQXError is turned into an exit code here; any other exception leaves the job.
  try {
    return f();
  } catch (const core::EQXError& e) {
    std::cerr << "tarvio: " << e.what() << "\n";
    return kExitFailed;
  }
}

int List() {
  auto lib = Library();
  auto names = lib.List();
  // An empty library is not a failure. The note goes to standard error and the exit code stays
  // kExitOk, so standard output stays empty.
  if (names.empty()) {
    std::string text = core::App().TextOr(core::text::LibraryEmpty, "The %s holds no items.");
    // Only the first "%s" is replaced; a text without one is printed unchanged.
    if (const auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, lib.DisplayName());
    std::cerr << text << "\n";
    return kExitOk;
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) std::cout << n << "\n";
  return kExitOk;
}

int Show() {
  const auto item = Library().Load(gLib.name);
  std::cout << item.body;
  // Keeps the output ending in a newline. An empty body prints one empty line, and a body already
  // ending in '\n' gets none added.
  if (item.body.empty() || item.body.back() != '\n') std::cout << "\n";
  return kExitOk;
}

int Store() {
  std::string body;
  if (gLib.body == "-") {
    // Reads standard input to its end, so the command waits until that input is closed.
    body.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    // A folder, a missing or unreadable file is named with its reason.
    std::string error;
    auto bytes = platform::ReadWholeFile(gLib.body, &error);
    if (!bytes) {
      std::cerr << "tarvio: the function body cannot be read: " << error << "\n";
      return kExitFailed;
    }
    body = std::move(*bytes);
  }
  auto lib = Library();
  // Indexed by the integer value of the returned TStoreWay, so the order of these texts must
  // follow the order of its enumerators.
  static const char* const kWays[] = {"stored", "replaced in place", "replaced at the end of the library",
                                      "stored; the library was packed with a larger index"};
  script::TStoreWay way{};
  try {
    way = lib.Store(gLib.name, {gLib.ident, body}, gLib.replace);
  } catch (const script::ELibraryItemExists&) {
    std::cerr << "tarvio: the " << lib.DisplayName() << " already holds \"" << gLib.name
              << "\"; nothing was stored (--replace replaces it)\n";
    return kExitFailed;
  }
  std::cout << "\"" << gLib.name << "\" " << kWays[static_cast<int>(way)] << " in " << lib.Path() << "\n";
  return kExitOk;
}

int Delete() {
  auto lib = Library();
  // A false result means there is no item of that name, and nothing was changed.
  if (!lib.Remove(gLib.name)) {
    std::cerr << "tarvio: the " << lib.DisplayName() << " has no item \"" << gLib.name << "\"; nothing was deleted\n";
    return kExitFailed;
  }
  std::cout << "\"" << gLib.name << "\" deleted from " << lib.Path() << "\n";
  return kExitOk;
}

}  // namespace

void RegisterScriptLibCommands(CLI::App& script, TAction& action) {
  auto* lib = script.add_subcommand("lib", "The user script libraries of user channels and user actions");
  // 'lib' alone is refused: exactly one of its subcommands must follow.
  lib->require_subcommand(1);

  auto* list = lib->add_subcommand("list", "Print the names of a library's items, sorted");
  AddLibraryOptions(list);
  // The callback only chooses the job. The caller runs action later, once all options are parsed
  // into gLib.
  list->callback([&action] { action = [] { return Guarded(List); }; });

  auto* show = lib->add_subcommand("show", "Print the function body of an item");
  show->add_option("name", gLib.name, "The item's name")->required();
  AddLibraryOptions(show);
  show->callback([&action] { action = [] { return Guarded(Show); }; });

  auto* store = lib->add_subcommand("store", "Store a function body under a name");
  store->add_option("name", gLib.name, "The item's name (1 to 255 characters)")->required();
  store->add_option("body", gLib.body, "File with the function body, or - for standard input")->required();
  store->add_option("--ident", gLib.ident, "The connection object's name kept with the body")
      ->capture_default_str();
  store->add_flag("--replace", gLib.replace, "Replace an item of that name");
  AddLibraryOptions(store);
  store->callback([&action] { action = [] { return Guarded(Store); }; });

  auto* del = lib->add_subcommand("delete", "Remove an item from a library");
  del->add_option("name", gLib.name, "The item's name")->required();
  AddLibraryOptions(del);
  del->callback([&action] { action = [] { return Guarded(Delete); }; });
}

}  // namespace tarvio::app
