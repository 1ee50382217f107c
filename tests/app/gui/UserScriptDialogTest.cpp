// The user channel and user action dialog: a body loaded from the library
// and stored into it, refused names and bodies that keep the dialog open,
// a confirmed channel reading its value, and an edit that renames it.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>
#include <sstream>

#include <QSignalSpy>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include "GuiTestEnv.h"
#include "OnlineSession.h"
#include "app/common/Connector.h"
#include "app/gui/GuiContext.h"
#include "app/gui/MeasurementWindow.h"
#include "app/gui/SessionWindow.h"
#include "app/gui/UserScriptDialog.h"
#include "link/MeasurementPause.h"
#include "measure/FakeLink.h"
#include "measure/Measurement.h"
#include "measure/Session.h"
#include "script/UserLibrary.h"
#include "script/statements/Statements.h"

using namespace tarvio;

class UserScriptDialogTest : public QObject {
  Q_OBJECT

  struct TOnline {
    // Owns the session list. The session below lives inside it, so the pointer is valid only as
    // long as this struct.
    measure::TSessionManager manager;
    measure::TSession* session = nullptr;
    TOnline() {
      // AddSession returns a key, and Session turns that key back into the stored pointer, because
      // the unique_ptr is moved away.
      auto s = std::make_unique<measure::TSession>(manager);
      s->SetKind(measure::TSessionKind::Online);
      s->SetLink(std::make_unique<test::TFakeLink>("/dev/uc0"));
      s->SetName("meter");
      s->Init("", false);
      session = manager.Session(manager.AddSession(std::move(s)));
    }
  };

 private slots:
  // The instrument statements, as the program registers them at start.
  void initTestCase() { script::statements::RegisterAll(script::DefaultHost()); }

