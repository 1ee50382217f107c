#include "app/gui/Job.h"

#include <QApplication>
#include <QEventLoop>
#include <QProgressDialog>
#include <QTimer>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/common/ScriptRun.h"
#include "app/gui/GuiText.h"
#include "core/UserInterface.h"

namespace tarvio::gui {

namespace {

// What the worker reports; read by the dialog's timer. mutex_ guards the
// text and the numbers.
class TSharedControl : public TJobControl {
 public:
  void SetText(const std::string& text) override {
    std::lock_guard lock(mutex_);
    text_ = text;
  }
  void SetRange(int max) override {
    std::lock_guard lock(mutex_);
    max_ = max;
  }
  void SetPosition(int position) override {
    std::lock_guard lock(mutex_);
    position_ = position;
  }
  bool Cancelled() const override { return cancelled_; }
  void Cancel() { cancelled_ = true; }
  void Read(std::string& text, int& max, int& position) const {
    std::lock_guard lock(mutex_);
    text = text_;
    max = max_;
    position = position_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  int max_ = 0, position_ = 0;
  std::atomic<bool> cancelled_{false};
};

// What a job's worker leaves for the user-interface thread: its messages
// (shown after the dialog closed) and the dialog its questions go over.
struct TJobState {
  std::mutex mutex;  // guards messages
  std::vector<std::pair<core::TMessageKind, std::string>> messages;
  std::atomic<QWidget*> dialog{nullptr};
};

thread_local TJobState* tJob = nullptr;

}  // namespace

bool KeepJobMessage(core::TMessageKind kind, const std::string& text) {
  if (!tJob) return false;
  std::lock_guard lock(tJob->mutex);
  tJob->messages.emplace_back(kind, text);
  return true;
}

QWidget* JobDialog() { return tJob ? tJob->dialog.load() : nullptr; }

bool RunJob(QWidget* parent, const QString& title, const std::function<bool(TJobControl&)>& work) {
  TSharedControl control;
  TJobState state;
  std::atomic<bool> done{false};
  bool result = false;
  std::string error;
  QProgressDialog dialog(title, Tx(0x1000009, "Cancel"), 0, 0, parent);
  dialog.setWindowTitle(title);
  dialog.setWindowModality(Qt::WindowModal);
  dialog.setMinimumDuration(400);
  dialog.setAutoClose(false);
  dialog.setAutoReset(false);
  QObject::connect(&dialog, &QProgressDialog::canceled, [&] { control.Cancel(); });
  // Before the worker starts: its questions go over the dialog.
  state.dialog = &dialog;
  std::thread worker([&] {
    tJob = &state;
    try {
      result = work(control);
    } catch (const std::exception& e) {
      app::LogShownError(e);  // shown below, so logged as the global handler logs it
      error = e.what();
      result = false;
    }
    done = true;
  });

  QEventLoop loop;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    std::string text;
    int max = 0, position = 0;
    control.Read(text, max, position);
    if (!text.empty()) dialog.setLabelText(QString::fromStdString(text));
    dialog.setMaximum(max);
    if (max > 0) dialog.setValue(std::min(position, max));
    if (done) loop.quit();
  });
  timer.start(50);
  loop.exec();
  worker.join();
  state.dialog = nullptr;
  dialog.close();
  // The worker's messages, in order, now that nothing modal is in the way.
  for (const auto& [kind, text] : state.messages) core::UI().ShowMessage(kind, text);
  if (!error.empty()) core::UI().ShowError(error);
  return result;
}

}  // namespace tarvio::gui
