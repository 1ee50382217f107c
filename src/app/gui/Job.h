// Long work (reading a menu, storing, an upload, an RTC download, opening a
// connection) runs on a worker thread while a progress dialog with a cancel
// button shows; the windows keep painting and the measurement views keep
// refreshing. The work never touches a widget: it reports through its
// control, which the dialog reads on the user-interface thread.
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

// Runs work and returns its result (false when it raised; the exception's
// text is then shown). The dialog appears only when the work takes longer
// than a moment. Call on the user-interface thread; nested calls are fine.
bool RunJob(QWidget* parent, const QString& title, const std::function<bool(TJobControl&)>& work);

// On a job's worker: its messages are kept and shown once the progress
// dialog has closed (a box behind the modal dialog would be out of reach
// and the window would look hung); true when the message was kept. False
// on any other thread.
bool KeepJobMessage(core::TMessageKind kind, const std::string& text);
// On a job's worker: the job's progress dialog, over which its questions
// are asked (null on any other thread).
QWidget* JobDialog();

}  // namespace tarvio::gui
