#include "platform/PseudoTerminal.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/SerialPort.h"

namespace tarvio::platform {

TPseudoTerminal::~TPseudoTerminal() { Close(); }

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
    ::unlink(linkPath.c_str());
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
  if (!linkPath_.empty()) ::unlink(linkPath_.c_str());
  linkPath_.clear();
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
  master_ = slave_ = -1;
  slavePath_.clear();
}

}  // namespace tarvio::platform
