// The graph view over recordings: gaps drawn as gaps, the export picture,
// following the end and the graph heights.
#include <QImage>
#include <QMouseEvent>
#include <QToolButton>
#include <QToolTip>
#include <QWheelEvent>
#include <QtTest>
#include <ctime>
#include <optional>
#include <cmath>
#include <filesystem>

#include "GuiTestEnv.h"
#include "app/gui/GraphView.h"
#include "measure/Recorder.h"

using namespace tarvio;
using namespace tarvio::measure;

namespace {

constexpr double kSecond = 1.0 / kSecondsPerDay;
const double kT0 = 46000.5;
constexpr std::int32_t kBlue = 0x00C00000;  // 0x00BBGGRR
const QColor kBlueColor(0, 0, 0xC0);

TValueRecord At(double seconds, float value, std::uint8_t st = state::kValid) {
  TValueRecord r;
  r.Time = kT0 + seconds * kSecond;
  r.Value = value;
  r.State = st;
  return r;
}

// A measurement over recording files written here.
struct TFixture {
  test::TGuiTestEnv env;
  TMsrManager manager{Env()};
  TMeasurement& m = manager.AddMeasurement(TMsrState::New);

  TMsrEnvironment Env() const {
    TMsrEnvironment e;
    e.DataFolder = env.Dir().Path() + "/rec/";
    e.RecorderOptions.FlushInterval = std::chrono::milliseconds(0);
    std::filesystem::create_directories(e.DataFolder);
    return e;
  }
  std::string PathOf(const std::string& name) const { return manager.Environment().DataFolder + name + ".msr"; }
  // An off-line recorder of the file name in graph.
  TValueMeter& Meter(const std::string& name, TMsrGraph& graph, std::int32_t color) {
    auto meter = std::make_unique<TValueMeter>("S", TMeterState::Offline, name, manager.Environment());
    meter->Color = color;
    meter->MinValue = 0;
    meter->MaxValue = 100;
    if (!meter->SetFileName(name)) qWarning() << meter->Error().c_str();
    return m.AddMeter(std::move(meter), &graph);
  }
};

// A recorder writing into a recording file, every sample flushed.
std::unique_ptr<TRecorder> Writer(const std::string& path) {
  auto r = std::make_unique<TRecorder>(TRecorder::TOptions{TStorageMode::All, std::chrono::milliseconds(0)});
  if (!r->Open(path, TRecordingHeader{kT0, "S", "TEST", "1X"})) qWarning() << r->Error().c_str();
  r->RequestStart();
  return r;
}

// Whether column x of the image has a pixel of the colour within rows.
bool HasColor(const QImage& image, int x, int top, int bottom, QColor color) {
  for (int y = top; y <= bottom; ++y)
    if (QColor(image.pixel(x, y)) == color) return true;
  return false;
}

// The configurations of m's graphs on their display ranges (not following
// the data).
TMsrCfg Fixed(const TMeasurement& m) {
  TMsrCfg cfg = TMsrCfg::For(m);
  for (TGraphCfg& g : cfg.Graphs) g.FollowsData = false;
  return cfg;
}

// The part of graph's plot height that the curve of the colour spans in a
// picture of the view (0 when it is not drawn).
double Spread(gui::TGraphView& view, int graph, QColor color) {
  const QImage image = view.Render();
  const QRect plot = view.PlotRect(graph);
  int top = plot.bottom() + 1, bottom = plot.top() - 1;
  for (int y = plot.top(); y <= plot.bottom(); ++y)
    for (int x = plot.left() + 20; x < plot.right() - 5; ++x)
      if (QColor(image.pixel(x, y)) == color) {
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
  return bottom < top ? 0 : static_cast<double>(bottom - top) / plot.height();
}

}  // namespace

class GraphViewTest : public QObject {
  Q_OBJECT
 private slots:
  // The cursor's clock is the axis's clock: a day count is the local wall
  // clock already, in any zone.
  void CursorClockIsTheAxisClock() {
    const QByteArray old = qgetenv("TZ");
    qputenv("TZ", "Europe/Prague");
    tzset();
    const double t = 46000.0 + (1 * 3600 + 12 * 60 + 2) * kSecond;  // 01:12:02 local
    QCOMPARE(gui::graph::ClockText(t, "hh:mm:ss"), QString("01:12:02"));
    QCOMPARE(gui::graph::ClockText(t + 0.5 * kSecond, "hh:mm:ss.zzz"), QString("01:12:02.500"));
    if (old.isEmpty()) qunsetenv("TZ");
    else qputenv("TZ", old);
    tzset();
  }

