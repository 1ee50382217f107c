// tarvio-gui: the desktop front end. The same start-up and shutdown order
// as the command-line program, with windows.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMdiSubWindow>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>

#include "access/Protection.h"
#include "app/gui/GuiContext.h"
#include "app/gui/GuiText.h"
#include "app/gui/MainWindow.h"
#include "app/gui/MeasurementWindow.h"
#include "app/gui/PowerInhibitor.h"
#include "app/gui/QtUserInterface.h"
#include "app/gui/StartOptions.h"
#include "config/Qxdb.h"
#include "config/RsDb.h"
#include "config/TextDb.h"
#include "core/AppInfo.h"
#include "core/Errors.h"
#include "measure/Workspace.h"
#include "platform/Folders.h"
#include "services/Updater.h"
#include "sim/DioCard.h"
#include "script/Definitions.h"
#include "script/Host.h"
#include "script/statements/Statements.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The pictures of the test option: false (the reason on stderr) when one
// could not be written.
bool SaveScreenshots(tarvio::gui::TMainWindow& window, const QString& dir) {
  using namespace tarvio::gui;
  QDir().mkpath(dir);
  bool ok = true;
  const QString main = dir + "/main-window.png";
  if (!window.grab().save(main)) {
    std::fprintf(stderr, "tarvio-gui: %s cannot be written\n", main.toUtf8().constData());
    ok = false;
  }
  const auto windows = window.MeasurementWindows();
  if (windows.empty()) {
    std::fprintf(stderr, "tarvio-gui: no measurement window: graph.png not written\n");
    return false;
  }
  const QString graph = dir + "/graph.png";
  QString error;
  if (!windows.front()->SavePicture(graph, &error)) {
    // The measurement window as it shows, when it cannot draw its graphs
    // into a picture of their own.
    std::fprintf(stderr, "tarvio-gui: the graphs as a picture: %s; the window taken instead\n",
                 error.toUtf8().constData());
    QWidget* shown = windows.front()->parentWidget() ? windows.front()->parentWidget() : windows.front();
    if (!shown->grab().save(graph)) {
      std::fprintf(stderr, "tarvio-gui: %s cannot be written\n", graph.toUtf8().constData());
      ok = false;
    }
  }
  return ok;
}

}  // namespace

namespace {

// --password-stdin: the first question of the password dialog is answered
// with the line read at start; later ones go to the dialog.
class TLinePrompt : public tarvio::access::IPasswordPrompt {
 public:
  TLinePrompt(std::string line, tarvio::access::IPasswordPrompt* next) : line_(std::move(line)), next_(next) {}
  std::optional<tarvio::access::TPasswordAnswer> Ask(const tarvio::access::TPasswordRequest& request) override {
    if (line_) {
      tarvio::access::TPasswordAnswer answer{std::move(*line_), false};
      line_.reset();
      return answer;
    }
    return next_ ? next_->Ask(request) : std::nullopt;
  }

