// Frame rate of the graph view in a real window: 10 recordings of 100,000
// samples each (generated files) in a measurement of two graphs, the view
// about 1400 x 800 showing all of them, repainted as fast as the event
// loop allows while the time window moves a little per frame (following
// the end while new samples are appended, then scrolling back and forth).
// With --sessions N, N simulated instruments ("sim:uni", each on a line of
// its own) are polled by the measurement thread and recorded into a third
// graph, and the longest gap of the user-interface event loop is measured.
//
//   tarvio_graph_fps_bench [--seconds S] [--sessions N] [--samples N] [--png FILE]
#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/common/Connector.h"
#include "app/gui/GraphView.h"
#include "app/gui/GuiContext.h"
#include "core/AppInfo.h"
#include "link/MeasurementPause.h"
#include "measure/Generator.h"
#include "measure/Recorder.h"

using namespace tarvio;
using namespace tarvio::measure;

namespace {

constexpr int kCurves = 10;
constexpr int kPeriodMs = 100;
constexpr double kPeriodDays = kPeriodMs / 1000.0 / kSecondsPerDay;
constexpr int kAppendPerFrame = 2;  // new samples per frame in each growing recording
constexpr int kGrowing = 2;         // recordings that grow while the run appends
constexpr int kProbeMs = 5;         // the event-loop probe's timer

struct TOptions {
  double seconds = 10;
  int sessions = 0;
  int samples = 100000;
  std::string png;
};

bool ParseOptions(int argc, char** argv, TOptions& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--seconds" && hasValue) o.seconds = std::atof(argv[++i]);
    else if (a == "--sessions" && hasValue) o.sessions = std::atoi(argv[++i]);
    else if (a == "--samples" && hasValue) o.samples = std::atoi(argv[++i]);
    else if (a == "--png" && hasValue) o.png = argv[++i];
    else return false;
  }
  return o.seconds > 0 && o.sessions >= 0 && o.samples > 0;
}

