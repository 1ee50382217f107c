/*
 * Works out the program's folders from environment overrides, the XDG variables and the running
 * executable's location. ResolveFolders fills TFolders: app from its override, else the installed
 * share folder beside the program, else the program's own folder; data and config from their
 * overrides, else the XDG roots under HOME; log and measurement beneath data unless overridden.
 * Every folder returned passes through WithSlash except SysfsRoot's. CreateFolders builds a path
 * one component at a time with the given mode.
 */
#include "platform/Folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tarvio::platform {

namespace fs = std::filesystem;

std::string WithSlash(std::string path) {
  // An empty path becomes "/"; "a" becomes "a/" and "a/" is unchanged.
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // Unset and empty variables both count as absent, so setting one to "" does not override
  // anything.
  return v && *v ? std::string(v) : std::string();
}

std::string HomeDir() {
  std::string home = Env("HOME");
  // Without HOME the data folder becomes /tmp/.local/share/tarvio/.
  return home.empty() ? std::string("/tmp") : home;
}

bool IsDir(const std::string& p) {
  std::error_code ec;
  // The error_code form yields false for a missing or unreadable path instead of throwing.
  return fs::is_directory(p, ec);
}
}  // namespace

std::string ProgramFolder() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  // Without the link the folder is "./", relative to the working directory.
  if (ec) return "./";
  return WithSlash(exe.parent_path().string());
}

TFolders ResolveFolders(const std::string& dataSubfolder) {
  TFolders f;
  f.app = Env("TARVIO_APP_DIR");
  if (f.app.empty()) {
    const std::string exeDir = ProgramFolder();
    // exeDir ends with '/': /usr/bin/../share/tarvio, which weakly_canonical turns into
    // /usr/share/tarvio.
    const std::string installed = exeDir + "../share/" + dataSubfolder;
    if (IsDir(installed))
      f.app = fs::weakly_canonical(installed).string();
#ifdef TARVIO_BUILD_DATA_DIR
    else if (IsDir(TARVIO_BUILD_DATA_DIR))
      f.app = TARVIO_BUILD_DATA_DIR;
#endif
    else
      f.app = exeDir;
  }
  f.app = WithSlash(f.app);

  f.data = Env("TARVIO_DATA_DIR");
  if (f.data.empty()) {
    std::string root = Env("XDG_DATA_HOME");
    if (root.empty()) root = HomeDir() + "/.local/share";
    // With XDG_DATA_HOME unset and HOME=/home/u this gives /home/u/.local/share/tarvio.
    f.data = WithSlash(root) + dataSubfolder;
  }
  f.data = WithSlash(f.data);

  f.log = Env("TARVIO_LOG_DIR");
  f.log = f.log.empty() ? f.data + "logs/" : WithSlash(f.log);
  f.measurement = Env("TARVIO_MEASUREMENT_DIR");
  f.measurement = f.measurement.empty() ? f.data + "data/" : WithSlash(f.measurement);

  f.config = Env("TARVIO_CONFIG_DIR");
  if (f.config.empty()) {
    std::string root = Env("XDG_CONFIG_HOME");
    if (root.empty()) root = HomeDir() + "/.config";
    f.config = WithSlash(root) + dataSubfolder;
  }
  f.config = WithSlash(f.config);
  return f;
}

std::string PortLockFolder() {
  const std::string folder = Env("TARVIO_LOCK_DIR");
  if (!folder.empty()) {
    // Its result is not checked; the folder name is returned either way.
    CreateFolders(folder);
    return WithSlash(folder);
  }
  return IsDir("/run/lock") ? "/run/lock/" : "/var/lock/";
}

std::string MachineConfigFolder() {
  const std::string folder = Env("TARVIO_MACHINE_DIR");
  return folder.empty() ? kMachineConfigFolder : WithSlash(folder);
}

std::string SysfsRoot() {
  const std::string root = Env("TARVIO_SYSFS_DIR");
  // No trailing slash is added here.
  return root.empty() ? "/sys" : root;
}

bool CreateFolders(const std::string& path, unsigned mode, bool exactMode) {
  if (path.empty()) return false;
  // Each missing folder from the top down, made with the mode
  // (create_directories would give them 0777).
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    // mkdir applies the umask; chmod runs only on a folder this call made, so existing ones keep
    // their mode.
    if (!IsDir(part) && ::mkdir(part.c_str(), static_cast<mode_t>(mode)) == 0 && exactMode)
      ::chmod(part.c_str(), static_cast<mode_t>(mode));
    if (slash == std::string::npos) break;
  }
  // Success is judged by the whole path being a folder at the end, so one made meanwhile by
  // another process counts too.
  return IsDir(path);
}

}  // namespace tarvio::platform
