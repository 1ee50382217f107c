// Whole-file reads and crash-safe writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvio::platform {

// Every file the program reads is far smaller; a larger one (or a device
// that never ends, such as /dev/zero) is refused rather than read into memory.
constexpr size_t kMaxReadBytes = size_t(256) << 20;

// Reads a whole file; empty optional (and the reason in error) when it
// cannot be read or is larger than kMaxReadBytes.
std::optional<std::string> ReadWholeFile(const std::string& path, std::string* error = nullptr);

// Reads a regular file without following a symbolic link at its place (the
// file is read through the descriptor that was checked, never by its name
// again); empty optional and "PATH: reason" in error for a link, anything
// but a regular file, or a file larger than kMaxReadBytes.
std::optional<std::string> ReadRegularFile(const std::string& path, std::string* error = nullptr);

// Writes to a temporary file beside the target, flushes it to the disk and
// renames it over the target, so a failed write never damages what was
// there. The file keeps the permissions of the one it replaces (new: 0644),
// or gets mode when one is given; the temporary file is 0600 until then.
// Returns false with the reason in error.
bool WriteFileAtomic(const std::string& path, std::string_view bytes, std::string* error = nullptr,
                     std::optional<unsigned> mode = std::nullopt);

// Renames a damaged file to "PATH.damaged-STAMP" (STAMP the local time to
// the millisecond, YYMMDDhhmmssmmmm; "-2", "-3"... added when that name is
// taken) so that nothing written later replaces it. Returns the new name;
// empty optional (and the reason in error) when the file cannot be renamed.
std::optional<std::string> KeepDamagedAside(const std::string& path, std::string* error = nullptr);

// An advisory lock (flock) on a lock file, held for the object's lifetime:
// programs that read, change and write a shared file take it around the
// three steps. The lock file is created when missing and left in place.
class TFileLock {
 public:
  // Waits for the lock; Locked() is false (and error says why) when the
  // lock file cannot be opened or locked. The lock file is created 0600 (a
  // wider one is narrowed): nobody else needs it.
  explicit TFileLock(const std::string& path, std::string* error = nullptr);
  ~TFileLock();
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;
  bool Locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace tarvio::platform
