// The main window's logic: the start parameters, the placement, closing,
// the workspace's windows and a load that fails in part, the log window
// and the Qt user interface called from a job's worker.
#include <QApplication>
#include <QLineEdit>
#include <QMdiArea>
#include <QCheckBox>
#include <QTableWidget>
#include <QComboBox>
#include <QMenu>
#include <QMenuBar>
#include <QSpinBox>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTimer>
#include <fstream>
#include <QFileDialog>
#include <QTreeWidget>
#include <QtTest>
#include <atomic>
#include <csignal>
#include <thread>
#include <filesystem>

#include "GuiTestEnv.h"
#include "access/Protection.h"
#include "app/gui/AccessDialogs.h"
#include "app/gui/ScriptShell.h"
#include "app/common/FirmwareStart.h"
#include "app/gui/GuiContext.h"
#include "app/gui/GuiText.h"
#include "app/gui/Job.h"
#include "app/gui/MainDialogs.h"
#include "app/gui/LogWindow.h"
#include "app/gui/MainWindow.h"
#include "app/gui/MeasurementWindow.h"
#include "app/gui/QtUserInterface.h"
#include "app/gui/SessionWindow.h"
#include "app/gui/SettingsDialog.h"
#include "app/gui/StartOptions.h"
#include "core/AppInfo.h"
#include "core/TextIds.h"
#include "core/SettingsCatalogue.h"

using namespace tarvio;

namespace {

bool Shown(test::TGuiTestEnv& env, const std::string& part) {
  for (const auto& m : env.UI().Messages())
    if (m.text.find(part) != std::string::npos) return true;
  return false;
}

// Nothing opens at start unless a test asks for it.
void QuietStart() {
  core::App().ChangeSettings([](core::TSettings& s) { s.EnvironmentFlags = 0; });
}

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT
 private slots:
  void StartParametersAsTheCommandLineTakesThem() {
    test::TTempDir dir;
    const std::string hex = dir.Write("firmware.HEX", ":00000001FF\n");
    const std::string other = dir.Write("second.hex", ":00000001FF\n");
    const std::string text = dir.Write("data.txt", "x");
    struct Case {
      std::vector<std::string> args;
      std::string file;
      bool run;
      std::string error;
    };
    const Case cases[] = {
        {{"/NORUN", hex}, hex, false, ""},
        {{hex, "-norun", "/run"}, hex, true, ""},  // options in any case, the last wins
        {{hex, other}, hex, true, ""},             // only the first file counts
        {{text}, "", true, "File type not supported by Tarvio: .txt"},
        {{dir / "missing.hex", hex}, "", true, "File not found: " + (dir / "missing.hex")},
        {{"-platform"}, "", true, ""},             // an unknown option is passed over
        {{}, "", true, ""},
    };
    for (const auto& c : cases) {
      const auto got = app::ParseFirmwareStart(c.args);
      QCOMPARE(got.file, c.file);
      QCOMPARE(got.run, c.run);
      QCOMPARE(got.error, c.error);
    }
    // The test options are taken out before; a "--" option not known is a
    // usage error.
    auto o = gui::ParseStartOptions({"--workspace", "w.cfg", "/NORUN", "--quit-after", "2.5", hex});
    QVERIFY(o.error.empty());
    QCOMPARE(o.workspace, std::string("w.cfg"));
    QCOMPARE(o.quitAfterSeconds, 2.5);
    QCOMPARE(o.startArgs, (std::vector<std::string>{"/NORUN", hex}));
    QVERIFY(!gui::ParseStartOptions({"--quit-after", "soon"}).error.empty());
    QVERIFY(!gui::ParseStartOptions({"--screenshot"}).error.empty());
    QVERIFY(!gui::ParseStartOptions({"--bogus"}).error.empty());
    QVERIFY(!o.passwordStdin);
    QVERIFY(gui::ParseStartOptions({"--password-stdin", hex}).passwordStdin);
  }

