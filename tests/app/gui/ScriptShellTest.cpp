// The script shell as the front end of a script: its pages, links, dialogs,
// window and stop, while the script runs on the shell's worker.
// With TARVIO_SCREENSHOT_DIR set, the shell showing a page is saved there
// as script-shell.png, and one with a form as script-shell-form.png.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QInputDialog>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTextBrowser>
#include <QtTest>
#include <fstream>

#include "GuiTestEnv.h"
#include "OnlineSession.h"
#include "app/common/Connector.h"
#include "app/gui/GuiContext.h"
#include "app/gui/ScriptShell.h"
#include "app/gui/SessionWindow.h"
#include "config/Qxdb.h"
#include "measure/Session.h"
#include "link/MeasurementPause.h"
#include "link/QXComm.h"
#include "script/statements/Statements.h"

using namespace tarvio;

namespace {

// Clicks the link whose text is text, as the user does.
bool ClickLink(QTextBrowser* browser, const QString& text) {
  const QTextCursor found = browser->document()->find(text);
  if (found.isNull()) return false;
  QTextCursor at(browser->document());
  at.setPosition(found.selectionStart() + 1);
  const QPoint p = browser->cursorRect(at).center();
  QTest::mouseClick(browser->viewport(), Qt::LeftButton, {}, p);
  return true;
}

bool Shows(const gui::TScriptShell& shell, const QString& text) {
  return shell.Browser()->toPlainText().contains(text);
}

}  // namespace

class ScriptShellTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { script::statements::RegisterAll(script::DefaultHost()); }

  void PagesAnswerWithTheLinkTheUserFollows() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    env.Dir().Write("s/second.html", "<p>Then <a href=\"value:4.5\">that one</a></p>\n");
    const std::string file = env.Dir().Write(
        "s/pages.qxs",
        "Body(Count = 41\n"
        "  v = SHOWHTML(\"<h3>Calibration</h3><p>Step <:Count> of 42: <a href='value:42'>next step</a> or \" +\n"
        "               \"<a href='value:abc'>give up</a></p>\")\n"
        "  w = SHOWURL(\"file://second.html?x=1\")\n"
        "  result = TOSTRING(v + 1, \" \", w))\n");
    gui::TScriptShell shell;
    shell.show();
    QVERIFY(shell.Start(QString::fromStdString(file)));
    QTRY_VERIFY2(Shows(shell, "next step"), qPrintable(shell.LastError() + shell.Browser()->toPlainText()));
    QVERIFY(Shows(shell, "Step 41 of 42"));  // the placeholder
    QVERIFY(shell.Running());
    if (const char* dir = std::getenv("TARVIO_SCREENSHOT_DIR")) {
      QTest::qWait(200);
      QVERIFY(shell.grab().save(QString(dir) + "/script-shell.png"));
    }
    QVERIFY(ClickLink(shell.Browser(), "next step"));
    QTRY_VERIFY(Shows(shell, "Then that one"));  // the page of the script's folder
    QVERIFY(ClickLink(shell.Browser(), "that one"));
    QTRY_VERIFY(!shell.Running());
    QCOMPARE(shell.LastError(), QString());
    QCOMPARE(shell.LastResult(), QString("43 4.5"));
  }

  void AFormIsSentWithItsFields() {
    test::TGuiTestEnv env;
    const std::string file = env.Dir().Write(
        "form.qxs",
        "Body(v = SHOWHTML(\"<form action='value:set'>Limit: <input name=limit value=5> \" +\n"
        "  \"<input type=checkbox name=alarm> Alarm <select name=unit><option>C<option>F</select> \" +\n"
        "  \"<input type=submit value=Apply></form>\")\n"
        "  result = TOSTRING(GETURIBASE(v), \"|\", GETURIPARAM(v, \"limit\"), \"|\", GETURIPARAM(v, \"alarm\"), \"|\",\n"
        "    GETURIPARAM(v, \"unit\")))");
    gui::TScriptShell shell;
    shell.show();
    QVERIFY(shell.Start(QString::fromStdString(file)));
    QTRY_VERIFY(shell.Forms()->isVisible());
    auto* limit = shell.Forms()->findChild<QLineEdit*>("limit");
    auto* alarm = shell.Forms()->findChild<QCheckBox*>("alarm");
    auto* unit = shell.Forms()->findChild<QComboBox*>("unit");
    QVERIFY(limit && alarm && unit);
    QCOMPARE(limit->text(), QString("5"));
    limit->setText("7 kg & more");
    alarm->setChecked(true);
    unit->setCurrentIndex(1);
    if (const char* dir = std::getenv("TARVIO_SCREENSHOT_DIR")) {
      QTest::qWait(200);
      QVERIFY(shell.grab().save(QString(dir) + "/script-shell-form.png"));
    }
    QPushButton* apply = nullptr;
    for (auto* b : shell.Forms()->findChildren<QPushButton*>())
      if (b->text() == "Apply") apply = b;
    QVERIFY(apply);
    QTest::mouseClick(apply, Qt::LeftButton);
    QTRY_VERIFY(!shell.Running());
    QCOMPARE(shell.LastError(), QString());
    QCOMPARE(shell.LastResult(), QString("set|7 kg & more|on|F"));
  }

  void StopEndsAPageWait() {
    test::TGuiTestEnv env;
    const std::string file = env.Dir().Write("wait.qxs", "Body(v = SHOWHTML(\"<p>waiting</p>\"); result = 1)");
    gui::TScriptShell shell;
    shell.show();
    QVERIFY(shell.Start(QString::fromStdString(file)));
    QTRY_VERIFY(Shows(shell, "waiting"));
    QVERIFY(!shell.Start(QString::fromStdString(file)));  // one run at a time
    shell.Stop();
    QTRY_VERIFY(!shell.Running());
    QCOMPARE(shell.LastResult(), QString());
    QCOMPARE(shell.LastError(), QString());
  }

  void DialogsAndTheWindow() {
    test::TGuiTestEnv env;
    const std::string file = env.Dir().Write(
        "dialogs.qxs", "Body(result = TOSTRING(INPUTBOX(\"Operator\", \"Name:\", \"nobody\"), \" \",\n"
                       "  SETWINDOW(10, 20, 700, 500)))");
    gui::TScriptShell shell;
    shell.show();
    QTimer answer;
    connect(&answer, &QTimer::timeout, [&] {
      if (auto* d = qobject_cast<QInputDialog*>(QApplication::activeModalWidget())) {
        QCOMPARE(d->textValue(), QString("nobody"));
        d->setTextValue("Jana");
        d->accept();
      }
    });
    answer.start(20);
    QVERIFY(shell.Start(QString::fromStdString(file)));
    QTRY_VERIFY(!shell.Running());
    QCOMPARE(shell.LastError(), QString());
    QCOMPARE(shell.LastResult(), QString("Jana 10;20;700;500"));
    QCOMPARE(shell.geometry(), QRect(10, 20, 700, 500));
  }

  // A compile error and a run-time error: the message is shown once, the
  // line is marked, and a click on the error puts the cursor on its line
  // (at its column when the error has one).
  void AnErrorMarksItsLineAndAClickGoesThere_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("line");
    QTest::addColumn<int>("column");
    QTest::newRow("compile") << "Body(\n  a = 1\n  b = 2\n  c = 3\n  d = 4\n  e = 5\n  x = yy + 1\n  f = 6)\n"
                             << "Unknown identifier 'yy'" << 7 << 7;
    QTest::newRow("run time") << "Body(\n  a = 1\n  b = a / 0\n  c = 3)\n" << "Division by zero" << 3 << 0;
  }
  void AnErrorMarksItsLineAndAClickGoesThere() {
    QFETCH(QString, source);
    QFETCH(QString, message);
    QFETCH(int, line);
    QFETCH(int, column);
    test::TGuiTestEnv env;
    const std::string file = env.Dir().Write("bad.qxs", source.toStdString());
    gui::TScriptShell shell;
    shell.show();
    QVERIFY(shell.Start(QString::fromStdString(file)));
    QTRY_VERIFY(!shell.Running());
    QVERIFY2(shell.LastError().contains(message), qPrintable(shell.LastError()));
    QCOMPARE(env.UI().Messages().size(), size_t(1));
    QCOMPARE(shell.LastReport().ShellResult(), app::kShellStopped);
    QCOMPARE(shell.ErrorList()->count(), 1);
    QListWidgetItem* error = shell.ErrorList()->item(0);
    QVERIFY2(error->text().contains(QString("line %1").arg(line)), qPrintable(error->text()));
    // The cursor elsewhere, then the click.
    QTextCursor top(shell.SourceView()->document());
    shell.SourceView()->setTextCursor(top);
    const QRect at = shell.ErrorList()->visualItemRect(error);
    QTest::mouseClick(shell.ErrorList()->viewport(), Qt::LeftButton, {}, at.center());
    const QTextCursor c = shell.SourceView()->textCursor();
    QCOMPARE(c.blockNumber() + 1, line);
    if (column > 0) QCOMPARE(c.positionInBlock() + 1, column);
    QCOMPARE(shell.SourceView()->extraSelections().size(), qsizetype(1));
    QCOMPARE(shell.SourceView()->extraSelections()[0].cursor.blockNumber() + 1, line);
  }

  // A failed run leaves the page it showed in view beside its error (the
  // picture of the shell in the documentation).
  void AFailedRunKeepsItsPageBesideTheError() {
    test::TGuiTestEnv env;
    const std::string file = env.Dir().Write(
        "calibrate.qxs",
        "// Two-point check of line 2\n"
        "Body(\n"
        "  Page = \"<h3>Calibration of line 2</h3><table border=1 cellpadding=4>\" +\n"
        "    \"<tr><th>Point</th><th>Set</th><th>Read</th></tr>\" +\n"
        "    \"<tr><td>low</td><td>4.000 mA</td><td>4.012 mA</td></tr>\" +\n"
        "    \"<tr><td>high</td><td>20.000 mA</td><td>19.987 mA</td></tr></table>\"\n"
        "  SHOWHTML(Page, F_NoWait)\n"
        "  Drift = (19987 - 4012) - 15975  // uA\n"
        "  Gain = 16000 / Drift\n"
        "  result = Gain)\n");
    gui::TScriptShell shell;
    shell.resize(760, 620);
    shell.show();
    QVERIFY(shell.Start(QString::fromStdString(file)));
    QTRY_VERIFY(!shell.Running());
    QCOMPARE(shell.LastReport().outcome, app::TRunOutcome::Failed);
    QCOMPARE(shell.LastReport().errorLine, 9);
    QVERIFY(Shows(shell, "Calibration of line 2"));
    QVERIFY(shell.ErrorList()->isVisible());
    if (const char* dir = std::getenv("TARVIO_SCREENSHOT_DIR")) {
      QTest::qWait(200);
      QVERIFY(shell.grab().save(QString(dir) + "/script-shell-error.png"));
    }
    // The next run starts without the error.
    env.Dir().Write("calibrate.qxs", "Body(result = 1)\n");
    QVERIFY(shell.Start(QString::fromStdString(file)));
    QTRY_VERIFY(!shell.Running());
    QVERIFY(shell.ErrorList()->isHidden());
    QVERIFY(shell.SourceView()->extraSelections().isEmpty());
    QCOMPARE(shell.SourceView()->toPlainText(), QString("Body(result = 1)\n"));  // as edited since
    QVERIFY(!Shows(shell, "Calibration"));
  }

  // Run at once and closed at the end: 1 when the run ended by itself, 3
  // when HALT, the user or an error ended it.
  void ClosesAtTheEndWithTheResult_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("stop");
    QTest::addColumn<int>("result");
    QTest::newRow("ended") << "Body(result = 5)" << false << 1;
    QTest::newRow("HALT") << "Body(a = 1\n  HALT\n  result = 5)" << false << 3;
    QTest::newRow("error") << "Body(result = 1 / 0)" << false << 3;
    QTest::newRow("stopped") << "Body(SLEEP(60000); result = 5)" << true << 3;
  }
  void ClosesAtTheEndWithTheResult() {
    QFETCH(QString, source);
    QFETCH(bool, stop);
    QFETCH(int, result);
    test::TGuiTestEnv env;
    app::TShellOpening opening;
    opening.file = env.Dir().Write("end.qxs", source.toStdString());
    opening.options = app::shellopt::RunAtOnce | app::shellopt::CloseAtEnd;
    gui::TScriptShell shell(nullptr, opening);
    QVERIFY(shell.Chooser()->parentWidget()->isHidden());  // a given file runs without the chooser
    shell.show();
    QTRY_VERIFY(shell.Running() || !shell.isVisible());
    if (stop) {
      QVERIFY(!shell.close());  // not while it runs
      QVERIFY(shell.isVisible());
      shell.Stop();
    }
    QTRY_VERIFY(!shell.isVisible());
    QCOMPARE(shell.result(), result);
  }

  // The file chooser offers the last 20 files; a file run by hand goes to
  // the top, and closing keeps the history and the file for the next shell.
  void TheHistoryAndTheLastFileOutliveTheShell() {
    test::TGuiTestEnv env;
    std::vector<std::string> files;
    for (int i = 0; i < 21; ++i)
      files.push_back(env.Dir().Write("h" + std::to_string(i) + ".qxs", "Body(result = " + std::to_string(i) + ")"));
    {
      gui::TScriptShell shell;
      shell.show();
      for (const auto& f : files) {
        shell.Chooser()->setEditText(QString::fromStdString(f));
        QVERIFY(shell.RunChosen());
        QTRY_VERIFY(!shell.Running());
      }
      QCOMPARE(shell.LastResult(), QString("20"));
      QCOMPARE(shell.Chooser()->count(), 20);
      QCOMPARE(shell.Chooser()->itemText(0).toStdString(), files[20]);
      QCOMPARE(shell.Chooser()->itemText(19).toStdString(), files[1]);  // the oldest dropped
      // The third again: to the top.
      shell.Chooser()->setEditText(shell.Chooser()->itemText(2));
      QVERIFY(shell.RunChosen());
      QTRY_VERIFY(!shell.Running());
      QCOMPARE(shell.Chooser()->itemText(0).toStdString(), files[18]);
      QCOMPARE(shell.Chooser()->count(), 20);
      QVERIFY(shell.close());
    }
    app::TScriptHistory history;
    history.Load();
    QCOMPARE(history.Files().size(), size_t(20));
    QCOMPARE(history.Files()[0], files[18]);
    QCOMPARE(app::LastScriptFile(), files[18]);
    gui::TScriptShell again(nullptr, app::ShellOpening());
    QCOMPARE(again.Chooser()->currentText().toStdString(), files[18]);
    QVERIFY(again.SourceView()->toPlainText().contains("result = 18"));
  }

  // The options the user sets in the shell are kept for the next one; the
  // listing option writes ScriptTest.out in the data folder at every load.
  void TheUsersOptionsAreKept() {
    test::TGuiTestEnv env;
    const std::string file = env.Dir().Write("listed.qxs", "Body(a = 1\n  result = a)\n");
    {
      gui::TScriptShell shell;
      QAction* listing = nullptr;
      for (auto* a : shell.findChildren<QAction*>())
        if (a->text().contains("listing")) listing = a;
      QVERIFY(listing);
      listing->setChecked(true);
    }
    gui::TScriptShell shell;
    QVERIFY(shell.Options() & app::shellopt::Listing);
    QVERIFY(shell.Start(QString::fromStdString(file)));
    QTRY_VERIFY(!shell.Running());
    std::ifstream listing(core::App().DataFolder + app::kListingFileName);
    const std::string text((std::istreambuf_iterator<char>(listing)), std::istreambuf_iterator<char>());
    QVERIFY2(text.find("a = Expr") != std::string::npos, text.c_str());
  }

  // The measurement thread rests from the shell's opening to its closing,
  // also when its run failed.
  void TheMeasurementRestsWhileTheShellIsOpen() {
    test::TGuiTestEnv env;
    int stops = 0, starts = 0;
    link::Measurement().SetActions([&] { ++stops; }, [&] { return ++starts, true; });
    link::Measurement().Start();
    QVERIFY(link::Measurement().Running());
    app::TShellOpening opening;
    opening.file = env.Dir().Write("fails.qxs", "Body(x = 1 / 0)");
    opening.options = app::shellopt::RunAtOnce | app::shellopt::CloseAtEnd;
    bool ranWhileOpen = false;
    QTimer probe;
    connect(&probe, &QTimer::timeout, [&] { ranWhileOpen = ranWhileOpen || link::Measurement().Running(); });
    probe.start(5);
    const int result = gui::OpenScriptShell(nullptr, opening);
    const bool runningAfter = link::Measurement().Running();
    const int stopsByTheShell = stops;
    link::Measurement().Stop(false);
    link::Measurement().SetActions(nullptr, nullptr);
    QCOMPARE(result, app::kShellStopped);
    QVERIFY(!ranWhileOpen);
    QCOMPARE(stopsByTheShell, 1);
    QCOMPARE(starts, 2);  // the first start, and the one after the shell
    QVERIFY(runningAfter);
    QCOMPARE(env.UI().Messages().size(), size_t(1));
  }

  // From the session window: a script the description database lists for
  // the instrument runs at once over the session's connection with its
  // parameter, the caption names the instrument, and the shell closes at
  // the end.
  void AListedScriptRunsForTheSelectedSession() {
    test::TGuiTestEnv env;
    gui::TGuiContext context;
    measure::TSession* s = test::AddOnlineSession(context, "sim:uni", "uni");
    QVERIFY(s);
    const std::string file =
        env.Dir().Write("check.qxs", "Parameters (pQX, Limit)\nBody(QX = pQX\n  SLEEP(300)\n  result = TOSTRING(Limit, \" \", "
                                     "QX.SendCommand(\"~I\")))\n");
    {
      std::lock_guard lock(config::QxdbMutex());
      QVERIFY(config::Qxdb().AddScriptReference({s->InstrumentId.substr(0, config::kDeviceIdLength)}, "Check",
                                                "Kontrola", "Check the limit", file));
      config::Qxdb().FindDevice(s->InstrumentId).Scripts.child("Check").append_attribute("Param1").set_value("250");
    }
    gui::TSessionWindow window(context);
    window.SelectSession(s->Id);
    QString caption, result;
    gui::TScriptShell* seen = nullptr;
    QTimer watch;
    connect(&watch, &QTimer::timeout, [&] {
      auto* shell = qobject_cast<gui::TScriptShell*>(QApplication::activeModalWidget());
      if (!shell) return;
      if (shell != seen)
        connect(shell, &gui::TScriptShell::Finished, [&, shell] { result = shell->LastResult() + shell->LastError(); });
      seen = shell;
      if (shell->Running()) caption = shell->windowTitle();
    });
    watch.start(2);
    window.RunScriptShell("Check");
    QVERIFY2(caption.startsWith("Running script \"Check the limit\"; device: QX50  UNI20"), qPrintable(caption));
    QVERIFY2(result.startsWith("250 >") && result.contains("UNI20"), qPrintable(result));
    QVERIFY(s->Link()->Comm()->HasPort());  // the session's line stays
    QCOMPARE(env.UI().Messages().size(), size_t(0));
  }
};

QTEST_MAIN(ScriptShellTest)
#include "ScriptShellTest.moc"
