// The instrument windows beside the setup view and the access dialogs, over
// simulated instruments: a table edited in the grid, stored and read back
// through a new connection; the menu access dialog of a locked instrument;
// the password dialog's three tries and unblock-all; the access setup
// dialog; the main window's unblock command and start check.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QTabBar>
#include <QTreeWidget>
#include <QtTest>
#include <deque>
#include <functional>

#include "GuiTestEnv.h"
#include "OnlineSession.h"
#include "access/MenuAccess.h"
#include "access/Protection.h"
#include "app/common/Connector.h"
#include "app/gui/AccessDialogs.h"
#include "app/gui/GuiContext.h"
#include "app/gui/Job.h"
#include "app/gui/MainWindow.h"
#include "app/gui/PropertiesView.h"
#include "app/gui/RsFunctionsView.h"
#include "app/gui/TablePage.h"
#include "config/SessionConfig.h"
#include "config/SessionTables.h"
#include "link/QXComm.h"
#include "measure/Session.h"

using namespace tarvio;

namespace {

// Answers the next modal windows of type T in turn, one fill each.
template <class T>
class TAnswers {
 public:
  explicit TAnswers(std::deque<std::function<void(T&)>> fills) : fills_(std::move(fills)) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* w = qobject_cast<T*>(QApplication::activeModalWidget());
      if (!w || w->property("answered").toBool() || fills_.empty()) return;
      w->setProperty("answered", true);
      auto fill = std::move(fills_.front());
      fills_.pop_front();
      fill(*w);
    });
    timer_.start();
  }
  size_t Left() const { return fills_.size(); }

 private:
  std::deque<std::function<void(T&)>> fills_;
  QTimer timer_;
};

size_t Shown(test::TGuiTestEnv& env, const std::string& part) {
  size_t n = 0;
  for (const auto& m : env.UI().Messages()) n += m.text.find(part) != std::string::npos;
  return n;
}

void Type(QLineEdit* edit, const QString& text) {
  edit->clear();
  QTest::keyClicks(edit, text);
}

QAction* FindAction(QWidget& window, const QString& text) {
  for (QAction* a : window.findChildren<QAction*>())
    if (a->text() == text) return a;
  return nullptr;
}

}  // namespace

class SetupExtrasTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    // The program's protection record lives here for the whole run.
    static test::TTempDir machine;
    setenv("TARVIO_MACHINE_DIR", machine.Path().c_str(), 1);
  }

  void TableEditedInTheGridIsStoredAndReadsBackThroughANewConnection() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    const std::string port = "sim:uni,state=" + (env.Dir() / "uni.state");
    measure::TSession* s = test::AddOnlineSession(context, port);
    QVERIFY(s);
    gui::TTablePage page(s->Config(), -1);
    page.resize(900, 600);
    page.show();
    QVERIFY(page.Enter());
    QCOMPARE(page.Kind(), config::TTableKind::Regular);
    QCOMPARE(page.Access(), config::TTableAccess::Editable);
    QCOMPARE(page.TableList()->count(), 4);
    // Table 1 of the pool: 10 points, the pool of 64 shared with 5 + 5.
    QCOMPARE(page.Plot()->Points().size(), size_t(10));
    QCOMPARE(page.Grid()->rowCount(), 10 + 64 - 20);
    QCOMPARE(page.Grid()->item(1, 0)->text(), QString("1"));

    // Edited: the plot follows at once, the list marks the table.
    page.Grid()->item(1, 1)->setText("7.5");
    QVERIFY(page.TablesModified());
    QCOMPARE(page.TableList()->itemText(0), QString("Tab01 *"));
    const auto& pts = page.Plot()->Points();
    QVERIFY(std::find(pts.begin(), pts.end(), std::make_pair(1.0, 7.5)) != pts.end());
    // A new point past the end, out of order: sorted into place on storing.
    page.Grid()->item(10, 0)->setText("-3");
    page.Grid()->item(10, 1)->setText("-30");
    QCOMPARE(page.Plot()->Points().front(), std::make_pair(-3.0, -30.0));

    // A cell that is no number keeps the page with the cursor on it.
    page.Grid()->item(11, 0)->setText("abc");
    page.Grid()->item(11, 1)->setText("1");
    QVERIFY(!page.SelectTable(1));
    QCOMPARE(page.SelectedTable(), 0);
    QCOMPARE(page.Grid()->currentRow(), 11);
    QVERIFY(Shown(env, "not a number") > 0);
    page.Grid()->item(11, 0)->setText("");
    page.Grid()->item(11, 1)->setText("");

    page.StorePage();
    QVERIFY(!page.TablesModified());
    QCOMPARE(page.TableList()->itemText(0), QString("Tab01"));
    QCOMPARE(page.Grid()->item(0, 0)->text(), QString("-3"));

    // Another connection to the same instrument reads what was stored.
    measure::TSession* again = test::AddOnlineSession(context, port);
    QVERIFY(again);
    config::TSessionTables& tables = again->Config().Tables();
    bool loaded = false;
    QVERIFY(gui::RunJob(nullptr, "read", [&](gui::TJobControl&) { return loaded = tables.LoadRegularTables(); }));
    QVERIFY(loaded);
    const link::TLinTab* t = tables.Table(config::TTableKind::Regular, 0);
    QCOMPARE(t->Count, 11);
    QCOMPARE(t->Points[0], std::make_pair(-3.0f, -30.0f));
    QCOMPARE(t->Points[2], std::make_pair(1.0f, 7.5f));
    // The tables behind it moved up by one point and are whole.
    QVERIFY(gui::RunJob(nullptr, "read", [&](gui::TJobControl&) {
      return tables.LoadTable(1, config::TTableKind::Regular) == 0;
    }));
    QCOMPARE(tables.Table(config::TTableKind::Regular, 1)->Count, 5);

    // Several cells emptied at once with Delete: their rows go, the rest
    // closes up.
    page.Grid()->setFocus();
    page.Grid()->setRangeSelected(QTableWidgetSelectionRange(0, 0, 1, 1), true);
    QTest::keyClick(page.Grid(), Qt::Key_Delete);
    QVERIFY(page.TablesModified());
    QCOMPARE(page.Grid()->item(0, 0)->text(), QString("1"));
    QCOMPARE(page.Grid()->item(0, 1)->text(), QString("7.5"));
    QCOMPARE(page.Plot()->Points().size(), size_t(9));
  }

  void LockedInstrumentAsksForItsCode() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    const std::string port = "sim:locked,state=" + (env.Dir() / "locked.state");
    measure::TSession* s = test::AddOnlineSession(context, port);
    QVERIFY(s && s->Link()->Comm());
    auto prompt = gui::MakeMenuAccessDialog(nullptr);
    QString firstTries, secondTries;
    TAnswers<gui::TMenuAccessDialog> answers({
        [&](gui::TMenuAccessDialog& d) {
          firstTries = d.TriesLabel()->text();
          QVERIFY(d.LightMenuButton()->isChecked());
          // Four digits at most, nothing else.
          Type(d.CodeEdit(), "12a345");
          QCOMPARE(d.CodeEdit()->text(), QString("1234"));
          Type(d.CodeEdit(), "1111");
          d.accept();
        },
        [&](gui::TMenuAccessDialog& d) {
          secondTries = d.TriesLabel()->text();
          d.UserMenuButton()->setChecked(true);
          QVERIFY(!d.CodeEdit()->isEnabled());
          QVERIFY(!d.TriesLabel()->isEnabled());
          d.accept();
        },
    });
    access::TMenuAccess menu(*s->Link()->Comm());
    bool opened = false;
    // Asked from a job's worker, as the windows do.
    gui::RunJob(nullptr, "access", [&](gui::TJobControl&) {
      opened = menu.Open(*prompt);
      return true;
    });
    QCOMPARE(answers.Left(), size_t(0));
    QVERIFY(opened);
    QCOMPARE(menu.Level(), 0);  // the user menu's level
    QCOMPARE(firstTries, QString("Remaining tries: 3"));
    QCOMPARE(secondTries, QString("Remaining tries: 2"));
    QCOMPARE(Shown(env, "Wrong access code."), size_t(1));
    gui::RunJob(nullptr, "lock", [&](gui::TJobControl&) {
      menu.Close();
      return true;
    });

    // The right code grants the profile's level; cancel grants nothing.
    access::TMenuAccess second(*s->Link()->Comm());
    TAnswers<gui::TMenuAccessDialog> right({[](gui::TMenuAccessDialog& d) {
      Type(d.CodeEdit(), "1234");
      d.accept();
    }});
    gui::RunJob(nullptr, "access", [&](gui::TJobControl&) { return opened = second.Open(*prompt); });
    QVERIFY(opened);
    QCOMPARE(second.Level(), 2);
    gui::RunJob(nullptr, "lock", [&](gui::TJobControl&) {
      second.Close();
      return true;
    });
    access::TMenuAccess third(*s->Link()->Comm());
    TAnswers<gui::TMenuAccessDialog> cancel({[](gui::TMenuAccessDialog& d) { d.reject(); }});
    gui::RunJob(nullptr, "access", [&](gui::TJobControl&) { return opened = third.Open(*prompt); });
    QVERIFY(!opened);
  }

  void PasswordDialogGivesThreeTriesAndUnblocksAll() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    const std::string file = (env.Dir() / "access");
    {
      access::TProgramProtection p(file);
      QVERIFY(p.SetPassword("secret", {access::right::Setup, access::right::Firmware}));
    }
    auto prompt = gui::MakePasswordDialog(nullptr);
    {
      access::TProgramProtection p(file);
      QVERIFY(p.LoadAccessInfo());
      p.SetPrompt(prompt.get());
      bool offered = false, objectShown = false;
      auto wrong = [&](gui::TPasswordDialog& d) {
        offered = d.UnblockAllBox()->isVisibleTo(&d);
        objectShown = d.ObjectLabel()->isVisibleTo(&d);
        QCOMPARE(d.PasswordEdit()->echoMode(), QLineEdit::Password);
        Type(d.PasswordEdit(), "guess");
        d.accept();
      };
      TAnswers<gui::TPasswordDialog> answers({wrong, wrong, wrong, wrong});
      QVERIFY(!p.CheckAccess(access::right::Setup, true));
      // The third wrong password closes the dialog.
      QCOMPARE(answers.Left(), size_t(1));
      QCOMPARE(Shown(env, "Wrong password."), size_t(3));
      QVERIFY(offered && objectShown);
      // Not protected: no question.
      QVERIFY(p.CheckAccess(access::right::Scripts, true));
    }
    {
      // A new run: the right password with unblock-all frees everything.
      access::TProgramProtection p(file);
      QVERIFY(p.LoadAccessInfo());
      p.SetPrompt(prompt.get());
      TAnswers<gui::TPasswordDialog> answers({[](gui::TPasswordDialog& d) {
        Type(d.PasswordEdit(), "secret");
        d.UnblockAllBox()->setChecked(true);
        d.accept();
      }});
      QVERIFY(p.CheckAccess(access::right::Setup, true));
      QVERIFY(!p.Active());
      QVERIFY(p.CheckAccess(access::right::Firmware, false));
    }
  }

  void AccessSetupDialogKeepsThePasswordAndIsInertWhereNothingCanBeStored() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    access::TProgramProtection p((env.Dir() / "access"));
    QVERIFY(p.SetPassword("secret", {access::right::AccessSetup, access::right::Setup}));
    {
      gui::TAccessSetupDialog d(p);
      // The stored password is kept behind the change box.
      QVERIFY(d.ChangePasswordBox()->isVisibleTo(&d));
      QVERIFY(!d.PasswordEdit()->isEnabled());
      QCOMPARE(d.PasswordEdit()->text(), QString(15, ' '));
      d.ChangePasswordBox()->setChecked(true);
      QVERIFY(d.PasswordEdit()->isEnabled());
      QVERIFY(d.PasswordEdit()->text().isEmpty());
      // The access setup cannot be unticked; the whole program disables the list.
      QVERIFY(!(d.RightsList()->item(0)->flags() & Qt::ItemIsEnabled));
      d.WholeProgramBox()->setChecked(true);
      QVERIFY(!d.RightsList()->isEnabled());
      QCOMPARE(d.ChosenRights(), std::vector<uint32_t>{access::right::Program});
      d.WholeProgramBox()->setChecked(false);
      // Two different entries are refused and nothing is saved.
      Type(d.PasswordEdit(), "new1");
      Type(d.PasswordAgainEdit(), "new2");
      d.accept();
      QCOMPARE(d.result(), int(QDialog::Rejected));
      QVERIFY(Shown(env, "The two passwords differ.") > 0);
      Type(d.PasswordAgainEdit(), "new1");
      d.accept();
      QCOMPARE(d.result(), int(QDialog::Accepted));
    }
    access::TProgramProtection reread((env.Dir() / "access"));
    QVERIFY(reread.LoadAccessInfo());
    QVERIFY(reread.IsProtected(access::right::Setup));
    // A record that cannot be written: the dialog is inert and says why.
    access::TProgramProtection nowhere("/dev/null/tarvio/access");
    gui::TAccessSetupDialog inert(nowhere);
    QVERIFY(!inert.OkButton()->isEnabled());
    QVERIFY(!inert.WholeProgramBox()->isEnabled());
    QVERIFY(!inert.PasswordEdit()->isEnabled());
    QVERIFY(inert.WarningLabel()->isVisibleTo(&inert));
  }

  void MainWindowOffersUnblockWhileProtectedAndChecksTheProgramAtStart() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    auto& protection = access::Protection();
    QVERIFY(protection.SetPassword("pw", {access::right::AccessSetup, access::right::Setup}));
    {
      gui::TGuiContext context;
      gui::TMainWindow window(context);
      QAction* unblock = FindAction(window, "Unblock...");
      QVERIFY(unblock);
      QVERIFY(unblock->isEnabled());
      TAnswers<gui::TPasswordDialog> answers({[](gui::TPasswordDialog& d) {
        QVERIFY(!d.UnblockAllBox()->isVisibleTo(&d));
        Type(d.PasswordEdit(), "pw");
        d.accept();
      }});
      unblock->trigger();
      QVERIFY(!unblock->isEnabled());
    }
    // The whole program protected: a cancelled password closes the window.
    QVERIFY(protection.SetPassword("pw", {access::right::Program}));
    {
      gui::TGuiContext context;
      gui::TMainWindow window(context);
      window.show();
      TAnswers<gui::TPasswordDialog> answers({[](gui::TPasswordDialog& d) { d.reject(); }});
      QSignalSpy started(&window, &gui::TMainWindow::StartedUp);
      window.StartUp();
      QCOMPARE(started.count(), 1);
      QTRY_VERIFY(!window.isVisible());
    }
    QVERIFY(protection.SetPassword("", {}));
  }

  void PropertiesShowTheInstrumentAndAskBeforeServiceCommands() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    measure::TSession* s = test::AddOnlineSession(context, "sim:uni");
    QVERIFY(s);
    gui::TPropertiesView view(s->Config());
    view.show();
    // The full refresh comes once the window shows.
    QTRY_VERIFY(!view.Value("product")->text().isEmpty());
    QCOMPARE(view.Value("product")->text(), QString("502000203"));
    QVERIFY(view.Value("identification")->text().startsWith("QX50  UNI20"));
    QCOMPARE(view.Value("state")->text(), QString("Connected"));
    QVERIFY(view.ConfigGroup()->isEnabled());
    QVERIFY(view.ServicePage()->isEnabled());
    QCOMPARE(view.Timer()->interval(), gui::TPropertiesView::kPeriodMs);

    // Each command that changes the instrument asks first; no does nothing.
    const auto questions = [&] {
      size_t n = 0;
      for (const auto& m : env.UI().Messages()) n += m.kind == core::TMessageKind::Question;
      return n;
    };
    env.UI().QueueAnswer(core::TAnswer::No);
    view.ResetCounters();
    env.UI().QueueAnswer(core::TAnswer::No);
    view.CalibrateLow();
    env.UI().QueueAnswer(core::TAnswer::No);
    view.CalibrateHigh();
    QCOMPARE(questions(), size_t(3));
    env.UI().QueueAnswer(core::TAnswer::Yes);
    view.CalibrateLow();
    QCOMPARE(questions(), size_t(4));

    // A restart asks too, and reads everything again soon after.
    env.UI().QueueAnswer(core::TAnswer::Yes);
    view.Restart();
    QCOMPARE(questions(), size_t(5));
    QCOMPARE(view.Timer()->interval(), gui::TPropertiesView::kAfterRestartMs);
    view.Tick();
    QCOMPARE(view.Timer()->interval(), gui::TPropertiesView::kPeriodMs);
    QCOMPARE(view.Value("state")->text(), QString("Connected"));
  }

  void PropertyTexts() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    QCOMPARE(gui::AddressText(5, true), QString("005 (MODBUS)"));
    QCOMPARE(gui::AddressText(7, false), QString("07"));
    QVERIFY(gui::AddressText(99, false) != QString("99"));
    link::TBasicConfig c;
    c.flashCode = 3;
    QCOMPARE(gui::FlashText(c, false), QString("4 Mb (standard)"));
    QCOMPARE(gui::FlashText(c, true), QString("64 Mb (standard)"));
    c.fastFlash = true;
    QCOMPARE(gui::FlashText(c, false), QString("Fast flash"));
    QCOMPARE(gui::OperatingHoursText(41), QLocale().toString(10.25));
    c.dataOutput = true;
    c.dataOutputKind = 2;
    QCOMPARE(gui::DataOutputText(c), QString("RS-232"));
    c.dataOutput = false;
    QCOMPARE(gui::DataOutputText(c), QString("No"));
  }

  void RsFunctionsOfAnInstrumentAsATreeAndAnIndentedFile() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    measure::TSession* s = test::AddOnlineSession(context, "sim:uni");
    QVERIFY(s);
    gui::TRsFunctionsView view(s->Config());
    QVERIFY(view.Build());
    QVERIFY(!view.Nodes().empty());
    QVERIFY(view.ExportButton()->isEnabled());
    QCOMPARE(view.Tree()->topLevelItemCount(), int(view.Nodes().size()));
    const std::string file = env.Dir() / "rs.txt";
    QVERIFY(view.ExportTo(QString::fromStdString(file)));
    const std::string text = test::ReadFile(file);
    // A tab per level: the first node, then its first child one level in.
    const auto& first = view.Nodes().front();
    QVERIFY(text.rfind(first.text + "\n", 0) == 0);
    if (!first.children.empty()) QVERIFY(text.find("\n\t" + first.children.front().text + "\n") != std::string::npos);
    // An unwritable place says so and leaves nothing half written.
    QVERIFY(!view.ExportTo("/dev/null/rs.txt"));
    QVERIFY(Shown(env, "/dev/null/rs.txt") > 0);
  }

  // The pictures for the documentation, under a virtual X server: only when
  // TARVIO_SCREENSHOT_DIR names a folder.
  void Screenshots() {
    const QByteArray dir = qgetenv("TARVIO_SCREENSHOT_DIR");
    if (dir.isEmpty()) QSKIP("TARVIO_SCREENSHOT_DIR is not set");
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    measure::TSession* s = test::AddOnlineSession(context, "sim:uni");
    QVERIFY(s);
    const QString out = QString::fromLocal8Bit(dir) + "/";
    {
      gui::TTableDialog d(s->Config(), -1);
      d.show();
      QVERIFY(d.Page()->Enter());
      d.Page()->Grid()->item(4, 1)->setText("3.6");
      QTest::qWait(200);
      QVERIFY(d.grab().save(out + "table-page.png"));
      d.Page()->Grid()->item(4, 1)->setText("5");
    }
    {
      gui::TPropertiesView v(s->Config());
      v.SetGivenPort(s->PortKey());
      v.show();
      QTRY_VERIFY(!v.Value("product")->text().isEmpty());
      QTest::qWait(200);
      QVERIFY(v.grab().save(out + "properties-view.png"));
    }
    {
      gui::TMenuAccessDialog d(0x1FE, "Remaining tries: 2");
      d.show();
      QTest::qWait(200);
      QVERIFY(d.grab().save(out + "menu-access.png"));
    }
    {
      access::TProgramProtection p(env.Dir() / "access");
      QVERIFY(p.SetPassword("pw", {access::right::AccessSetup, access::right::Setup, access::right::Firmware}));
      gui::TAccessSetupDialog d(p);
      d.show();
      QTest::qWait(200);
      QVERIFY(d.grab().save(out + "access-setup.png"));
    }
  }

  void MfTablesOpenBehindTheMenuAccessWithTheirProtection() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    measure::TSession* s = test::AddOnlineSession(context, "sim:uni640");
    QVERIFY(s);
    TAnswers<gui::TMenuAccessDialog> code({[](gui::TMenuAccessDialog& d) {
      Type(d.CodeEdit(), "1234");
      d.accept();
    }});
    bool checked = false;
    TAnswers<gui::TTableDialog> window({[&](gui::TTableDialog& d) {
      gui::TTablePage* page = d.Page();
      // An instrument with MF tables only: no tabs, sixteen tables.
      QCOMPARE(page->Kind(), config::TTableKind::Mf);
      QVERIFY(!page->KindTabs()->isVisibleTo(page));
      QCOMPARE(page->TableList()->count(), 16);
      QCOMPARE(page->Grid()->rowCount(), 256);
      // Level 2 granted, nothing protected: editable, and the protection
      // buttons are offered.
      QCOMPARE(page->Access(), config::TTableAccess::Editable);
      QVERIFY(page->Level1Button()->isVisibleTo(page) && page->Level1Button()->isEnabled());
      QVERIFY(page->SelectTable(2));
      const char* rows[3][2] = {{"0", "10"}, {"100", "20"}, {"50", "15"}};
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 2; ++c) page->Grid()->item(r, c)->setText(rows[r][c]);
      page->StorePage();
      QVERIFY(!page->TablesModified());
      QCOMPARE(page->Grid()->item(1, 0)->text(), QString("50"));

      // Level 1: 0 -> 3 (hidden), stored with the store command.
      page->Level1Button()->click();
      QVERIFY(page->AccessModified());
      page->StorePage();
      QVERIFY(!page->AccessModified());
      QCOMPARE(page->Level1Button()->text(), QString("Level 1: hidden"));
      QCOMPARE(page->Access(), config::TTableAccess::Editable);
      // Hidden for level 2 as well: this user no longer sees the tables.
      page->Level2Button()->click();
      page->StorePage();
      QCOMPARE(page->Access(), config::TTableAccess::Hidden);
      QVERIFY(!page->Grid()->isVisibleTo(page));
      QVERIFY(!page->TableList()->isEnabled());
      checked = true;
      d.reject();
    }});
    QVERIFY(gui::OpenTableWindow(s->Config(), nullptr));
    QVERIFY(checked);
    QCOMPARE(code.Left(), size_t(0));

    // The instrument holds the table as it was stored (sorted by X).
    config::TSessionTables& tables = s->Config().Tables();
    tables.MarkTablesUnread();
    int32_t result = -1;
    QVERIFY(gui::RunJob(nullptr, "read", [&](gui::TJobControl&) {
      result = tables.LoadTable(2, config::TTableKind::Mf);
      return true;
    }));
    QCOMPARE(result, 0);
    const link::TLinTab* t = tables.Table(config::TTableKind::Mf, 2);
    QCOMPARE(t->Count, 3);
    QCOMPARE(t->Points[1], std::make_pair(50.0f, 15.0f));
    QCOMPARE(t->Points[2], std::make_pair(100.0f, 20.0f));
  }

  void FreePoolRoomCountsAnEditedTableAtItsLargerCount() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    measure::TSession* s = test::AddOnlineSession(context, "sim:uni");
    QVERIFY(s);
    // A pool of 64 with tables of 10, 5, 5 and 0 points.
    gui::TTablePage page(s->Config(), -1);
    QVERIFY(page.Enter());
    QCOMPARE(page.CapacityLabel()->text(), QString("Free points: 44 of 64"));
    // Table 1 grows to 12 points: the others keep their room.
    for (int r = 10; r < 12; ++r) {
      page.Grid()->item(r, 0)->setText(QString::number(20 + r));
      page.Grid()->item(r, 1)->setText("1");
    }
    QVERIFY(page.SelectTable(1));
    QCOMPARE(page.CapacityLabel()->text(), QString("Free points: 42 of 64"));
    QCOMPARE(page.Grid()->rowCount(), 5 + 42);
    // Back, and down to 3 points: until it is stored, the instrument still
    // holds 10 of them.
    QVERIFY(page.SelectTable(0));
    for (int r = 3; r < 12; ++r)
      for (int c = 0; c < 2; ++c) page.Grid()->item(r, c)->setText("");
    QVERIFY(page.SelectTable(1));
    QCOMPARE(page.CapacityLabel()->text(), QString("Free points: 44 of 64"));
    // A single point is refused on leaving.
    for (int r = 1; r < 5; ++r)
      for (int c = 0; c < 2; ++c) page.Grid()->item(r, c)->setText("");
    QVERIFY(!page.SelectTable(2));
    QCOMPARE(page.SelectedTable(), 1);
    QVERIFY(Shown(env, "at least two points") > 0);
  }
};

QTEST_MAIN(SetupExtrasTest)
#include "SetupExtrasTest.moc"
