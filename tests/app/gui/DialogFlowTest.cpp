// The dialogs of long work: a job never opens a box under its progress
// dialog, every error path of a job gives the event loop back, and the
// measurement thread keeps recording while a dialog waits for the user.
// Driven with the real message boxes and access dialogs, key events and a
// watchdog that ends a hang instead of letting the test run forever.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "GuiTestEnv.h"
#include "OnlineSession.h"
#include "access/MenuAccess.h"
#include "app/gui/AccessDialogs.h"
#include "app/gui/GuiContext.h"
#include "app/gui/Job.h"
#include "app/gui/MeasurementWindow.h"
#include "app/gui/QtUserInterface.h"
#include "app/gui/SessionWindow.h"
#include "app/gui/SetupView.h"
#include "link/QXComm.h"
#include "link/MeasurementPause.h"
#include "measure/Measurement.h"

using namespace tarvio;

namespace {

bool ProgressShown() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<QProgressDialog*>(w) && w->isVisible()) return true;
  return false;
}

// Answers whatever modal window comes up, the way a user would: with keys,
// after looking at it for holdMs. Notes what it saw and whether a progress
// dialog was up beside it. A watchdog rejects everything after limitMs and
// says so (a hang ends as a failure, not as a stuck test).
class TUser {
 public:
  using TAnswer = std::function<void(QWidget&)>;
  TUser(int holdMs, int limitMs) : holdMs_(holdMs) {
    QObject::connect(&poll_, &QTimer::timeout, [this] { Look(); });
    poll_.start(10);
    QObject::connect(&watchdog_, &QTimer::timeout, [this] {
      hung = true;
      watchdogTick_.start(10);
    });
    QObject::connect(&watchdogTick_, &QTimer::timeout, [] {
      if (auto* w = qobject_cast<QDialog*>(QApplication::activeModalWidget())) w->reject();
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = qobject_cast<QProgressDialog*>(w); p && p->isVisible()) p->cancel();
    });
    watchdog_.setSingleShot(true);
    watchdog_.start(limitMs);
    clock_.start();
  }
  // Codes typed into the access dialogs, in order; then it is cancelled.
  std::vector<QString> codes;
  // What was seen: "access" for an access dialog, a box's text otherwise.
  std::vector<QString> seen;
  // The spans [from, to] (ms of clock_) in which a window waited for the user.
  std::vector<std::pair<qint64, qint64>> waits;
  bool boxUnderProgress = false;
  bool hung = false;
  qint64 Now() const { return clock_.elapsed(); }

 private:
  void Look() {
    QWidget* w = QApplication::activeModalWidget();
    if (!w || qobject_cast<QProgressDialog*>(w)) {
      current_ = nullptr;
      return;
    }
    if (w != current_) {
      current_ = w;
      since_ = Now();
      if (ProgressShown()) boxUnderProgress = true;
      return;
    }
    if (ProgressShown()) boxUnderProgress = true;
    if (Now() - since_ < holdMs_) return;
    current_ = nullptr;
    waits.emplace_back(since_, Now());
    if (auto* access = qobject_cast<gui::TMenuAccessDialog*>(w)) {
      seen.push_back("access");
      if (next_ >= codes.size()) return access->reject();
      QTest::keyClicks(access->CodeEdit(), codes[next_++]);
      QTest::keyClick(access->CodeEdit(), Qt::Key_Return);
    } else if (auto* box = qobject_cast<QMessageBox*>(w)) {
      seen.push_back(box->text());
      QTest::keyClick(box, Qt::Key_Return);
    } else if (auto* d = qobject_cast<QDialog*>(w)) {
      seen.push_back(d->objectName());
      QTest::keyClick(d, Qt::Key_Escape);
    }
  }

  int holdMs_;
  QTimer poll_, watchdog_, watchdogTick_;
  QElapsedTimer clock_;
  QWidget* current_ = nullptr;
  qint64 since_ = 0;
  size_t next_ = 0;
};

// Where a window was seen: "access" exactly, a box by a part of its text.
int IndexOf(const std::vector<QString>& seen, const QString& part, size_t from = 0) {
  for (size_t i = from; i < seen.size(); ++i)
    if (part == "access" ? seen[i] == part : seen[i].contains(part)) return int(i);
  return -1;
}

