// One program per serial port. Linux lets any number of programs open a
// tty; those of our field agree on two signs that a port is taken: an
// advisory flock on the device and a UUCP lock file ("LCK..ttyUSB0" in the
// lock folder, holding the holder's PID as ten digits and a newline), as
// minicom, tio and the ModemManager-aware tools use. A lock file whose
// process is gone (or no longer has the device open) is stale and taken
// over when it is ours; one written by another user for a process that is
// not his is not believed, and left where it is. flock ends with its
// holder, even one killed with SIGKILL.
#pragma once

#include <optional>
#include <string>

namespace tarvio::platform {

// The program that holds a port, as the system names it.
struct TPortHolder {
  int pid = 0;
  std::string program;  // the process's command name; empty when unknown
};

// "/dev/ttyUSB0 is in use by tarvio (PID 1234)".
std::string InUseText(const std::string& devicePath, const TPortHolder& holder);

// The lock file of a device: "LCK.." and the device's path below /dev with
// '/' as '_' ("LCK..ttyUSB0", "LCK..pts_3"); symbolic links are followed,
// so every name of one device has one lock file.
std::string PortLockFileName(const std::string& devicePath);

// The process other than this one that holds the device: the live holder of
// its lock file, else the holder of a flock on it. Empty when it is free.
std::optional<TPortHolder> FindPortHolder(const std::string& devicePath, const std::string& lockFolder);

// Why a device that nobody holds refuses to open (EBUSY): a holder killed
// before it could clear TIOCEXCL left it exclusive.
std::string LeftExclusiveText(const std::string& devicePath);

// The lock a program holds on an open device.
class TPortLock {
 public:
  TPortLock() = default;
  ~TPortLock() { Release(); }
  TPortLock(const TPortLock&) = delete;
  TPortLock& operator=(const TPortLock&) = delete;

  // Takes the flock on fd (the device, opened) and then the lock file.
  // 0; EBUSY with holder set when another program has either; another errno
  // when flock itself fails. A lock folder that cannot be written leaves the
  // flock alone in force, said in Note().
  int Take(int fd, const std::string& devicePath, const std::string& lockFolder, TPortHolder& holder);
  // Removes the lock file while it still names this process; the flock
  // ends when the device is closed.
  void Release();
  // Why there is no lock file (empty when there is one).
  const std::string& Note() const { return note_; }

 private:
  int CreateLockFile(const std::string& devicePath, const std::string& lockFolder, TPortHolder& holder);
  std::string lockFile_;
  std::string note_;
};

}  // namespace tarvio::platform
