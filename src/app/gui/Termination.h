// SIGTERM (the desktop's logout and shutdown, `kill`) and SIGHUP as a
// request to close the program in order: the handler only writes a byte
// into a socket pair, and the user-interface thread, woken by it, emits
// Requested, which the main window turns into its close command (the
// autosave of the workspace, the recordings' end marks).
//
// Threads: the handler runs on whatever thread the signal lands on and
// touches nothing but the socket; the notifier and the signal belong to the
// user-interface thread. One watcher at a time per process.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace tarvio::gui {

class TTerminationWatcher : public QObject {
  Q_OBJECT
 public:
  explicit TTerminationWatcher(QObject* parent = nullptr);
  // Puts back the handlers that were installed before.
  ~TTerminationWatcher() override;

 signals:
  // A termination signal arrived (once per signal).
  void Requested(int signal);

 private:
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace tarvio::gui