  // The read-out's value at every cursor position: linear between the
  // samples, none in a gap or before the first sample, the last one for a
  // moment after it.
  void CursorValueBetweenSamples() {
    const double col = 10 * kSecond;
    measure::TCurveColumn a, b, c;
    a.Index = 0, a.Count = 2, a.First = 10, a.FirstTime = 1 * kSecond, a.Last = 20, a.LastTime = 5 * kSecond;
    b.Index = 2, b.Count = 1, b.First = b.Last = 40, b.FirstTime = b.LastTime = 25 * kSecond, b.BreakBefore = false;
    c.Index = 5, c.Count = 1, c.First = c.Last = 7, c.FirstTime = c.LastTime = 55 * kSecond, c.BreakBefore = true;
    const std::vector<measure::TCurveColumn> cols{a, b, c};
    struct {
      double seconds;
      std::optional<float> value;
    } cases[] = {
        {0.5, std::nullopt},  // before the first sample
        {1, 10.0f},
        {3, 15.0f},           // inside a column
        {15, 30.0f},          // between columns, no sample near
        {25, 40.0f},
        {40, std::nullopt},   // the recording broke before 55 s
        {55, 7.0f},
        {70, 7.0f},           // after the last sample, within two columns
        {80, std::nullopt},
    };
    for (const auto& k : cases) {
      const auto v = gui::graph::ValueAt(cols, k.seconds * kSecond, col);
      QVERIFY2(v.has_value() == k.value.has_value(), qPrintable(QString::number(k.seconds)));
      if (v) QVERIFY2(std::abs(*v - *k.value) < 1e-3f, qPrintable(QString("%1 s: %2").arg(k.seconds).arg(*v)));
    }
  }

  void GapsNanAndRunMarksAreDrawnAsGaps() {
    TFixture f;
    QVERIFY(f.env.Ok());
    // A sample a second at 50 from 0 s to 99 s: the run stops at 29 and
    // starts again at 60; no values from 75 to 79.
    {
      auto w = Writer(f.PathOf("gap"));
      for (int i = 0; i < 100; ++i) {
        if (i > 29 && i < 60) continue;
        if (i == 29) w->RequestStop();
        if (i == 60) w->RequestStart();
        QVERIFY(w->Record(i >= 75 && i <= 79 ? At(i, NoValue(), state::kNoValue) : At(i, 50)));
      }
    }
    TMsrGraph& g = f.m.AddGraph();
    f.Meter("gap", g, kBlue);
    gui::TGraphView view;
    TMsrViewParams params;
    params.TimeScope = 100;
    params.ViewFlags = viewflag::kGraphTitles | viewflag::kLegend;
    view.SetParams(params);
    view.SetMeasurement(&f.m);
    view.SetGraphConfigs(TMsrCfg::For(f.m));
    QVERIFY(view.FollowsEnd());

    const QSize size(1100, 300);
    const QImage image = view.Render(size);
    const QRect plot = view.PlotRect(0, size);
    QVERIFY(!plot.isEmpty());
    const auto [from, to] = view.TimeWindow();
    QCOMPARE(to, kT0 + 99 * kSecond);
    auto secondsAt = [&](int x) { return (from + (x + 0.5 - plot.left()) / plot.width() * (to - from) - kT0) / kSecond; };
    int curve = 0, gap = 0;
    for (int x = plot.left() + 1; x < plot.right(); ++x) {
      const double s = secondsAt(x);
      const bool drawn = HasColor(image, x, plot.top(), plot.bottom(), kBlueColor);
      const bool inGap = (s > 29.5 && s < 59.5) || (s > 74.5 && s < 79.5);
      const bool inCurve = (s > 1 && s < 28.5) || (s > 60.5 && s < 73.5) || (s > 80.5 && s < 98.5);
      if (inGap) {
        QVERIFY2(!drawn, qPrintable(QString("curve pixels in the gap at %1 s").arg(s)));
        ++gap;
      }
      if (inCurve) {
        QVERIFY2(drawn, qPrintable(QString("no curve at %1 s").arg(s)));
        ++curve;
      }
    }
    QVERIFY(gap > 300 && curve > 500);
    // The run's stop and start are marked across the plot.
    auto markAt = [&](double seconds) {
      const int x = plot.left() + static_cast<int>((kT0 + seconds * kSecond - from) / (to - from) * plot.width());
      for (int dx = -1; dx <= 1; ++dx)
        if (HasColor(image, x + dx, plot.top(), plot.bottom(), QColor(128, 128, 128))) return true;
      return false;
    };
    QVERIFY(markAt(29));
    QVERIFY(markAt(60));
    QVERIFY(!markAt(45));
  }

