#include "app/gui/PowerInhibitor.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <cstdio>
#include <unistd.h>

#include "core/Log.h"

namespace tarvio::gui {

namespace {

// The codes of the log line: the event (0: the query whether the computer
// may suspend) and its data (1: refused through the lock; 0: no lock).
void LogBroadcast(int event, int data) {
  char line[64];
  std::snprintf(line, sizeof line, "Power broadcast: %d, %d", event, data);
  core::Log(line);
}

}  // namespace

TPowerInhibitor::~TPowerInhibitor() { Release(); }

bool TPowerInhibitor::Take(const QString& why) {
  if (fd_ >= 0) return true;
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) {
    core::Log("No system bus: the computer may suspend while the program runs (" +
              bus.lastError().message().toStdString() + ")");
    LogBroadcast(0, 0);
    return false;
  }
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                     "org.freedesktop.login1.Manager", "Inhibit");
  call << QString("sleep") << QString("Tarvio") << why << QString("block");
  QDBusReply<QDBusUnixFileDescriptor> reply = bus.call(call, QDBus::Block, 3000);
  if (!reply.isValid() || !reply.value().isValid()) {
    core::Log("The sleep inhibitor was refused: " + reply.error().message().toStdString(), core::LogKind::Warning);
    LogBroadcast(0, 0);
    return false;
  }
  // The reply's descriptor closes with it: keep a copy for the run.
  fd_ = ::dup(reply.value().fileDescriptor());
  LogBroadcast(0, fd_ >= 0 ? 1 : 0);
  return fd_ >= 0;
}

void TPowerInhibitor::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace tarvio::gui
