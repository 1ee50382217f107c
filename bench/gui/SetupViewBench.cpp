// The setup view's speed on a simulated universal meter (default the
// in-process "sim:uni"; --port takes another line, e.g. a paced simulator's
// pty), in a real window (bench/gui/run-setup.sh runs it under Xvfb):
// - read and open: a session whose menu was never read, from creating the
//   view to its first page (the menu read on the way; goal within 1.1 x of
//   `tarvio menu` reading the same line, which run-setup.sh prints beside);
// - open: from creating the view on a session whose menu is current to its
//   first page laid out (goal under 300 ms);
// - page: the longest change of main tab, over every page of the menu, and
//   the light menu's page of all items (goal under 50 ms each);
// - store: the longest gap of the user-interface event loop while every
//   item of the menu is stored (goal under 50 ms).
// With --png FILE the view is saved as a picture on the page whose title
// holds --page TEXT (default "Input").
//
//   tarvio_setup_view_bench [--port PORT] [--address N] [--baud N] [--png FILE] [--page TEXT]
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/common/Connector.h"
#include "app/gui/GuiContext.h"
#include "app/gui/SetupView.h"
#include "config/SessionConfig.h"
#include "config/Storing.h"
#include "core/AppInfo.h"
#include "core/UserInterface.h"
#include "link/MeasurementPause.h"

using namespace tarvio;