  void ExtremesShowTheSpanOfADenseColumn() {
    TFixture f;
    // 20 samples a second alternating 10 and 90 for 100 s: averages lie
    // near 50, extremes reach 10 and 90.
    {
      auto w = Writer(f.PathOf("dense"));
      for (int i = 0; i < 2000; ++i) QVERIFY(w->Record(At(i * 0.05, i % 2 ? 90 : 10)));
    }
    TMsrGraph& g = f.m.AddGraph();
    f.Meter("dense", g, kBlue);
    gui::TGraphView view;
    view.SetMeasurement(&f.m);
    const QSize size(800, 300);
    for (const bool extremes : {false, true}) {
      TMsrViewParams params;
      params.TimeScope = 100;
      params.ViewFlags = extremes ? viewflag::kExtremes : 0;
      view.SetParams(params);
      const QImage image = view.Render(size);
      const QRect plot = view.PlotRect(0, size);
      const int y90 = plot.bottom() - static_cast<int>(0.9 * plot.height());
      const int x = plot.left() + plot.width() / 2;
      QCOMPARE(HasColor(image, x, y90 - 2, y90 + 2, kBlueColor), extremes);
      const int y70 = plot.bottom() - static_cast<int>(0.7 * plot.height());
      const int y30 = plot.bottom() - static_cast<int>(0.3 * plot.height());
      QVERIFY(HasColor(image, x, y70, y30, kBlueColor));
    }
  }

  // Recorders named for an axis are drawn on their own display range, the
  // others on the graph's range (the union of the display ranges).
  void AxisRecordersUseTheirOwnRange() {
    TFixture f;
    {
      auto a = Writer(f.PathOf("a"));
      auto b = Writer(f.PathOf("b"));
      for (int i = 0; i < 60; ++i) {
        QVERIFY(a->Record(At(i, 50)));
        QVERIFY(b->Record(At(i, 800)));
      }
    }
    TMsrGraph& g = f.m.AddGraph();
    f.Meter("a", g, kBlue);  // 0 to 100
    TValueMeter& b = f.Meter("b", g, 0x0000C0);
    b.MinValue = 500;
    b.MaxValue = 1000;
    gui::TGraphView view;
    view.SetMeasurement(&f.m);
    struct TCase {
      int Left, Right;
      double A, B;  // heights in the plot, parts of it
    };
    for (const TCase& c : {TCase{-1, -1, 0.05, 0.8}, TCase{0, -1, 0.5, 0.8}, TCase{-1, 1, 0.05, 0.6},
                           TCase{0, 1, 0.5, 0.6}}) {
      TMsrCfg cfg = Fixed(f.m);
      cfg.Graphs[0].LeftValue = c.Left;
      cfg.Graphs[0].RightValue = c.Right;
      view.SetGraphConfigs(cfg);
      const QSize size(800, 300);
      const QImage image = view.Render(size);
      const QRect plot = view.PlotRect(0, size);
      const int x = plot.left() + plot.width() / 2;
      auto near = [&](double part, QColor color) {
        const int y = plot.bottom() - static_cast<int>(part * plot.height());
        return HasColor(image, x, y - 2, y + 2, color);
      };
      QVERIFY2(near(c.A, kBlueColor), qPrintable(QString("a, case %1 %2").arg(c.Left).arg(c.Right)));
      QVERIFY2(near(c.B, QColor(0xC0, 0, 0)), qPrintable(QString("b, case %1 %2").arg(c.Left).arg(c.Right)));
    }
    // The value under the cursor is the nearest curve on its own scale.
    view.resize(800, 300);
    const QRect plot = view.PlotRect(0);
    const int x = plot.left() + plot.width() / 2;
    QCOMPARE(view.MeterAt(QPoint(x, plot.bottom() - static_cast<int>(0.5 * plot.height()))), f.m.Meters()[0].get());
    QCOMPARE(view.MeterAt(QPoint(x, plot.bottom() - static_cast<int>(0.6 * plot.height()))), &b);
  }

