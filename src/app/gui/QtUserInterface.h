// The user-interface interface of core as Qt dialogs: message boxes,
// questions and the wait window (a progress dialog whose stop button shows
// when the operation allows stopping).
//
// Threads: safe to call from any thread. On the user-interface thread the
// dialogs run directly. A job's worker (a RunJob work) keeps its messages
// with the job, which shows them once its progress dialog is out of the
// way; its questions are the job's queued questions (AskUser), asked with
// the progress dialog hidden, the kept messages first. The measurement thread
// never waits on the user interface (the user-interface thread may be
// joining it): its messages are posted without waiting and its questions
// get the default answer (logged). The wait window's state is guarded by
// mutex_; its dialog is touched on the user-interface thread only.
#pragma once

#include <QPointer>
#include <QProgressDialog>
#include <QWidget>
#include <atomic>
#include <mutex>

#include "core/UserInterface.h"

namespace tarvio::gui {

class TQtUserInterface : public core::TWaitState {
 public:
  explicit TQtUserInterface(QWidget* parent = nullptr) : parent_(parent) {}
  ~TQtUserInterface() override;
  void SetParent(QWidget* parent) { parent_ = parent; }

  void ShowMessage(core::TMessageKind kind, const std::string& text) override;
  core::TAnswer AskQuestion(const std::string& text, core::TButtons buttons) override;

  void ShowWait(const std::string& message, int progressMax, bool allowStop) override;
  void SetWaitText(const std::string& message) override;
  void SetWaitMax(int max) override;
  bool SetWaitPosition(int position) override;
  void HideWait() override;

  // The wait window's dialog while it is shown (tests).
  QProgressDialog* WaitDialog() const { return dialog_; }

 protected:
  void DrawWait() override;
  void EraseWait() override;

 private:
  // The dialog brought in line with the state: at once on the
  // user-interface thread, else posted there.
  void Follow();
  // On the user-interface thread: the dialog brought in line with the state.
  void UpdateDialog();
  // Runs f on the user-interface thread and waits for it (directly when
  // called there).
  template <class F>
  void OnUiThread(F&& f);

  QPointer<QWidget> parent_;
  std::mutex mutex_;  // guards the wait state of the base; never held while the dialog changes
  QPointer<QProgressDialog> dialog_;
  std::atomic<bool> updatePosted_{false};
};

}  // namespace tarvio::gui