  void AWrongFileIsShownAndTheProgramStartsNormally() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    QuietStart();
    test::TTempDir dir;
    gui::TGuiContext context;
    gui::TMainWindow window(context);
    bool firmware = false;
    window.RunFirmwareMode = [&](const std::string&, bool) { firmware = true; };
    window.SetStartArguments({dir.Write("data.txt", "x")});
    window.show();
    window.StartUp();
    QVERIFY(Shown(env, "File type not supported by Tarvio: .txt"));
    QVERIFY(!firmware);
    QVERIFY(window.isVisible());
  }

  void FirmwareModeUploadsAndClosesWithoutSavingOverTheWorkspace() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    QuietStart();
    test::TTempDir dir;
    const std::string hex = dir.Write("fw.hex", ":00000001FF\n");
    gui::TGuiContext context;
    const std::string defaultCfg = context.Workspace().PathOf("default.cfg");
    std::filesystem::create_directories(std::filesystem::path(defaultCfg).parent_path());
    { std::ofstream(defaultCfg) << "<TarvioConfig><Sessions/></TarvioConfig>"; }
    const std::string before = test::ReadFile(defaultCfg);
    {
      gui::TMainWindow window(context);
      std::string file;
      bool run = true;
      window.RunFirmwareMode = [&](const std::string& f, bool r) {
        file = f;
        run = r;
      };
      window.SetStartArguments({"/NORUN", hex});
      window.show();
      window.StartUp();
      QCOMPARE(file, hex);
      QVERIFY(!run);
      QTRY_VERIFY(!window.isVisible());
    }
    // No workspace was loaded in this run: the file stays as it was.
    QCOMPARE(test::ReadFile(defaultCfg), before);
  }

  void AStoredWidthOfMinusOneMaximizes() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    gui::TMainWindow window(context);
    core::App().WriteBinarySetting("LTMain", {10, 20, -1, 300});
    window.RestorePlacement();
    QVERIFY(window.windowState() & Qt::WindowMaximized);
    core::App().WriteBinarySetting("LTMain", {10, 20, 640, 480});
    window.RestorePlacement();
    QVERIFY(!(window.windowState() & Qt::WindowMaximized));
    QCOMPARE(window.geometry().size(), QSize(640, 480));
    window.showMaximized();
    window.StorePlacement();
    QCOMPARE(core::App().ReadBinarySetting("LTMain", {0, 0, 0, 0}), (std::vector<int32_t>{-1, -1, -1, -1}));
  }

  void ClosingAsksAndNoKeepsTheProgramRunning() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    QuietStart();
    core::App().ChangeSettings([&](core::TSettings& s) { s.EnvironmentFlags = 0x4; });
    gui::TGuiContext context;
    gui::TMainWindow window(context);
    window.show();
    window.StartUp();
    window.Sessions();
    QVERIFY(!window.close());  // the scripted answer: no
    QVERIFY(window.isVisible());
    QCOMPARE(window.Area()->subWindowList().size(), 1);
    env.UI().QueueAnswer(core::TAnswer::Yes);
    QVERIFY(window.close());
    QCOMPARE(window.Area()->subWindowList().size(), 0);
    // The placement is kept.
    QCOMPARE(core::App().ReadBinarySetting("LTMain", {0, 0, 0, 0})[2], window.geometry().width());
  }

  // A close that comes while a dialog of a child window waits for its
  // answer (the quit timer, a signal) ends the dialog first: deleting the
  // child under the running dialog crashed.
  void ACloseDuringAChildsDialogWaitsForTheDialog() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    QuietStart();
    gui::TGuiContext context;
    gui::TMainWindow window(context);
    window.show();
    window.StartUp();
    QWidget* child = &window.Sessions();
    QTimer::singleShot(50, &window, [&window] { window.CloseWithoutConfirmation(); });
    {
      QMessageBox box(QMessageBox::Question, "Question", "?", QMessageBox::Yes | QMessageBox::No, child);
      box.exec();  // the close arrives inside this dialog's loop
    }
    QTRY_VERIFY(!window.isVisible());
    QCOMPARE(window.Area()->subWindowList().size(), 0);
  }

  void TheWorkspaceKeepsTheWindowsAndLoadsThemBack() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    QuietStart();
    gui::TGuiContext context;
    gui::TMainWindow window(context);
    window.show();
    window.StartUp();
    window.NewMeasurementWindow();
    auto& sessions = window.Sessions();  // in front
    qobject_cast<QMdiSubWindow*>(sessions.parentWidget())->setGeometry(11, 12, 313, 214);
    QVERIFY(window.SaveWorkspaceFile("w"));
    pugi::xml_document doc;
    QVERIFY(doc.load_file(context.Workspace().PathOf("w").c_str()));
    const auto windows = doc.child("TarvioConfig").child("Windows");
    QCOMPARE(std::string(windows.first_child().name()), std::string("ConnectionManager"));
    QCOMPARE(windows.first_child().attribute("Width").as_int(), 313);
    QCOMPARE(std::string(windows.last_child().name()), std::string("Measurement"));

    QVERIFY(window.CloseChildWindows());
    QCOMPARE(window.Area()->subWindowList().size(), 0);
    QVERIFY(window.LoadWorkspaceFile("w"));
    QCOMPARE(window.Area()->subWindowList().size(), 2);
    QCOMPARE(window.MeasurementWindows().size(), size_t(1));
    // Applied last to first: the session window is in front again, where
    // it was.
    auto* front = window.Area()->subWindowList(QMdiArea::StackingOrder).back();
    QVERIFY(qobject_cast<gui::TSessionWindow*>(front->widget()));
    QCOMPARE(front->geometry(), QRect(11, 12, 313, 214));
  }

  // A child opened while another is maximized comes up maximized over the
  // whole area (it was shown, then resized: small and frameless); in the
  // normal state it is placed inside the area beside the session window.
  // The Window menu lists the children and activates the one chosen.
  void ChildWindowsArePlacedInEveryState() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    QuietStart();
    gui::TGuiContext context;
    gui::TMainWindow window(context);
    window.resize(1200, 800);
    window.show();
    window.StartUp();
    auto* sessions = qobject_cast<QMdiSubWindow*>(window.Sessions().parentWidget());
    const QRect room(QPoint(0, 0), window.Area()->viewport()->size());
    auto* first = qobject_cast<QMdiSubWindow*>(window.NewMeasurementWindow()->parentWidget());
    QVERIFY(room.contains(first->geometry()));
    QVERIFY(!first->geometry().intersects(sessions->geometry()));
    first->showMaximized();
    auto* second = qobject_cast<QMdiSubWindow*>(window.NewMeasurementWindow()->parentWidget());
    QVERIFY(second->isMaximized());
    QCOMPARE(second->size(), room.size());
    QCOMPARE(window.Area()->activeSubWindow(), second);

    QMenu* menu = nullptr;
    for (QAction* a : window.menuBar()->actions())
      if (a->menu() && a->text().contains("Window")) menu = a->menu();
    QVERIFY(menu);
    emit menu->aboutToShow();
    QAction* entry = nullptr;
    for (QAction* a : menu->actions())
      if (a->text().startsWith("&1 ")) entry = a;
    QVERIFY(entry);
    entry->trigger();
    QCOMPARE(window.Area()->activeSubWindow(), window.Area()->subWindowList().front());
  }

  // The script shell is a protected function (scripts): from the main
  // window and from the session window the password is asked first; cancel
  // or a wrong password leave the shell closed, the right one opens it and
  // keeps it unlocked for the rest of the run.
  void ScriptShellAsksForTheScriptsPassword() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    QuietStart();
    setenv("TARVIO_MACHINE_DIR", (env.Dir() / "machine").c_str(), 1);
    QVERIFY(access::TProgramProtection(env.Dir() / "machine/access").SetPassword("secret", {access::right::Scripts}));
    // The program's protection of this test's machine folder (earlier cases
    // started the program with another).
    access::Protection() = access::TProgramProtection(access::AccessFileName());
    gui::TGuiContext context;
    gui::TMainWindow window(context);
    QAction* shellCommand = nullptr;
    for (QAction* top : window.menuBar()->actions())
      if (top->menu())
        for (QAction* a : top->menu()->actions())
          if (a->text().remove('&').startsWith("Script shell")) shellCommand = a;
    QVERIFY(shellCommand);

    // Answers the password dialogs in turn (an empty answer cancels) and
    // closes a shell that opens.
    QStringList answers;
    int asked = 0, opened = 0;
    QTimer watcher;
    watcher.setInterval(10);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (auto* d = qobject_cast<gui::TPasswordDialog*>(modal)) {
        ++asked;
        const QString answer = answers.isEmpty() ? QString() : answers.takeFirst();
        if (answer.isEmpty()) d->reject();
        else {
          d->PasswordEdit()->setText(answer);
          d->accept();
        }
      } else if (auto* shell = qobject_cast<gui::TScriptShell*>(modal)) {
        ++opened;
        shell->reject();
      }
    });
    watcher.start();

    shellCommand->trigger();  // cancelled
    QCOMPARE(asked, 1);
    QCOMPARE(opened, 0);
    gui::TSessionWindow sessions(context);
    answers = {"wrong"};  // then cancelled
    sessions.RunScriptShell();
    QCOMPARE(asked, 3);
    QCOMPARE(opened, 0);
    QVERIFY(Shown(env, core::App().Text(core::text::access::PasswordWrong)));
    answers = {"secret"};
    sessions.RunScriptShell();
    QCOMPARE(asked, 4);
    QCOMPARE(opened, 1);
    shellCommand->trigger();  // unlocked for the run: no question
    QCOMPARE(asked, 4);
    QCOMPARE(opened, 2);
  }

  // A workspace named at start shows its measurement in a window even when
  // the file keeps no measurement window.
  void AStartWorkspaceShowsItsMeasurements() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    QuietStart();
    std::string path;
    {
      gui::TGuiContext context;
      gui::TMainWindow window(context);
      window.StartUp();
      context.Measurements().AddMeasurement(tarvio::measure::TMsrState::New);
      QVERIFY(window.CloseChildWindows());
      QVERIFY(window.SaveWorkspaceFile("demo"));
      path = context.Workspace().PathOf("demo");
    }
    gui::TGuiContext context;
    gui::TMainWindow window(context);
    window.SetStartWorkspace(path);
    window.show();
    window.StartUp();
    QCOMPARE(window.MeasurementWindows().size(), size_t(1));
    QCOMPARE(window.MeasurementWindows()[0]->ShownMeasurement(), &context.Measurements().Get(0));
  }

  // SIGTERM (logout, shutdown) closes as the close command does: the
  // workspace is saved, without the question.
  void TerminationSignalClosesInOrder() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    QuietStart();
    core::App().ChangeSettings([&](core::TSettings& s) { s.EnvironmentFlags = 0x4; });  // confirmation of exit on: not asked
    gui::TGuiContext context;
    gui::TMainWindow window(context);
    window.show();
    window.StartUp();
    context.Measurements().AddMeasurement(tarvio::measure::TMsrState::New).SetName("kept");
    QCoreApplication::processEvents();  // the change's own autosave
    const std::string path = context.Workspace().PathOf("default");
    std::filesystem::remove(path);
    ::raise(SIGTERM);
    QTRY_VERIFY(!window.isVisible());
    QVERIFY2(test::ReadFile(path).find("kept") != std::string::npos, path.c_str());
  }

  void AFailedLoadShowsOneListAndKeepsTheFileFromTheAutosave() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    core::App().ChangeSettings([&](core::TSettings& s) { s.EnvironmentFlags = 0x8; });  // load the last workspace, without asking
    gui::TGuiContext context;
    const std::string path = context.Workspace().PathOf("default.cfg");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
      std::ofstream(path) << R"(<?xml version="1.0" encoding="UTF-8"?>