  // Values beyond the display range lie on the plot's edge with a mark
  // there, never outside the picture.
  void OffScaleCurvesAreDrawnOnTheEdge() {
    TFixture f;
    struct TCase {
      const char* Name;
      float Value;
      bool Above;
    };
    const TCase cases[] = {{"high", 1000, true}, {"low", -50, false}};
    TMsrGraph& g = f.m.AddGraph();
    for (const TCase& c : cases) {
      {
        auto w = Writer(f.PathOf(c.Name));
        for (int i = 0; i < 60; ++i) QVERIFY(w->Record(At(i, c.Value + i % 3)));
      }
      f.Meter(c.Name, g, c.Above ? kBlue : 0x0000C0);  // both 0 to 100
    }
    gui::TGraphView view;
    TMsrViewParams params;
    params.TimeScope = 60;
    view.SetParams(params);
    view.SetMeasurement(&f.m);
    view.SetGraphConfigs(Fixed(f.m));
    const QSize size(800, 300);
    const QImage image = view.Render(size);
    const QRect plot = view.PlotRect(0, size);
    for (const TCase& c : cases) {
      const QColor color = c.Above ? kBlueColor : QColor(0xC0, 0, 0);
      const int edge = c.Above ? plot.top() : plot.bottom();
      int along = 0;
      for (int x = plot.left() + 20; x < plot.right() - 20; ++x) along += HasColor(image, x, edge - 1, edge + 1, color);
      QVERIFY2(along > plot.width() / 2, c.Name);
      // The mark: a triangle reaching into the plot from the edge.
      const int inside = c.Above ? plot.top() + 6 : plot.bottom() - 6;
      bool mark = false;
      for (int x = plot.left(); x < plot.left() + 20; ++x) mark |= HasColor(image, x, inside, inside, color);
      QVERIFY2(mark, c.Name);
    }
  }

