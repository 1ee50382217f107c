#include "platform/PseudoTerminal.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include "platform/SerialPort.h"

namespace tarvio::platform {

namespace {
// The window size of a simulated line: no rows or columns (nothing
// shows it as a terminal), "QX" and "SIM" in the pixel fields.
constexpr unsigned short kMarkX = 0x5158;
constexpr unsigned short kMarkY = 0x0513;
}  // namespace

TPseudoTerminal::~TPseudoTerminal() { Close(); }

int TPseudoTerminal::MarkSimulatedLine() {
  if (master_ < 0) return EBADF;
  struct winsize size {};
  size.ws_xpixel = kMarkX;
  size.ws_ypixel = kMarkY;
  return ::ioctl(master_, TIOCSWINSZ, &size) == 0 ? 0 : errno;
}

bool IsMarkedSimulatedLine(int fd) {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return false;
  return size.ws_row == 0 && size.ws_col == 0 && size.ws_xpixel == kMarkX && size.ws_ypixel == kMarkY;
}

int TPseudoTerminal::Open(const std::string& linkPath) {
  Close();
  char name[PATH_MAX] = {};
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
    master_ = slave_ = -1;
    return errno;
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  slavePath_ = name;
  if (const int e = MakeTerminalRaw(slave_)) {
    Close();
    return e;
  }
  if (!linkPath.empty()) {
    // Only a link (one left by an earlier run) is replaced; a file or
    // folder of that name is the user's and stays.
    struct stat st {};
    if (::lstat(linkPath.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        Close();
        return EEXIST;
      }
      ::unlink(linkPath.c_str());
    }
    if (::symlink(slavePath_.c_str(), linkPath.c_str()) != 0) {
      const int e = errno;
      Close();
      return e;
    }
    linkPath_ = linkPath;
  }
  return 0;
}

void TPseudoTerminal::Close() {
  if (!linkPath_.empty()) {
    // Removed only while it still points at this terminal.
    char target[256];
    const ssize_t n = ::readlink(linkPath_.c_str(), target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == slavePath_) ::unlink(linkPath_.c_str());
  }
  linkPath_.clear();
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
  master_ = slave_ = -1;
  slavePath_.clear();
}

}  // namespace tarvio::platform