// The first gap in what was recorded while a window waited for the user:
// a value at least every two intervals (the first interval after the
// window came up is the thread's restart); empty when there is none.
QString GapWhileWaiting(const std::vector<std::pair<qint64, qint64>>& waits, const std::vector<qint64>& arrivals,
                        int interval) {
  for (const auto& [from, to] : waits) {
    qint64 last = from + 2 * interval;
    for (qint64 t : arrivals) {
      if (t <= last || t > to) continue;
      if (t - last > 2 * interval) return QString("gap of %1 ms at %2").arg(t - last).arg(t);
      last = t;
    }
    if (to - last > 2 * interval) return QString("no value for the last %1 ms of a wait").arg(to - last);
  }
  return {};
}

// When each value of a meter arrived, on the clock of user.
class TArrivals {
 public:
  TArrivals(const measure::TValueMeter& meter, const TUser& user) : count_(meter.ValuesReceived()) {
    QObject::connect(&watch_, &QTimer::timeout, [&meter, &user, this] {
      const uint64_t now = meter.ValuesReceived();
      if (now != count_) times.push_back(user.Now());
      count_ = now;
    });
    watch_.start(5);
  }
  void Stop() { watch_.stop(); }
  std::vector<qint64> times;

 private:
  QTimer watch_;
  uint64_t count_;
};

}  // namespace

class DialogFlowTest : public QObject {
  Q_OBJECT