  // A graph that follows its data fits the curve in view (40 to 42 on a
  // display range of 0 to 100) and moves with it as new values come; off,
  // or zoomed, it keeps its scale.
  void ScalesFollowTheDataUnlessOffOrZoomed() {
    struct TCase {
      const char* Name;
      bool Follows;
      TGraphCfg::TZoom Zoom;
      double MinSpread, MaxSpread;  // of the plot's height, before and after the move
    } cases[] = {
        {"follows", true, std::nullopt, 0.5, 1.0},
        {"off: the display range", false, std::nullopt, 0.0, 0.1},
        {"a zoom beats following", true, std::pair{0.0, 1000.0}, 0.0, 0.01},
    };
    for (const TCase& c : cases) {
      TFixture f;
      auto w = Writer(f.PathOf("v"));
      for (int i = 0; i < 60; ++i) QVERIFY(w->Record(At(i, 40 + (i % 2) * 2)));
      TMsrGraph& g = f.m.AddGraph();
      f.Meter("v", g, kBlue);
      gui::TGraphView view;
      TMsrViewParams params;
      params.TimeScope = 60;
      view.SetParams(params);
      view.resize(800, 300);
      view.show();
      view.SetMeasurement(&f.m);
      TMsrCfg cfg = TMsrCfg::For(f.m);
      QVERIFY(cfg.Graphs[0].FollowsData);  // a new graph follows
      cfg.Graphs[0].FollowsData = c.Follows;
      cfg.Graphs[0].Zoom = c.Zoom;
      view.SetGraphConfigs(cfg);
      const double before = Spread(view, 0, kBlueColor);
      QVERIFY2(before >= c.MinSpread && before <= c.MaxSpread, qPrintable(QString("%1: %2").arg(c.Name).arg(before)));
      // The curve moves to 80 to 86, and the window two minutes on.
      for (int i = 60; i < 180; ++i) QVERIFY(w->Record(At(i, 80 + (i % 3) * 3)));
      view.Refresh();
      const double after = Spread(view, 0, kBlueColor);
      QVERIFY2(after >= c.MinSpread && after <= std::max(c.MaxSpread, 0.1), qPrintable(QString("%1 after: %2").arg(c.Name).arg(after)));
      QCOMPARE(f.m.Meters()[0]->MaxValue, 100.0f);  // the recorder's range untouched
    }
  }

  // A value new to its graph takes its range from its first samples; zoom
  // to fit (F) fits the scale to what is visible, Escape goes back.
  void RangesFollowTheData() {
    TFixture f;
    {
      auto w = Writer(f.PathOf("flow"));
      for (int i = 0; i < 60; ++i) QVERIFY(w->Record(At(i, 990 + i % 20)));
      auto n = Writer(f.PathOf("narrow"));
      for (int i = 0; i < 60; ++i) QVERIFY(n->Record(At(i, 40 + (i % 2) * 2)));
    }
    TMsrGraph& g1 = f.m.AddGraph();
    TValueMeter& flow = f.Meter("flow", g1, kBlue);
    flow.RangeFromData = true;
    TMsrGraph& g2 = f.m.AddGraph();
    f.Meter("narrow", g2, kBlue);
    int changes = 0;
    f.manager.OnNotify = [&](int code, int) { changes += code == msrnote::kMeterChanged; };
    gui::TGraphView view;
    TMsrViewParams params;
    params.TimeScope = 60;
    view.SetParams(params);
    view.resize(800, 500);
    view.show();
    view.SetMeasurement(&f.m);
    view.SetGraphConfigs(Fixed(f.m));
    QCOMPARE(changes, 1);
    QVERIFY(!flow.RangeFromData);
    QVERIFY(flow.MinValue < 990 && flow.MinValue > 980);
    QVERIFY(flow.MaxValue > 1009 && flow.MaxValue < 1020);
    QCOMPARE(g1.RangeMin, flow.MinValue);
    view.Refresh();
    QCOMPARE(changes, 1);  // fitted once

    // The narrow curve (40 to 42 on 0 to 100) fills its graph after F.
    auto spread = [&] {
      const QImage image = view.Render();
      const QRect plot = view.PlotRect(1);
      int top = plot.bottom(), bottom = plot.top();
      for (int y = plot.top(); y <= plot.bottom(); ++y)
        for (int x = plot.left() + 20; x < plot.right() - 5; ++x)
          if (QColor(image.pixel(x, y)) == kBlueColor) {
            top = std::min(top, y);
            bottom = std::max(bottom, y);
          }
      return static_cast<double>(bottom - top) / plot.height();
    };
    QVERIFY(spread() < 0.1);
    QTest::keyClick(&view, Qt::Key_F);
    QVERIFY(view.ValueZoomed());
    QVERIFY(spread() > 0.8);
    QTest::keyClick(&view, Qt::Key_Escape);
    QVERIFY(spread() < 0.1);
    // A box drawn with Shift over 35 to 47 on the narrow graph: the curve
    // fills half of it and more; Escape goes back.
    const QRect plot = view.PlotRect(1);
    const auto yOf = [&](double v) { return plot.bottom() - static_cast<int>(v / 100 * plot.height()); };
    QTest::mousePress(&view, Qt::LeftButton, Qt::ShiftModifier, QPoint(plot.left() + 10, yOf(47)));
    QTest::mouseMove(&view, QPoint(plot.right() - 10, yOf(35)));
    QTest::mouseRelease(&view, Qt::LeftButton, Qt::ShiftModifier, QPoint(plot.right() - 10, yOf(35)));
    QVERIFY(view.CanZoomBack());
    QVERIFY2(spread() > 0.12, qPrintable(QString::number(spread())));
    QTest::keyClick(&view, Qt::Key_Escape);
    QVERIFY(spread() < 0.1);
    QVERIFY(view.FollowsEnd());
    QCOMPARE(f.m.Graphs()[1]->Meters()[0]->MaxValue, 100.0f);  // the recorder's range untouched
  }