<TarvioConfig>
  <Sessions>
    <Session Name="gone" Mode="1" Operand="A" CommPort="/dev/tarvio-test-no-such-port" BaudRate="9600" DeviceMode="0" DeviceID="5"/>
    <Session Name="gone2" Mode="1" Operand="B" CommPort="/dev/tarvio-test-no-such-port-2" BaudRate="9600" DeviceMode="0" DeviceID="6"/>
  </Sessions>
  <Measurements/>
  <Windows>
    <ConnectionManager Left="1" Top="2" Width="300" Height="200"/>
  </Windows>
</TarvioConfig>
)";
    }
    const std::string before = test::ReadFile(path);
    gui::TMainWindow window(context);
    int lists = 0;
    QStringList shown;
    window.ShowErrorList = [&](const QString&, const QStringList& lines) {
      ++lists;
      shown = lines;
    };
    window.show();
    window.StartUp();
    QCOMPARE(lists, 1);
    QVERIFY(shown.join("\n").contains("gone"));
    QVERIFY(shown.join("\n").contains("gone2"));
    // The rest loaded: the session window of the list.
    QCOMPARE(window.Area()->subWindowList().size(), 1);
    // The autosave leaves the file alone; an explicit save replaces it.
    window.Autosave();
    context.Workspace().Autosave();
    QCOMPARE(test::ReadFile(path), before);
    QVERIFY(window.SaveWorkspaceFile("default.cfg"));
    QVERIFY(test::ReadFile(path) != before);
  }

  void AnExplicitSaveThatFailsIsShown() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    QuietStart();
    gui::TGuiContext context;
    gui::TMainWindow window(context);
    test::TTempDir dir;
    const std::string blocked = dir.Write("file", "x") + "/w.cfg";  // a folder that is a file
    QVERIFY(!window.SaveWorkspaceFile(blocked));
    QVERIFY(Shown(env, blocked));
  }

  void LogWindowListsTheEntriesAndStopsAtAWrongLine() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    test::TTempDir dir;
    const std::string file = dir.Write("run.log",
                                       "2026-12-13 10:12:02.345;80000000;COM3;first\r\n"
                                       "2026-12-13 10:12:03.000;00000000;;a;b\r\n"
                                       "not a stamp\r\n"
                                       "2026-12-13 10:12:04.000;00000000;;never\r\n");
    gui::TLogWindow log(gui::Q(file));
    QVERIFY(!log.Refresh());
    QVERIFY(Shown(env, "Invalid log file format"));
    QCOMPARE(log.List()->topLevelItemCount(), 2);
    QCOMPARE(log.List()->topLevelItem(1)->text(3), QString("a;b"));
    QCOMPARE(log.List()->currentItem(), log.List()->topLevelItem(1));  // the last entry focused
    log.List()->setCurrentItem(log.List()->topLevelItem(0));
    QVERIFY(log.Detail().contains("COM3"));
    QVERIFY(log.Detail().endsWith("first"));

    // Export: an existing file is replaced only after a yes.
    const std::string out = dir.Write("out.txt", "old");
    QVERIFY(!log.Export(gui::Q(out)));
    QCOMPARE(test::ReadFile(out), std::string("old"));
    env.UI().QueueAnswer(core::TAnswer::Yes);
    QVERIFY(log.Export(gui::Q(out)));
    QVERIFY(test::ReadFile(out).find(";80000000;COM3;first\r\n") != std::string::npos);
  }

  void TheQtInterfaceServesAWorkerOfAJob() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    QWidget parent;
    gui::TQtUserInterface ui(&parent);
    core::SetUI(&ui);
    // Whatever asks is answered by closing the box (its escape button: no).
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->reject();
    });
    closer.start(20);
    core::TAnswer answer = core::TAnswer::Yes;
    bool sawDialog = false;
    const bool ok = gui::RunJob(&parent, "job", [&](gui::TJobControl&) {
      auto& u = core::UI();
      u.ShowWait("reading", 10, true);
      for (int i = 0; i <= 10; ++i) u.SetWaitPosition(i);
      QMetaObject::invokeMethod(qApp, [&] { sawDialog = ui.WaitDialog() != nullptr; }, Qt::BlockingQueuedConnection);
      answer = u.AskQuestion("go on?", core::TButtons::YesNo);
      u.HideWait();
      return true;
    });
    QVERIFY(ok);
    QVERIFY(sawDialog);
    QCOMPARE(answer, core::TAnswer::No);
    QTRY_VERIFY(ui.WaitDialog() == nullptr);
    // On the user-interface thread the stop button is honoured.
    ui.ShowWait("local", 5, true);
    QVERIFY(ui.SetWaitPosition(1));
    QVERIFY(ui.WaitDialog());
    emit ui.WaitDialog()->canceled();  // the stop button
    QVERIFY(!ui.SetWaitPosition(2));
    ui.HideWait();
    core::SetUI(&env.UI());
  }

  // A worker's error box would sit under the job's modal progress dialog:
  // it is kept until the job's dialog is out of the way: shown before the
  // worker's next question (which is asked with the progress dialog
  // hidden), or after the work.
  void AJobWorkersMessageWaitsForItsDialog() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    QWidget parent;
    gui::TQtUserInterface ui(&parent);
    core::SetUI(&ui);
    std::atomic<bool> workDone{false};
    std::vector<std::pair<QString, bool>> boxes;  // text, shown after the work
    bool progressBesideABox = false;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QProgressDialog*>(w) && w->isVisible()) progressBesideABox = true;
      boxes.emplace_back(box->text(), workDone.load());
      box->reject();
    });
    closer.start(20);
    const bool ok = gui::RunJob(&parent, "job", [&](gui::TJobControl&) {
      core::UI().ShowError("Cannot open COM1");
      core::UI().AskQuestion("go on?", core::TButtons::YesNo);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      core::UI().ShowError("Cannot open COM2");
      workDone = true;
      return true;
    });
    QVERIFY(ok);
    const std::vector<std::pair<QString, bool>> expected = {
        {"Cannot open COM1", false}, {"go on?", false}, {"Cannot open COM2", true}};
    QCOMPARE(boxes, expected);
    QVERIFY(!progressBesideABox);
    core::SetUI(&env.UI());
  }

  // Tools > Install script package: offered, asks for the file, and a file
  // that is no package is refused with its reason and the closing line.
  void InstallScriptPackageCommand() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    QuietStart();
    access::Protection() = access::TProgramProtection(env.Dir() / "no-access");
    gui::TGuiContext context;
    gui::TMainWindow window(context);
    QAction* install = nullptr;
    for (QAction* top : window.menuBar()->actions())
      if (top->menu())
        for (QAction* a : top->menu()->actions())
          if (a->text().remove('&').startsWith("Install script package")) install = a;
    QVERIFY(install);
    QVERIFY(install->isEnabled());
    const std::string bad = env.Dir() / "bad.qxspk";
    { std::ofstream(bad) << "not a package"; }
    bool chose = false;
    QTimer chooser;
    QObject::connect(&chooser, &QTimer::timeout, [&] {
      auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!d) return;
      chooser.stop();
      chose = true;
      d->selectFile(QString::fromStdString(bad));
      static_cast<QDialog*>(d)->accept();
    });
    chooser.start(10);
    install->trigger();
    QVERIFY(chose);
    bool refused = false;
    for (const auto& m : env.UI().Messages())
      refused |= m.kind == core::TMessageKind::Error && m.text.find("has not been installed") != std::string::npos;
    QVERIFY(refused);
  }

  // The firmware dialog offers the port, the rates and the address, preset
  // from the session window's instrument, and uploads with what it shows.
  void TheFirmwareDialogTakesTheInstrumentsLink() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    tarvio::measure::TLinkParams link;
    link.port = "/dev/ttyUSB3";
    link.baudRate = 38400;
    link.address = 7;
    gui::TFirmwareDialog dialog("none.hex", false, nullptr, &link);
    auto p = dialog.Params();
    QCOMPARE(p.port, std::string("/dev/ttyUSB3"));
    QCOMPARE(p.currRate, 38400u);
    QCOMPARE(static_cast<int>(p.deviceId), 7);
    dialog.PortBox()->setEditText("sim:uni");
    dialog.UploadRateBox()->setCurrentText("57600");
    dialog.AddressBox()->setValue(12);
    p = dialog.Params();
    QCOMPARE(p.port, std::string("sim:uni"));
    QCOMPARE(p.uploadRate, 57600u);
    QCOMPARE(static_cast<int>(p.deviceId), 12);
  }

  // Settings are edited by what they are: a switch by a check box, the
  // language from the language file's list.
  void SettingsAreEditedByTheirKind() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TSettingsDialog dialog;
    const auto& catalogue = core::SettingsCatalogue();
    int smtp = -1, language = -1;
    for (size_t i = 0; i < catalogue.size(); ++i) {
      if (std::string(catalogue[i].name) == "SmtpAuthentication") smtp = static_cast<int>(i);
      if (std::string(catalogue[i].name) == "Language") language = static_cast<int>(i);
    }
    auto* check = qobject_cast<QCheckBox*>(dialog.Table()->cellWidget(smtp, 1));
    auto* languages = qobject_cast<QComboBox*>(dialog.Table()->cellWidget(language, 1));
    QVERIFY(check && languages);
    QVERIFY(languages->findText("CZE") >= 0);
    check->setChecked(!check->isChecked());
    const std::string expected = check->isChecked() ? "1" : "0";
    QVERIFY(dialog.Apply());
    QCOMPARE(core::CurrentSettingText(*core::FindSetting("SmtpAuthentication")), expected);
  }

  void MenusFollowTheLanguageSetting() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    gui::TMainWindow window(context);
    auto titles = [&] {
      QStringList out;
      for (QAction* a : window.menuBar()->actions()) out << a->text();
      return out;
    };
    QVERIFY(titles().contains("&Session"));
    const auto* language = core::FindSetting("Language");
    QVERIFY(language);
    QVERIFY(!core::SetSettingFromText(*language, "CZE"));
    emit context.Events().SettingsChanged();
    QVERIFY(titles().contains("&Spojení"));
    QCOMPARE(window.windowTitle(), QString("Tarvio"));
    QVERIFY(!core::SetSettingFromText(*language, "ENG"));
    emit context.Events().SettingsChanged();
    QVERIFY(titles().contains("&Session"));
  }

  void TheGeneratorDialogsDefaultsAndLimits() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGenerateDialog dialog;
    QCOMPARE(dialog.Count()->value(), 10000);
    QCOMPARE(dialog.MinPeriod()->value(), 1000);
    QCOMPARE(dialog.MaxPeriod()->value(), 1000);
    QCOMPARE(dialog.MinPeriod()->minimum(), 50);
    QCOMPARE(dialog.MaxPeriod()->minimum(), 50);
    QCOMPARE(dialog.Curve()->count(), 3);
    QVERIFY(dialog.Options().Curve == tarvio::measure::TCurve::Sine);
    dialog.Curve()->setCurrentIndex(2);
    QVERIFY(dialog.Options().Curve == tarvio::measure::TCurve::Constant);
    // A shortest period above the longest is refused and the dialog stays.
    dialog.MinPeriod()->setValue(900);
    dialog.MaxPeriod()->setValue(100);
    dialog.accept();
    QVERIFY(dialog.result() != QDialog::Accepted);
    QCOMPARE(env.UI().Messages().size(), size_t(1));
  }

  void TheVersionLine() {
    QCOMPARE(gui::TMainWindow::VersionText("Version", 2, 5, 0), QString("Version 2.5"));
    QCOMPARE(gui::TMainWindow::VersionText("Version", 2, 5, 3), QString("Version 2.5.3"));
  }
};

QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
