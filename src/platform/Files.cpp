/*
 * Reads whole files into memory under a size cap and replaces files so that a crash leaves either
 * the old or the new contents, using plain POSIX calls. Both readers open a descriptor and hand it
 * to ReadAllAndClose, which closes it on every path. WriteFileAtomic writes a temporary sibling,
 * flushes it, renames it over the target and then flushes the directory so that the rename itself
 * persists. KeepDamagedAside moves a file to an unused time-stamped name, and TFileLock holds an
 * exclusive flock for as long as it lives.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tarvio::platform {

namespace {
// The number of "-N" names tried before KeepDamagedAside gives up.
constexpr int kMaxAsideSuffix = 1000;

// Must run while errno still holds the failed call's code; a null error means the caller wants no
// text.
void SetError(std::string* error, const std::string& what, const std::string& path) {
  if (error) *error = what + " \"" + path + "\": " + std::strerror(errno);
}


// Reads what is left of an open descriptor and closes it; on failure the
// errno of the read, or EFBIG past kMaxReadBytes.
std::optional<std::string> ReadAllAndClose(int fd, int& failure) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The cap is checked before appending, so a file of exactly kMaxReadBytes is read whole, and
    // one byte more gives EFBIG.
    if (n < 0 || (n > 0 && out.size() + static_cast<size_t>(n) > kMaxReadBytes)) {
      failure = n < 0 ? errno : EFBIG;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}
}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetError(error, "Cannot open", path);
    return std::nullopt;
  }
  int failure = 0;
  auto out = ReadAllAndClose(fd, failure);
  // kMaxReadBytes >> 20 gives the cap in MiB, 256.
  if (!out && error) {
    *error = failure == EFBIG
                 ? "Cannot read \"" + path + "\": larger than " + std::to_string(kMaxReadBytes >> 20) + " MiB"
                 : "Cannot read \"" + path + "\": " + std::strerror(failure);
  }
  return out;
}

std::optional<std::string> ReadRegularFile(const std::string& path, std::string* error) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; fstat then refuses it as not
  // regular.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (error) *error = path + ": " + (errno == ELOOP ? "a symbolic link, not followed" : std::strerror(errno));
    return std::nullopt;
  }
  struct stat st {};
  // The check is made on the open descriptor, so the file checked is the file read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (error) *error = path + ": not a regular file";
    return std::nullopt;
  }
  int failure = 0;
  auto out = ReadAllAndClose(fd, failure);
  if (!out && error) *error = path + ": " + (failure == EFBIG ? "too large" : std::strerror(failure));
  return out;
}

bool WriteFileAtomic(const std::string& path, std::string_view bytes, std::string* error,
                     std::optional<unsigned> mode) {
  // mkstemp fills in the six X's in place; the file sits beside the target so that rename stays
  // within one file system.
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    SetError(error, "Cannot create a temporary file for", path);
    return false;
  }
  // The mode asked for, else the permissions of the file being replaced,
  // else the usual ones (mkstemp made it 0600).
  struct stat st {};
  ::fchmod(fd, mode ? *mode : ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644);
  const char* p = bytes.data();
  size_t left = bytes.size();
  // write may take fewer bytes than asked, so the loop resumes at the remainder; a zero return
  // counts as failure, so the loop cannot spin.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetError(error, "Cannot write", path);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The descriptor is closed whatever the flush says.
  bool flushed = ::fsync(fd) == 0;
  if (!flushed) SetError(error, "Cannot flush", path);
  // A close failure only sets the message when fsync succeeded, so the first reason is the one
  // reported.
  if (::close(fd) != 0 && flushed) {
    SetError(error, "Cannot flush", path);
    flushed = false;
  }
  if (!flushed) {
    ::unlink(tmp.c_str());
    return false;
  }
  // rename replaces the target in one step: readers see the old or the new file, never part of
  // one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    SetError(error, "Cannot replace", path);
    ::unlink(tmp.c_str());
    return false;
  }
  const auto slash = path.find_last_of('/');
  // The target's folder: "a/b" gives "a", "/b" gives "/", "b" gives ".". The result of its fsync
  // does not change the return value.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

std::optional<std::string> KeepDamagedAside(const std::string& path, std::string* error) {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  tm t{};
  ::localtime_r(&tv.tv_sec, &t);
  char stamp[32];
  // Two digits each for year, month, day, hour, minute and second, then milliseconds as four
  // digits: tv_usec 42500 gives "0042".
  std::snprintf(stamp, sizeof stamp, "%02d%02d%02d%02d%02d%02d%04d", t.tm_year % 100, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(tv.tv_usec / 1000));
  // Two files kept in the same millisecond get "-2", "-3"... A plain rename
  // would replace the first; the rename here refuses an existing target.
  for (int n = 1; n <= kMaxAsideSuffix; ++n) {
    const std::string aside = path + ".damaged-" + stamp + (n > 1 ? "-" + std::to_string(n) : std::string());
    // RENAME_NOREPLACE fails with EEXIST when the name is taken, and the loop tries the next
    // suffix.
    int rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the no-replace rename: a hard link fails on an
      // existing name just the same.
      rc = ::link(path.c_str(), aside.c_str());
      // The old name is removed only once the new link exists.
      if (rc == 0) ::unlink(path.c_str());
    }
    if (rc == 0) return aside;
    // Any error other than a taken name ends the loop, and errno still holds it for the message
    // below.
    if (errno != EEXIST) break;
  }
  SetError(error, "Cannot move aside", path);
  return std::nullopt;
}

TFileLock::TFileLock(const std::string& path, std::string* error) {
  // O_CREAT makes a missing lock file with 0600, less the umask.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    SetError(error, "Cannot open the lock file", path);
    return;
  }
  struct stat st {};
  // An existing lock file with group or other bits is narrowed to 0600.
  if (::fstat(fd_, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd_, 0600);
  // flock waits until no other holder remains; a signal only restarts the wait.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    SetError(error, "Cannot lock", path);
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

TFileLock::~TFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace tarvio::platform
