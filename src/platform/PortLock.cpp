#include "platform/PortLock.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/Text.h"

namespace tarvio::platform {

namespace {

// How often a stale lock file is removed and the lock taken again before
// giving up (another program may be taking it over at the same moment).
constexpr int kLockFileAttempts = 3;

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

bool Alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::string ProgramOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return TrimmedRight(name);
}

// Whether the process has the device open. A process whose descriptors
// cannot be read (another user's) is taken at its lock file's word.
bool HasOpen(int pid, const std::string& realDevice) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno != ENOENT;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[PATH_MAX];
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::string(target, static_cast<size_t>(n)) == realDevice) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The PID a lock file names (ASCII, blanks around it); 0 when it names none.
int LockFilePid(const std::string& lockFile) {
  std::ifstream in(lockFile);
  char text[64] = {};
  in.read(text, sizeof text - 1);
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (end == text || pid <= 0 || pid > INT_MAX) return 0;
  return static_cast<int>(pid);
}

// The live process, not this one, that a lock file names and that still
// has the device open.
std::optional<TPortHolder> LockFileHolder(const std::string& lockFile, const std::string& realDevice) {
  const int pid = LockFilePid(lockFile);
  if (pid == 0 || pid == ::getpid() || !Alive(pid) || !HasOpen(pid, realDevice)) return std::nullopt;
  return TPortHolder{pid, ProgramOf(pid)};
}

// The process that holds a flock on the device, from /proc/locks
// ("1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"; waiters carry "->").
std::optional<TPortHolder> FlockHolder(const std::string& realDevice) {
  struct stat st {};
  if (::stat(realDevice.c_str(), &st) != 0) return std::nullopt;
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("->") != std::string::npos || line.find("FLOCK") == std::string::npos) continue;
    char kind[16], mode[16], access[16];
    int pid = 0;
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    const char* colon = std::strchr(line.c_str(), ':');
    if (!colon ||
        std::sscanf(colon + 1, "%15s %15s %15s %d %x:%x:%lu", kind, mode, access, &pid, &major, &minor, &inode) != 7)
      continue;
    if (inode != st.st_ino || major != ::major(st.st_dev) || minor != ::minor(st.st_dev)) continue;
    if (pid == ::getpid()) continue;
    return TPortHolder{pid, ProgramOf(pid)};
  }
  return std::nullopt;
}

std::string LockPath(const std::string& lockFolder, const std::string& devicePath) {
  std::string folder = lockFolder;
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder + PortLockFileName(devicePath);
}

}  // namespace

std::string InUseText(const std::string& devicePath, const TPortHolder& holder) {
  return devicePath + " is in use by " + (holder.program.empty() ? std::string("another program") : holder.program) +
         " (PID " + std::to_string(holder.pid) + ")";
}

std::string PortLockFileName(const std::string& devicePath) {
  std::string name = RealPath(devicePath);
  if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  for (char& c : name)
    if (c == '/') c = '_';
  return "LCK.." + name;
}

std::optional<TPortHolder> FindPortHolder(const std::string& devicePath, const std::string& lockFolder) {
  const std::string real = RealPath(devicePath);
  if (auto holder = LockFileHolder(LockPath(lockFolder, devicePath), real)) return holder;
  return FlockHolder(real);
}

int TPortLock::Take(int fd, const std::string& devicePath, const std::string& lockFolder, TPortHolder& holder) {
  Release();
  note_.clear();
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    const auto other = FindPortHolder(devicePath, lockFolder);
    holder = other ? *other : TPortHolder{};
    return EBUSY;
  }
  return CreateLockFile(devicePath, lockFolder, holder);
}

// Written to a temporary name and linked to the lock file's name: the link
// fails when the file exists, so two programs never both think they made it.
int TPortLock::CreateLockFile(const std::string& devicePath, const std::string& lockFolder, TPortHolder& holder) {
  const std::string path = LockPath(lockFolder, devicePath);
  const std::string real = RealPath(devicePath);
  std::string tmp = path + ".tmp-XXXXXX";
  const int tfd = ::mkstemp(tmp.data());
  if (tfd < 0) {
    note_ = "no lock file in " + lockFolder + " (" + std::strerror(errno) + ")";
    return 0;
  }
  ::fchmod(tfd, 0644);  // others read who holds the port
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
  const bool written = ::write(tfd, text, static_cast<size_t>(n)) == n;
  ::close(tfd);
  int result = 0;
  if (!written) {
    note_ = "no lock file in " + lockFolder + " (" + std::strerror(errno) + ")";
  } else {
    for (int attempt = 0;; ++attempt) {
      if (::link(tmp.c_str(), path.c_str()) == 0) {
        lockFile_ = path;
        break;
      }
      if (errno != EEXIST) {
        note_ = "no lock file " + path + " (" + std::strerror(errno) + ")";
        break;
      }
      if (auto other = LockFileHolder(path, real)) {
        holder = *other;
        result = EBUSY;
        break;
      }
      if (attempt + 1 >= kLockFileAttempts) {
        note_ = "the stale lock file " + path + " could not be replaced";
        break;
      }
      ::unlink(path.c_str());  // stale: its process is gone or has let the device go
    }
  }
  ::unlink(tmp.c_str());
  return result;
}

void TPortLock::Release() {
  if (lockFile_.empty()) return;
  if (LockFilePid(lockFile_) == ::getpid()) ::unlink(lockFile_.c_str());
  lockFile_.clear();
}

}  // namespace tarvio::platform
