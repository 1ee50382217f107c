// The session dialog and the session window: the defaults and limits the
// dialog shows, confirmations that are refused, and the session tree after
// new, edit and end (a computed session, and an instrument on a simulated
// line connected on a job).
#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <functional>

#include "GuiTestEnv.h"
#include "OnlineSession.h"
#include "app/common/Connector.h"
#include "app/gui/GuiContext.h"
#include "app/gui/Job.h"
#include "app/gui/SessionConsole.h"
#include "app/gui/SessionDialog.h"
#include "app/gui/SessionWindow.h"
#include "config/MenuList.h"
#include "core/AppInfo.h"
#include "measure/FakeLink.h"
#include "measure/SessionForm.h"

using namespace tarvio;
using gui::TSessionDialog;
using gui::TSessionWindow;
using Command = TSessionWindow::TCommand;

namespace {

const std::vector<gui::TPortEntry> kPorts = {{"/dev/ttyS0", "/dev/ttyS0"},
                                             {"/dev/ttyUSB0", "/dev/ttyUSB0 (Tarvio USB Cable)"},
                                             {"sim:uni", "sim:uni"}};

// Runs fill on the dialog that the next modal exec shows.
void WhenDialogOpens(const std::function<void(TSessionDialog&)>& fill) {
  // Polls every 10 ms because the call that opens the dialog blocks in its modal loop. The timer
  // must start before that call, and the modal's own event loop keeps firing it. It lives on the
  // heap so it outlives this function, and it is deleted only once a dialog is found.
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, fill] {
    // The active modal widget may be missing or of another type. qobject_cast then yields null,
    // and the tick is skipped until the dialog appears.
    auto* d = qobject_cast<TSessionDialog*>(QApplication::activeModalWidget());
    if (!d) return;
    // Stopping before fill matters: if fill leaves the dialog open, the next tick would otherwise
    // find it again and run fill a second time.
    timer->stop();
    timer->deleteLater();
    fill(*d);
  });
  timer->start();
}

// The edit text is set first, so a port that is not in the list (such as a path that does not
// exist) is still what the box holds. A listed port then also selects its item, matched by item
// data (the port) and not by the shown text, which may carry a description.
void SetPort(QComboBox* box, const QString& port) {
  box->setEditText(port);
  for (int i = 0; i < box->count(); ++i)
    if (box->itemData(i).toString() == port) box->setCurrentIndex(i);
}

// Runs fill on the next modal window of type T.
template <class T>
void WhenModalOpens(const std::function<void(T&)>& fill) {
  // Same polling as WhenDialogOpens, for any modal type, for example the console dialog.
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, fill] {
    auto* w = qobject_cast<T*>(QApplication::activeModalWidget());
    if (!w) return;
    timer->stop();
    timer->deleteLater();
    fill(*w);
  });
  timer->start();
}