  // Each refused pair goes through accept(). A refusal must keep the dialog visible, put the
  // reason into the error label, and add no channel.
  void RefusalsKeepTheDialogOpen() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    TOnline o;
    gui::TUserScriptDialog d(*o.session, false, "");
    d.show();
    // The rows cover a name the instrument's value already uses, an empty name, a body without a
    // result, and a parse error reported with its position.
    const struct {
      const char* name;
      const char* body;
      const char* shown;
    } refused[] = {
        {"1X", "result = 1", "instrument's value"},
        {"", "result = 1", "empty"},
        {"Doubled", "x = 1", "usable function"},
        {"Doubled", "result = 1 +* 2", "line 1, column"},
    };
    // The same dialog is reused, so each row overwrites both fields before accepting.
    for (const auto& r : refused) {
      d.NameEdit()->setText(r.name);
      d.BodyEdit()->setPlainText(r.body);
      d.accept();
      QVERIFY2(d.isVisible(), r.name);
      QVERIFY2(d.ErrorLabel()->text().contains(r.shown), qPrintable(d.ErrorLabel()->text()));
    }
    QVERIFY(o.session->UserChannels().empty());
    // The quiet check while typing: the verdict follows the body.
    d.BodyEdit()->setPlainText("result = 1 +* 2");
    // QTRY_VERIFY keeps processing events until the text matches or time runs out, so a verdict
    // set later from the event loop is still seen.
    QTRY_VERIFY(d.VerdictText()->text().contains("line 1, column"));
    d.BodyEdit()->setPlainText("result = 2");
    QTRY_VERIFY(d.VerdictText()->text().contains("valid"));
    // Blanks around the name are dropped, so the channel is then found as "Doubled".
    d.NameEdit()->setText("  Doubled ");
    d.BodyEdit()->setPlainText("result = 2 * 21");
    d.accept();
    QCOMPARE(d.result(), int(QDialog::Accepted));
    auto* p = o.session->FindProvider("Doubled");
    QVERIFY(p);
    // The value is read while a client on the provider exists; 2 * 21 gives the expected 42.
    measure::TValueClient client(*p, true, false);
    QCOMPARE(p->Current().Value, 42.0f);
  }

  void LibraryLoadAndSave() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    TOnline o;
    // Stores "tare" with "QX" and a body. The dialog below is opened for actions, with true as its
    // second argument, and names no existing action.
    script::TUserLibrary(script::TLibraryKind::Actions).Store("tare", {"QX", "QX.SendCommand(\"T\")"});
    gui::TUserScriptDialog d(*o.session, true, "");
    // An unknown library name fails, and the error label names it.
    QVERIFY(!d.LoadItem("nothing"));
    QVERIFY(d.ErrorLabel()->text().contains("nothing"));
    // A successful load fills the body and remembers the library item it came from.
    QVERIFY(d.LoadItem("tare"));
    QCOMPARE(d.BodyEdit()->toPlainText(), QString("QX.SendCommand(\"T\")"));
    QCOMPARE(d.LibItemName(), std::string("tare"));
    d.BodyEdit()->setPlainText("x = 2");
    // Saving under a new name writes the body to the library and switches the remembered item to
    // "zero". The accepted action then carries that name in LibItemName.
    QVERIFY(d.SaveItem("zero"));
    QCOMPARE(script::TUserLibrary(script::TLibraryKind::Actions).Load("zero").body, std::string("x = 2"));
    QCOMPARE(d.LibItemName(), std::string("zero"));
    d.NameEdit()->setText("Zero");
    d.accept();
    QCOMPARE(o.session->UserActions().size(), size_t(1));
    QCOMPARE(o.session->UserActions()[0].script->LibItemName, std::string("zero"));

    // Editing shows what the action holds; renamed, it stays one action.
    gui::TUserScriptDialog edit(*o.session, true, "Zero");
    // The third constructor argument names an existing action, so the body comes from that action.
    QCOMPARE(edit.BodyEdit()->toPlainText(), QString("x = 2"));
    // Renaming through the edit dialog changes the action in place: the count stays at one and
    // only the name differs.
    edit.NameEdit()->setText("Null");
    edit.accept();
    QCOMPARE(o.session->UserActions().size(), size_t(1));
    QCOMPARE(o.session->UserActions()[0].name, std::string("Null"));
  }

  // The session window's command opens the dialog on the selected online
  // session; what it confirms is there afterwards, and the workspace is
  // saved.
  void SessionWindowAddsAChannel() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    auto s = std::make_unique<measure::TSession>(context.Sessions());
    s->SetKind(measure::TSessionKind::Online);
    s->SetLink(std::make_unique<test::TFakeLink>("/dev/uc0"));
    s->SetName("meter");
    s->Init("", false);
    // The session is owned by the context's list, where the window finds it by Id.
    measure::TSession& session = *context.Sessions().Session(context.Sessions().AddSession(std::move(s)));
    gui::TSessionWindow window(context);
    window.SelectSession(session.Id);
    using Command = gui::TSessionWindow::TCommand;
    QVERIFY(window.Action(Command::AddChannel)->isEnabled());
    QVERIFY(!window.Action(Command::RunAction)->isEnabled());  // no action yet
    // Counts AutosaveRequested; each confirmed change is expected to add exactly one.
    QSignalSpy autosave(&context.Events(), &gui::TGuiEvents::AutosaveRequested);
    // trigger() opens a modal dialog and returns only after it closes. This timer ticks every 10
    // ms inside that dialog's event loop, fills in and accepts the dialog, stops once it has found
    // one, and is deleted later.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer] {
      auto* d = qobject_cast<gui::TUserScriptDialog*>(QApplication::activeModalWidget());
      // Until the modal dialog is up, a tick does nothing and the timer keeps running.
      if (!d) return;
      timer->stop();
      timer->deleteLater();
      d->NameEdit()->setText("Answer");
      d->BodyEdit()->setPlainText("result = 42");
      d->accept();
    });
    timer->start();
    window.Action(Command::AddChannel)->trigger();
    // By the time trigger() returns, the dialog has been accepted, so the channel must already
    // exist.
    QVERIFY(session.FindProvider("Answer"));
    QCOMPARE(autosave.count(), 1);

    // Edit on the channel's node opens its dialog with what it holds.
    window.Refresh();
    // The channel's node is matched by its provider Id in column 0; if nothing matches, node stays
    // null.
    QTreeWidgetItem* node = nullptr;
    const QString id = QString::fromStdString(session.FindProvider("Answer")->Id());
    for (QTreeWidgetItemIterator it(window.Tree()); *it; ++it)
      if ((*it)->text(0) == id) node = *it;
    QVERIFY(node);
    window.Tree()->setCurrentItem(node);
    QString shown;
    // The same polling pattern, but this one first copies the body the edit dialog shows, then
    // accepts a rename.
    auto* editTimer = new QTimer;
    editTimer->setInterval(10);
    QObject::connect(editTimer, &QTimer::timeout, [editTimer, &shown] {
      auto* d = qobject_cast<gui::TUserScriptDialog*>(QApplication::activeModalWidget());
      if (!d) return;
      editTimer->stop();
      editTimer->deleteLater();
      shown = d->BodyEdit()->toPlainText();
      d->NameEdit()->setText("Reply");
      d->accept();
    });
    editTimer->start();
    window.Action(Command::Edit)->trigger();
    QCOMPARE(shown, QString("result = 42"));
    QVERIFY(session.FindProvider("Reply"));
    // The rename leaves no provider under the old name.
    QVERIFY(!session.FindProvider("Answer"));
    QCOMPARE(autosave.count(), 2);
    // Adding an action makes RunAction available once the tree has been refreshed.
    session.AddUserAction("Tare", measure::MakeUserScript("QX", "x = 1", true, ""));
    window.Refresh();
    QVERIFY(window.Action(Command::RunAction)->isEnabled());
  }

  // A user channel made in the session window of an instrument on a
  // simulated line, shown in a new measurement as the desktop program does,
  // is recorded by the measurement thread: every sample valid, in time
  // order, and within twice the range the meter's own recorder took.
  void UserChannelRecordedInAMeasurement() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    // Returns null when the session cannot be added, which the next check catches.
    measure::TSession* added = test::AddOnlineSession(context, "sim:uni", "meter");
    QVERIFY(added);
    measure::TSession& session = *added;
    gui::TSessionWindow window(context);
    window.SelectSession(session.Id);
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer] {
      auto* d = qobject_cast<gui::TUserScriptDialog*>(QApplication::activeModalWidget());
      if (!d) return;
      timer->stop();
      timer->deleteLater();
      d->NameEdit()->setText("Twice");
      // The channel doubles the instrument's "1X" value, so its samples can be checked against
      // that value's own recording.
      d->BodyEdit()->setPlainText("result = QX.GetChannelValue(\"1X\") * 2");
      d->accept();
    });
    timer->start();
    window.Action(gui::TSessionWindow::TCommand::AddChannel)->trigger();
    measure::TValueProvider* twice = session.FindProvider("Twice");
    QVERIFY(twice);
    // With null as the target a new measurement is made. The second call adds the meter's own
    // value to the same measurement, giving two meters.
    measure::TMeasurement* m = gui::AddValueTo(context, QString::fromStdString(twice->Id()), nullptr);
    QVERIFY(m);
    QVERIFY(gui::AddValueTo(context, QString::fromStdString(session.FindProvider("1X")->Id()), m));
    QCOMPARE(m->State(), measure::TMsrState::Recording);
    QCOMPARE(m->Meters().size(), size_t{2});
    // Both meters get the same interval before measuring starts; the wait below allows up to 20000
    // ms for ten values from each.
    for (auto& meter : m->Meters()) meter->SetReadInterval(100);
    context.StartMeasuring();
    QTRY_VERIFY_WITH_TIMEOUT(m->Meters()[0]->ValuesReceived() >= 10 && m->Meters()[1]->ValuesReceived() >= 10,
                             20000);
    context.StopMeasuring();
    std::vector<measure::TValueRecord> recorded[2];
    // Index 0 holds the user channel and index 1 the instrument's value. Each recorder is walked
    // with First/Next until a record with Time 0 ends it.
    for (int k = 0; k < 2; ++k)
      for (auto r = m->Meters()[k]->Recorder().First(); r.Time != 0; r = m->Meters()[k]->Recorder().Next())
        recorded[k].push_back(r);
    // A run of equal samples is kept as its first and last: the channel has
    // at least as many samples as it stored distinct values, all valid.
    QVERIFY2(recorded[0].size() >= 5, qPrintable(QString::number(recorded[0].size())));
    // Times may repeat but never go back.
    for (size_t i = 1; i < recorded[0].size(); ++i) QVERIFY(recorded[0][i].Time >= recorded[0][i - 1].Time);
    QVERIFY(!recorded[1].empty());
    // lo and hi span every value the instrument's own recorder kept.
    float lo = recorded[1][0].Value, hi = lo;
    for (const auto& r : recorded[1]) {
      lo = std::min(lo, r.Value);
      hi = std::max(hi, r.Value);
    }
    for (const auto& r : recorded[0]) {
      // Mark bits are masked off; what remains must be exactly the valid state.
      QCOMPARE(int(r.State & ~measure::state::kMarks), int(measure::state::kValid));
      // The channel read "1X" at its own moments, so its samples need only lie within double that
      // range, with 0.2 of slack, rather than match sample by sample.
      QVERIFY2(r.Value >= 2 * lo - 0.2f && r.Value <= 2 * hi + 0.2f,
               qPrintable(QString("%1 outside 2 x [%2, %3]").arg(r.Value).arg(lo).arg(hi)));
    }
    {
      // The pause lives only for this block, so it is held exactly while Stop() runs.
      const link::TMeasurementPause pause;
      m->Stop();
    }
  }

  // Edit and Remove on the nodes of user actions and user channels: the
  // edit shows what the action holds, a removed channel leaves the
  // measurement that records it first (after the question that says so),
  // No keeps it, and the workspace is asked to save every change.
  void EditAndRemoveOnTheirNodes() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    auto s = std::make_unique<measure::TSession>(context.Sessions());
    s->SetKind(measure::TSessionKind::Online);
    s->SetLink(std::make_unique<test::TFakeLink>("/dev/uc0"));
    s->SetName("meter");
    s->Init("", false);
    measure::TSession& session = *context.Sessions().Session(context.Sessions().AddSession(std::move(s)));
    // One action and one channel are made directly, without the dialog. The channel gets its own
    // new measurement, so removing it has a recording to leave.
    session.AddUserAction("Tare", measure::MakeUserScript("QX", "x = 1", true, ""));
    measure::ApplyUserScriptEdit(session, {false, "", "Answer", "result = 42", "", "QX"});
    const QString channelId = QString::fromStdString(session.FindProvider("Answer")->Id());
    measure::TMeasurement* m = gui::AddValueTo(context, channelId, nullptr);
    QVERIFY(m);
    gui::TSessionWindow window(context);
    QSignalSpy autosave(&context.Events(), &gui::TGuiEvents::AutosaveRequested);
    using Command = gui::TSessionWindow::TCommand;
    // Rebuilds the tree so names changed since then show, then selects the first node whose column
    // 0 text matches. Returns false when none does.
    auto select = [&](const QString& text) {
      window.Refresh();
      for (QTreeWidgetItemIterator it(window.Tree()); *it; ++it)
        if ((*it)->text(0) == text) {
          window.Tree()->setCurrentItem(*it);
          return true;
        }
      return false;
    };
    // Writes the session's user scripts as one raw XML string, which the checks search for
    // leftover elements.
    auto stored = [&] {
      pugi::xml_document doc;
      session.WriteUserScripts(doc.append_child("Session"));
      std::ostringstream out;
      doc.print(out, "", pugi::format_raw);
      return out.str();
    };

    QVERIFY(select("Tare"));
    QCOMPARE(window.SelectedActionName(), QString("Tare"));
    QVERIFY(window.Action(Command::RemoveUserScript)->isEnabled());
    QString shown;
    // This timer copies the body the dialog shows, then renames the action to "Zero" and replaces
    // its body.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, &shown] {
      auto* d = qobject_cast<gui::TUserScriptDialog*>(QApplication::activeModalWidget());
      if (!d) return;
      timer->stop();
      timer->deleteLater();
      shown = d->BodyEdit()->toPlainText();
      d->NameEdit()->setText("Zero");
      d->BodyEdit()->setPlainText("x = 2");
      d->accept();
    });
    timer->start();
    window.Action(Command::Edit)->trigger();
    QCOMPARE(shown, QString("x = 1"));
    QCOMPARE(session.UserActions().size(), size_t{1});
    QCOMPARE(session.UserActions()[0].name, std::string("Zero"));
    // The edit changes the action in place, leaving one action with the new name and body.
    QCOMPARE(session.UserActions()[0].script->FuncDef, std::string("x = 2"));
    QCOMPARE(autosave.count(), 1);
    QVERIFY(select("Zero"));  // the tree follows the new name

    // The removal asks first, and the queued Yes answers that question.
    env.UI().QueueAnswer(core::TAnswer::Yes);
    window.Action(Command::RemoveUserScript)->trigger();
    QVERIFY(session.UserActions().empty());
    QCOMPARE(autosave.count(), 2);
    // After the removal, no node carries the name.
    QVERIFY(!select("Zero"));

    QVERIFY(select(channelId));
    // On a channel node, the command's text names a user channel as what it removes.
    QCOMPARE(window.Action(Command::RemoveUserScript)->text(), QString("Remove user channel"));
    // No keeps the channel, its meter in the measurement, and the autosave count unchanged.
    env.UI().QueueAnswer(core::TAnswer::No);
    window.Action(Command::RemoveUserScript)->trigger();
    QVERIFY(session.FindProvider("Answer"));
    QCOMPARE(m->Meters().size(), size_t{1});
    QCOMPARE(autosave.count(), 2);
    const auto asked = env.UI().Messages();
    // The question warns that the channel is recorded in a measurement.
    QVERIFY(!asked.empty() && asked.back().text.find("recorded in a measurement") != std::string::npos);
    env.UI().QueueAnswer(core::TAnswer::Yes);
    // Yes removes the channel together with its meter and requests a third save.
    window.Action(Command::RemoveUserScript)->trigger();
    QVERIFY(!session.FindProvider("Answer"));
    QVERIFY(m->Meters().empty());
    QCOMPARE(autosave.count(), 3);
    // Neither element kind is left in the stored XML.
    QVERIFY2(stored().find("UserChannel") == std::string::npos && stored().find("UserAction") == std::string::npos,
             stored().c_str());
    // A session's own value has no Remove.
    QVERIFY(select(QString::fromStdString(session.ProviderList().front()->Id())));
    QVERIFY(!window.Action(Command::RemoveUserScript)->isEnabled());
  }

  // The dialog as the screenshot shows it (QT_QPA_PLATFORM=xcb under Xvfb
  // with TARVIO_SHOT=FILE).
  void Screenshot() {
    // Runs only when TARVIO_SHOT names the output file.
    const char* shot = std::getenv("TARVIO_SHOT");
    if (!shot) QSKIP("TARVIO_SHOT not set");
    test::TGuiTestEnv env;
    TOnline o;
    gui::TUserScriptDialog d(*o.session, false, "");
    d.NameEdit()->setText("Fahrenheit");
    d.BodyEdit()->setPlainText("// the main value in degrees Fahrenheit\nv = QX.GetChannelValue(\"1X\")\n"
                               "result = TOSTRING(v * 1.8 + 32, \"~F\")");
    d.show();
    // Runs the body check at once, so its verdict appears in the picture.
    d.CheckNow();
    // Gives the event loop time to lay out and paint the dialog before grab().
    QTest::qWait(300);
    QVERIFY(d.grab().save(shot));
  }
};

// QTEST_MAIN creates the application object and runs the private slots in order, beginning with
// initTestCase.
QTEST_MAIN(UserScriptDialogTest)
#include "UserScriptDialogTest.moc"
