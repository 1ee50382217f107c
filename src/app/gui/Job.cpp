#include "app/gui/Job.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProgressDialog>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/common/ScriptRun.h"
#include "app/gui/GuiText.h"
#include "core/UserInterface.h"
#include "link/MeasurementPause.h"

namespace tarvio::gui {

namespace {

// The progress dialog shows once the work took this long.
constexpr int kShowAfterMs = 400;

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
// and its one question at a time. mutex guards messages, question,
// answered and failure; the worker waits on asked for the answer.
struct TJobState {
  std::mutex mutex;
  std::condition_variable asked;
  std::vector<std::pair<core::TMessageKind, std::string>> messages;
  const std::function<void(QWidget*)>* question = nullptr;
  bool answered = false;
  std::exception_ptr failure;  // what the question raised, for the worker
  // Set before the worker starts, read-only afterwards.
  QObject* receiver = nullptr;  // the questions are served in its thread
  std::function<void()> serve;
};

thread_local TJobState* tJob = nullptr;

// The user-interface thread's question being served: the window it goes
// over (only touched on that thread).
bool gServing = false;
QWidget* gHost = nullptr;
int gRunning = 0;

bool OnUserInterfaceThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return !app || QThread::currentThread() == app->thread();
}

// The nearest shown window at or above parent: the questions and boxes go
// there, never under a hidden (or not yet shown) window.
QWidget* HostOf(QWidget* parent) {
  for (QWidget* w = parent; w; w = w->parentWidget())
    if (w->isVisible()) return w->window();
  return nullptr;
}

// The kept messages, in order; taken out under the lock, shown without it.
void ShowKept(TJobState& state) {
  std::vector<std::pair<core::TMessageKind, std::string>> messages;
  {
    std::lock_guard lock(state.mutex);
    messages.swap(state.messages);
  }
  for (const auto& [kind, text] : messages) core::UI().ShowMessage(kind, text);
}

}  // namespace

bool KeepJobMessage(core::TMessageKind kind, const std::string& text) {
  if (!tJob) return false;
  std::lock_guard lock(tJob->mutex);
  tJob->messages.emplace_back(kind, text);
  return true;
}

int JobsRunning() { return gRunning; }

QWidget* QuestionParent(QWidget* fallback) {
  if (OnUserInterfaceThread() && gServing && gHost) return gHost;
  return fallback;
}

void AskUser(const std::function<void(QWidget* over)>& ask) {
  if (TJobState* job = tJob) {
    std::unique_lock lock(job->mutex);
    job->question = &ask;
    job->answered = false;
    job->failure = nullptr;
    QMetaObject::invokeMethod(job->receiver, job->serve, Qt::QueuedConnection);
    job->asked.wait(lock, [job] { return job->answered; });
    if (job->failure) std::rethrow_exception(std::exchange(job->failure, nullptr));
    return;
  }
  if (OnUserInterfaceThread()) {
    ask(QuestionParent(nullptr));
    return;
  }
  QMetaObject::invokeMethod(QCoreApplication::instance(), [&ask] { ask(nullptr); }, Qt::BlockingQueuedConnection);
}

bool RunJob(QWidget* parent, const QString& title, const std::function<bool(TJobControl&)>& work, TJobPause pause) {
  TSharedControl control;
  TJobState state;
  std::atomic<bool> done{false};
  bool result = false;
  std::string error;
  QProgressDialog dialog(title, Tx(0x1000009, "Cancel"), 0, 0, parent);
  dialog.setWindowTitle(title);
  dialog.setWindowModality(Qt::WindowModal);
  // Shown by the timer below only: never while a question is served.
  dialog.setMinimumDuration(std::numeric_limits<int>::max());
  dialog.reset();  // its own show timer stopped
  dialog.setAutoClose(false);
  dialog.setAutoReset(false);
  QObject::connect(&dialog, &QProgressDialog::canceled, [&] { control.Cancel(); });
  std::optional<link::TMeasurementPause> paused;
  if (pause == TJobPause::Pause) paused.emplace();

  QEventLoop loop;
  QTimer timer;
  QElapsedTimer since;
  since.start();
  QObject::connect(&timer, &QTimer::timeout, [&] {
    std::string text;
    int max = 0, position = 0;
    control.Read(text, max, position);
    if (!text.empty()) dialog.setLabelText(QString::fromStdString(text));
    dialog.setMaximum(max);
    if (max > 0) dialog.setValue(std::min(position, max));
    if (done) {
      loop.quit();
      return;
    }
    if (!dialog.isVisible() && since.elapsed() >= kShowAfterMs) dialog.show();
  });

  // A question of the worker: the progress dialog steps aside, the
  // measurement runs while the user answers, the kept messages come first.
  state.receiver = &dialog;
  state.serve = [&] {
    const std::function<void(QWidget*)>* ask = nullptr;
    {
      std::lock_guard lock(state.mutex);
      ask = state.question;
    }
    if (!ask) return;
    timer.stop();
    const bool shown = dialog.isVisible();
    dialog.hide();
    if (paused) link::Measurement().Resume();
    const bool wasServing = std::exchange(gServing, true);
    QWidget* const host = HostOf(parent);
    QWidget* const outerHost = std::exchange(gHost, host);
    std::exception_ptr failure;
    try {
      ShowKept(state);
      (*ask)(host);
    } catch (...) {
      failure = std::current_exception();
    }
    gHost = outerHost;
    gServing = wasServing;
    if (paused) link::Measurement().Pause();
    if (shown) dialog.show();
    timer.start(50);
    {
      std::lock_guard lock(state.mutex);
      state.question = nullptr;
      state.answered = true;
      state.failure = failure;
    }
    state.asked.notify_all();
  };

  ++gRunning;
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
  timer.start(50);
  loop.exec();
  worker.join();
  --gRunning;
  // Nothing of the job may show again while its messages are shown.
  timer.stop();
  dialog.hide();
  paused.reset();
  // The worker's messages, in order, now that nothing modal is in the way.
  ShowKept(state);
  if (!error.empty()) core::UI().ShowError(error);
  return result;
}

}  // namespace tarvio::gui
