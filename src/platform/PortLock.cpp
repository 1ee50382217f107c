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
#include <utility>

#include "platform/Text.h"
#include "platform/TrustedPath.h"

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

// What a lock file says and who wrote it.
struct TLockFileWord {
  bool present = false;
  int pid = 0;        // the PID it names (ASCII, blanks around it); 0 when it names none
  uid_t owner = 0;    // the user who wrote it
};

TLockFileWord ReadLockFile(const std::string& lockFile) {
  TLockFileWord word;
  const int fd = ::open(lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return word;
  struct stat st {};
  char text[64] = {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::read(fd, text, sizeof text - 1) >= 0;
  ::close(fd);
  if (!ok) return word;
  word.present = true;
  word.owner = st.st_uid;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (end != text && pid > 0 && pid <= INT_MAX) word.pid = static_cast<int>(pid);
  return word;
}

// The real and effective users of a process ("Uid:" of its status).
std::optional<std::pair<uid_t, uid_t>> ProcessUsers(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long real = 0, effective = 0;
    if (std::sscanf(line.c_str(), "Uid: %lu %lu", &real, &effective) == 2)
      return std::make_pair(static_cast<uid_t>(real), static_cast<uid_t>(effective));
  }
  return std::nullopt;
}

// Whether a lock file's word is believed: its process lives, is not this
// one, is the process of the user who wrote the file (or root wrote it)
// and, where its descriptors can be seen, has the device open. A user can
// write any PID into a file; only his own processes are his to name.
bool Believed(const TLockFileWord& word, const std::string& realDevice) {
  if (word.pid == 0 || word.pid == ::getpid() || !Alive(word.pid)) return false;
  if (word.owner != 0) {
    const auto users = ProcessUsers(word.pid);
    if (!users || (users->first != word.owner && users->second != word.owner)) return false;
  }
  return HasOpen(word.pid, realDevice);
}

// "a lock file by user nobody names PID 1, which does not hold the port: ignored"
std::string IgnoredText(const TLockFileWord& word) {
  const std::string by = "a lock file by user " + UserName(word.owner);
  if (word.pid == 0) return by + " names no process: ignored";
  return by + " names PID " + std::to_string(word.pid) +
         (Alive(word.pid) ? ", which does not hold the port: ignored" : ", which does not exist: ignored");
}

// The live process, not this one, that a lock file names and that still
// has the device open.
std::optional<TPortHolder> LockFileHolder(const std::string& lockFile, const std::string& realDevice) {
  const auto word = ReadLockFile(lockFile);
  if (!word.present || !Believed(word, realDevice)) return std::nullopt;
  return TPortHolder{word.pid, ProgramOf(word.pid)};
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

std::string LeftExclusiveText(const std::string& devicePath) {
  return devicePath + " is exclusive (TIOCEXCL) while no program holds it by flock or lock file: it was left "
                      "exclusive by a program that ended without releasing it (killed); only root may open it until "
                      "its other end is closed and opened again";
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
      const auto word = ReadLockFile(path);
      if (word.present && Believed(word, real)) {
        holder = TPortHolder{word.pid, ProgramOf(word.pid)};
        result = EBUSY;
        break;
      }
      // Another user's file is not ours to remove (nor can we in a sticky
      // folder): the flock alone keeps the port, and the file is named.
      if (word.present && word.owner != ::geteuid()) {
        note_ = IgnoredText(word) + " (" + path + " is not ours to remove; the port is held by its flock)";
        break;
      }
      if (attempt + 1 >= kLockFileAttempts) {
        note_ = "the stale lock file " + path + " could not be replaced";
        break;
      }
      ::unlink(path.c_str());  // ours and stale: its process is gone or has let the device go
    }
  }
  ::unlink(tmp.c_str());
  return result;
}

void TPortLock::Release() {
  if (lockFile_.empty()) return;
  if (ReadLockFile(lockFile_).pid == ::getpid()) ::unlink(lockFile_.c_str());
  lockFile_.clear();
}

}  // namespace tarvio::platform
