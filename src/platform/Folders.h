// Where the program finds its shipped files and keeps its working data.
#pragma once

#include <string>

namespace tarvio::platform {

// All folders end with '/'.
struct TFolders {
  std::string app;          // shipped files: language file, databases, profiles
  std::string data;         // working data of the user ($XDG_DATA_HOME/tarvio)
  std::string log;          // data + "logs/"
  std::string measurement;  // data + "data/"
  std::string config;       // settings ($XDG_CONFIG_HOME/tarvio)
};

// Resolves the folders from the environment. Each can be overridden:
// TARVIO_APP_DIR, TARVIO_DATA_DIR, TARVIO_LOG_DIR, TARVIO_MEASUREMENT_DIR,
// TARVIO_CONFIG_DIR. The shipped files are looked for beside an installed
// program (../share/tarvio) and then in the build tree's data folder.
// dataSubfolder names the program's folder under the XDG roots.
TFolders ResolveFolders(const std::string& dataSubfolder = "tarvio");

// The folder of the serial ports' UUCP lock files: TARVIO_LOCK_DIR, else
// /run/lock, else /var/lock. Shared by every program of the field: a test
// that overrides it sees only the programs started with the same override.
std::string PortLockFolder();

// The per-machine settings folder that only root may write (the program
// protection's record lives there): /etc/tarvio/.
inline constexpr const char* kMachineConfigFolder = "/etc/tarvio/";
// The folder asked for: TARVIO_MACHINE_DIR, else kMachineConfigFolder. A
// reader of the folder believes an override only where root alone could
// have written it (platform/TrustedPath.h).
std::string MachineConfigFolder();

// The root of the sysfs tree the serial ports' driver settings are read
// from and written to: TARVIO_SYSFS_DIR, else /sys.
std::string SysfsRoot();

// Creates a folder with all missing parents, each with mode (less the
// umask, unless exactMode); folders that exist keep theirs. False when it
// cannot.
bool CreateFolders(const std::string& path, unsigned mode = 0777, bool exactMode = false);

// The folder of the running program file, with a trailing '/'.
std::string ProgramFolder();

// Adds a trailing '/' when missing.
std::string WithSlash(std::string path);

}  // namespace tarvio::platform
