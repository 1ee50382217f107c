// Long work (reading a menu, storing, an upload, an RTC download, opening a
// connection) runs on a worker thread while a progress dialog with a cancel
// button shows; the windows keep painting and the measurement views keep
// refreshing. The work never touches a widget: it reports through its
// control, which the dialog reads on the user-interface thread.
//
// No modal box ever opens under a job's progress dialog: the worker's
// messages are kept, and a question the worker asks (AskUser) is one queued
// request the job serves on the user-interface thread with its progress
// dialog hidden and its timer stopped, the kept messages shown first. The
// dialog comes back once the answer is given.
#pragma once

#include <QString>
#include <functional>
#include <string>

#include "core/UserInterface.h"

class QWidget;

namespace tarvio::gui {

class TJobControl {
 public:
  virtual ~TJobControl() = default;
  virtual void SetText(const std::string& text) = 0;
  // max 0: no bar, only the text.
  virtual void SetRange(int max) = 0;
  virtual void SetPosition(int position) = 0;
  // True once the user pressed cancel: the work stops at its next step.
  virtual bool Cancelled() const = 0;
};

// How a job treats the measurement thread: Pause holds it paused while the
// work talks to an instrument, and lets it run again while a question of
// the work waits for the user (recordings never stop behind a dialog).
enum class TJobPause { None, Pause };

// Runs work and returns its result (false when it raised; the exception's
// text is then shown). The dialog appears only when the work takes longer
// than a moment. Call on the user-interface thread; nested calls are fine.
bool RunJob(QWidget* parent, const QString& title, const std::function<bool(TJobControl&)>& work,
            TJobPause pause = TJobPause::None);

// On a job's worker: its messages are kept and shown once the progress
// dialog is out of the way (before the job's next question, or after the
// job); true when the message was kept. False on any other thread.
bool KeepJobMessage(core::TMessageKind kind, const std::string& text);

// Asks the user: ask runs on the user-interface thread and opens its
// dialog over `over` (null: the caller's own window). From a job's worker
// it is the job's one queued question (see above) and waits for the
// answer; on the user-interface thread it runs at once; on any other
// thread it is carried there with a blocking call.
void AskUser(const std::function<void(QWidget* over)>& ask);

// How many jobs run now (read on the user-interface thread): windows that
// follow the sessions leave their shape alone meanwhile.
int JobsRunning();

// The window a box opened now goes over: the asking job's window while a
// job's question is served, otherwise fallback.
QWidget* QuestionParent(QWidget* fallback);

}  // namespace tarvio::gui