std::unique_ptr<TSession> SimSession(TSessionManager& manager, int n) {
  TLinkParams params;
  params.port = "sim:uni";
  std::string error;
  auto link = app::Connect(params, TSessionKind::Online, error);
  if (!link) {
    std::fprintf(stderr, "sim:uni: %s\n", error.c_str());
    return nullptr;
  }
  auto session = std::make_unique<TSession>(manager);
  session->SetKind(TSessionKind::Online);
  session->SetLink(std::move(link));
  session->SetName("uni" + std::to_string(n));
  try {
    session->Init("", false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sim:uni: %s\n", e.what());
    return nullptr;
  }
  return session;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr, "usage: %s [--seconds S] [--sessions N] [--samples N] [--png FILE]\n", argv[0]);
    return 2;
  }
  QApplication app(argc, argv);
  QTemporaryDir tmp;
  const std::string dir = tmp.path().toStdString();
  setenv("TARVIO_APP_DIR", TARVIO_BUILD_DATA_DIR, 1);
  setenv("TARVIO_DATA_DIR", (dir + "/data").c_str(), 1);
  setenv("TARVIO_CONFIG_DIR", (dir + "/config").c_str(), 1);
  setenv("TARVIO_LOG_DIR", (dir + "/log").c_str(), 1);
  setenv("TARVIO_MEASUREMENT_DIR", (dir + "/msr").c_str(), 1);
  if (!core::App().Initialize("Tarvio.lng", "Tarvio")) {
    std::fprintf(stderr, "cannot initialize the application folders\n");
    return 1;
  }
  int rc = 0;
  {
    gui::TGuiContext context;
    TMsrManager& msrs = context.Measurements();
    const std::string folder = msrs.Environment().DataFolder;

    // The recordings: a sample every 100 ms up to now.
    const double now = NowDays();
    const double start = now - o.samples * kPeriodDays;
    std::vector<std::unique_ptr<TRecorder>> growing;
    double nextTime = 0;
    for (int i = 0; i < kCurves; ++i) {
      TGeneratorOptions g;
      g.Count = o.samples;
      g.MinPeriodMs = g.MaxPeriodMs = kPeriodMs;
      g.Start = start;
      g.Seed = static_cast<std::uint64_t>(i + 1);
      g.Curve = i % 2 ? TCurve::Random : TCurve::Sine;
      const std::string path = folder + "bench" + std::to_string(i) + ".msr";
      auto r = std::make_unique<TRecorder>(TRecorder::TOptions{TStorageMode::All, std::chrono::milliseconds(0)});
      if (!r->Open(path, TRecordingHeader{start, "S", "TEST", "1X"})) {
        std::fprintf(stderr, "%s\n", r->Error().c_str());
        return 1;
      }
      r->RequestStart();
      const auto samples = GenerateSamples(g);
      for (const TValueRecord& s : samples) r->Record(s);
      r->Flush();
      nextTime = samples.back().Time + kPeriodDays;
      if (i < kGrowing) growing.push_back(std::move(r));
    }

    TMeasurement& m = msrs.AddMeasurement(TMsrState::New);
    TMsrGraph* graphs[2] = {&m.AddGraph(), &m.AddGraph()};
    for (int i = 0; i < kCurves; ++i) {
      auto meter = std::make_unique<TValueMeter>("bench", TMeterState::Offline, "c" + std::to_string(i), msrs.Environment());
      if (!meter->SetFileName("bench" + std::to_string(i))) {
        std::fprintf(stderr, "%s\n", meter->Error().c_str());
        return 1;
      }
      meter->MinValue = -110;
      meter->MaxValue = 110;
      m.AddMeter(std::move(meter), graphs[i * 2 / kCurves]);
    }
    if (o.sessions > 0) {
      TMsrGraph& live = m.AddGraph();
      for (int n = 0; n < o.sessions; ++n) {
        auto session = SimSession(context.Sessions(), n);
        if (!session) return 1;
        TSession& s = *session;
        context.Sessions().AddSession(std::move(session));
        m.AddValue(s, "1X", false, &live);
      }
      m.Start();
      context.StartMeasuring();
    }

    gui::TGraphView view;
    view.setWindowTitle("tarvio graph frame rate");
    TMsrViewParams params;
    params.TimeScope = static_cast<int>(o.samples * kPeriodMs / 1000 * 21 / 20);  // every sample on screen
    params.ViewFlags = viewflag::kGraphTitles | viewflag::kLegend;
    view.SetParams(params);
    view.SetMeasurement(&m);
    TMsrCfg cfg = TMsrCfg::For(m);
    for (auto& g : cfg.Graphs) g.Height = 780 / static_cast<int>(cfg.Graphs.size());
    view.SetGraphConfigs(cfg);
    view.resize(1400, 800);
    // The first drawing: every sample of every curve read (the live curves
    // of the view, at its size).
    QElapsedTimer clock;
    clock.start();
    view.Render();
    const double firstMs = clock.nsecsElapsed() / 1e6;
    view.show();
    QElapsedTimer expose;
    expose.start();
    while (!(view.windowHandle() && view.windowHandle()->isExposed()) && expose.elapsed() < 5000)
      QApplication::processEvents(QEventLoop::AllEvents, 50);


    long frames = 0;
    double slowestMs = 0, longestGapMs = 0, longestProbeMs = 0;
    qint64 lastFrame = 0, lastProbe = 0;
    QElapsedTimer run;
    run.start();
    const double appendUntil = o.seconds * 0.6, scrollFrom = o.seconds * 0.4;
    int direction = -1;
    QTimer frameTimer, probe;
    QObject::connect(&frameTimer, &QTimer::timeout, [&] {
      const double t = run.nsecsElapsed() / 1e9;
      const qint64 ns = run.nsecsElapsed();
      if (frames > 0) longestGapMs = std::max(longestGapMs, (ns - lastFrame) / 1e6);
      lastFrame = ns;
      if (t >= o.seconds) {
        QApplication::quit();
        return;
      }
      if (t < appendUntil) {
        for (auto& r : growing)
          for (int k = 0; k < kAppendPerFrame; ++k) {
            TValueRecord s;
            s.Time = nextTime + k * kPeriodDays;
            s.Value = static_cast<float>(100 * std::sin(s.Time * 1000));
            s.State = kGeneratedState;
            r->Record(s);
          }
        nextTime += kAppendPerFrame * kPeriodDays;
      }
      if (t >= scrollFrom) {
        // Back and forth by a thousandth of the span per frame.
        if (frames % 200 == 0) direction = -direction;
        view.ScrollBy(direction * params.TimeScope / 1000.0);
      }
      // The cursor read-out follows a mouse sweeping the graphs, and every
      // 100 frames the scales are fitted to the curves or put back.
      view.SetCursorX(80 + static_cast<int>(frames * 7 % 1200));
      if (frames % 100 == 50) view.ValueZoomed() ? view.ZoomBack() : view.ZoomToFit();
      view.Refresh();
      QElapsedTimer frame;
      frame.start();
      view.repaint();
      slowestMs = std::max(slowestMs, frame.nsecsElapsed() / 1e6);
      ++frames;
    });
    QObject::connect(&probe, &QTimer::timeout, [&] {
      const qint64 ns = run.nsecsElapsed();
      if (lastProbe > 0) longestProbeMs = std::max(longestProbeMs, (ns - lastProbe) / 1e6 - kProbeMs);
      lastProbe = ns;
    });
    frameTimer.start(0);
    probe.start(kProbeMs);
    QApplication::exec();
    const double elapsed = run.nsecsElapsed() / 1e9;
    frameTimer.stop();
    probe.stop();

    if (!o.png.empty()) {
      QString error;
      if (!view.SavePng(QString::fromStdString(o.png), &error)) std::fprintf(stderr, "%s\n", qPrintable(error));
    }
    std::size_t sessionSamples = 0;
    if (o.sessions > 0) {
      context.StopMeasuring();
      m.Stop();
      for (const auto& meter : m.Meters()) {
        if (meter->State() == TMeterState::Offline) continue;
        meter->Recorder().Flush();
        TRecordingReader reader;
        if (!reader.Open(meter->FilePath())) continue;
        for (TValueRecord r = reader.First(); r.Time != 0; r = reader.Next()) ++sessionSamples;
      }
    }

    std::printf("graph view %dx%d, %d curves of %d samples in 2 graphs, cursor read-out and zoom to fit%s\n", view.width(), view.height(), kCurves,
                o.samples, o.sessions ? (", " + std::to_string(o.sessions) + " simulated sessions polled and recorded in a third graph").c_str() : "");
    std::printf("first drawing (every sample read):  %8.1f ms\n", firstMs);
    std::printf("frames painted in %.1f s:           %8ld\n", elapsed, frames);
    std::printf("frames per second:                  %8.1f  (goal >= 30)\n", frames / elapsed);
    std::printf("slowest frame (paint):              %8.1f ms\n", slowestMs);
    std::printf("longest time between frames:        %8.1f ms\n", longestGapMs);
    std::printf("longest event-loop gap (probe):     %8.1f ms  (goal < 50)\n", longestProbeMs);
    if (o.sessions > 0) std::printf("samples recorded from the sessions: %8zu\n", sessionSamples);
    if (frames / elapsed < 30 || (o.sessions > 0 && longestProbeMs >= 50)) rc = 1;
  }
  core::App().Finalize();
  return rc;
}
