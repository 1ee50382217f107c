#include "app/gui/QtUserInterface.h"

#include <QApplication>
#include <QMessageBox>
#include <QProgressDialog>
#include <QThread>

#include "app/gui/GuiText.h"
#include "app/gui/Job.h"
#include "core/Log.h"

namespace tarvio::gui {

namespace {

bool OnUserInterfaceThread() {
  return !QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread();
}

QString Caption(core::TMessageKind kind) {
  switch (kind) {
    case core::TMessageKind::Error: return Tx(0x1000004, "Error");
    case core::TMessageKind::Warning: return Tx(0x1000003, "Warning");
    case core::TMessageKind::Question: return Tx(0x1000005, "Question");
    default: return Tx(0x1000002, "Information");
  }
}

void Box(QWidget* parent, core::TMessageKind kind, const std::string& text) {
  switch (kind) {
    case core::TMessageKind::Error: QMessageBox::critical(parent, Caption(kind), Q(text)); break;
    case core::TMessageKind::Warning: QMessageBox::warning(parent, Caption(kind), Q(text)); break;
    default: QMessageBox::information(parent, Caption(kind), Q(text)); break;
  }
}

}  // namespace

TQtUserInterface::~TQtUserInterface() { delete dialog_.data(); }

template <class F>
void TQtUserInterface::OnUiThread(F&& f) {
  if (OnUserInterfaceThread()) {
    f();
    return;
  }
  QMetaObject::invokeMethod(QCoreApplication::instance(), [&f] { f(); }, Qt::BlockingQueuedConnection);
}

void TQtUserInterface::ShowMessage(core::TMessageKind kind, const std::string& text) {
  if (!QCoreApplication::instance()) {
    core::Log(text, kind == core::TMessageKind::Error ? core::LogKind::Error : 0);
    return;
  }
  if (!OnUserInterfaceThread() && core::IsBackgroundThread()) {
    // The measurement thread does not wait for the user.
    QPointer<QWidget> parent = parent_;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [parent, kind, text] { Box(parent, kind, text); }, Qt::QueuedConnection);
    return;
  }
  // A job's worker: shown once the job's progress dialog has closed.
  if (!OnUserInterfaceThread() && KeepJobMessage(kind, text)) return;
  QWidget* parent = parent_;
  OnUiThread([&] { Box(QuestionParent(parent), kind, text); });
}

core::TAnswer TQtUserInterface::AskQuestion(const std::string& text, core::TButtons buttons) {
  if (!QCoreApplication::instance() || (!OnUserInterfaceThread() && core::IsBackgroundThread())) {
    core::Log("Question answered with the default (no one to ask here): " + text, core::LogKind::Warning);
    return core::DefaultAnswer(buttons);
  }
  core::TAnswer answer = core::DefaultAnswer(buttons);
  // A job's worker asks with the job's progress dialog out of the way.
  QWidget* fallback = parent_;
  AskUser([&](QWidget* over) {
    QWidget* parent = over ? over : fallback;
    QMessageBox::StandardButtons b = QMessageBox::Yes | QMessageBox::No;
    QMessageBox::StandardButton def = QMessageBox::No;
    if (buttons == core::TButtons::Ok) {
      b = QMessageBox::Ok;
      def = QMessageBox::Ok;
    } else if (buttons == core::TButtons::OkCancel) {
      b = QMessageBox::Ok | QMessageBox::Cancel;
      def = QMessageBox::Cancel;
    }
    if (buttons == core::TButtons::YesNoCancel) b |= QMessageBox::Cancel;
    switch (QMessageBox::question(parent, Caption(core::TMessageKind::Question), Q(text), b, def)) {
      case QMessageBox::Ok: answer = core::TAnswer::Ok; break;
      case QMessageBox::Yes: answer = core::TAnswer::Yes; break;
      case QMessageBox::No: answer = core::TAnswer::No; break;
      case QMessageBox::Cancel: answer = core::TAnswer::Cancel; break;
      default: answer = core::DefaultAnswer(buttons); break;  // closed with Esc
    }
  });
  return answer;
}

// The wait window: the state changes under mutex_ on the calling thread;
// the dialog follows on the user-interface thread.

void TQtUserInterface::ShowWait(const std::string& message, int progressMax, bool allowStop) {
  {
    std::lock_guard lock(mutex_);
    TWaitState::ShowWait(
        message.empty() && !shown_ ? core::App().TextOr(0x1050000, "Operation in progress, please wait...") : message,
        progressMax, allowStop);
  }
  Follow();
}

void TQtUserInterface::SetWaitText(const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    TWaitState::SetWaitText(message);
  }
  Follow();
}

void TQtUserInterface::SetWaitMax(int max) {
  {
    std::lock_guard lock(mutex_);
    TWaitState::SetWaitMax(max);
  }
  Follow();
}

bool TQtUserInterface::SetWaitPosition(int position) {
  {
    std::lock_guard lock(mutex_);
    if (!TWaitState::SetWaitPosition(position)) return false;
  }
  Follow();
  if (OnUserInterfaceThread() && QCoreApplication::instance() && dialog_) {
    // The operation runs on this thread: the dialog (application-modal)
    // takes its paint and the stop button's click here.
    QCoreApplication::processEvents();
  }
  std::lock_guard lock(mutex_);
  return !(allowStop_ && stopRequested_);
}

void TQtUserInterface::HideWait() {
  {
    std::lock_guard lock(mutex_);
    TWaitState::HideWait();
  }
  Follow();
}

// The base calls these with mutex_ held: only note that the dialog is
// behind; Follow brings it in line once the lock is released (the dialog
// may run the event loop while it updates).
void TQtUserInterface::DrawWait() {}
void TQtUserInterface::EraseWait() {}

void TQtUserInterface::Follow() {
  if (!QCoreApplication::instance()) return;
  if (OnUserInterfaceThread()) {
    UpdateDialog();
    return;
  }
  // A worker: one update waits in the queue at a time, the latest state wins.
  if (!updatePosted_.exchange(true))
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this] {
          updatePosted_ = false;
          UpdateDialog();
        },
        Qt::QueuedConnection);
}

void TQtUserInterface::UpdateDialog() {
  std::string text;
  int max = 0, position = 0;
  bool shown = false, allowStop = false;
  {
    std::lock_guard lock(mutex_);
    text = text_;
    max = max_;
    position = position_;
    shown = shown_;
    allowStop = allowStop_;
  }
  if (!shown) {
    if (dialog_) {
      dialog_->hide();
      dialog_->deleteLater();
      dialog_ = nullptr;
    }
    return;
  }
  if (!dialog_) {
    dialog_ = new QProgressDialog(parent_);
    dialog_->setWindowTitle(Tx(0x2000000, "Tarvio"));
    dialog_->setWindowModality(Qt::ApplicationModal);
    dialog_->setAutoClose(false);
    dialog_->setAutoReset(false);
    dialog_->setMinimumDuration(0);
    QObject::connect(dialog_, &QProgressDialog::canceled, dialog_, [this] { RequestStop(); });
  }
  if (allowStop) dialog_->setCancelButtonText(Tx(0x1000009, "Cancel"));
  else dialog_->setCancelButton(nullptr);
  QString label = Q(text);
  if (allowStop) label += "\n" + Tx(0x1050002, "Press Esc to stop the operation.");
  dialog_->setLabelText(label);
  dialog_->setMaximum(max);
  if (max > 0) dialog_->setValue(std::min(position, max));
  if (!dialog_->isVisible()) dialog_->show();
}

}  // namespace tarvio::gui