  // The cursor read-out: a line under the mouse and a box with the time
  // and the value of each curve there, in the curve's colour.
  void TheCursorReadOutShowsTheValuesUnderTheMouse() {
    TFixture f;
    {
      auto w = Writer(f.PathOf("c"));
      for (int i = 0; i < 60; ++i) QVERIFY(w->Record(At(i, 50)));
    }
    TMsrGraph& g = f.m.AddGraph();
    f.Meter("c", g, kBlue);
    gui::TGraphView view;
    TMsrViewParams params;
    params.TimeScope = 60;
    params.ViewFlags = 0;
    view.SetParams(params);
    view.resize(800, 300);
    view.SetMeasurement(&f.m);
    const QRect plot = view.PlotRect(0);
    const int x = plot.left() + plot.width() / 3;
    auto lineAt = [&](const QImage& image) { return HasColor(image, x, plot.top(), plot.bottom(), QColor(90, 90, 90)); };
    QVERIFY(!lineAt(view.Render()));
    view.SetCursorX(x);
    const QImage image = view.Render();
    QVERIFY(lineAt(image));
    // The value under the cursor (tare of the value under the cursor): the
    // graph's only curve, wherever in its graph.
    QCOMPARE(view.MeterAt(QPoint(x, plot.top() + 5)), f.m.Meters()[0].get());
    QCOMPARE(view.MeterAt(QPoint(x, view.height() + 50)), nullptr);
    // Ctrl with the wheel zooms in time around the time under the mouse.
    const auto [from, to] = view.TimeWindow();
    const double under = from + (x - plot.left()) * (to - from) / plot.width();
    QWheelEvent wheel(QPointF(x, 100), QPointF(x, 100), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::ControlModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &wheel);
    const auto [from2, to2] = view.TimeWindow();
    QVERIFY(std::abs((to2 - from2) - 0.8 * (to - from)) < 1e-9);
    QVERIFY(from2 < under && under < to2);
    // The box right of the line holds the value in the curve's colour.
    bool text = false;
    for (int dx = 8; dx < 80 && !text; ++dx)
      for (int y = plot.top() + 4; y < plot.top() + 60 && !text; ++y) {
        const QColor c(image.pixel(x + dx, y));
        text = c.blue() > 120 && c.red() < 80 && c.green() < 80;
      }
    QVERIFY(text);
  }