// Scans every message the test UI has recorded so far for the substring, so a match may come from
// any earlier step of the same test.
bool Asked(test::TGuiTestEnv& env, const std::string& part) {
  for (const auto& m : env.UI().Messages())
    if (m.text.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace

// Each private slot is one test case. Each builds its own test environment and context, so cases
// share no sessions or measurements.
class SessionWindowTest : public QObject {
  Q_OBJECT
 private slots:
  // The tree keeps following the sessions' states while a window is open
  // over one of them (here the properties of the first): the second
  // session's line going silent shows.
  void StatesFollowBehindAModalWindow() {
    test::TGuiTestEnv env;
    // Every case stops here if the test environment could not be set up; the steps after it rely
    // on it.
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    tarvio::measure::TSession* uni = test::AddOnlineSession(context, "sim:uni", "uni");
    QVERIFY(uni);
    // A second online session on a fake link, which the test can silence later. The raw pointer is
    // taken before the link moves into the session and the session into the list.
    auto other = std::make_unique<tarvio::measure::TSession>(context.Sessions());
    other->SetKind(tarvio::measure::TSessionKind::Online);
    auto fake = std::make_unique<test::TFakeLink>("/dev/uc0");
    test::TFakeLink* line = fake.get();
    other->SetLink(std::move(fake));
    other->SetName("other");
    context.Sessions().AddSession(std::move(other));
    TSessionWindow window(context);
    // Selecting uni makes the Properties command open over uni, so only the other session is left
    // to be followed in the tree.
    window.SelectSession(uni->Id);
    QTreeWidget* tree = window.Tree();
    QTreeWidgetItem* otherNode = nullptr;
    // Top-level nodes are found by name in column 0; column 3 holds the connection state text.
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
      if (tree->topLevelItem(i)->text(0) == "other") otherNode = tree->topLevelItem(i);
    QVERIFY(otherNode);
    QCOMPARE(otherNode->text(3), QString("Connected"));
    // Once the view's own reading is over, the line goes silent; a moment
    // later the tree is read (never waiting inside the view's job).
    QString behind;
    // The timer has two phases. Until since is started, the first qualifying tick silences the
    // line; later ticks wait 1.5 s and then read the tree.
    QElapsedTimer since;
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [&, timer] {
      QWidget* d = QApplication::activeModalWidget();
      // Acts only while the properties view is the modal and no job runs, so the silence starts
      // after the view's own reading is over.
      if (!d || d->objectName() != "PropertiesView" || gui::JobsRunning() > 0) return;
      if (!since.isValid()) {
        line->silent = true;
        since.start();
        return;
      }
      if (since.elapsed() < 1500) return;
      timer->stop();
      timer->deleteLater();
      behind = otherNode->text(3);
      // Closing the view lets the modal call triggered below return. The state was read while the
      // view was still open.
      d->close();
    });
    timer->start();
    // Blocks in the view's modal loop until the timer closes it.
    window.Action(Command::Properties)->trigger();
    QCOMPARE(behind, QString("Not connected"));
  }

  void DialogShowsTheStoredDefaultsWithinTheLimits() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    auto& app = core::App();
    {
      // The stored settings are written before the dialog is built, since the dialog reads them
      // when it is constructed. The stored address 0 shows as 1, the Modbus minimum.
      app.WriteInt("DeviceMode", 1);
      app.WriteInt("DeviceID", 0);
      app.WriteString("Port", "COM9");  // not in the list: the first
      app.WriteInt("BaudRate", 19200);
      TSessionDialog d(context, nullptr, nullptr, kPorts);
      QVERIFY(d.ModbusBox()->isChecked());
      QCOMPARE(d.AddressBox()->value(), 1);
      QCOMPARE(d.AddressBox()->minimum(), 1);
      QCOMPARE(d.AddressBox()->maximum(), 247);
      QVERIFY(!d.UniversalButton()->isEnabled());
      // "COM9" is not among kPorts, so the first port (index 0) is chosen.
      QCOMPARE(d.PortBox()->currentIndex(), 0);
      QCOMPARE(d.RateBox()->currentText(), QString("19200"));
      QCOMPARE(d.PortBox()->itemText(1), QString("/dev/ttyUSB0 (Tarvio USB Cable)"));
    // The simulated instruments are offered too.
    const auto offered = gui::SessionPortList();
    // The program's own port list, separate from kPorts, also offers the simulated instrument.
    QVERIFY(std::any_of(offered.begin(), offered.end(), [](const auto& e) { return e.port == "sim:uni"; }));
      QCOMPARE(d.Pages()->currentIndex(), 0);
      QVERIFY(d.OkButton()->isEnabled());
      // Back to ASCII: the address keeps to 0 to 31.
      d.AddressBox()->setValue(200);
      d.ModbusBox()->setChecked(false);
      QCOMPARE(d.AddressBox()->maximum(), 31);
      QCOMPARE(d.AddressBox()->value(), 0);
      QVERIFY(d.UniversalButton()->isEnabled());
    }
    {
      // ASCII mode with address 40, above 31, shows 0. Connection mode 4 opens page 3. The stored
      // parity 9 falls back to index 0, and stop bits 1 selects index 1.
      app.WriteInt("DeviceMode", 0);
      app.WriteInt("DeviceID", 40);
      app.WriteInt("ConnectionMode", 4);
      app.WriteInt("Tap_Rate", 600);
      app.WriteInt("Tap_Parity", 9);
      app.WriteInt("Tap_StopBits", 1);
      app.WriteString("Tap_Port", "sim:uni");
      TSessionDialog d(context, nullptr, nullptr, kPorts);
      QVERIFY(!d.ModbusBox()->isChecked());
      QVERIFY(!d.UniversalButton()->isChecked());
      QCOMPARE(d.AddressBox()->value(), 0);
      QCOMPARE(d.Pages()->currentIndex(), 3);
      QCOMPARE(d.TapRateBox()->count(), 10);  // no 600 for a tapped line
      // The stored rate 600 is not offered, so 1200 is shown.
      QCOMPARE(d.TapRateBox()->currentText(), QString("1200"));
      QCOMPARE(d.ParityBox()->count(), 5);
      QCOMPARE(d.ParityBox()->currentIndex(), 0);
      QCOMPARE(d.StopBitsBox()->currentIndex(), 1);
      QCOMPARE(d.TapPortBox()->currentData().toString(), QString("sim:uni"));
      // Tapping needs a channel.
      QVERIFY(!d.OkButton()->isEnabled());
    }
  }

  void ConfirmationFollowsTheKind() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    // No ports at all: the connection page cannot be confirmed.
    TSessionDialog d(context, nullptr, nullptr, {});
    QVERIFY(!d.OkButton()->isEnabled());  // no port at all
    d.Pages()->setCurrentIndex(2);
    QVERIFY(!d.OkButton()->isEnabled());
    // The expression page needs a non-empty expression; the off-line page needs a device chosen in
    // its tree.
    d.ExpressionEdit()->setPlainText("2 * 3");
    QVERIFY(d.OkButton()->isEnabled());
    d.Pages()->setCurrentIndex(1);
    QVERIFY(!d.OkButton()->isEnabled());  // no identification chosen
  }

  void BadExpressionIsRefusedWithItsPosition() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    TSessionDialog d(context, nullptr, nullptr, kPorts);
    // The name question is stubbed to accept, so no prompt blocks the test.
    d.AskName = [](QWidget*, QString&) { return true; };
    d.Pages()->setCurrentIndex(2);
    d.ExpressionEdit()->setPlainText("1 + * 2");
    // The check runs on its timer while typing.
    QTRY_COMPARE(int(d.ExpressionCheck().verdict), int(tarvio::measure::TExpressionVerdict::CompileError));
    QCOMPARE(d.ExpressionCheck().column, 5);
    // Accepting with a compile error is refused. CreatedId stays -1 and no computed session is
    // made.
    d.accept();
    QVERIFY(d.result() != QDialog::Accepted);
    QVERIFY(d.ErrorText().contains("column 5"));
    QCOMPARE(d.CreatedId(), -1);
    QCOMPARE(context.Sessions().CountSessions({tarvio::measure::TSessionKind::Computed}), 0);
    // A value that does not exist: the user is asked and may refuse; a
    // computed session still cannot be made of it.
    d.ExpressionEdit()->setPlainText("ZZ9 + 1");
    // The queued No answers the question the dialog asks about the unknown value ZZ9. A Yes is
    // still refused, with ZZ9 in the error text.
    env.UI().QueueAnswer(core::TAnswer::No);
    d.accept();
    QVERIFY(d.result() != QDialog::Accepted);
    QVERIFY(Asked(env, "Accept it anyway?"));
    env.UI().QueueAnswer(core::TAnswer::Yes);
    d.accept();
    QVERIFY(d.result() != QDialog::Accepted);
    QVERIFY2(d.ErrorText().contains("ZZ9"), qPrintable(d.ErrorText()));
    QCOMPARE(context.Sessions().CountSessions({tarvio::measure::TSessionKind::Computed}), 0);
  }

  void OfflinePageListsTheDescriptionDatabase() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    TSessionDialog d(context, nullptr, nullptr, kPorts);
    d.Pages()->setCurrentIndex(1);
    QVERIFY(!d.OkButton()->isEnabled());
    QTreeWidget* devices = d.DeviceTree();
    QTreeWidgetItem* leaf = nullptr;
    // Walks the whole device tree and stops at the first item whose text starts with the
    // identification.
    for (QTreeWidgetItemIterator it(devices); *it && !leaf; ++it)
      if ((*it)->text(0).startsWith("QX50  UNI20")) leaf = *it;
    QVERIFY(leaf);
    devices->setCurrentItem(leaf);
    QVERIFY(d.OkButton()->isEnabled());
    QString proposed;
    d.AskName = [&](QWidget*, QString& name) {
      proposed = name;
      return true;
    };
    d.accept();
    // The proposed name counts off-line sessions. This one is 001, and the namer's next name,
    // checked below, is 002.
    QCOMPARE(proposed, QString("QX50  UNI20   (OFFLINE001)"));
    // The session holds the device's menu from the description database
    // and has no values; the next off-line name counts on.
    QCOMPARE(d.result(), int(QDialog::Accepted));
    tarvio::measure::TSession* s = context.Sessions().Session(d.CreatedId());
    QVERIFY(s);
    QCOMPARE(s->Kind, tarvio::measure::TSessionKind::Offline);
    QVERIFY(s->HasMenu() && s->OfflineMenu());
    QVERIFY(s->OfflineMenu()->MaxIndex() > 0);
    // An off-line session has a menu but no value providers.
    QVERIFY(s->Providers().empty());
    QCOMPARE(tarvio::measure::SessionNamer().Offline("X"), std::string("X (OFFLINE002)"));
  }

  void FailedConnectionKeepsTheDialogOpen() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    TSessionDialog d(context, nullptr, nullptr, kPorts);
    bool asked = false;
    // The assignment returns true, so asked records whether the name was ever asked for. It stays
    // false because the connection fails first.
    d.AskName = [&](QWidget*, QString&) { return asked = true; };
    d.Pages()->setCurrentIndex(0);
    // A tty path inside the test's temporary folder that does not exist.
    SetPort(d.PortBox(), env.Dir().Path().c_str() + QString("/no-such-tty"));
    d.accept();
    QVERIFY(d.result() != QDialog::Accepted);
    QVERIFY(!asked);
    QVERIFY(!d.ErrorText().isEmpty());
    QCOMPARE(d.CreatedId(), -1);
  }

  void NewEditAndEndInTheTree() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    TSessionWindow window(context);
    // The spies start after the window is built, so only signals from the later steps are counted.
    QSignalSpy changed(&context.Events(), &gui::TGuiEvents::SessionsChanged);
    QSignalSpy autosave(&context.Events(), &gui::TGuiEvents::AutosaveRequested);

    // A computed session, named with a ";".
    QString proposed;
    // Set up before NewSession, which blocks while the dialog runs.
    WhenDialogOpens([&](TSessionDialog& d) {
      d.AskName = [&](QWidget*, QString& name) {
        proposed = name;
        // The name given back contains ';', and the tree shows it as "boiler_hall".
        name = "boiler;hall";
        return true;
      };
      d.Pages()->setCurrentIndex(2);
      // Surrounding blanks are trimmed: the stored expression is "6 * 7".
      d.ExpressionEdit()->setPlainText("  6 * 7 ");
      d.accept();
    });
    window.NewSession();
    QVERIFY(proposed.startsWith("CALC_"));
    QTreeWidget* tree = window.Tree();
    QCOMPARE(tree->topLevelItemCount(), 1);
    QTreeWidgetItem* node = tree->topLevelItem(0);
    QCOMPARE(node->text(0), QString("boiler_hall"));
    tarvio::measure::TSession* calc = window.SelectedSession();
    QVERIFY(calc);
    QCOMPARE(calc->Expression, std::string("6 * 7"));
    QCOMPARE(node->childCount(), 1);
    QCOMPARE(node->child(0)->text(0), QString::fromStdString(calc->Operand));
    QVERIFY(changed.count() >= 1);
    // One autosave per change that follows: create here, edit and end later give 2 and 3.
    QCOMPARE(autosave.count(), 1);
    // The stored connection mode now reflects the computed page used.
    QCOMPARE(core::App().ReadInt("ConnectionMode", 0), 3);

    // Its value in a measurement: dragged as its ID, or sent by the menu.
    tree->setCurrentItem(node->child(0));
    // Row 0, column 0 under top-level row 0: the session's value child, dragged as MIME data.
    QModelIndex index = tree->model()->index(0, 0, tree->model()->index(0, 0));
    std::unique_ptr<QMimeData> mime(tree->model()->mimeData({index}));
    QVERIFY(mime);
    QCOMPARE(QString::fromUtf8(mime->data("application/x-tarvio-value")), QString::fromStdString(calc->Operand));
    QSignalSpy toMeasurement(&window, &TSessionWindow::ValueToMeasurement);
    window.Action(Command::ShowInMeasurement)->trigger();
    QCOMPARE(toMeasurement.count(), 1);
    QCOMPARE(toMeasurement.at(0).at(0).toString(), QString::fromStdString(calc->Operand));
    // Adding a channel is not offered for a computed session.
    QVERIFY(!window.Action(Command::AddChannel)->isEnabled());

    // The computed value shows once the measurement thread has read it.
    auto& m = context.Measurements().AddMeasurement(tarvio::measure::TMsrState::New);
    m.AddValue(*calc, "1X", false, nullptr);
    auto reader = std::make_unique<tarvio::measure::TValueClient>(*calc->Providers().front(), true, false);
    context.StartMeasuring();
    // 6 * 7 gives 42, shown with two decimals once the measurement thread has run; hence the
    // retrying compare.
    QTRY_COMPARE(node->child(0)->text(2), QString("42.00"));
    QCOMPARE(node->child(0)->text(3), QString("Valid"));

    // Edit: the other kinds are disabled, the expression changes.
    tree->setCurrentItem(node);
    bool otherKindsDisabled = false, shownValid = false;
    WhenDialogOpens([&](TSessionDialog& d) {
      // When editing, only the kind's own page (2) stays enabled; pages 0 and 3 are not.
      otherKindsDisabled = !d.Pages()->isTabEnabled(0) && !d.Pages()->isTabEnabled(3) && d.Pages()->isTabEnabled(2);
      shownValid = d.ExpressionCheck().verdict == tarvio::measure::TExpressionVerdict::Valid;
      d.ExpressionEdit()->setPlainText("5*2");
      d.accept();
    });
    // The timer fills the edit dialog while this call blocks. The expression changes, and a second
    // autosave follows.
    window.EditSession();
    QVERIFY(otherKindsDisabled);
    QVERIFY(shownValid);
    QCOMPARE(calc->Expression, std::string("5*2"));
    QCOMPARE(autosave.count(), 2);
    // 5 * 2 gives 10.00 once the new expression is read.
    QTRY_COMPARE(node->child(0)->text(2), QString("10.00"));

    // End: no keeps it, yes ends it and takes its value out of the new
    // measurement.
    context.StopMeasuring();
    // Measuring is stopped and the reader released, then measuring restarts, so the end below
    // happens while measuring runs.
    reader.reset();
    context.StartMeasuring();
    tree->setCurrentItem(tree->topLevelItem(0));
    // No keeps the session; the question names it as "boiler_hall".
    env.UI().QueueAnswer(core::TAnswer::No);
    window.EndSession();
    QCOMPARE(tree->topLevelItemCount(), 1);
    QVERIFY(Asked(env, "boiler_hall"));
    env.UI().QueueAnswer(core::TAnswer::Yes);
    window.EndSession();
    QCOMPARE(tree->topLevelItemCount(), 0);
    // Ending with Yes also removes the session's value from the measurement made earlier.
    QVERIFY(m.Meters().empty());
    QCOMPARE(autosave.count(), 3);
    context.StopMeasuring();
  }

  void InstrumentOnASimulatedLineAndEndAll() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    TSessionWindow window(context);
    QString proposed;
    WhenDialogOpens([&](TSessionDialog& d) {
      d.AskName = [&](QWidget*, QString& name) {
        proposed = name;
        return true;
      };
      d.Pages()->setCurrentIndex(0);
      SetPort(d.PortBox(), "sim:uni");
      d.UniversalButton()->setChecked(true);
      d.accept();
    });
    window.NewSession();
    // For a universal instrument the proposed name ends with the port and "_UNI" in brackets.
    QVERIFY2(proposed.endsWith("(sim:uni_UNI)"), qPrintable(proposed));
    QCOMPARE(window.Tree()->topLevelItemCount(), 1);
    tarvio::measure::TSession* s = window.SelectedSession();
    QVERIFY(s);
    QCOMPARE(s->Kind, tarvio::measure::TSessionKind::Online);
    QVERIFY(s->IsConnected());
    QVERIFY(window.Tree()->topLevelItem(0)->childCount() >= 1);
    // The first value child is named by the session's operand followed by "0".
    QCOMPARE(window.Tree()->topLevelItem(0)->child(0)->text(0), QString::fromStdString(s->Operand + "0"));
    QVERIFY(window.Action(Command::Console)->isEnabled());
    // The port used is stored for the next dialog.
    QCOMPARE(core::App().ReadString("Port", ""), std::string("sim:uni"));

    // End all without measurements asks the short question.
    env.UI().QueueAnswer(core::TAnswer::Yes);
    window.EndAllSessions();
    QCOMPARE(window.Tree()->topLevelItemCount(), 0);
  }

  void CommandsOverTheSessionsConnection() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    tarvio::measure::TSession* s = test::AddOnlineSession(context, "sim:uni");
    QVERIFY(s);
    TSessionWindow window(context);
    window.SelectSession(s->Id);
    QCOMPARE(window.SelectedSession(), s);

    window.CheckConnection();
    // The connection check reports the instrument's identification as a message.
    QVERIFY(Asked(env, "The instrument answers: QX50  UNI20"));

    // The console sends on a job and shows the reply.
    QString reply;
    WhenModalOpens<gui::TConsoleDialog>([&](gui::TConsoleDialog& console) {
      // Send returns the reply text. Rejecting closes the console so OpenConsole returns.
      reply = console.Send("~99I");
      console.reject();
    });
    window.OpenConsole();
    QVERIFY2(reply.contains("UNI20"), qPrintable(reply));

    // The menu tables in a .tbl file of the data folder.
    window.SaveBlocks();
    std::vector<std::filesystem::path> tables;
    // Exactly one .tbl file is expected in the data folder after saving, and its path appears in a
    // message.
    for (const auto& f : std::filesystem::directory_iterator(core::App().DataFolder))
      if (f.path().extension() == ".tbl") tables.push_back(f.path());
    QCOMPARE(tables.size(), size_t(1));
    QVERIFY(Asked(env, tables[0].string()));

    // The off-line menu goes into the program folder's GenQXDB.xml.
    const std::string programFolder = core::App().AppFolder;
    // The program folder is pointed at the temporary folder only for the generation, and restored
    // before the checks below.
    core::App().AppFolder = env.Dir().Path() + "/";
    window.GenerateOfflineMenu();
    core::App().AppFolder = programFolder;
    std::ifstream gen(env.Dir().Path() + "/GenQXDB.xml");
    const std::string xml((std::istreambuf_iterator<char>(gen)), std::istreambuf_iterator<char>());
    QVERIFY(xml.find("QX50  UNI20") != std::string::npos);
    QVERIFY(xml.find("<Menu") != std::string::npos);
  }

  // Editing an online session's rate reconnects it (the old line is closed
  // first); a connection that fails keeps the one the session had.
  void EditingAnOnlineSessionReconnects() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    tarvio::measure::TSession* s = test::AddOnlineSession(context, "sim:uni");
    QVERIFY(s);
    TSessionWindow window(context);
    window.SelectSession(s->Id);
    QString error;
    WhenDialogOpens([&](TSessionDialog& d) {
      // First edit: only the rate changes. On success the dialog closes and the error text stays
      // empty.
      d.RateBox()->setCurrentIndex(d.RateBox()->findText("19200"));
      d.accept();
      error = d.ErrorText();
      // If the dialog stayed open, rejecting it lets EditSession return.
      if (d.isVisible()) d.reject();
    });
    window.EditSession();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(s->Link());
    QCOMPARE(s->Link()->Params().baudRate, 19200u);
    QVERIFY(s->IsConnected());

    bool stayedOpen = false;
    WhenDialogOpens([&](TSessionDialog& d) {
      // Second edit: a port that cannot be opened keeps the dialog open with the error.
      SetPort(d.PortBox(), "/dev/tarvio-no-such-port");
      d.accept();
      stayedOpen = d.isVisible();
      error = d.ErrorText();
      d.reject();
    });
    window.EditSession();
    QVERIFY(stayedOpen);
    QVERIFY2(error.contains("The connection failed"), qPrintable(error));
    QVERIFY(s->Link());
    // The session keeps its old link, with the port sim:uni and the 19200 set by the first edit.
    QCOMPARE(s->Link()->Params().port, std::string("sim:uni"));
    QCOMPARE(s->Link()->Params().baudRate, 19200u);
  }

  void TappingSessionWithItsChannelsEditedInPlace() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    TSessionWindow window(context);
    QString proposed, refused;
    bool enabledWithoutChannel = true;
    int channels = 0;
    WhenDialogOpens([&](TSessionDialog& d) {
      d.AskName = [&](QWidget*, QString& name) {
        proposed = name;
        return true;
      };
      d.Pages()->setCurrentIndex(3);
      SetPort(d.TapPortBox(), "sim:uni");
      // Read before any channel exists: tapping cannot be confirmed without one.
      enabledWithoutChannel = d.OkButton()->isEnabled();
      // A definition that does not parse is refused with its reason.
      for (auto* edit : d.findChildren<QLineEdit*>())
        if (edit->placeholderText().startsWith("NAME")) {
          // The first definition parses and becomes a channel. The second is refused with a
          // reason, so the list ends with one channel.
          edit->setText("level:start=#00\\r>,end=\\r");
          emit edit->returnPressed();
          edit->setText("bad:colour=red");
          emit edit->returnPressed();
        }
      channels = d.ChannelList()->count();
      refused = d.ErrorText();
      d.accept();
    });
    window.NewSession();
    QVERIFY(!enabledWithoutChannel);
    QCOMPARE(channels, 1);
    QVERIFY(!refused.isEmpty());
    // A tapping session's proposed name is "LT_" followed by the port.
    QCOMPARE(proposed, QString("LT_sim:uni"));
    tarvio::measure::TSession* s = window.SelectedSession();
    QVERIFY(s);
    QCOMPARE(s->Kind, tarvio::measure::TSessionKind::Tapping);
    QVERIFY(s->FindProvider("level"));
    QCOMPARE(core::App().ReadString("Tap_Port", ""), std::string("sim:uni"));

    // Edit: the port is fixed, a channel renamed in place renames its value.
    bool portFixed = false;
    WhenDialogOpens([&](TSessionDialog& d) {
      // When editing, the tap port cannot be changed.
      portFixed = !d.TapPortBox()->isEnabled();
      // Renaming the list item renames the provider, and column 1 of the tree shows the new name.
      d.ChannelList()->item(0)->setText("height");
      d.accept();
    });
    window.EditSession();
    QVERIFY(portFixed);
    QVERIFY(s->FindProvider("height"));
    QCOMPARE(window.Tree()->topLevelItem(0)->child(0)->text(1), QString("height"));
  }

  void GoneInstrumentIsShownAndTheRestKeepUpdating() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    auto online = std::make_unique<tarvio::measure::TSession>(context.Sessions());
    online->SetKind(tarvio::measure::TSessionKind::Online);
    // The fake link is kept by raw pointer so the test can set its texts and silence it after the
    // session owns it.
    auto link = std::make_unique<test::TFakeLink>();
    test::TFakeLink* fake = link.get();
    online->SetLink(std::move(link));
    online->SetName("meter");
    online->Init("", false);
    tarvio::measure::TSession* meter = online.get();
    context.Sessions().AddSession(std::move(online));
    auto computed = std::make_unique<tarvio::measure::TSession>(context.Sessions());
    computed->SetKind(tarvio::measure::TSessionKind::Computed);
    computed->SetName("twice");
    // The computed session doubles the meter's first value, so its expression follows the meter's
    // provider ID.
    computed->Expression = meter->Providers().front()->Id() + " * 2";
    computed->Init("", false);
    context.Sessions().AddSession(std::move(computed));

    TSessionWindow window(context);
    QTreeWidget* tree = window.Tree();
    QCOMPARE(tree->topLevelItemCount(), 2);
    QCOMPARE(tree->topLevelItem(0)->text(3), QString("Connected"));
    {
      // The tree keeps its values polled: no measurement records them.
      fake->SetText("1X", "4.5");
      context.StartMeasuring();
      QTRY_COMPARE(tree->topLevelItem(1)->child(0)->text(2), QString("9.00"));
      // The instrument goes away: its session says so, the computed one
      // still shows what it computes.
      fake->silent = true;
      QTRY_COMPARE(tree->topLevelItem(0)->text(3), QString("Not connected"));
      QVERIFY(tree->topLevelItem(0)->foreground(3).color() == QColor(Qt::red));
      QVERIFY(!tree->topLevelItem(1)->child(0)->text(3).isEmpty());
      context.StopMeasuring();
    }
    // The captions follow the language.
    core::App().SetLanguage(0);
    emit context.Events().SettingsChanged();
    QCOMPARE(window.windowTitle(), QString::fromUtf8("Relace"));
    QCOMPARE(window.Action(Command::EndAll)->text(), QString::fromUtf8("Ukončit všechny relace"));
    core::App().SetLanguage(1);
  }

  void RtcDataIntoAMeasurement() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    tarvio::measure::TSession* s = test::AddOnlineSession(context, "sim:logger");
    QVERIFY(s);
    TSessionWindow window(context);
    window.SelectSession(s->Id);
    QSignalSpy autosave(&context.Events(), &gui::TGuiEvents::AutosaveRequested);
    // Reading the logger's data creates one measurement with meters and requests one autosave.
    window.ReadRtcData();
    QCOMPARE(context.Measurements().Count(), size_t(1));
    QVERIFY(!context.Measurements().Get(0).Meters().empty());
    QCOMPARE(autosave.count(), 1);

    // Clearing asks first; afterwards the log holds nothing.
    env.UI().QueueAnswer(core::TAnswer::No);
    window.ClearRtcMemory();
    env.UI().QueueAnswer(core::TAnswer::Yes);
    window.ClearRtcMemory();
    QVERIFY(Asked(env, "Clear the data"));
    // A second read finds nothing. The count stays at 1, and a message says the log holds no data.
    window.ReadRtcData();
    QCOMPARE(context.Measurements().Count(), size_t(1));  // nothing new to show
    QVERIFY(Asked(env, "holds no data"));
  }
};

// Creates the application and runs every private slot in turn. The moc include is needed because
// the Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(SessionWindowTest)
#include "SessionWindowTest.moc"