namespace {

void Settle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace

int main(int argc, char** argv) {
  std::string png, page = "Input", port = "sim:uni";
  int address = -1, baud = 0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--png") && i + 1 < argc) png = argv[++i];
    else if (!std::strcmp(argv[i], "--page") && i + 1 < argc) page = argv[++i];
    else if (!std::strcmp(argv[i], "--port") && i + 1 < argc) port = argv[++i];
    else if (!std::strcmp(argv[i], "--address") && i + 1 < argc) address = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--baud") && i + 1 < argc) baud = std::atoi(argv[++i]);
  }
  QApplication app(argc, argv);
  QTemporaryDir dir;
  const std::string base = dir.path().toStdString();
  setenv("TARVIO_APP_DIR", TARVIO_BUILD_DATA_DIR, 1);
  setenv("TARVIO_DATA_DIR", (base + "/data").c_str(), 1);
  setenv("TARVIO_CONFIG_DIR", (base + "/config").c_str(), 1);
  setenv("TARVIO_LOG_DIR", (base + "/log").c_str(), 1);
  if (!core::App().Initialize("Tarvio.lng", "Tarvio")) return 1;
  core::TScriptedUI ui;
  core::SetUI(&ui);
  {
    gui::TGuiContext context(base + "/ws");
    measure::TLinkParams params;
    params.port = port;
    if (address >= 0) params.address = static_cast<uint8_t>(address);
    if (baud > 0) params.baudRate = static_cast<uint32_t>(baud);
    std::string error;
    auto link = app::Connect(params, measure::TSessionKind::Online, error);
    if (!link) {
      std::fprintf(stderr, "cannot connect: %s\n", error.c_str());
      return 1;
    }
    auto owned = std::make_unique<measure::TSession>(context.Sessions());
    owned->SetKind(measure::TSessionKind::Online);
    owned->SetLink(std::move(link));
    owned->SetName("QX50 UNI (sim:uni_UNI)");
    owned->Init("", false);
    measure::TSession& s = *owned;
    context.Sessions().AddSession(std::move(owned));
    {
      // Read and open: the menu is read on the way to the first page.
      QElapsedTimer t;
      t.start();
      gui::TSetupView first(context, s, 0, {});
      if (!first.Prepare()) return 1;
      const qint64 prepared = t.elapsed();
      first.resize(1280, 800);
      first.show();
      while (first.ShownControls().empty() && t.elapsed() < 600000) QApplication::processEvents();
      std::printf("read the menu and open to the first page: %lld ms (of which the read, on its job: %lld ms)\n",
                  static_cast<long long>(t.elapsed()), static_cast<long long>(prepared));
      first.reject();
    }
    context.StartMeasuring();

    // Open: to the first page.
    QElapsedTimer t;
    t.start();
    auto view = std::make_unique<gui::TSetupView>(context, s, 0, gui::TSetupPrompts{});
    if (!view->Prepare()) return 1;
    const qint64 prepared = t.elapsed();
    view->resize(1280, 800);
    view->show();
    while (view->ShownControls().empty() && t.elapsed() < 10000) QApplication::processEvents();
    const qint64 opened = t.elapsed();
    std::printf("open to the first page: %lld ms (of which the instrument's part, on its job: %lld ms; goal under "
                "300 ms: %s)\n",
                static_cast<long long>(opened), static_cast<long long>(prepared), opened < 300 ? "met" : "MISSED");
    Settle(200);

    // Page changes: every main tab but the tree.
    QTabBar* tabs = view->MainTabs();
    double worst = 0;
    QString worstTitle;
    for (int round = 0; round < 2; ++round)
      for (int i = 0; i + 1 < tabs->count(); ++i) {
        QElapsedTimer p;
        p.start();
        tabs->setCurrentIndex(i);
        QApplication::processEvents();
        const double ms = p.nsecsElapsed() / 1e6;
        if (round == 1 && ms > worst) worst = ms, worstTitle = tabs->tabText(i);
      }
    std::printf("largest page change: %.1f ms (%s; goal under 50 ms: %s)\n", worst, worstTitle.toStdString().c_str(),
                worst < 50 ? "met" : "MISSED");

    // The light menu's page of every item (its first tree node), twice:
    // the second is what the user waits for once the controls exist.
    double light = 0;
    for (int round = 0; round < 2; ++round) {
      QElapsedTimer p;
      p.start();
      view->Action(gui::TSetupView::TCommand::LightMenu)->trigger();
      QApplication::processEvents();
      light = p.nsecsElapsed() / 1e6;
      const size_t controls = view->ShownControls().size();
      view->Action(gui::TSetupView::TCommand::LightMenu)->trigger();
      QApplication::processEvents();
      if (round == 1) std::printf("light menu, the page of all items: %.1f ms (%zu controls)\n", light, controls);
    }

    // The picture.
    int shown = -1;
    for (int i = 0; i < tabs->count(); ++i)
      if (tabs->tabText(i).contains(QString::fromStdString(page), Qt::CaseInsensitive)) shown = i;
    tabs->setCurrentIndex(shown >= 0 ? shown : 0);
    Settle(500);
    if (!png.empty()) {
      const QPixmap shot = view->screen()->grabWindow(0, view->x(), view->y(), view->frameGeometry().width(),
                                                      view->frameGeometry().height());
      (shot.isNull() ? view->grab() : shot).save(QString::fromStdString(png));
      std::printf("picture: %s\n", png.c_str());
    }

    // Storing everything: the longest gap of the event loop.
    int marked = 0;
    {
      const config::TMenuLockHold hold(s.Config().MenuLock());
      marked = s.Config().Storer()->MarkAllForStoring();
    }
    view->Relayout();
    ui.QueueAnswer(core::TAnswer::Yes);  // the calibration values too
    if (!view->Action(gui::TSetupView::TCommand::StoreAll)->isEnabled()) {
      std::fprintf(stderr, "nothing to store\n");
      return 1;
    }
    qint64 longest = 0;
    QElapsedTimer gap;
    gap.start();
    QTimer probe;
    probe.setInterval(2);
    QObject::connect(&probe, &QTimer::timeout, [&] {
      longest = std::max(longest, gap.elapsed());
      gap.restart();
    });
    probe.start();
    // Storing itself (the page's own editors are not committed: the marked
    // items hold the values the instrument gave).
    bool done = false;
    QTimer::singleShot(20, [&] {
      view->StoreShown(nullptr);
      done = true;
    });
    QElapsedTimer whole;
    whole.start();
    Settle(60);
    while (!done && whole.elapsed() < 60000) Settle(20);
    probe.stop();
    std::printf("store all (%d items marked, %zu writes): %lld ms, longest stall of the user-interface thread: %lld ms\n",
                marked, s.Config().Storer()->Written().size(), static_cast<long long>(whole.elapsed()),
                static_cast<long long>(longest));
    for (const auto& m : ui.Messages()) std::fprintf(stderr, "message: %s\n", m.text.c_str());
    view->reject();
    view.reset();
    context.StopMeasuring();
  }
  core::SetUI(nullptr);
  core::App().Finalize();
  return 0;
}
