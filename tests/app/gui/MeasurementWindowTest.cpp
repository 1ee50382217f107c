// The measurement window's logic: tabs over the measurement manager, the
// view settings stored in the workspace and read back, the settings
// dialog's checks, and the table over generated recordings.
#include <QApplication>
#include <QDropEvent>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QMenu>
#include <QLineEdit>
#include <QSpinBox>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <QMimeData>
#include <QTabBar>
#include <QDialog>
#include <QListWidget>
#include <QPushButton>
#include <QImage>
#include <QPixmap>
#include <algorithm>
#include <QtTest>
#include <cmath>

#include "GuiTestEnv.h"
#include "app/gui/GraphView.h"
#include "app/gui/GuiContext.h"
#include "app/gui/MeasurementViews.h"
#include "app/gui/MeasurementWindow.h"
#include "app/gui/ViewSettingsDialog.h"
#include "core/Log.h"
#include "link/MeasurementPause.h"
#include "measure/Value.h"
#include "measure/Generator.h"
#include "measure/GeneratedMeasurement.h"
#include "measure/Session.h"
#include "sim/Profile.h"
#include "sim/SimLine.h"

using namespace tarvio;
using namespace tarvio::measure;

namespace {

// Times are counted in days, so one second is 1/86400 of a day; every spacing, gap and offset
// below is built as a multiple of this constant.
constexpr double kSecond = 1.0 / 86400.0;
// The common start time for generated samples, as a day count from JoinDayCount; the
// interpolated-table test later looks for its formatted text in the page label.
const double kT0 = JoinDayCount({2026, 3, 1, 10, 0, 0, 0});

// A measurement of one off-line recorder per sample list.
TMeasurement& Generated(TMsrManager& manager, const std::vector<std::vector<TValueRecord>>& recordings) {
  // The measurement is added in the Rtc state and holds one meter per entry of recordings, in the
  // same order, so meter N is built from recordings[N-1].
  TMeasurement& m = manager.AddMeasurement(TMsrState::Rtc);
  int n = 0;
  for (const auto& samples : recordings) {
    // The counter is pre-incremented, so the first meter is named "V1", the second "V2"; every
    // meter shares the manager's environment.
    auto meter = std::make_unique<TValueMeter>("GEN", TMeterState::Rtc, "V" + std::to_string(++n), manager.Environment());
    // The import's result is checked at once, and the meter's own error text becomes the test
    // failure message; kImportSetRange is the flag passed to every import made here.
    if (!meter->ImportSamples(samples, false, kImportSetRange)) QTest::qFail(meter->Error().c_str(), __FILE__, __LINE__);
    // Passing a null graph still places the meter in a graph: the property-page test reads it back
    // as the first meter of m.Graphs()[0].
    m.AddMeter(std::move(meter), nullptr);
  }
  // The reference points into the manager's list and stays valid until that measurement is removed
  // or the manager is cleared.
  return m;
}

// 100 samples a second apart from start, then (with gap) 100 more an hour later.
std::vector<TValueRecord> Samples(double start, bool gap, std::uint64_t seed) {
  // Only Count, Start and Seed are set; the one-second spacing comes from GenerateSamples'
  // defaults for the other options.
  TGeneratorOptions o;
  o.Count = 100;
  o.Start = start;
  o.Seed = seed;
  auto s = GenerateSamples(o);
  if (gap) {
    // The second run starts 3600 s after the first run's start. Its last sample is at start + 99
    // s, so the gap between the runs is 3501 s, and the combined span is 3699 s.
    o.Start = start + 3600 * kSecond;
    const auto more = GenerateSamples(o);
    // The later run is appended after the earlier one, so the combined list stays in time order.
    s.insert(s.end(), more.begin(), more.end());
  }
  return s;
}

// format_raw prints without indentation or line breaks, so two saves of the same settings can be
// compared as exact strings.
std::string Xml(const pugi::xml_node& n) {
  std::ostringstream out;
  n.print(out, "", pugi::format_raw);
  return out.str();
}

// Matches a substring anywhere in any shown message; an empty list gives false.
bool Shown(const std::vector<core::TScriptedUI::Shown>& shown, const std::string& part) {
  for (const auto& s : shown)
    if (s.text.find(part) != std::string::npos) return true;
  return false;
}

// A computed session's value in the session manager; its value ID.
std::string ComputedValue(gui::TGuiContext& context) {
  // The session is built against the context's session manager but only becomes findable after
  // AddSession below.
  auto session = std::make_unique<TSession>(context.Sessions());
  session->SetKind(TSessionKind::Computed);
  session->Expression = "1 + 2";
  session->Init("", false);
  // Operand is read after Init and before the move, because once the unique_ptr is handed to the
  // manager the local pointer is empty.
  const std::string id = session->Operand;  // a computed session's value
  context.Sessions().AddSession(std::move(session));
  return id;
}

// The window as a drop target (a drop outside a real drag is not routed).
class TDropWindow : public gui::TMeasurementWindow {
 public:
  using TMeasurementWindow::TMeasurementWindow;
  // Exposes the protected dropEvent so the test can deliver a QDropEvent directly, bypassing the
  // drag machinery.
  void Drop(QDropEvent* event) { dropEvent(event); }
};

}  // namespace

// Each slot builds its own test environment and GUI context, so no state is carried from one slot
// to the next apart from what a slot restores itself.
class MeasurementWindowTest : public QObject {
  Q_OBJECT
 private slots:
  void TabsFollowTheManager() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    std::vector<std::string> log;
    // The sink captures log by reference; every line logged during the test is kept so the change
    // messages can be counted at the end.
    core::EventLog().SetSink([&](const std::string& line) { log.push_back(line); });
    gui::TMeasurementWindow window(context);
    window.show();
    // With no measurements the tab bar is hidden and the title carries only the view mode.
    QVERIFY(window.Tabs()->isHidden());
    QCOMPARE(window.windowTitle(), QString("Measurement (Graphs)"));

