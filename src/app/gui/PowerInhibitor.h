// Keeping the computer awake while the program runs. A desktop under
// systemd asks logind before it suspends; a program that holds a "sleep"
// inhibitor lock of mode "block" makes logind refuse the suspend. That is
// how the program refuses the system's query whether it may suspend: it
// takes the lock at start (org.freedesktop.login1.Manager.Inhibit over the
// system bus) and keeps the returned file descriptor open until it ends.
#pragma once

#include <QString>

namespace tarvio::gui {

class TPowerInhibitor {
 public:
  TPowerInhibitor() = default;
  ~TPowerInhibitor();
  TPowerInhibitor(const TPowerInhibitor&) = delete;
  TPowerInhibitor& operator=(const TPowerInhibitor&) = delete;

  // Takes the lock; false when there is no system bus or logind refused
  // (logged, the program runs on).
  bool Take(const QString& why);
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace tarvio::gui
