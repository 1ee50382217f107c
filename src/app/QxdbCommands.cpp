// tarvio qxdb: the device description database (list, find, generate an
// instrument's off-line menu, merge two files), and the off-line menu that
// `tarvio menu --offline` prints.
#include <algorithm>
#include <iostream>
#include <mutex>
#include <string_view>

#include "app/Commands.h"
#include "app/Interrupt.h"
#include "app/LinkOptions.h"
#include "config/SessionConfig.h"
#include "config/MenuPrint.h"
#include "config/MenuReader.h"
#include "config/Qxdb.h"
#include "config/QxdbMenu.h"
#include "config/RsDb.h"
#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/UserInterface.h"
#include "link/QXComm.h"

namespace tarvio::app {

namespace {

using config::PaddedIdentification;

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// The wait display is shown on construction and hidden in the destructor, so it also disappears
// when generation throws and the exception leaves the try block.
struct TWaitWindow {
  TWaitWindow(const std::string& text, int max) { core::UI().ShowWait(text, max, true); }
  ~TWaitWindow() { core::UI().HideWait(); }
};

// The database a command works on: the file named by --file, else the
// working copy (with the shipped file merged in on a new version).
config::TQxdb* OpenDatabase(const std::string& file, config::TQxdb& own) {
  // An empty --file selects the shared working copy; HasRoot false means it failed to load.
  if (file.empty()) {
    config::TQxdb& db = config::Qxdb();
    if (!db.HasRoot()) {
      std::cerr << "tarvio: the device database " << core::App().DataFolder << config::kQxdbFileName
                << " cannot be loaded (see the log)\n";
      return nullptr;
    }
    return &db;
  }
  // A named file is loaded into the caller's own object, so the returned pointer is valid only
  // while that object lives.
  std::string error;
  if (!own.Load(file, &error)) {
    std::cerr << "tarvio: " << error << "\n";
    return nullptr;
  }
  return &own;
}

int List(const std::string& file) {
  // The database mutex is held for the whole listing, because the working copy is shared.
  std::lock_guard lock(config::QxdbMutex());
  config::TQxdb own;
  config::TQxdb* db = OpenDatabase(file, own);
  if (!db) return kExitFailed;
  for (pugi::xml_node d = db->Root().child("Device"); d; d = d.next_sibling("Device")) {
    std::cout << Quoted(d.attribute("QXID").value());
    if (pugi::xml_attribute id2 = d.attribute("QXID2")) std::cout << " / " << Quoted(id2.value());
    if (pugi::xml_node menu = d.child("Menu")) {
      size_t items = 0;
      // Walks the menu subtree depth first without recursion: it descends to a first child,
      // otherwise climbs until a node with a next sibling, stopping at the menu. Example: children
      // I0000 and I0001, where I0001 holds I0002, give 2 items.
      for (pugi::xml_node n = menu.first_child(); n;) {
        // Item 0 is the menu's own title, not an item (as generate counts).
        if (n.type() == pugi::node_element && std::string_view(n.name()) != "I0000") ++items;
        if (n.first_child()) n = n.first_child();
        else {
          while (n && !n.next_sibling() && n != menu) n = n.parent();
          // Reaching the menu again (or a null node) ends the walk, so siblings of the menu itself
          // are never visited.
          if (!n || n == menu) break;
          n = n.next_sibling();
        }
      }
      std::cout << "  menu: " << items << " items";
    }
    if (pugi::xml_node scripts = d.child("Scripts")) {
      std::cout << "  scripts:";
      for (pugi::xml_node s = scripts.first_child(); s; s = s.next_sibling())
        if (s.type() == pugi::node_element) std::cout << " " << s.name();
    }
    std::cout << "\n";
  }
  return kExitOk;
}

int Find(const std::string& file, const std::string& id) {
  std::lock_guard lock(config::QxdbMutex());
  config::TQxdb own;
  config::TQxdb* db = OpenDatabase(file, own);
  if (!db) return kExitFailed;
  const config::TQxdbData d = db->FindDevice(PaddedIdentification(id));
  // The entry counts as missing only when every part is empty: no device, menu or scripts,
  // negative display type and language, and no image.
  if (!d.Device && !d.Menu && !d.Scripts && d.DisplayType < 0 && d.QXLanguage < 0 && d.Image.empty()) {
    std::cerr << "tarvio: the device database has no entry for " << Quoted(id) << "\n";
    return kExitFailed;
  }
  // Menu and scripts can come from another device node, so the QXID of their parent is printed
  // after "from".
  auto qxid = [](pugi::xml_node n) { return n ? Quoted(n.attribute("QXID").value()) : std::string("none"); };
  std::cout << "Device: " << qxid(d.Device) << "\n"
            << "Menu: " << (d.Menu ? "from " + qxid(d.Menu.parent()) : std::string("none")) << "\n"
            << "MaxMenuIndex: " << d.MaxMenuIndex << "\n"
            << "MaxDataIndex: " << d.MaxDataIndex << "\n"
            << "Scripts: " << (d.Scripts ? "from " + qxid(d.Scripts.parent()) : std::string("none")) << "\n";
  // With no scripts node, first_child returns a null node and the loop prints nothing.
  for (pugi::xml_node s = d.Scripts.first_child(); s; s = s.next_sibling())
    if (s.type() == pugi::node_element)
      std::cout << "  " << s.name() << ": " << s.attribute("NameENG").value() << " (" << s.attribute("File").value()
                << ")\n";
  std::cout << "DisplayType: " << d.DisplayType << "\n"
            << "QXLanguage: " << d.QXLanguage << "\n"
            << "LanguageCount: " << d.LanguageCount << "\n"
            << "Image: " << d.Image << "\n";
  return kExitOk;
}

int Generate(const TLinkOptions& link, const std::string& output) {
  link::TQXComm comm;
  // Connecting, attaching the session and starting to read all happen before the database lock is
  // taken, so the database stays locked only while the menu is generated and saved.
  if (!ConnectOrPrint(link, comm)) return kExitFailed;
  config::TSessionConfig session;
  session.AttachInstrument(comm);
  std::string why;
  if (!session.StartReading(&why)) {
    std::cerr << "tarvio: " << why << "\n";
    return kExitFailed;
  }
  config::TMenuReader& reader = *session.Reader();
  config::TGenerateOptions options;
  options.DisplayType = session.ReportedDisplayType();
  options.QXLanguage = session.ReportedLanguage();
  // The progress callback sets the wait display's maximum, then its position, and returns what
  // SetWaitPosition returns to the generator.
  options.Progress = [](int index, int max) {
    core::UI().SetWaitMax(max);
    return core::UI().SetWaitPosition(index);
  };
  // The identification is padded and then cut to kDeviceIdLength, and this form names the device
  // in the service file and in the messages.
  const std::string id = PaddedIdentification(reader.Identification()).substr(0, config::kDeviceIdLength);
  std::lock_guard lock(config::QxdbMutex());
  bool complete = false;
  std::string error;
  try {
    TWaitWindow wait("Generating the off-line menu for " + id, reader.Items().MaxIndex());
    if (output.empty()) {
      config::TQxdb& db = config::Qxdb();
      config::TQxdbData data = db.FindDevice(reader.Identification());
      complete = config::SaveMenuToQxdb(db, reader, data, true, options, &error);
    } else {
      config::TQxdb db;
      pugi::xml_node device = db.OpenServiceDevice(output, id, &error);
      if (device) {
        complete = config::GenerateOfflineMenu(reader, device, options);
        if (!db.CloseService(complete, &error)) complete = false;
        else if (!complete) error = "stopped";
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "tarvio: generating the off-line menu failed: " << e.what() << "\n";
    return kExitFailed;
  }
  if (!complete) {
    // Only the error text "stopped" selects the stopped exit code; any other failure gives
    // kExitFailed.
    if (error == "stopped") {
      std::cerr << "tarvio: generating the off-line menu was stopped; the database is unchanged\n";
      return StoppedExitCode();
    }
    std::cerr << "tarvio: the off-line menu could not be saved: " << error << "\n";
    return kExitFailed;
  }
  std::cout << "Off-line menu of " << Quoted(id) << " (" << reader.Items().MaxIndex() << " items) saved to "
            << (output.empty() ? core::App().DataFolder + config::kQxdbFileName : output) << "\n";
  return kExitOk;
}

}  // namespace

int PrintOfflineMenu(const std::string& id, bool values, const std::string& itemPath) {
  std::lock_guard lock(config::QxdbMutex());
  config::TQxdb& db = config::Qxdb();
  if (!db.HasRoot()) {
    // The recorded load error is preferred; without one, the message names the expected file path
    // instead.
    const std::string& why = config::QxdbLoadError();
    std::cerr << "tarvio: the device database cannot be loaded"
              << (why.empty() ? " (" + core::App().DataFolder + config::kQxdbFileName + ")" : ": " + why) << "\n";
    return kExitFailed;
  }
  // Checking for an off-line menu before LoadOffline gives a clear message instead of a session
  // error.
  if (!db.FindDevice(PaddedIdentification(id)).Menu) {
    std::cerr << "tarvio: the device database has no off-line menu for " << Quoted(id) << "\n";
    return kExitFailed;
  }
  // The menu an off-line session of this device holds.
  config::TSessionConfig session;
  try {
    session.LoadOffline(id);
  } catch (const core::EQXError& e) {
    std::cerr << "tarvio: " << e.what() << "\n";
    return kExitFailed;
  }
  config::TMItemList& items = session.Items();
  config::TMItem* root = nullptr;
  // With no path, root stays nullptr and is passed to MenuText as is.
  if (!itemPath.empty() && !(root = config::FindItemByPath(items, itemPath))) {
    std::cerr << "tarvio: the menu has no item \"" << itemPath << "\"\n";
    return kExitFailed;
  }
  const config::TRsdb& rsdb = config::Rsdb();
  std::cout << config::MenuText(items, root, values, config::TextDb(), [&rsdb](const config::TMItem& item) {
    std::vector<std::string> codes;
    if (item.RsFunction < 0) return codes;
    // Collects the distinct codes of the consecutive entries that share the key of entry
    // RsFunction. Example: entries 5, 6 and 7 with keys K, K and L and codes "A", "A" and "B" give
    // {"A"} when RsFunction is 5.
    const uint64_t key = rsdb.RsEntryKey(item.RsFunction);
    for (int e = item.RsFunction; e < rsdb.EntryCount() && rsdb.RsEntryKey(e) == key; ++e) {
      std::string c = rsdb.RsEntryCode(e);
      if (std::find(codes.begin(), codes.end(), c) == codes.end()) codes.push_back(std::move(c));
    }
    return codes;
  });
  return kExitOk;
}

void RegisterQxdbCommands(CLI::App& app, TAction& action) {
  auto* cmd = app.add_subcommand("qxdb", "The device description database (off-line menus, scripts)");
  // Exactly one of list, find, generate or merge must follow "qxdb".
  cmd->require_subcommand(1);
  // Statics keep the parsed values for the deferred actions; list and find share file, which is
  // safe because only one subcommand runs.
  static std::string file, id, output, newFile, targetFile;
  static TLinkOptions link;

  auto* list = cmd->add_subcommand("list", "List the devices of the database");
  list->add_option("--file", file, "A database file other than the working copy");
  list->callback([&action] { action = [] { return List(file); }; });

  auto* find = cmd->add_subcommand("find", "Show what the database holds for an identification");
  find->add_option("ID", id, "The identification as `tarvio identify` prints it")->required();
  find->add_option("--file", file, "A database file other than the working copy");
  find->callback([&action] { action = [] { return Find(file, id); }; });

  auto* generate = cmd->add_subcommand(
      "generate", "Read an instrument's menu and save it as its off-line menu in the working database");
  AddLinkOptions(generate, link, false);
  generate->add_option("--output", output,
                       "Save into this service-generated database file instead (created when missing)");
  generate->callback([&action] { action = [] { return Generate(link, output); }; });

  auto* merge = cmd->add_subcommand("merge", "Merge a database file into another (devices, menus, scripts)");
  merge->add_option("NEW", newFile, "The database with the new descriptions")->required();
  merge->add_option("TARGET", targetFile, "The database to update (created when missing)")->required();
  merge->callback([&action] {
    action = [] {
      std::string error;
      // On failure the message states that the target is unchanged, and the exit code is
      // kExitFailed.
      if (!config::MergeQxdb(newFile, targetFile, &error)) {
        std::cerr << "tarvio: merging failed, " << targetFile << " is unchanged: " << error << "\n";
        return kExitFailed;
      }
      std::cout << "Merged " << newFile << " into " << targetFile << "\n";
      return kExitOk;
    };
  });
}

}  // namespace tarvio::app
