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
#include <QTextBrowser>
#include <QtTest>

#include "GuiTestEnv.h"
#include "app/gui/ScriptShell.h"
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
                       "  SETWINDOW(10, 20, 300, 200)))");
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
    QCOMPARE(shell.LastResult(), QString("Jana 10;20;300;200"));
    QCOMPARE(shell.geometry(), QRect(10, 20, 300, 200));
  }

  void AnErrorOfTheRunIsShown() {
    test::TGuiTestEnv env;
    const std::string file = env.Dir().Write("bad.qxs", "Body(x = y)");
    gui::TScriptShell shell;
    QVERIFY(shell.Start(QString::fromStdString(file)));
    QTRY_VERIFY(!shell.Running());
    QVERIFY(shell.LastError().contains("Unknown identifier 'y'"));
    QCOMPARE(env.UI().Messages().size(), size_t(1));
  }
};

QTEST_MAIN(ScriptShellTest)
#include "ScriptShellTest.moc"