 private slots:
  // Every way a job's work can end badly: each returns to the caller, its
  // boxes come after the progress dialog has gone (or, for a question,
  // with the progress dialog hidden), in the order the work gave them.
  void EveryJobErrorPathReturns() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    QWidget window;
    window.show();
    gui::TQtUserInterface ui(&window);
    core::SetUI(&ui);
    struct {
      const char* name;
      std::function<bool(gui::TJobControl&)> work;
      bool result;
      std::vector<QString> boxes;  // what the user sees, in order
    } cases[] = {
        {"raises",
         [](gui::TJobControl&) -> bool { throw std::runtime_error("line gone"); },
         false,
         {"line gone"}},
        {"reports and fails",
         [](gui::TJobControl&) {
           core::UI().ShowError("Wrong access code.");
           return false;
         },
         false,
         {"Wrong access code."}},
        {"reports, then asks: the report comes first",
         [](gui::TJobControl&) {
           core::UI().ShowError("Wrong access code.");
           return core::UI().AskQuestion("Try again?", core::TButtons::YesNo) == core::TAnswer::No;
         },
         true,
         {"Wrong access code.", "Try again?"}},
        {"asks after the dialog showed, then raises",
         [](gui::TJobControl& control) -> bool {
           control.SetRange(10);
           control.SetPosition(10);
           std::this_thread::sleep_for(std::chrono::milliseconds(600));
           core::UI().AskQuestion("Go on?", core::TButtons::YesNo);
           std::this_thread::sleep_for(std::chrono::milliseconds(600));
           throw std::runtime_error("stopped");
         },
         false,
         {"Go on?", "stopped"}},
        {"a job inside a question",
         [](gui::TJobControl&) {
           bool inner = true;
           gui::AskUser([&](QWidget* over) {
             inner = gui::RunJob(over, "inner", [](gui::TJobControl&) -> bool { throw std::runtime_error("inner"); });
           });
           return !inner;
         },
         true,
         {"inner"}},
    };
    for (auto& c : cases) {
      TUser user(50, 15000);
      const bool result = gui::RunJob(&window, c.name, c.work);
      QVERIFY2(!user.hung, c.name);
      QCOMPARE(result, c.result);
      QTRY_COMPARE_WITH_TIMEOUT(user.seen.size(), c.boxes.size(), 3000);
      QCOMPARE(user.seen, c.boxes);
      QVERIFY2(!user.boxUnderProgress, c.name);
      QVERIFY(!ProgressShown());
    }
    core::SetUI(&env.UI());
  }

  // The locked instrument, as a new user meets it: a wrong code, then the
  // right one, typed into the real dialogs while the value is recorded.
  // The error comes at once (before the next try), no box is ever under a
  // progress dialog, the view opens, and the recording has no gap while a
  // dialog or a box waits for the user.
  void LockedMenuOpensWithoutHangOrRecordingGap() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    QWidget window;
    window.show();
    gui::TQtUserInterface ui(&window);
    core::SetUI(&ui);
    {
      gui::TGuiContext context(env.Dir() / "ws");
      measure::TSession* s = test::AddOnlineSession(context, "sim:locked");
      QVERIFY(s);
      measure::TMeasurement* m =
          gui::AddValueTo(context, QString::fromStdString(s->FindProvider("1X")->Id()), nullptr);
      QVERIFY(m);
      constexpr int kInterval = 250;
      m->Meters()[0]->SetReadInterval(kInterval);
      context.StartMeasuring();
      QTRY_VERIFY(m->Meters()[0]->ValuesReceived() > 3);

      TUser user(1500, 60000);
      TArrivals arrivals(*m->Meters()[0], user);
      user.codes = {"1111", "1234"};
      auto prompt = gui::MakeMenuAccessDialog(&window);
      gui::TSetupPrompts prompts;
      prompts.menuAccess = prompt.get();
      bool opened = false;
      {
        gui::TSetupView view(context, *s, 0, prompts);
        opened = view.Prepare();
      }
      arrivals.Stop();
      // Nothing left paused behind the dialogs.
      QCOMPARE(link::Measurement().Level(), 0);
      context.StopMeasuring();
      QVERIFY(!user.hung);
      QVERIFY(opened);
      QVERIFY(!user.boxUnderProgress);
      const int first = IndexOf(user.seen, "access");
      const int wrong = IndexOf(user.seen, "Wrong access code");
      const int second = IndexOf(user.seen, "access", size_t(first + 1));
      QVERIFY2(first >= 0 && wrong > first && second > wrong, qPrintable(QStringList(user.seen.begin(), user.seen.end()).join(" | ")));
      QVERIFY(user.waits.size() >= 3);
      const QString gap = GapWhileWaiting(user.waits, arrivals.times, kInterval);
      QVERIFY2(gap.isEmpty(), qPrintable(gap));
      const link::TMeasurementPause pause;
      m->Stop();
    }
    core::SetUI(&env.UI());
  }

  // A job of the session window whose question waits: an RTC download
  // stopped by the user restarts the logger, which stays silent, and the
  // job asks whether to keep waiting. Another instrument's recording goes
  // on while the question waits, and nothing is left paused afterwards.
  void SessionJobQuestionKeepsRecording() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context(env.Dir() / "ws");
    gui::TSessionWindow window(context);
    window.show();
    gui::TQtUserInterface ui(&window);
    core::SetUI(&ui);
    {
      measure::TSession* uni = test::AddOnlineSession(context, "sim:uni");
      measure::TSession* logger = test::AddOnlineSession(context, "sim:logger");
      QVERIFY(uni && logger && logger->Link() && logger->Link()->Comm());
      // The question comes soon after the restart, well before the logger
      // answers again.
      logger->Link()->Comm()->SetRestartWaits(10, 100);
      measure::TMeasurement* m =
          gui::AddValueTo(context, QString::fromStdString(uni->FindProvider("1X")->Id()), nullptr);
      QVERIFY(m);
      constexpr int kInterval = 250;
      m->Meters()[0]->SetReadInterval(kInterval);
      context.StartMeasuring();
      QTRY_VERIFY(m->Meters()[0]->ValuesReceived() > 3);

      TUser user(1200, 60000);
      TArrivals arrivals(*m->Meters()[0], user);
      // The user stops the download as soon as it runs.
      QTimer stop;
      QObject::connect(&stop, &QTimer::timeout, [&] {
        for (auto* p : window.findChildren<QProgressDialog*>()) {
          emit p->canceled();  // as its button does
          stop.stop();
        }
      });
      stop.start(1);
      window.SelectSession(logger->Id);
      window.ReadRtcData();
      arrivals.Stop();
      QCOMPARE(link::Measurement().Level(), 0);
      context.StopMeasuring();
      QVERIFY(!user.hung);
      QVERIFY(!user.boxUnderProgress);
      QVERIFY2(IndexOf(user.seen, "Keep waiting") >= 0,
               qPrintable(QStringList(user.seen.begin(), user.seen.end()).join(" | ")));
      const QString gap = GapWhileWaiting(user.waits, arrivals.times, kInterval);
      QVERIFY2(gap.isEmpty(), qPrintable(gap));
      const link::TMeasurementPause pause;
      m->Stop();
    }
    core::SetUI(&env.UI());
  }
};

QTEST_MAIN(DialogFlowTest)
#include "DialogFlowTest.moc"
