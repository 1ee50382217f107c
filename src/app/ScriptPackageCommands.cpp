// tarvio script package: make a script package, show what one holds,
// install it, list and remove installed ones.
#include <iostream>
#include <mutex>

#include "app/Commands.h"
#include "config/Qxdb.h"
#include "core/AppInfo.h"
#include "core/DayTime.h"
#include "core/Errors.h"
#include "core/TextIds.h"
#include "core/UserInterface.h"
#include "platform/Files.h"
#include "script/Packages.h"

#include <fstream>

namespace tarvio::app {

namespace {

// Wraps s in double quotes as it is, without escaping any quotes inside it.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Returns the part after the last '/': "pkg/lib/u.qxs" gives "u.qxs", and a name without '/' comes
// back whole.
std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The user's installation, or the program folder with --system (refused
// without the rights to write it).
bool ChooseTarget(bool system, script::TInstallTarget& target) {
  if (system) {
    // A non-empty text is the reason the program folder cannot be written. It is printed and no
    // target is chosen.
    if (const std::string why = script::SystemTargetRefusal(); !why.empty()) {
      std::cerr << "tarvio: " << why << "; install without --system for this user only\n";
      return false;
    }
    target = script::SystemTarget();
  } else {
    target = script::UserTarget();
  }
  return true;
}

// Filled by 'package make': the options go into source, and Make appends one entry per file to
// source.Files.
struct TMakeArgs {
  script::TPackageSource source;
  std::vector<std::string> files;
  std::string output;
};

// Every file is read before the package is made, so one unreadable file ends the command with
// nothing written. Entries are appended to a.source.Files, so one filled TMakeArgs is made into a
// package once.
int Make(TMakeArgs& a) {
  for (size_t i = 0; i < a.files.size(); ++i) {
    std::string why;
    const auto bytes = platform::ReadRegularFile(a.files[i], &why);
    if (!bytes) {
      std::cerr << "tarvio: " << why << "\n";
      return kExitFailed;
    }
    // The first file sits in the package's folder; a file below the first
    // one's folder keeps its folder relative to it, any other goes beside it.
    const std::string& f = a.files[i];
    // base is the first file's folder with its trailing '/', or "" when that file has no '/'.
    const size_t firstSlash = a.files[0].find_last_of('/');
    const std::string base = firstSlash == std::string::npos ? "" : a.files[0].substr(0, firstSlash + 1);
    const size_t slash = f.find_last_of('/');
    std::string folder;
    // Example with "pkg/main.qxs" first: "pkg/lib/u.qxs" gets folder "lib", "pkg/x.txt" gets ""
    // (its slash lies before the end of base), and "other/y.txt" gets "" because it is not below
    // "pkg/". With "main.qxs" first, base is "" and "lib/u.qxs" keeps "lib". The first file always
    // gets "".
    if (i > 0 && slash != std::string::npos && f.rfind(base, 0) == 0 && slash >= base.size())
      folder = f.substr(base.size(), slash - base.size());
    // A folder that UnsafeFolderReason objects to is dropped, so the file lands beside the script
    // instead of failing the command.
    if (!script::UnsafeFolderReason(folder).empty()) folder.clear();
    a.source.Files.push_back({FileNameOf(f), folder, *bytes});
  }
  std::string bytes;
  try {
    // The package is built in memory; a refusal from MakePackage is printed and nothing is
    // written.
    bytes = script::MakePackage(a.source);
  } catch (const core::EQXError& e) {
    std::cerr << "tarvio: " << e.what() << "\n";
    return kExitFailed;
  }
  std::string why;
  // The whole package goes to the output in one WriteFileAtomic call; a failure prints its reason.
  if (!platform::WriteFileAtomic(a.output, bytes, &why)) {
    std::cerr << "tarvio: " << why << "\n";
    return kExitFailed;
  }
  std::cout << "Wrote " << a.output << ": " << a.source.Files.size() << " files, " << bytes.size() << " bytes\n";
  return kExitOk;
}

int Info(const std::string& file) {
  // Opened in binary mode because the package is read as raw bytes.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "tarvio: " << file << " cannot be opened\n";
    return kExitFailed;
  }
  try {
    // A package that cannot be read at all is reported with the file's name through the outer
    // handler.
    const script::TScrPackInfo info = script::ReadPackageInfo(in);
    std::vector<std::string> paths;
    std::string refusal;
    // A refused file path does not stop the listing. The details are printed first, and the
    // refusal turns the exit code into a failure afterwards.
    try {
      paths = script::PackageFilePaths(info);
    } catch (const core::EQXError& e) {
      refusal = e.what();
    }
    std::cout << "ID: " << info.ID << "\n"
              << "NameCZE: " << info.NameCZE << "\n"
              << "NameENG: " << info.NameENG << "\n"
              << "Time: " << core::FormatDayCount(info.Time) << "\n"
              << "QXIDs:\n";
    for (const auto& q : info.QXIDs) std::cout << "  " << Quoted(q) << "\n";
    std::cout << "Files:\n";
    // Without checked paths, each file is shown as its stored Folder and FileName joined as they
    // are. With checked paths, paths[i] is taken to belong to info.Files[i].
    for (size_t i = 0; i < info.Files.size(); ++i)
      std::cout << "  " << (paths.empty() ? info.Files[i].Folder + info.Files[i].FileName : paths[i]) << "  ("
                << info.Files[i].Size << " bytes packed)\n";
    if (!refusal.empty()) {
      std::cerr << "tarvio: " << refusal << "\n";
      return kExitFailed;
    }
  } catch (const core::EQXError& e) {
    std::cerr << "tarvio: " << file << ": " << e.what() << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

int Install(const std::string& file, bool system, bool yes) {
  // The lock on config::QxdbMutex is held for the whole install, so the install does not overlap
  // other holders of that mutex.
  std::lock_guard lock(config::QxdbMutex());
  script::TInstallTarget target;
  if (!ChooseTarget(system, target)) return kExitFailed;
  // --yes only takes effect with the terminal interface; any other interface asks its question as
  // usual.
  if (yes)
    if (auto* term = dynamic_cast<core::TTerminalUI*>(&core::UI())) term->ForceAnswer(core::TAnswer::Yes);
  try {
    // A false result means the installation's question was answered no.
    if (!script::InstallScriptPackage(file, target, core::UI())) {
      std::cerr << "tarvio: the installation was declined; nothing was installed (--yes answers the question)\n";
      return kExitFailed;
    }
  } catch (const core::EQXError& e) {
    // The error is printed without the "tarvio:" prefix, followed by the localized not-installed
    // text.
    std::cerr << e.what() << "\n"
              << core::App().TextOr(core::text::package::NotInstalled, "The script package has not been installed.")
              << "\n";
    return kExitFailed;
  }
  std::cout << core::App().TextOr(core::text::package::Installed, "The script package has been installed.") << " ("
            << target.root << ")\n";
  return kExitOk;
}

int List(bool system) {
  script::TInstallTarget target;
  // Listing skips ChooseTarget and takes no lock, so --system here needs no rights to write the
  // program folder.
  if (system) target = script::SystemTarget();
  else target = script::UserTarget();
  try {
    for (const auto& p : script::InstalledPackages(target)) {
      // Prints one line per package (identifier, English name, time and its first file), then its
      // QXIDs indented.
      std::cout << p.ID << "  " << Quoted(p.NameENG) << "  " << core::FormatDayCount(p.Time) << "  "
                << (p.Files.empty() ? "" : p.Files[0]) << "\n";
      for (const auto& q : p.QXIDs) std::cout << "  " << Quoted(q) << "\n";
    }
  } catch (const core::EQXError& e) {
    std::cerr << "tarvio: " << e.what() << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

int Remove(const std::string& id, bool system) {
  // Takes the same lock as Install, and the same write-rights check for --system.
  std::lock_guard lock(config::QxdbMutex());
  script::TInstallTarget target;
  if (!ChooseTarget(system, target)) return kExitFailed;
  try {
    script::RemoveScriptPackage(id, target);
  } catch (const core::EQXError& e) {
    std::cerr << "tarvio: " << e.what() << "\n";
    return kExitFailed;
  }
  std::cout << "Removed " << id << "\n";
  return kExitOk;
}

}  // namespace

void RegisterScriptPackageCommands(CLI::App& script, TAction& action) {
  auto* package = script.add_subcommand("package", "Make, show, install, list and remove script packages (.qxspk)");
  package->require_subcommand(1);

  // Static, so the parsed values outlive this function: the action lambdas run later and capture
  // nothing.
  static TMakeArgs make;
  auto* mk = package->add_subcommand("make", "Make a script package of files (the first is the script)");
  mk->add_option("--id", make.source.ID, "The package's identifier: names the script in the description database")
      ->required();
  mk->add_option("--name-cze", make.source.NameCZE, "Display name in Czech")->required();
  mk->add_option("--name-eng", make.source.NameENG, "Display name in English")->required();
  // Each --qxid takes a single value, so several identifications need the option repeated.
  mk->add_option("--qxid", make.source.QXIDs, "An instrument identification (6 characters or more); repeat")
      ->required()
      ->allow_extra_args(false);
  mk->add_option("--folder", make.source.Folder, "The package's folder in the installation (default: the ID)");
  mk->add_option("files", make.files, "The files; the first is the script, the others keep their folder below it")
      ->required();
  mk->add_option("-o,--output", make.output, "The package file to write (.qxspk)")->required();
  // The callback only chooses Make as the job; Make runs once the whole command line is parsed.
  mk->callback([&action] { action = [] { return Make(make); }; });

  static std::string infoFile;
  auto* info = package->add_subcommand("info", "Show what a script package holds");
  info->add_option("file", infoFile, "The package (.qxspk)")->required();
  info->callback([&action] { action = [] { return Info(infoFile); }; });

  static std::string installFile;
  // Shared by install's options and read when its action runs.
  static bool installSystem = false, yes = false;
  auto* install = package->add_subcommand(
      "install", "Install a script package for this user (or into the program folder with --system)");
  install->add_option("file", installFile, "The package (.qxspk)")->required();
  install->add_flag("--yes", yes, "Answer the installation's question with yes");
  install->add_flag("--system", installSystem, "Install into the program folder (needs the rights to write it)");
  install->callback([&action] { action = [] { return Install(installFile, installSystem, yes); }; });

  static bool listSystem = false;
  auto* list = package->add_subcommand("list", "List the installed script packages");
  list->add_flag("--system", listSystem, "The packages installed into the program folder");
  list->callback([&action] { action = [] { return List(listSystem); }; });

  static std::string removeId;
  static bool removeSystem = false;
  auto* remove = package->add_subcommand("remove", "Remove an installed script package and its script references");
  remove->add_option("id", removeId, "The package's identifier")->required();
  remove->add_flag("--system", removeSystem, "A package installed into the program folder");
  remove->callback([&action] { action = [] { return Remove(removeId, removeSystem); }; });
}

}  // namespace tarvio::app