    TMsrManager& manager = context.Measurements();
    // a gets a recorder, b gets none; only a's tab text carries the " *" modified mark.
    TMeasurement& a = Generated(manager, {Samples(kT0, false, 1)});
    TMeasurement& b = manager.AddMeasurement(TMsrState::New);
    b.SetName("Second");
    // Tabs appear as the manager adds measurements, with no call on the window.
    QCOMPARE(window.Tabs()->count(), 2);
    QVERIFY(!window.Tabs()->isHidden());
    // A recorder added marks the measurement modified.
    QCOMPARE(window.Tabs()->tabText(0), QString::fromStdString(a.DisplayName()) + " *");
    QCOMPARE(window.Tabs()->tabText(1), QString("Second"));
    // With no explicit choice the first measurement is the one shown.
    QCOMPARE(window.ShownMeasurement(), &a);

    window.ShowMeasurement(&b);
    window.SetViewMode(TViewMode::Table);
    // The commands follow the state: a new measurement can start, not stop.
    QAction* start = nullptr;
    QAction* stop = nullptr;
    // Actions are found by their visible text; the test fails below if either one is missing.
    for (QAction* action : window.findChildren<QAction*>()) {
      if (action->text() == "Start recording") start = action;
      if (action->text() == "Stop recording") stop = action;
    }
    QVERIFY(start && stop);
    // b is in the New state: recording can start but not stop.
    QVERIFY(start->isEnabled() && !stop->isEnabled());
    // The title reads "Measurement (<mode>): <name>" when a measurement is shown.
    QCOMPARE(window.windowTitle(), QString("Measurement (Table): Second"));

    // The shown measurement goes: the first tab is selected. (Removing one
    // before another once had the windows read the manager's list while a
    // measurement was being freed in the middle of it.)
    TMeasurement& c = manager.AddMeasurement(TMsrState::New);
    // The manager window is created before the removals so both windows observe them.
    gui::TMeasurementManagerWindow managerWindow(context);
    // Removing the shown measurement b leaves a and c, and both views stay consistent with the
    // manager's list.
    manager.RemoveMeasurement(b);
    QCOMPARE(window.Tabs()->count(), 2);
    QCOMPARE(managerWindow.List()->topLevelItemCount(), 2);
    manager.RemoveMeasurement(c);
    QCOMPARE(window.Tabs()->count(), 1);
    // After c goes too, the first tab is shown again; the table mode set earlier still applies, so
    // a's 100 samples give 100 rows.
    QCOMPARE(window.ShownMeasurement(), &a);
    QCOMPARE(window.TableView()->Model().rowCount(), 100);
    // Clearing the manager hides the tabs, leaves no shown measurement and drops the name from the
    // title.
    manager.ClearMeasurements();
    QVERIFY(window.Tabs()->isHidden());
    QCOMPARE(window.ShownMeasurement(), static_cast<TMeasurement*>(nullptr));
    QCOMPARE(window.windowTitle(), QString("Measurement (Table)"));
    // The sink is detached before log is read and before log goes out of scope, since the lambda
    // holds a reference to it.
    core::EventLog().SetSink(nullptr);