 private:
  std::optional<std::string> line_;
  tarvio::access::IPasswordPrompt* next_;
};

std::string ReadPasswordLine() {
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvio;
  const auto started = Clock::now();
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::fputs(gui::StartUsage().c_str(), stdout);
      return kExitOk;
    }
    if (!std::strcmp(argv[i], "--version")) {
      const auto v = core::ProgramVersion();
      std::printf("tarvio-gui %d.%d.%d.%d\n", v.major, v.minor, v.release, v.build);
      return kExitOk;
    }
  }
  QApplication application(argc, argv);
  const auto options = gui::ParseStartOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options.error.empty()) {
    std::fprintf(stderr, "tarvio-gui: %s\n%s", options.error.c_str(), gui::StartUsage().c_str());
    return kExitUsage;
  }
  core::SetBackgroundThread(false);
  gui::TQtUserInterface ui;
  core::SetUI(&ui);

  script::InstallDefinitionsCheck();
  script::statements::RegisterAll(script::DefaultHost());
  // Scripts reach simulated digital I/O cards by name as the command line does.
  sim::RegisterSimDio();
  auto& app = core::App();
  if (!app.Initialize("Tarvio.lng", "Tarvio")) {
    core::SetUI(nullptr);
    app.Finalize();
    return kExitFailed;
  }
  // A workspace is a file as given, or a name in the data folder as the
  // workspace commands take it ("demo" is DATA/demo.cfg).
  std::string workspace;
  if (!options.workspace.empty()) {
    std::error_code ec;
    workspace = std::filesystem::absolute(options.workspace, ec).string();
    if (!std::filesystem::is_regular_file(workspace, ec))
      workspace = measure::TWorkspace::PathIn(app.DataFolder, options.workspace);
    if (!std::filesystem::is_regular_file(workspace, ec)) {
      std::fprintf(stderr, "tarvio-gui: --workspace: %s is neither a file nor a workspace in %s\n",
                   options.workspace.c_str(), app.DataFolder.c_str());
      core::SetUI(nullptr);
      app.Finalize();
      return kExitUsage;
    }
  }
  config::TextDb();
  config::Rsdb();
  config::Qxdb();
  int rc = kExitOk;
  bool screenshotsOk = true;
  qint64 longestGap = 0;
  {
    gui::TPowerInhibitor inhibitor;
    inhibitor.Take("Measurements are running");
    gui::TGuiContext context;
    gui::TMainWindow window(context);
    ui.SetParent(&window);
    window.SetStartArguments(options.startArgs);
    std::optional<TLinePrompt> linePrompt;
    if (options.passwordStdin) {
      linePrompt.emplace(ReadPasswordLine(), access::Protection().Prompt());
      access::Protection().SetPrompt(&*linePrompt);
    }
    window.SetStartWorkspace(workspace);

    // The longest gap between two turns of a 5 ms timer after start-up.
    QTimer stallTimer;
    QElapsedTimer sinceLast;
    QObject::connect(&stallTimer, &QTimer::timeout, [&] {
      longestGap = std::max(longestGap, sinceLast.restart());
    });
    QObject::connect(&window, &gui::TMainWindow::StartedUp, [&] {
      if (!options.screenshotDir.empty() && window.MeasurementWindows().empty() &&
          context.Measurements().Count() > 0)
        window.NewMeasurementWindow()->ShowMeasurement(&context.Measurements().Get(0));
      if (options.reportStartup)
        QTimer::singleShot(0, [started] {
          // Once the windows of the restored workspace have been painted.
          QCoreApplication::processEvents();
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
          std::printf("startup: %lld ms\n", static_cast<long long>(ms));
          std::fflush(stdout);
        });
      if (options.reportStalls) {
        sinceLast.start();
        stallTimer.start(5);
      }
    });
    if (options.quitAfterSeconds >= 0)
      QTimer::singleShot(static_cast<int>(options.quitAfterSeconds * 1000), &window, [&] {
        if (!options.screenshotDir.empty()) screenshotsOk = SaveScreenshots(window, gui::Q(options.screenshotDir));
        // A dialog left open would keep the program from ending: it is
        // named and closed.
        for (int i = 0; i < 20 && QApplication::activeModalWidget(); ++i) {
          QWidget* dialog = QApplication::activeModalWidget();
          std::fprintf(stderr, "tarvio-gui: a dialog was open at quit: %s\n",
                       dialog->windowTitle().toUtf8().constData());
          dialog->close();
        }
        window.CloseWithoutConfirmation();
      });
    window.show();
    QTimer::singleShot(0, &window, [&window] { window.StartUp(); });
    rc = application.exec();
    stallTimer.stop();
    ui.SetParent(nullptr);
  }
  if (options.reportStalls) std::printf("longest stall: %lld ms\n", static_cast<long long>(longestGap));
  // A download of this run is installed by the command-line program beside
  // this one once this process has ended.
  services::FinishUpdateAtExit(platform::ProgramFolder() + "tarvio",
                               core::App().TextOr(core::text::FinisherFailed, ""));
  core::SetUI(nullptr);
  app.Finalize();
  if (rc == 0 && !screenshotsOk) rc = kExitFailed;
  return rc;
}