  void TheLegendHintGivesCaptionAndDisplayRange() {
    TFixture f;
    {
      auto w = Writer(f.PathOf("a"));
      QVERIFY(w->Record(At(0, 50)));
    }
    TMsrGraph& g = f.m.AddGraph();
    TValueMeter& m = f.Meter("a", g, kBlue);
    m.Caption = "Boiler";
    m.DecCount = 2;
    m.MinValue = -5;
    gui::TGraphView view;
    TMsrViewParams params;
    params.ViewFlags = viewflag::kLegend;
    view.SetParams(params);
    view.SetMeasurement(&f.m);
    view.resize(800, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // The legend lies right of the plot, one row per recorder.
    const QRect plot = view.PlotRect(0);
    const QPoint row(plot.right() + 80, plot.top() + 6);
    QHelpEvent help(QEvent::ToolTip, row, view.mapToGlobal(row));
    QApplication::sendEvent(&view, &help);
    QTRY_COMPARE(QToolTip::text(), QString("Boiler\nMin: -5.00\nMax: 100.00"));
  }

  void SavePngWritesAReadablePicture() {
    TFixture f;
    {
      auto w = Writer(f.PathOf("a"));
      for (int i = 0; i < 100; ++i) QVERIFY(w->Record(At(i, static_cast<float>(i))));
    }
    TMsrGraph& g = f.m.AddGraph();
    f.Meter("a", g, kBlue);
    gui::TGraphView view;
    view.resize(640, 360);
    view.SetMeasurement(&f.m);
    const QString path = QString::fromStdString(f.env.Dir().Path() + "/graph.png");
    QString error;
    QVERIFY2(view.SavePng(path, &error), qPrintable(error));
    QImage back(path);
    QCOMPARE(back.size(), QSize(640, 360));
    QVERIFY(!QFile::exists(path + ".tmp"));
    // A folder that does not exist: refused with a reason.
    QVERIFY(!view.SavePng(QString::fromStdString(f.env.Dir().Path() + "/none/graph.png"), &error));
    QVERIFY(!error.isEmpty());
  }

  void FollowsTheEndUntilScrolledAndAgainOnRequest() {
    TFixture f;
    auto w = Writer(f.PathOf("live"));
    int n = 0;
    auto add = [&](int count) {
      for (int i = 0; i < count; ++i, ++n) QVERIFY(w->Record(At(n, static_cast<float>(n % 100))));
    };
    add(100);
    TMsrGraph& g = f.m.AddGraph();
    f.Meter("live", g, kBlue);
    gui::TGraphView view;
    view.resize(800, 300);
    view.SetMeasurement(&f.m);
    QCOMPARE(view.TimeWindow().second, kT0 + 99 * kSecond);
    add(10);
    view.Refresh();
    QVERIFY(view.FollowsEnd());
    QCOMPARE(view.TimeWindow().second, kT0 + 109 * kSecond);

    // The wheel moves back in time and leaves the end.
    QWheelEvent wheel(QPointF(400, 150), QPointF(400, 150), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &wheel);
    QVERIFY(!view.FollowsEnd());
    const double end = view.TimeWindow().second;
    QVERIFY(std::abs(end - (kT0 + 103 * kSecond)) < 1e-3 * kSecond);  // a tenth of 60 s back
    add(10);
    view.Refresh();
    QCOMPARE(view.TimeWindow().second, end);
    // The control to follow the end again.
    auto* follow = view.findChild<QToolButton*>();
    QVERIFY(follow && !follow->isHidden());
    follow->click();
    QVERIFY(view.FollowsEnd() && follow->isHidden());
    QCOMPARE(view.TimeWindow().second, kT0 + 119 * kSecond);

    // Dragging the curves to the right by a tenth of the plot moves the
    // time axis back by a tenth of the time span (60 s).
    const QRect plot = view.PlotRect(0);
    const int dx = plot.width() / 10;
    const QPointF a(plot.center()), b = a + QPointF(dx, 0);
    QMouseEvent press(QEvent::MouseButtonPress, a, view.mapToGlobal(a), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent move(QEvent::MouseMove, b, view.mapToGlobal(b), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, b, view.mapToGlobal(b), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(&view, &press);
    QApplication::sendEvent(&view, &move);
    QApplication::sendEvent(&view, &release);
    QVERIFY(!view.FollowsEnd());
    const double back = 60.0 * dx / plot.width();
    QVERIFY(std::abs(view.TimeWindow().second - (kT0 + (119 - back) * kSecond)) < 1e-3 * kSecond);
  }

  // A workspace may carry grid steps that the settings dialog refuses: a
  // time step of 1 s over 15 days, a value grid of 1000 segments per unit.
  // They fall back to the automatic step instead of drawing a line on
  // every pixel.
  void GridStepsThatGiveTooManyLinesFallBackToAutomatic() {
    TFixture f;
    {
      auto w = Writer(f.PathOf("a"));
      QVERIFY(w->Record(At(0, 50)));
    }
    TMsrGraph& g = f.m.AddGraph();
    f.Meter("a", g, kBlue);
    gui::TGraphView view;
    view.SetMeasurement(&f.m);
    TMsrViewParams params;
    params.TimeScope = kMaxTimeScopeS;
    params.XAuxStep = 1;
    params.ViewFlags = 0;
    view.SetParams(params);
    TMsrCfg cfg = TMsrCfg::For(f.m);
    cfg.Graphs[0].GridSegments = 1000;
    cfg.Graphs[0].GridUnits = 1;
    view.SetGraphConfigs(cfg);
    const QSize size(800, 300);
    const QImage image = view.Render(size);
    const QRect plot = view.PlotRect(0, size);
    const QColor grid(225, 225, 225);
    int columns = 0, rows = 0;
    const int y = plot.top() + 3, x = plot.left() + 3;
    for (int i = plot.left() + 1; i < plot.right(); ++i) columns += QColor(image.pixel(i, y)) == grid;
    for (int i = plot.top() + 1; i < plot.bottom(); ++i) rows += QColor(image.pixel(x, i)) == grid;
    QVERIFY2(columns < 40, qPrintable(QString::number(columns)));
    QVERIFY2(rows < 40, qPrintable(QString::number(rows)));
  }

  void GraphHeightsComeFromTheConfigurations() {
    TFixture f;
    {
      auto a = Writer(f.PathOf("a"));
      auto b = Writer(f.PathOf("b"));
      for (int i = 0; i < 60; ++i) {
        QVERIFY(a->Record(At(i, 50)));
        QVERIFY(b->Record(At(i, 50)));
      }
    }
    TMsrGraph& g1 = f.m.AddGraph();
    TMsrGraph& g2 = f.m.AddGraph();
    f.Meter("a", g1, kBlue);
    f.Meter("b", g2, 0x0000C0);
    gui::TGraphView view;
    view.SetMeasurement(&f.m);
    TMsrCfg cfg = TMsrCfg::For(f.m);
    QCOMPARE(cfg.Graphs.size(), size_t(2));
    cfg.Graphs[0].Height = 150;
    cfg.Graphs[1].Height = 230;
    view.SetGraphConfigs(cfg);
    // The heights are shares of the view's height (600 less the time axis):
    // the graphs fill it.
    const QSize size(800, 600);
    QCOMPARE(view.PanelRect(0, size), QRect(0, 0, 800, 150 * 580 / 380));
    QCOMPARE(view.PanelRect(1, size), QRect(0, 150 * 580 / 380, 800, 230 * 580 / 380));
    // Each curve stays in its own panel.
    const QImage image = view.Render(size);
    const QRect p1 = view.PlotRect(0, size), p2 = view.PlotRect(1, size);
    const int x = p1.left() + p1.width() / 2;
    QVERIFY(HasColor(image, x, p1.top(), p1.bottom(), kBlueColor));
    QVERIFY(!HasColor(image, x, p2.top(), p2.bottom(), kBlueColor));
    QVERIFY(HasColor(image, x, p2.top(), p2.bottom(), QColor(0xC0, 0, 0)));
    // A time axis over midnight shows the dates: their line is kept free.
    TMsrViewParams twoDays;
    twoDays.TimeScope = 2 * 86400;
    twoDays.ViewFlags = 0;
    view.SetParams(twoDays);
    QVERIFY(view.PanelRect(1, size).bottom() < 150 * 580 / 380 + 230 * 580 / 380 - 10);
    view.SetParams(TMsrViewParams{});
    // Heights that do not fit are shrunk together.
    const QSize small(800, 200);
    QVERIFY(view.PanelRect(1, small).bottom() < 200);
    QVERIFY(view.PanelRect(0, small).height() < view.PanelRect(1, small).height());
  }
};

QTEST_MAIN(GraphViewTest)
#include "GraphViewTest.moc"