    int performing = 0, performed = 0;
    for (const auto& line : log) {
      // Each comparison adds 0 or 1, counting the lines that contain each phrase.
      performing += line.find("Performing measurement change ") != std::string::npos;
      performed += line.find("Performed measurement change ") != std::string::npos;
    }
    QVERIFY(performing > 0);
    // Every change that was started is also logged as finished, and at least one change happened.
    QCOMPARE(performing, performed);
  }

  void SettingsRoundTripThroughTheWorkspace() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    pugi::xml_document windows;
    std::string saved;
    {
      gui::TGuiContext context;
      TMsrManager& manager = context.Measurements();
      // Measurement 0 has two recordings and measurement 1 one recording with the hour gap, which
      // is the shape the XML below describes.
      Generated(manager, {Samples(kT0, false, 1), Samples(kT0, false, 2)});
      Generated(manager, {Samples(kT0, true, 3)});
      gui::TMeasurementWindow window(context);
      pugi::xml_document in;
      // ViewMode 1 is expected to open the indicators and ActiveMsrIdx 1 the second measurement;
      // the two MsrCfg entries are the per-tab graph settings, in tab order.
      QVERIFY(in.load_string(
          "<Measurement ViewMode='1' ActiveMsrIdx='1' TimeScope='3600' XAuxStep='600' ViewFlags='21' "
          "TableFlags='74' TablePoints='08:00:00' PageSize='500' TableMinValue='-5' Left='10' Top='20' "
          "Width='300' Height='200'>"
          "<MsrCfg><GraphCfg Height='150' LeftVM='0' RightVM='-1' LeftYAux='1' YSegments='4' YUnits='10'/>"
          "<GraphCfg Height='90' LeftVM='0' RightVM='0' LeftYAux='0' YSegments='-2' YUnits='-5'/></MsrCfg>"
          "<MsrCfg><GraphCfg Height='333'/><GraphCfg Height='44'/></MsrCfg></Measurement>"));
      std::vector<std::string> errors;
      // Problems found while loading are appended to errors; an empty list means every attribute
      // was accepted.
      window.LoadSettings(in.first_child(), "test", errors);
      QVERIFY(errors.empty());
      QCOMPARE(window.ViewMode(), TViewMode::Indicators);
      QCOMPARE(window.ShownMeasurement(), &manager.Get(1));
      // The indicator view has one indicator because measurement 1 has a single recorder.
      QCOMPARE(window.IndicatorView()->Indicators().size(), size_t{1});
      // The second tab has one graph: its second configuration has no graph.
      QCOMPARE(window.GraphConfigs(&manager.Get(1)).Graphs.size(), size_t{1});
      QCOMPARE(window.GraphConfigs(&manager.Get(1)).Graphs[0].Height, 333);
      // The settings are written into the outer document, so they outlive this context and can be
      // loaded in the second run.
      window.SaveSettings(windows.append_child("Measurement"));
      std::string error;
      // The workspace file carries the measurements; the window's settings travel separately in
      // the windows document.
      QVERIFY2(context.Workspace().Save("round.cfg", &error), error.c_str());
    }
    const std::string first = Xml(windows.first_child());
    // The saved attributes keep their raw values, negative grid values included.
    QVERIFY(first.find("TimeScope=\"3600\"") != std::string::npos);
    QVERIFY(first.find("TableFlags=\"74\"") != std::string::npos);
    QVERIFY(first.find("YSegments=\"-2\" YUnits=\"-5\"") != std::string::npos);
    QVERIFY(first.find("Left=\"10\"") != std::string::npos);

    // A new run: the workspace brings the measurements back, the window its view.
    gui::TGuiContext context;
    // The load result is not inspected; only the measurement count that follows is checked.
    const TWorkspaceLoad load = context.Workspace().Load("round.cfg");
    Q_UNUSED(load);
    QCOMPARE(context.Measurements().Count(), size_t{2});
    gui::TMeasurementWindow window(context);
    std::vector<std::string> errors;
    window.LoadSettings(windows.first_child(), "test", errors);
    QVERIFY(errors.empty());
    QCOMPARE(window.Params().TimeScope, 3600);
    QCOMPARE(window.Params().TablePoints, std::string("08:00:00"));
    // The second graph of the first tab reads back from the first MsrCfg's second GraphCfg with
    // GridFollowsLeft false.
    QCOMPARE(window.GraphConfigs(&context.Measurements().Get(0)).Graphs[1].GridFollowsLeft, false);
    pugi::xml_document again;
    window.SaveSettings(again.append_child("Measurement"));
    // A second save must equal the first character for character, so a load followed by a save
    // loses nothing here.
    QCOMPARE(Xml(again.first_child()), first);
  }

  // A new graph follows its data; a zoom of the value and time axes stays
  // with the window through saving and loading the workspace, and the
  // zoomed graph shows the kept scale, not the followed one.
  void ZoomOfTheLastViewSurvivesTheWorkspace() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    pugi::xml_document windows;
    TGraphCfg zoomed;
    {
      gui::TGuiContext context;
      Generated(context.Measurements(), {Samples(kT0, false, 1)});
      gui::TMeasurementWindow window(context);
      // The window is sized and shown so the plot rectangle has real geometry for the mouse
      // events.
      window.resize(800, 500);
      window.show();
      window.ShowMeasurement(&context.Measurements().Get(0));
      gui::TGraphView& view = *window.GraphView();
      // A fresh graph follows its data and has no zoom yet.
      QVERIFY(view.GraphConfigs().Graphs.at(0).FollowsData);
      QVERIFY(!view.GraphConfigs().Graphs[0].Zoom);
      const QRect plot = view.PlotRect(0);
      // A Shift-drag from 10 px inside the plot's top-left corner to its centre draws a zoom box;
      // after the release the zoom's first bound is below its second.
      QTest::mousePress(&view, Qt::LeftButton, Qt::ShiftModifier, plot.topLeft() + QPoint(10, 10));
      QTest::mouseMove(&view, plot.center());
      QTest::mouseRelease(&view, Qt::LeftButton, Qt::ShiftModifier, plot.center());
      // A copy is kept, since the view is destroyed with the window at the end of the scope.
      zoomed = view.GraphConfigs().Graphs[0];
      QVERIFY(zoomed.Zoom && zoomed.Zoom->first < zoomed.Zoom->second);
      window.SaveSettings(windows.append_child("Measurement"));
      std::string error;
      QVERIFY2(context.Workspace().Save("zoom.cfg", &error), error.c_str());
    }
    gui::TGuiContext context;
    const TWorkspaceLoad load = context.Workspace().Load("zoom.cfg");
    Q_UNUSED(load);
    QCOMPARE(context.Measurements().Count(), size_t{1});
    gui::TMeasurementWindow window(context);
    window.resize(800, 500);
    window.show();
    std::vector<std::string> errors;
    window.LoadSettings(windows.first_child(), "test", errors);
    QVERIFY(errors.empty());
    // After the reload the graph still follows its data and also holds the same zoom bounds;
    // ValueZoomed confirms the view uses the kept scale rather than the followed one.
    const TGraphCfg back = window.GraphView()->GraphConfigs().Graphs.at(0);
    QVERIFY(back.FollowsData);
    QVERIFY(back.Zoom);
    QCOMPARE(back.Zoom->first, zoomed.Zoom->first);
    QCOMPARE(back.Zoom->second, zoomed.Zoom->second);
    QVERIFY(window.GraphView()->ValueZoomed());
    // The time scope is now the box's time span, under 60 s, which is shorter than the recording's
    // 99 s.
    QVERIFY(window.Params().TimeScope < 60);  // the box's time span
  }

  // Stored zooms that cannot be a scale are dropped and named; windows
  // stored before the graphs followed their data keep their fixed ranges.
  void StoredZoomsAreChecked() {
    // Each case gives the GraphCfg attributes and the expected zoom, FollowsData flag and whether
    // a problem is reported.
    struct TCase {
      const char* Attributes;
      bool Zoom, Follows, Problem;
    } cases[] = {
        {"", false, false, false},
        {"FollowsData='1' ZoomMin='1' ZoomMax='2'", true, true, false},
        {"ZoomMin='2' ZoomMax='1'", false, false, false},
        {"ZoomMin='1'", false, false, false},
        {"ZoomMin='x' ZoomMax='2'", false, false, true},
    };
    // Every case builds one tab with one graph of height 90 and the case's attributes appended.
    for (const TCase& c : cases) {
      pugi::xml_document in;
      QVERIFY(in.load_string(
          (std::string("<Measurement><MsrCfg><GraphCfg Height='90' ") + c.Attributes + "/></MsrCfg></Measurement>")
              .c_str()));
      std::vector<std::string> problems;
      // The static loader is used directly, without a window; Tabs[0].Graphs[0] is the single
      // GraphCfg.
      const TMsrWindowSettings s = TMsrWindowSettings::Load(in.first_child(), "test", problems);
      const TGraphCfg& g = s.Tabs.at(0).Graphs.at(0);
      // A reversed range and a lone ZoomMin both leave no zoom and report nothing; only a bound
      // that is not a number is named as a problem, and FollowsData is set only when given.
      QVERIFY2(g.Zoom.has_value() == c.Zoom, c.Attributes);
      QVERIFY2(g.FollowsData == c.Follows, c.Attributes);
      // The problem list is non-empty exactly when the case expects a problem.
      QVERIFY2(problems.empty() != c.Problem, c.Attributes);
    }
  }

  void OlderTableModeOpensTheInterpolatedTable() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    Generated(context.Measurements(), {Samples(kT0, true, 5)});
    gui::TMeasurementWindow window(context);
    pugi::xml_document in;
    // The older TableMode and TablePeriod attributes, with no TableFlags, are read back as
    // TableFlags 1 with a 10 s period.
    QVERIFY(in.load_string("<Measurement ViewMode='2' TableMode='2' TablePeriod='10'/>"));
    std::vector<std::string> errors;
    window.LoadSettings(in.first_child(), "test", errors);
    QCOMPARE(window.Params().TableFlags, 1);
    QCOMPARE(window.ViewMode(), TViewMode::Table);
    // Rows every 10 s over 3699 s; the hour between the runs has no values.
    const gui::TMsrTableModel& model = window.TableView()->Model();
    // The span is 3699 s; rows at 0, 10, ..., 3690 s give 370 rows.
    QCOMPARE(model.rowCount(), 370);
    int empty = 0;
    for (int r = 0; r < model.rowCount(); ++r) empty += model.data(model.index(r, 1), Qt::DisplayRole).toString().isEmpty();
    // Rows at 0 to 90 s fall in the first run and rows at 3600 to 3690 s in the second, 20 filled
    // in all; the remaining 350 rows in the gap are empty.
    QCOMPARE(empty, 350);
    QCOMPARE(model.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Time"));
    // The page label starts from the first row's time, with milliseconds.
    QVERIFY(window.TableView()->PageLabel().contains("2026-03-01 10:00:00.000"));
  }

  void TablePagesFilterAndExport() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    std::vector<TValueRecord> samples;
    // 30 samples one second apart with values 0, 10, ..., 290.
    for (int i = 0; i < 30; ++i) {
      TValueRecord r;
      r.Time = kT0 + i * kSecond;
      r.Value = static_cast<float>(i * 10);
      r.State = state::kValid;
      samples.push_back(r);
    }
    Generated(context.Measurements(), {samples});
    gui::TMeasurementWindow window(context);
    window.SetViewMode(TViewMode::Table);
    gui::TMsrTableView& table = *window.TableView();
    // A filter with only an upper bound keeps everything up to it.
    TMsrViewParams p;
    // Only an upper bound of 95 is set, so values 0 to 90 pass, ten rows; with pages of 4 rows the
    // pages hold 4, 4 and 2.
    p.TableFlags = tableflag::kInsideRange | tableflag::kPageByCount;
    p.TableMaxValue = 95;
    p.PageSize = 4;
    // One decimal place, so the first value reads "0.0".
    p.TableDecimalCount = 1;
    window.SetParams(p);
    QCOMPARE(table.Model().rowCount(), 4);
    QCOMPARE(table.Model().data(table.Model().index(0, 1), Qt::DisplayRole).toString(), QString("0.0"));
    // Two NextPage calls land on the third page, which holds the last two rows.
    table.NextPage();
    table.NextPage();
    QCOMPARE(table.Model().rowCount(), 2);  // 80 and 90
    QVERIFY(!table.HasNextPage());
    // Back on the second page, whose first row is the fifth sample, 40.
    table.PreviousPage();
    QCOMPARE(table.Model().data(table.Model().index(0, 1), Qt::DisplayRole).toString(), QString("40.0"));

    // Column widths the user chose stay when the table is built again.
    table.Table()->setColumnWidth(1, 77);
    // Setting the parameters again rebuilds the table; the width chosen for column 1 is kept.
    window.SetParams(p);
    QCOMPARE(table.Table()->columnWidth(1), 77);
    // The time column is at least 132 px wide.
    QVERIFY(table.Table()->columnWidth(0) >= 132);

    const QString path = QString::fromStdString(env.Dir().Path() + "/page.csv");
    // An empty string means the page was written without error.
    QCOMPARE(window.ExportTablePage(path), QString());
    const std::string csv = test::ReadFile(env.Dir().Path() + "/page.csv");
    // Each row is the date, time and milliseconds and the value, separated by ';' and ended by
    // CRLF.
    QVERIFY2(csv.find("2026-03-01;10:00:00;000;0.0\r\n") != std::string::npos, csv.c_str());
  }

  // The CSV export of a recording measurement runs as a job over readers
  // of its own: the pollers are never paused (no gap in the recordings).
  void TheExportRunsAsAJobWithoutPausingThePollers() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    int stops = 0;
    gui::TGuiContext context;
    // The first action counts stops, so a pause of the pollers would show as a non-zero count; the
    // second always answers true.
    link::Measurement().SetActions([&] { ++stops; }, [] { return true; });
    // The link-level measurement is started so a pause during the export would trigger the stop
    // action.
    link::Measurement().Start();
    TMsrManager& manager = context.Measurements();
    TMeasurement& m = manager.AddMeasurement(TMsrState::New);
    auto meter = std::make_unique<TValueMeter>("GEN", TMeterState::Rtc, "V1", manager.Environment());
    // This import passes 0 as its flag rather than kImportSetRange.
    QVERIFY(meter->ImportSamples(Samples(kT0, false, 1), false, 0));
    m.AddMeter(std::move(meter), nullptr);
    // The measurement is put into recording before the export.
    QVERIFY(m.Start());
    gui::TMeasurementWindow window(context);
    window.ShowMeasurement(&m);
    const QString path = QString::fromStdString(env.Dir().Path() + "/all.csv");
    // The file is complete when ExportCsv returns: it is read back straight away.
    QCOMPARE(window.ExportCsv(path), QString());
    QCOMPARE(stops, 0);
    const std::string csv = test::ReadFile(env.Dir().Path() + "/all.csv");
    // One line more than the 100 samples.
    QCOMPARE(std::count(csv.begin(), csv.end(), '\n'), 101L);
    // Stopping and clearing the actions leaves no callback holding a reference to the local stops
    // counter.
    link::Measurement().Stop(false);
    link::Measurement().SetActions(nullptr, nullptr);
  }

  // An indicator's text fits its tile in every look (it overflowed: "22.53
  // degC" showed as "53 de"), and a value beyond the dial's scale is marked.
  void IndicatorTextFitsItsTile() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    // A bare manager is used, with no GUI context, since only the indicator widget is under test.
    TMsrManager manager(TMsrEnvironment::FromSettings());
    TMeasurement& m = manager.AddMeasurement(TMsrState::Rtc);
    auto meter = std::make_unique<TValueMeter>("GEN", TMeterState::Rtc, "V1", manager.Environment());
    TValueRecord r;
    r.Time = kT0;
    // 1234.567 shown with three decimals gives a wide text that must still fit the tile.
    r.Value = 1234.567f;
    r.State = state::kValid;
    QVERIFY(meter->ImportSamples({r}, false, 0));
    meter->DisplayFlags = kShowDecimalsInIndicators;
    meter->DecCount = 3;
    TValueMeter& v = m.AddMeter(std::move(meter), nullptr);
    // Each indicator look 0 to 3 gets a fresh widget of the same 160 by 120 size.
    for (int mode : {0, 1, 2, 3}) {
      v.IndicatorMode = static_cast<std::uint8_t>(mode);
      gui::TIndicatorWidget w(v);
      w.resize(160, 120);
      // Poll reads the meter's value into the widget and is expected to succeed.
      QVERIFY(w.Poll());
      const QImage image = w.grab().toImage();
      const QRectF bounds = w.TextBounds();
      // The text's bounding box must lie inside the widget's rectangle.
      QVERIFY2(QRectF(w.rect()).contains(bounds), qPrintable(QString("mode %1").arg(mode)));
      // No text pixels on the tile's edges.
      const QColor base = w.palette().base().color();
      // The two outermost columns on each side must be pure base colour; text running past the
      // tile would leave pixels there.
      for (int x : {0, 1, image.width() - 2, image.width() - 1})
        for (int y = 0; y < image.height(); ++y)
          QVERIFY2(QColor(image.pixel(x, y)) == base, qPrintable(QString("mode %1 at %2,%3").arg(mode).arg(x).arg(y)));
    }
  }

  // The scales of dials, tanks and thermometers mark round values, never
  // more than asked for.
  void IndicatorScalesHaveRoundTicks() {
    // Each case gives a range, the most ticks allowed and the round ticks expected.
    struct {
      double lo, hi;
      int count;
      std::vector<double> ticks;
    } cases[] = {
        {0, 100, 6, {0, 20, 40, 60, 80, 100}},
        {-5, 5, 6, {-4, -2, 0, 2, 4}},
        {0.1, 0.9, 5, {0.2, 0.4, 0.6, 0.8}},
        {0, 7, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
        {0, 10, 3, {0, 5, 10}},
        {-200, 850, 6, {-200, 0, 200, 400, 600, 800}},
        {3, 3, 5, {}},
        {5, 1, 5, {}},
    };
    // The step is the smallest round one that keeps the count within bounds: -5 to 5 with at most
    // 6 gives step 2 and -4 to 4, five ticks, since step 1 would give eleven; an empty or reversed
    // range gives none.
    for (const auto& c : cases) {
      const auto got = gui::RoundTicks(c.lo, c.hi, c.count);
      QCOMPARE(got.size(), c.ticks.size());
      // Ticks are compared with a tolerance because steps like 0.2 are not exact in binary.
      for (size_t i = 0; i < got.size(); ++i) QVERIFY(std::abs(got[i] - c.ticks[i]) < 1e-9);
    }
  }

  // Texts that read wrong: "1 minutes"; a generated recording without a
  // caption (blank legend entry and column heading).
  void SpansAndGeneratedRecordingsReadWell() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TSpanEdit span;
    for (const auto& [seconds, text] : std::vector<std::pair<int, QString>>{
             {60, "minute"}, {120, "minutes"}, {1, "second"}, {86400, "day"}, {3 * 3600, "hours"}}) {
      // The unit follows the amount: 1 and 60 pick the singular, 120 s and 3 hours the plural,
      // 86400 s a single day.
      span.SetSeconds(seconds);
      QCOMPARE(span.Unit()->currentText(), text);
    }
    TMsrManager manager(TMsrEnvironment::FromSettings());
    TGeneratorOptions o;
    o.Count = 10;
    std::string error;
    // Only Count is set; on failure the meter is null and error holds the reason.
    auto meter = GenerateRecorder(manager.Environment(), o, error);
    QVERIFY2(meter, error.c_str());
    // The generated recorder's caption starts with "Generated sine", so it never shows blank.
    QVERIFY(meter->DisplayCaption().find("Generated sine") == 0);
  }

  void ValuesDroppedAndChosen() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    const std::string id = ComputedValue(context);
    TValueProvider* provider = context.Sessions().FindValue(id);
    QVERIFY(provider);
    // The session is kept for the chooser test further down.
    TSession* s = &provider->Session();

    TMsrManager& manager = context.Measurements();
    TMeasurement& a = manager.AddMeasurement(TMsrState::New);
    TDropWindow window(context);
    window.show();
    QMimeData mime;
    // The value ID travels as the payload under the value MIME type.
    mime.setData(gui::kValueMimeType, QByteArray::fromStdString(id));
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // The drop adds the value to a, the only and shown measurement.
    window.Drop(&drop);
    QCOMPARE(a.Meters().size(), size_t{1});
    window.SetViewMode(TViewMode::Indicators);
    QCOMPARE(window.IndicatorView()->Indicators().size(), size_t{1});
    // The indicator repaints only when what it shows changed.
    gui::TIndicatorWidget* indicator = window.IndicatorView()->Indicators()[0];
    // The count before two refreshes; the value is unchanged, so the count must be too.
    const int repaints = indicator->Repaints();
    window.Refresh();
    window.Refresh();
    QCOMPARE(indicator->Repaints(), repaints);
    // The context menu keeps the chosen look in the recorder.
    QTimer::singleShot(0, [] {
      auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (!popup) return;
      for (QAction* action : popup->actions())
        if (action->text() == "Tank") popup->setActiveAction(action);
      QTest::keyClick(popup, Qt::Key_Return);
    });
    QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(5, 5), indicator->mapToGlobal(QPoint(5, 5)));
    // sendEvent is synchronous: the menu runs and closes before the next line.
    QApplication::sendEvent(indicator, &menu);
    // "Tank" corresponds to look 2.
    QCOMPARE(int(a.Meters()[0]->IndicatorMode), 2);
    // After a saved notice the window sets the measurement modified again; QTRY_VERIFY waits for
    // that through the event loop.
    a.Notify(msrnote::kSaved);
    QTRY_VERIFY(a.Modified());  // the window marks the measurement changed
    // An unknown ID is refused with a message.
    QVERIFY(!window.AddValue("ZZ9"));
    QVERIFY(Shown(env.UI().Messages(), "ZZ9"));

    // The chooser offers the measurements that have the value first; a new
    // one is created recording.
    TMeasurement& b = manager.AddMeasurement(TMsrState::New);
    // Both measurements are offered, a first because it already has the value.
    const auto choices = gui::ValueChoices(manager, *s, provider->Name());
    QCOMPARE(choices.size(), size_t{2});
    QCOMPARE(choices[0].Measurement, &a);
    QVERIFY(choices[0].Contains && !choices[1].Contains);
    // A null target makes a new measurement, already recording and holding the value, and the
    // window gains a third tab.
    TMeasurement* created = gui::AddValueTo(context, QString::fromStdString(id), nullptr);
    QVERIFY(created && created != &a && created != &b);
    QCOMPARE(created->State(), TMsrState::Recording);
    QCOMPARE(created->Meters().size(), size_t{1});
    QCOMPARE(window.Tabs()->count(), 3);
    {
      // Stopping before the session goes: the recorder closes its run.
      link::TMeasurementPause pause;
      created->Stop();
    }
  }

  void TareOfTheConnectedInstruments() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    sim::TSimLine line;
    // A simulated line with one instrument at address 1 whose profile gives channel 1X a constant
    // reading of 11.00.
    line.AddInstrument(sim::ParseProfile("identification = QX TARE 0001\nproduct = 640100107\n"
                                         "wave 1X = constant 11 0 5 2\n",
                                         "t.prof"),
                       1);
    // Start returns 0 on success.
    QCOMPARE(line.Start({}), 0);
    gui::TGuiContext context;
    TLinkParams params;
    params.port = line.Path();
    params.address = 1;
    std::string error;
    // The link opens on the simulated line's port.
    auto link = ConnectInstrument(params, TSessionKind::Online, error);
    QVERIFY2(link, error.c_str());
    auto session = std::make_unique<TSession>(context.Sessions());
    session->SetKind(TSessionKind::Online);
    session->SetLink(std::move(link));
    session->SetName("Tared");
    session->Init("", false);
    // AddSession's result is used to look the session up, giving a pointer owned by the manager.
    TSession* s = context.Sessions().Session(context.Sessions().AddSession(std::move(session)));
    TMeasurement& m = context.Measurements().AddMeasurement(TMsrState::New);
    {
      link::TMeasurementPause pause;
      // The value is added while recording is paused.
      m.AddValue(*s, "1X", false, nullptr);
    }
    gui::TMeasurementWindow window(context);
    window.ShowMeasurement(&m);
    // The raw reading straight from the instrument; any non-zero status gives "error".
    auto value = [&] {
      TRawValue raw;
      return s->Link()->ReadValue("1X", raw) == 0 ? raw.text : std::string("error");
    };
    QCOMPARE(value(), std::string("11.00"));
    // A tare without a meter zeroes the reading, 11.00 becomes 0.00; the call with true and the
    // meter brings it back to 11.00.
    QVERIFY(window.Tare(false));
    QCOMPARE(value(), std::string("0.00"));
    QVERIFY(window.Tare(true, m.Meters()[0].get()));
    QCOMPARE(value(), std::string("11.00"));
  }

  void RefreshTimerAlternatesWhileFollowingTheEnd() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    // The base refresh interval is 500 ms.
    core::App().GraphRefreshInterval = 500;
    // A null target creates a recording measurement with the computed value.
    TMeasurement* m = gui::AddValueTo(context, QString::fromStdString(ComputedValue(context)), nullptr);
    QVERIFY(m);
    gui::TMeasurementWindow window(context);
    window.ShowMeasurement(m);
    QTimer* timer = window.RefreshTimer();
    QVERIFY(timer->isActive());
    std::vector<int> steps;
    QObject::connect(timer, &QTimer::timeout, [&] { steps.push_back(timer->interval()); });
    // Waits up to 5 s for four timer ticks.
    QTRY_VERIFY_WITH_TIMEOUT(steps.size() >= 4, 5000);
    for (size_t i = 0; i + 1 < steps.size(); ++i) {
      // While following the end the interval alternates between 100 and 400 ms, which together
      // make the 500 ms base.
      QVERIFY(steps[i] == 100 || steps[i] == 400);
      QVERIFY(steps[i] != steps[i + 1]);
    }
    // Not following the end (the table): the plain interval.
    window.SetViewMode(TViewMode::Table);
    // The table does not follow the end, so the timer returns to the plain 500 ms.
    QCOMPARE(timer->interval(), 500);
    // Recording is stopped under a pause before the context goes.
    link::TMeasurementPause pause;
    m->Stop();
  }

  // The manager's tree: a recorder's property page sets its caption,
  // decimals, display range and colour; white and a colour of the same
  // graph are refused; a range that is not a number keeps the node.
  void ManagerPropertyPageSetsARecorder() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    TMeasurement& m = Generated(context.Measurements(), {Samples(kT0, false, 1)});
    // Generated gives the measurement a first graph holding V1.
    TMsrGraph& graph = *m.Graphs()[0];
    auto second = std::make_unique<TValueMeter>("GEN", TMeterState::Rtc, "V2", context.Measurements().Environment());
    // A second recorder in the same graph, so its colour counts as one of that graph's colours.
    TValueMeter& other = m.AddMeter(std::move(second), &graph);
    TValueMeter& meter = *graph.Meters()[0];
    gui::TMeasurementManagerWindow manager(context);
    manager.Select(&m, &graph, &meter);
    QCOMPARE(manager.SelectedMeter(), &meter);
    // The graph's node has two children, one per recorder.
    QCOMPARE(manager.List()->topLevelItem(0)->child(0)->childCount(), 2);
    const auto& page = manager.Page();
    // The caption's spaces are trimmed on apply, giving "Flow".
    page.Caption->setText("  Flow ");
    page.Min->setText("-10");
    page.Max->setText("2000");
    page.Decimals->setValue(2);
    page.LegendDecimals->setChecked(true);
    // White is refused.
    QVERIFY(!manager.ChooseColor(Qt::white));
    const std::int32_t otherColor = other.Color;
    // Colours are stored with red in the low byte, so the other recorder's colour is split byte by
    // byte; choosing it is refused.
    QVERIFY(!manager.ChooseColor(QColor(otherColor & 0xFF, (otherColor >> 8) & 0xFF, (otherColor >> 16) & 0xFF)));
    // 0x20, 0x40, 0x80 as red, green, blue is stored as 0x804020.
    QVERIFY(manager.ChooseColor(QColor(0x20, 0x40, 0x80)));
    // setText does not emit textEdited, so it is emitted by hand to mark the page as edited.
    emit page.Caption->textEdited(page.Caption->text());
    QVERIFY(manager.ApplyProperties());
    QCOMPARE(meter.Caption, std::string("Flow"));
    QCOMPARE(meter.MinValue, -10.0f);
    QCOMPARE(meter.MaxValue, 2000.0f);
    QCOMPARE(static_cast<int>(meter.DecCount), 2);
    QCOMPARE(meter.DisplayFlags, kShowDecimalsInLegend);
    QCOMPARE(meter.Color, 0x804020);
    // The graph's range maximum follows the recorder's new maximum.
    QCOMPARE(graph.RangeMax, 2000.0f);
    QVERIFY(m.Modified());
    QCOMPARE(manager.SelectedMeter(), &meter);  // the reload kept the node

    // A caption equal to the computed one is not kept; a bad maximum is
    // refused and the node stays selected.
    page.Caption->setText(QString::fromStdString(other.DisplayCaption()));
    // Moving to the other recorder applies the first page and loads the other's.
    manager.Select(&m, &graph, &other);
    // A caption equal to the computed one is not kept as a caption of its own.
    page.Caption->setText(QString::fromStdString(other.DisplayCaption()));
    page.Max->setText("many");
    emit page.Max->textEdited("many");
    manager.Select(&m, &graph, &meter);
    // The bad maximum blocks leaving the node: the selection stays on other, a message asks for a
    // number and MaxValue keeps 100.
    QCOMPARE(manager.SelectedMeter(), &other);
    QVERIFY(Shown(env.UI().Messages(), "Enter a number"));
    QCOMPARE(other.MaxValue, 100.0f);
    page.Max->setText("50");
    emit page.Max->textEdited("50");
    // A valid maximum lets the node be left, and leaving it applies 50 and leaves the caption
    // empty.
    manager.Select(&m, &graph, &meter);  // leaving the node applies it
    QCOMPARE(other.MaxValue, 50.0f);
    QVERIFY(other.Caption.empty());
  }

  // The manager's command to add the sessions' values to the selected graph.
  void ManagerAddsValuesToTheSelectedGraph() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    const std::string id = ComputedValue(context);
    TMeasurement& m = context.Measurements().AddMeasurement(TMsrState::New);
    TMsrGraph& graph = m.AddGraph();
    gui::TMeasurementManagerWindow manager(context);
    // The graph is selected so added values go into it.
    manager.Select(&m, &graph);
    QPushButton* add = nullptr;
    for (QPushButton* b : manager.findChildren<QPushButton*>())
      if (b->text() == "Add values...") add = b;
    QVERIFY(add);
    // After 50 ms the modal dialog is found, all list entries are selected and it is accepted;
    // with no dialog nothing happens.
    QTimer::singleShot(50, [] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      auto* list = dialog->findChild<QListWidget*>();
      if (list) list->selectAll();
      dialog->accept();
    });
    // The click blocks in the dialog until the timer accepts it.
    add->click();
    // The computed value lands in the selected graph and no new graph is made.
    QCOMPARE(graph.Meters().size(), size_t{1});
    QCOMPARE(graph.Meters()[0]->ValueName().empty(), false);
    QCOMPARE(m.Graphs().size(), size_t{1});
  }

  void ManagerWindowCommands() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    gui::TMeasurementManagerWindow manager(context);
    // A new measurement appears at once, with "New" in its state column.
    TMeasurement* m = manager.NewMeasurement();
    QTreeWidget* list = manager.List();
    QCOMPARE(list->topLevelItemCount(), 1);
    QCOMPARE(list->topLevelItem(0)->text(1), QString("New"));
    // Rename trims the name.
    QVERIFY(manager.Rename(*m, "  Boiler "));
    QCOMPARE(list->topLevelItem(0)->text(0), QString("Boiler"));
    TMeasurement* requested = nullptr;
    QObject::connect(&manager, &gui::TMeasurementManagerWindow::OpenRequested,
                     [&](TMeasurement* r) { requested = r; });
    list->setCurrentItem(list->topLevelItem(0));
    // A double-click asks to open the measurement it names.
    emit list->itemDoubleClicked(list->topLevelItem(0), 0);
    QCOMPARE(requested, m);

    // Saving writes <name>.msf into the environment's msf folder.
    QVERIFY(manager.Save(*m, "boiler"));
    const std::string msf = context.Measurements().Environment().MsfFolder() + "boiler.msf";
    QVERIFY(std::filesystem::exists(msf));
    // With "No" queued the removal is refused and the entry stays; with "Yes" it goes.
    env.UI().QueueAnswer(core::TAnswer::No);
    QVERIFY(!manager.Remove(*m));
    QCOMPARE(list->topLevelItemCount(), 1);
    env.UI().QueueAnswer(core::TAnswer::Yes);
    QVERIFY(manager.Remove(*m));
    QCOMPARE(list->topLevelItemCount(), 0);
    // The saved file opens again and takes the file's name.
    TMeasurement* opened = manager.OpenFile(QString::fromStdString(msf));
    QVERIFY(opened);
    QCOMPARE(opened->DisplayName(), std::string("boiler"));  // saved under the file's name
    QCOMPARE(list->topLevelItemCount(), 1);
  }

  void DialogGraphRowsAndCsvFormat() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    TMsrCfg cfg;
    TGraphCfg g;
    g.Height = 150;
    g.LeftValue = 1;
    // Negative grid values mean an automatic grid: the checkbox is ticked and the spin box shows
    // the magnitude, 4.
    g.GridSegments = -4;
    g.GridUnits = -10;
    cfg.Graphs.push_back(g);
    gui::TViewSettingsDialog dialog(TMsrViewParams{}, cfg, gui::TViewSettingsDialog::kGraphPage, {{"A", "B"}});
    auto* automatic = dialog.findChild<QCheckBox*>("graphAutoGrid0");
    QVERIFY(automatic && automatic->isChecked());
    QCOMPARE(dialog.findChild<QSpinBox*>("graphSegments0")->value(), 4);
    automatic->setChecked(false);
    // Unticking the checkbox stores the values as positive, 4 and 10.
    QVERIFY(dialog.TryAccept());
    const TGraphCfg out = dialog.GraphConfigs().Graphs[0];
    QCOMPARE(out.GridSegments, 4);
    QCOMPARE(out.GridUnits, 10);
    QCOMPARE(out.LeftValue, 1);
    // The right value, not set in g, reads back as -1.
    QCOMPARE(out.RightValue, -1);

    // The low byte is the separator and kCsvQuote a flag above it.
    gui::TCsvOptionsDialog csv(',' | kCsvQuote);
    QCOMPARE(csv.Options(), std::uint32_t{',' | kCsvQuote});
    auto* separator = csv.findChild<QComboBox*>();
    separator->setEditText("|");
    // '|' is accepted as a separator; '"' is not and falls back to ';'.
    QCOMPARE(csv.Options() & 0xFF, std::uint32_t{'|'});
    separator->setEditText("\"");
    QCOMPARE(csv.Options() & 0xFF, std::uint32_t{';'});
  }

  void DialogChecksAndTimePoints() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    TMsrViewParams p;
    p.TableFlags = 0x40;
    p.TablePoints = "8:00; 12:00;8:00";
    {
      gui::TViewSettingsDialog dialog(p, {}, gui::TViewSettingsDialog::kTablePage);
      QVERIFY(dialog.TryAccept());
      // The times are normalised to hh:mm:ss, the spaces dropped and the repeated 8:00 removed.
      QCOMPARE(dialog.Params().TablePoints, std::string("08:00:00;12:00:00"));
    }
    {
      // An hour of 25 is refused even from the graph page: the dialog moves to the table page,
      // focuses the points field and quotes the bad entry.
      p.TablePoints = "25:00:00";
      gui::TViewSettingsDialog dialog(p, {}, gui::TViewSettingsDialog::kGraphPage);
      QVERIFY(!dialog.TryAccept());
      QCOMPARE(dialog.Page(), gui::TViewSettingsDialog::kTablePage);
      QCOMPARE(dialog.focusWidget(), dialog.findChild<QLineEdit*>("points"));
      QVERIFY(Shown(env.UI().Messages(), " (25:00:00)"));
    }
    {
      p.TableFlags = 0x80;
      // With these flags "59:59" is accepted and kept as written.
      p.TablePoints = "59:59";
      gui::TViewSettingsDialog dialog(p, {}, gui::TViewSettingsDialog::kTablePage);
      QVERIFY(dialog.TryAccept());
      QCOMPARE(dialog.Params().TablePoints, std::string("59:59"));
    }
    {
      // Sixteen days, shown in days, refused on the graph page.
      p.TimeScope = 16 * 86400;
      // 16 days shows as 16 with unit index 3, days.
      gui::TViewSettingsDialog dialog(p, {}, gui::TViewSettingsDialog::kTablePage);
      auto* span = dialog.findChild<gui::TSpanEdit*>("timeScope");
      QCOMPARE(span->Count()->value(), 16);
      QCOMPARE(span->Unit()->currentIndex(), 3);
      // The span is refused: the dialog moves to the graph page and focuses the count.
      QVERIFY(!dialog.TryAccept());
      QCOMPARE(dialog.Page(), gui::TViewSettingsDialog::kGraphPage);
      QCOMPARE(dialog.focusWidget(), static_cast<QWidget*>(span->Count()));
      span->Count()->setValue(15);
      QVERIFY(dialog.TryAccept());
      // 15 days, 15 × 86400 = 1296000 s, is accepted.
      QCOMPARE(dialog.Params().TimeScope, 1296000);
    }
  }
};

// QTEST_MAIN creates the QApplication and runs each private slot in turn.
QTEST_MAIN(MeasurementWindowTest)
#include "MeasurementWindowTest.moc"
