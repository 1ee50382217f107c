/*
 * Builds two windows over the measurement manager, plus the helpers that put a session value into
 * a measurement. The measurement window shows one tab per managed measurement. For the selected
 * one (shown_) it shows a stacked graph, indicator or table view whose page index equals the
 * TViewMode value. A single-shot timer, re-armed after each Refresh, keeps that view current, and
 * manager notices arriving through context_.Events() rebuild the tabs and views. The manager
 * window lists measurements, graphs and recorders in a tree, edits the selected node on a property
 * page and runs file, state and structure commands from a row of buttons. Start, pause, stop,
 * tare, removals and added values run inside a link::TMeasurementPause scope, and both the tab
 * list and the tree are rebuilt from the manager after changes rather than patched.
 */
#include "app/gui/MeasurementWindow.h"

#include <QContextMenuEvent>
#include <QIcon>
#include <QPixmap>
#include <QLocale>
#include <QToolTip>
#include <QColorDialog>
#include <QCheckBox>
#include <QSpinBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QGridLayout>
#include <QFormLayout>
#include <QSplitter>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTimer>
#include <QTreeWidget>
#include <QActionGroup>
#include <QToolBar>
#include <QStyle>
#include <QKeySequence>
#include <QVBoxLayout>
#include <cmath>
#include <optional>

#include "app/gui/GraphView.h"
#include "app/gui/GuiText.h"
#include "app/gui/Job.h"
#include "app/gui/MeasurementViews.h"
#include "app/gui/ViewSettingsDialog.h"
#include "core/AppInfo.h"
#include "core/Log.h"
#include "core/UserInterface.h"
#include "link/InstrumentCommands.h"
#include "link/MeasurementPause.h"
#include "measure/Session.h"
#include "measure/Value.h"

namespace tarvio::gui {

using namespace measure;

namespace {

// Log kinds for this window's trace entries, passed to every core::Log call here together with
// kLogSource.
constexpr std::uint32_t kViewLogKinds = 0x110100;
constexpr const char* kLogSource = "Measurement window";
// While the graphs follow the end of the recording the timer alternates a
// short step with the rest of the refresh interval.
constexpr int kFollowStepMs = 400;

// Names are indexed by the TViewMode value, which is also the toolbar action index and the stack
// page index; the Tx key is the base plus that value.
QString ModeName(TViewMode mode) {
  static const char* const kNames[] = {"Graphs", "Indicators", "Table"};
  const int m = static_cast<int>(mode);
  return Tx(0x4040000 + m, kNames[m]);
}

// Only states 0 to 4 have a name; any other value passes "?" to Tx instead.
QString StateName(TMsrState state) {
  static const char* const kNames[] = {"New", "Stopped", "Paused", "Recording", "RTC data"};
  const int s = static_cast<int>(state);
  return Tx(0x4F00070 + s, s >= 0 && s <= 4 ? kNames[s] : "?");
}

// A file name typed without an extension gets the format's.
QString WithSuffix(const QString& path, const char* suffix) {
  // Example: "run1" becomes "run1.csv", while "run1.txt" and "run1.csv" stay as typed, since any
  // suffix counts.
  return QFileInfo(path).suffix().isEmpty() ? path + "." + suffix : path;
}

QString TabCaption(const TMeasurement& m) {
  // The " *" mark appears while Modified() is true; RebuildTabs recreates every caption, so the
  // mark follows each manager notice.
  return Q(m.DisplayName()) + (m.Modified() ? QStringLiteral(" *") : QString());
}

// Changes that alter what a measurement holds: its views are built again.
bool ChangesLayout(int code) {
  // Graph and recorder additions, removals and changes and a loaded workspace count; other codes,
  // such as a recording state change, are handled separately in OnMeasurementChanged.
  switch (code) {
    case msrnote::kGraphAdded: case msrnote::kGraphRemoved: case msrnote::kMeterAdded:
    case msrnote::kMeterRemoved: case msrnote::kMeterChanged: case msrnote::kWorkspaceLoaded:
      return true;
    default:
      return false;
  }
}

// Start, pause and stop run with the measurement thread paused.
bool ChangeState(TMeasurement& m, TMsrState state) {
  // The pause lasts until ChangeState returns, so each of Start, Pause and Stop runs wholly inside
  // it; New and RTC data cannot be requested and give false without touching m.
  link::TMeasurementPause pause;
  switch (state) {
    case TMsrState::Recording: return m.Start();
    case TMsrState::Paused: return m.Pause();
    case TMsrState::Stopped: return m.Stop();
    default: return false;
  }
}

}  // namespace

// The measurement window.

TMeasurementWindow::TMeasurementWindow(TGuiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  // Drops are enabled for the whole window; dragEnterEvent decides per drag whether a value is
  // taken.
  setAcceptDrops(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The toolbar is built before the stack and views exist; its lambdas reach graphs_ only when
  // triggered.
  BuildToolBar();
  layout->addWidget(toolBar_);
  tabs_ = new QTabBar(this);
  tabs_->setExpanding(false);
  layout->addWidget(tabs_);
  stack_ = new QStackedWidget(this);
  // Pages are added in the same order as ModeName's names, because setCurrentIndex is given the
  // mode's value directly.
  graphs_ = new TGraphView(stack_);
  indicators_ = new TIndicatorView(stack_);
  table_ = new TMsrTableView(stack_);
  stack_->addWidget(graphs_);
  stack_->addWidget(indicators_);
  stack_->addWidget(table_);
  layout->addWidget(stack_, 1);
  status_ = new QLabel(this);
  status_->setContentsMargins(6, 2, 6, 2);
  layout->addWidget(status_);
  // A separate one-second timer keeps the REC clock in the status line ticking, independent of the
  // refresh interval.
  auto* statusTimer = new QTimer(this);
  connect(statusTimer, &QTimer::timeout, this, &TMeasurementWindow::UpdateStatus);
  statusTimer->start(1000);
  // Single-shot, so each period can differ: after every timeout Refresh runs and ArmTimer(true)
  // chooses the next step, which lets the follow mode alternate two step lengths.
  timer_ = new QTimer(this);
  timer_->setSingleShot(true);
  connect(timer_, &QTimer::timeout, this, [this] {
    Refresh();
    ArmTimer(true);
  });
  // Programmatic tab changes in RebuildTabs and ShowMeasurement set rebuildingTabs_ and call
  // ShowTab themselves; only a user's tab change goes through here.
  connect(tabs_, &QTabBar::currentChanged, this, [this](int index) {
    if (!rebuildingTabs_) ShowTab(index);
  });
  connect(indicators_, &TIndicatorView::TareRequested, this,
          [this](TValueMeter* meter, bool clear) { Tare(clear, meter); });
  // A mode chosen in an indicator's context menu is announced on the shown measurement as
  // kMeterChanged, a code ChangesLayout treats as a layout change.
  connect(indicators_, &TIndicatorView::IndicatorModeChanged, this, [this] {
    if (shown_) shown_->Notify(msrnote::kMeterChanged);
  });
  connect(&context_.Events(), &TGuiEvents::MeasurementChanged, this, &TMeasurementWindow::OnMeasurementChanged);
  connect(&context_.Events(), &TGuiEvents::SettingsChanged, this, &TMeasurementWindow::Retranslate);
  // Sessions that end or change take their values' providers along: the
  // views of the shown measurement are built again.
  connect(&context_.Events(), &TGuiEvents::SessionsChanged, this, [this] {
    if (shown_) UpdateViews(true);
  });
  graphs_->SetParams(params_);
  RebuildTabs();
  // Retranslate runs last because it writes texts into the toolbar actions and calls
  // table_->Retranslate, both created above.
  Retranslate();
}

void TMeasurementWindow::BuildToolBar() {
  toolBar_ = new QToolBar(this);
  auto* modes = new QActionGroup(this);
  // Three checkable actions in one QActionGroup, so checking one view mode unchecks the others;
  // UpdateActions sets the check from mode_.
  for (int m = 0; m < 3; ++m) {
    modeActions_[m] = toolBar_->addAction(QString(), this, [this, m] { SetViewMode(static_cast<TViewMode>(m)); });
    modeActions_[m]->setCheckable(true);
    modes->addAction(modeActions_[m]);
  }
  toolBar_->addSeparator();
  settingsAction_ = toolBar_->addAction(QString(), this, [this] { EditViewSettings(); });
  toolBar_->addSeparator();
  startAction_ = toolBar_->addAction(QString(), this, [this] { StartRecording(); });
  pauseAction_ = toolBar_->addAction(QString(), this, [this] { PauseRecording(); });
  stopAction_ = toolBar_->addAction(QString(), this, [this] { StopRecording(); });
  toolBar_->addSeparator();
  fitAction_ = toolBar_->addAction(QString(), this, [this] { graphs_->ZoomToFit(); });
  toolBar_->addSeparator();
  exportAction_ = toolBar_->addAction(QString(), this, &TMeasurementWindow::ExportCommand);
  pictureAction_ = toolBar_->addAction(QString(), this, &TMeasurementWindow::PictureCommand);
  // Icons for the commands (the view modes keep their names), so that the
  // bar fits a narrow window and nothing hides behind its overflow button;
  // the names are the tool tips. Shortcuts within this window.
  QStyle* style = this->style();
  // Each pair gives a command a standard style icon; the view-mode actions are left out and keep
  // their text.
  const std::pair<QAction*, QStyle::StandardPixmap> icons[] = {
      {settingsAction_, QStyle::SP_FileDialogDetailedView}, {startAction_, QStyle::SP_MediaPlay},
      {pauseAction_, QStyle::SP_MediaPause},                {stopAction_, QStyle::SP_MediaStop},
      {fitAction_, QStyle::SP_TitleBarMaxButton},           {exportAction_, QStyle::SP_DialogSaveButton},
      {pictureAction_, QStyle::SP_FileIcon}};
  for (const auto& [action, pixmap] : icons) action->setIcon(style->standardIcon(pixmap));
  // With WidgetWithChildrenShortcut, F5, F6, F7, F and Ctrl+E act only while focus is inside this
  // window or one of its children.
  const std::pair<QAction*, QKeySequence> keys[] = {{startAction_, QKeySequence(Qt::Key_F5)},
                                                    {pauseAction_, QKeySequence(Qt::Key_F6)},
                                                    {stopAction_, QKeySequence(Qt::Key_F7)},
                                                    {fitAction_, QKeySequence(Qt::Key_F)},
                                                    {exportAction_, QKeySequence(Qt::CTRL | Qt::Key_E)}};
  for (const auto& [action, key] : keys) {
    action->setShortcut(key);
    action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  }
  toolBar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
  toolBar_->setIconSize(QSize(18, 18));
}

void TMeasurementWindow::UpdateStatus() {
  // REC with the time since the recording began, or the state.
  if (!shown_) {
    status_->clear();
    return;
  }
  const TMsrState state = shown_->State();
  if (state != TMsrState::Recording) {
    recordingSince_.invalidate();
    status_->setText(StateName(state));
    status_->setStyleSheet(QString());
    return;
  }
  // recordingSince_ starts on the first update that sees Recording and is invalidated by any other
  // state, so the clock counts from when this window noticed the recording; seconds split as s /
  // 3600, s / 60 % 60 and s % 60, so 3725 s shows 1:02:05.
  if (!recordingSince_.isValid()) recordingSince_.start();
  const qint64 s = recordingSince_.elapsed() / 1000;
  status_->setText(QString::fromUtf8("\u25CF ") + Tx(0x4F000B4, "REC") +
                   QString::asprintf("  %lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60) + "   " +
                   Tx(0x4F000B5, "%1 values").arg(shown_->Meters().size()));
  status_->setStyleSheet("color: #C00000; font-weight: bold;");
}

// Enables each command from the shown measurement's state: start unless already recording or
// holding RTC data, pause only while recording, stop while recording or paused; picture and zoom
// apply only to the graph view.
void TMeasurementWindow::UpdateActions() {
  for (int m = 0; m < 3; ++m) modeActions_[m]->setChecked(m == static_cast<int>(mode_));
  const bool has = shown_ != nullptr;
  const TMsrState state = has ? shown_->State() : TMsrState::New;
  startAction_->setEnabled(has && state != TMsrState::Recording && state != TMsrState::Rtc);
  pauseAction_->setEnabled(has && state == TMsrState::Recording);
  stopAction_->setEnabled(has && (state == TMsrState::Recording || state == TMsrState::Paused));
  exportAction_->setEnabled(has);
  pictureAction_->setEnabled(has && mode_ == TViewMode::Graphs);
  fitAction_->setEnabled(has && mode_ == TViewMode::Graphs);
  UpdateStatus();
}

void TMeasurementWindow::Retranslate() {
  for (int m = 0; m < 3; ++m) modeActions_[m]->setText(ModeName(static_cast<TViewMode>(m)));
  settingsAction_->setText(Tx(0x4F00040, "View settings"));
  startAction_->setText(Tx(0x4F00003, "Start recording"));
  pauseAction_->setText(Tx(0x4F00004, "Pause recording"));
  stopAction_->setText(Tx(0x4F00005, "Stop recording"));
  exportAction_->setText(Tx(0x4F00006, "Export as CSV..."));
  pictureAction_->setText(Tx(0x4F00007, "Save graphs as picture..."));
  fitAction_->setText(Tx(0x4F000B6, "Zoom to fit (F); Esc: back"));
  UpdateCaption();
  table_->Retranslate();
}

void TMeasurementWindow::ExportCommand() {
  if (!shown_) return;
  TCsvOptionsDialog format(csvOptions_, this);
  if (format.exec() != QDialog::Accepted) return;
  // The chosen options are kept in csvOptions_ even when the file dialog is then cancelled, so the
  // next export starts from them.
  csvOptions_ = format.Options();
  QString path = QFileDialog::getSaveFileName(this, QString(), QString(), "CSV (*.csv)");
  if (path.isEmpty()) return;
  path = WithSuffix(path, "csv");
  // The table exports the page shown, the other views the whole measurement.
  const QString error = mode_ == TViewMode::Table ? ExportTablePage(path) : ExportCsv(path);
  if (!error.isEmpty()) core::UI().ShowError(S(error));
}

void TMeasurementWindow::PictureCommand() {
  if (!shown_) return;
  QString path = QFileDialog::getSaveFileName(this, QString(), QString(), "PNG (*.png)");
  // A cancelled file dialog leaves path empty: no suffix is added and SavePicture is not called.
  if (!path.isEmpty()) path = WithSuffix(path, "png");
  QString error;
  if (!path.isEmpty() && !SavePicture(path, &error)) core::UI().ShowError(S(error));
}

void TMeasurementWindow::UpdateCaption() {
  // UpdateActions runs first, so check marks and enabled states follow every caption update, which
  // happens on tab, mode and language changes.
  UpdateActions();
  const QString base = Tx(0x4000000, "Measurement");
  if (shown_)
    setWindowTitle(QString("%1 (%2): %3").arg(base, ModeName(mode_), Q(shown_->DisplayName())));
  else
    setWindowTitle(QString("%1 (%2)").arg(base, ModeName(mode_)));
}

void TMeasurementWindow::KeepGraphConfigs() {
  // cfgs_ is keyed by measurement pointer; storing the live graph layout here before shown_
  // changes keeps each tab's layout across tab switches.
  if (shown_) cfgs_[shown_] = graphs_->GraphConfigs();
}

TMsrCfg TMeasurementWindow::GraphConfigs(const TMeasurement* m) const {
  if (!m) return {};
  const auto it = cfgs_.find(m);
  // Starts from TMsrCfg::For(*m), one entry per graph m has now; with three graphs and two kept
  // entries, graphs 0 and 1 take the kept entries and graph 2 keeps its default.
  TMsrCfg cfg = TMsrCfg::For(*m);
  // Kept configurations apply by position to the graphs that exist.
  if (it != cfgs_.end())
    for (size_t i = 0; i < cfg.Graphs.size() && i < it->second.Graphs.size(); ++i) cfg.Graphs[i] = it->second.Graphs[i];
  return cfg;
}

void TMeasurementWindow::RebuildTabs() {
  // Stores the shown tab's layout first, while shown_ is still set, because the rebuild below may
  // clear shown_.
  KeepGraphConfigs();
  TMsrManager& manager = context_.Measurements();
  std::vector<TMeasurement*> now;
  for (size_t i = 0; i < manager.Count(); ++i) now.push_back(&manager.Get(i));
  // Forget the layouts of measurements that are gone.
  for (auto it = cfgs_.begin(); it != cfgs_.end();)
    it = std::find(now.begin(), now.end(), it->first) == now.end() ? cfgs_.erase(it) : std::next(it);
  // Removing and adding tabs emits currentChanged; the flag keeps those intermediate indexes away
  // from ShowTab, which runs once below with the final index.
  rebuildingTabs_ = true;
  while (tabs_->count() > 0) tabs_->removeTab(0);
  for (TMeasurement* m : now) tabs_->addTab(TabCaption(*m));
  rebuildingTabs_ = false;
  // tabMeasurements_ maps tab index to measurement and must be set before ShowTab reads it.
  tabMeasurements_ = now;
  // With no measurement, the tab bar and the views are hidden, leaving the toolbar and status
  // line.
  tabs_->setVisible(!now.empty());
  stack_->setVisible(!now.empty());
  // The shown measurement stays selected; when it is gone, the first tab.
  const auto it = std::find(now.begin(), now.end(), shown_);
  // Index -1 means no tab; ShowTab then shows no measurement.
  const int index = it != now.end() ? static_cast<int>(it - now.begin()) : now.empty() ? -1 : 0;
  if (it == now.end()) shown_ = nullptr;  // never touched again: it may be freed
  rebuildingTabs_ = true;
  tabs_->setCurrentIndex(index);
  rebuildingTabs_ = false;
  ShowTab(index);
}

void TMeasurementWindow::ShowTab(int index) {
  // An out-of-range or -1 index gives null, which the views receive as no measurement.
  TMeasurement* m = index >= 0 && static_cast<size_t>(index) < tabMeasurements_.size() ? tabMeasurements_[index] : nullptr;
  // Views are rebuilt only when the measurement changes; choosing the same tab again only updates
  // caption, actions and timer.
  if (m != shown_) {
    KeepGraphConfigs();
    shown_ = m;
    UpdateViews(true);
  }
  UpdateCaption();
  ArmTimer();
}

void TMeasurementWindow::UpdateViews(bool rebuild) {
  if (rebuild) {
    // On rebuild each view is pointed at shown_ (possibly null) and the graphs get parameters and
    // the kept layout; without rebuild only the visible page and the table follow.
    graphs_->SetMeasurement(shown_);
    graphs_->SetParams(params_);
    graphs_->SetGraphConfigs(GraphConfigs(shown_));
    indicators_->SetMeasurement(shown_);
  }
  stack_->setCurrentIndex(static_cast<int>(mode_));
  // The table is built only in table mode: a rebuild starts at its first page and reports a row
  // limit, otherwise the shown page is built again without that report.
  if (mode_ == TViewMode::Table) table_->Rebuild(shown_, params_, !rebuild, rebuild);
}

void TMeasurementWindow::ShowMeasurement(TMeasurement* measurement) {
  const auto it = std::find(tabMeasurements_.begin(), tabMeasurements_.end(), measurement);
  // A measurement not in the tab list selects the first tab, or none when there are no tabs.
  const int index = it != tabMeasurements_.end() ? static_cast<int>(it - tabMeasurements_.begin())
                    : tabMeasurements_.empty()   ? -1
                                                 : 0;
  rebuildingTabs_ = true;
  tabs_->setCurrentIndex(index);
  rebuildingTabs_ = false;
  ShowTab(index);
}

TMeasurement* TMeasurementWindow::ShownMeasurement() const { return shown_; }

void TMeasurementWindow::SetViewMode(TViewMode mode) {
  mode_ = mode;
  stack_->setCurrentIndex(static_cast<int>(mode_));
  // Switching to the table starts at its first page; switching to indicators polls at once, so
  // values show without waiting for the next timer step.
  if (mode_ == TViewMode::Table) table_->Rebuild(shown_, params_, false, true);
  if (mode_ == TViewMode::Indicators) indicators_->Poll();
  UpdateCaption();
  // ArmTimer without afterRefresh restarts the whole interval and resets the follow alternation.
  ArmTimer();
}

void TMeasurementWindow::SetParams(const TMsrViewParams& params) {
  params_ = params;
  graphs_->SetParams(params_);
  // New parameters reach the graphs at once; the table is rebuilt from page one only when it is
  // the visible view, and otherwise on the next SetViewMode.
  if (mode_ == TViewMode::Table) table_->Rebuild(shown_, params_, false, true);
  ArmTimer();
}

int TMeasurementWindow::EditViewSettings() {
  // The dialog sees the live layout, since KeepGraphConfigs stores it in cfgs_ before GraphConfigs
  // reads it back.
  KeepGraphConfigs();
  const TMsrCfg cfg = GraphConfigs(shown_);
  std::vector<std::vector<std::string>> graphValues;
  // graphValues holds, per graph in order, the display captions of that graph's recorders; it
  // stays empty with no measurement.
  if (shown_)
    for (const auto& graph : shown_->Graphs()) {
      graphValues.emplace_back();
      for (const TValueMeter* meter : graph->Meters()) graphValues.back().push_back(meter->DisplayCaption());
    }
  // The dialog opens on its table page in table mode and on its graph page otherwise.
  TViewSettingsDialog dialog(params_, cfg,
                             mode_ == TViewMode::Table ? TViewSettingsDialog::kTablePage : TViewSettingsDialog::kGraphPage,
                             graphValues, this);
  // Returns -1 on cancel and the dialog's last page otherwise; on accept the parameters always
  // apply, the edited layout only when a measurement is shown.
  if (dialog.exec() != QDialog::Accepted) return -1;
  if (shown_) {
    cfgs_[shown_] = dialog.GraphConfigs();
    graphs_->SetGraphConfigs(dialog.GraphConfigs());
  }
  SetParams(dialog.Params());
  return dialog.Page();
}

void TMeasurementWindow::ArmTimer(bool afterRefresh) {
  // Refreshing runs while something is shown: the graphs and the table
  // read new samples only while the measurement records, indicators follow
  // their values always.
  if (!shown_) {
    timer_->stop();
    return;
  }
  // The configured interval is used as at least 1 ms.
  const int interval = std::max(1, static_cast<int>(core::App().GraphRefreshInterval));
  int step = interval;
  // The alternation applies only while the graphs follow the end of a recording measurement and
  // the interval exceeds the short step. With 1000 ms, successive refreshes toggle shortStep_ and
  // give steps of 400, 600, 400, 600 ms, two refreshes per interval; a call from elsewhere resets
  // it and waits 600 ms. With 300 ms the step stays 300 ms.
  if (mode_ == TViewMode::Graphs && shown_->State() == TMsrState::Recording && graphs_->FollowsEnd() &&
      interval > kFollowStepMs) {
    // A refresh moves the alternation on; anything else starts it again.
    shortStep_ = afterRefresh && !shortStep_;
    step = shortStep_ ? kFollowStepMs : interval - kFollowStepMs;
  }
  timer_->start(step);
  // A timer that did not become active is reported to the user.
  if (!timer_->isActive()) core::UI().ShowError("Can't start graph-refresh timer (out of resources).");
}

void TMeasurementWindow::Refresh() {
  // Only the visible view is refreshed; a hidden one catches up when SetViewMode or UpdateViews
  // shows it.
  if (!shown_) return;
  // An exception is logged and not passed on, so the timer lambda still reaches ArmTimer(true) and
  // refreshing continues.
  try {
    switch (mode_) {
      case TViewMode::Graphs:
        if (shown_->State() == TMsrState::Recording) graphs_->Refresh();
        break;
      case TViewMode::Indicators:
        indicators_->Poll();
        break;
      case TViewMode::Table:
        if (shown_->State() == TMsrState::Recording && params_.TableAutoRefresh)
          table_->Rebuild(shown_, params_, true, false);
        break;
    }
  } catch (const std::exception& e) {
    core::Log("Graphs refresh error", kViewLogKinds, kLogSource);
    core::Log(e.what(), kViewLogKinds, kLogSource);
  }
}

void TMeasurementWindow::OnMeasurementChanged(int code, int number) {
  core::Log("Performing measurement change " + std::to_string(code), kViewLogKinds, kLogSource);
  // A notice with number -1 is treated as concerning the shown measurement.
  const bool isShown = shown_ && (number == -1 || shown_->Number() == number);
  if (code == msrnote::kAboutToChange) {
    // The shown measurement goes away: the views let go of it first, and
    // the window forgets it (the next tab list selects the first).
    if (isShown) {
      // The layout is kept and every view released before shown_ is cleared, so none of this
      // window's views still refers to the measurement when the change happens.
      KeepGraphConfigs();
      graphs_->SetMeasurement(nullptr);
      indicators_->SetMeasurement(nullptr);
      table_->Rebuild(nullptr, params_, false, false);
      shown_ = nullptr;
    }
  } else if (code != msrnote::kDestroyed) {  // the removal's own notice follows
    // RebuildTabs clears shown_ when the measurement is no longer listed, hence the second shown_
    // test below.
    RebuildTabs();
    if (isShown && shown_ && ChangesLayout(code)) {
      UpdateViews(true);
    } else if (isShown && shown_ && code == msrnote::kRecordingState) {
      // A recording started or ended: the views take what is there now.
      graphs_->Refresh();
      if (mode_ == TViewMode::Table) table_->Rebuild(shown_, params_, true, false);
    }
  }
  core::Log("Performed measurement change " + std::to_string(code), kViewLogKinds, kLogSource);
}

// Each returns false when nothing is shown, otherwise ChangeState's result.
bool TMeasurementWindow::StartRecording() { return shown_ && ChangeState(*shown_, TMsrState::Recording); }
bool TMeasurementWindow::PauseRecording() { return shown_ && ChangeState(*shown_, TMsrState::Paused); }
bool TMeasurementWindow::StopRecording() { return shown_ && ChangeState(*shown_, TMsrState::Stopped); }

bool TMeasurementWindow::Tare(bool clear, TValueMeter* meter) {
  // Tare works on the shown measurement; a null meter means every recorder, otherwise only that
  // one.
  if (!shown_) return false;
  // One command per instrument, for the instruments that are connected.
  std::vector<std::pair<std::string, TInstrumentLink*>> links;
  for (const auto& m : shown_->Meters()) {
    // Recorders without a session, or whose session is not connected or has no link, are skipped;
    // several recorders on one link give a single entry named after the first one's session.
    if (meter && m.get() != meter) continue;
    TSession* s = m->Session();
    if (!s || !s->IsConnected() || !s->Link()) continue;
    if (std::none_of(links.begin(), links.end(), [&](const auto& l) { return l.second == s->Link(); }))
      links.emplace_back(s->Name, s->Link());
  }
  // Returns false without running a job when no connected instrument qualifies.
  if (links.empty()) return false;
  const QString title = clear ? Tx(0x4F00025, "Clear tare") : Tx(0x4F00024, "Tare");
  // The line is used on a worker thread with the pollers paused; the
  // window keeps painting.
  return RunJob(this, title, [links, clear](TJobControl& control) {
    link::TMeasurementPause pause;
    std::string failed;
    for (const auto& [name, link] : links) {
      // Cancelling stops before the next instrument; instruments already handled are not
      // revisited.
      if (control.Cancelled()) break;
      control.SetText(name);
      link::TQXComm* comm = link->Comm();
      // A missing comm or a failed Tare appends the session name; failures on "A" and "B" give "A,
      // B" in the exception's text.
      if (!comm || !link::Tare(*comm, clear)) failed += (failed.empty() ? "" : ", ") + name;
    }
    if (!failed.empty())
      throw std::runtime_error(std::string(clear ? "Clearing the tare" : "The tare") + ": no confirmation from " + failed);
    return true;
  });
}

bool TMeasurementWindow::AddValue(const QString& valueId) {
  if (!shown_) return false;
  // The id is looked up among the sessions' values; an unknown id is reported and nothing is
  // added.
  TValueProvider* provider = context_.Sessions().FindValue(S(valueId));
  if (!provider) {
    core::UI().ShowError(S(Tx(0x4F00001, "Unknown value: %1").arg(valueId)));
    return false;
  }
  // Attaching a client changes the provider's client list: the pollers wait.
  link::TMeasurementPause pause;
  shown_->AddValue(provider->Session(), provider->Name(), false, nullptr);
  return true;
}

void TMeasurementWindow::dragEnterEvent(QDragEnterEvent* event) {
  // Without a shown measurement the drag is refused, so a drop cannot reach AddValue with nothing
  // shown.
  if (shown_ && event->mimeData()->hasFormat(kValueMimeType)) event->acceptProposedAction();
}

void TMeasurementWindow::dropEvent(QDropEvent* event) {
  // The payload is the value id as UTF-8; the drop is accepted only when AddValue succeeds.
  if (!event->mimeData()->hasFormat(kValueMimeType)) return;
  if (AddValue(QString::fromUtf8(event->mimeData()->data(kValueMimeType)))) event->acceptProposedAction();
}

TCsvOptions TMeasurementWindow::CsvOptions() const {
  // The bits in csvOptions_ give the switches; the column labels are translated and the decimal
  // separator follows this window's locale.
  TCsvOptions o = TCsvOptions::FromBits(csvOptions_);
  o.DateLabel = S(Tx(0x100000E, "Date"));
  o.TimeLabel = S(Tx(0x100000F, "Time"));
  o.MsLabel = S(Tx(0x1000010, "ms"));
  const QString point = locale().decimalPoint();
  // An empty decimal point gives '.'; a character toLatin1 cannot map gives 0, and 0 or a match
  // with the field separator is replaced by ','. A '.' locale with ';' fields keeps '.'.
  o.DecimalSeparator = point.isEmpty() ? '.' : point.at(0).toLatin1();
  if (o.DecimalSeparator == 0 || o.DecimalSeparator == o.Separator) o.DecimalSeparator = ',';
  return o;
}

QString TMeasurementWindow::ExportCsv(const QString& path) {
  if (!shown_) return Tx(0x4F00002, "No measurement is shown.");
  // A job on the files: the recorders' captions and files are taken here,
  // the rows are read and written on the job's worker through readers of
  // its own, while the pollers record on and the window keeps painting.
  const TMeasurement::TCsvExport job = shown_->PrepareCsvExport();
  // r is filled inside the job and read after RunJob returns; job is captured by reference as
  // well.
  TExportResult r;
  const QString title = Tx(0x4F000AE, "Export");
  RunJob(this, title, [&](TJobControl& control) {
    TCsvOptions o = CsvOptions();
    // The callback shows the rows written and returns whether to go on; once the user cancels it
    // returns false and the export stops.
    o.Progress = [&](std::int64_t rows, std::int64_t) {
      control.SetText(S(Tx(0x4F000AF, "%1 rows written").arg(rows)));
      return !control.Cancelled();
    };
    r = job.Run(S(path), o);
    return r.Ok;
  });
  // A stopped export returns an empty string, so ExportCommand shows no error for it.
  if (r.Stopped) return QString();
  return r.Ok ? QString() : Q(r.Error);
}

// The table writes the page it holds, with the same options a full export uses.
QString TMeasurementWindow::ExportTablePage(const QString& path) { return table_->ExportPage(path, CsvOptions()); }

bool TMeasurementWindow::SavePicture(const QString& path, QString* error) {
  if (!shown_) {
    // error may be null and is written only when given.
    if (error) *error = Tx(0x4F00002, "No measurement is shown.");
    return false;
  }
  return graphs_->SavePng(path, error);
}

void TMeasurementWindow::contextMenuEvent(QContextMenuEvent* event) {
  // The menu is built on each request, so its checks and enabled states reflect the moment it
  // opens.
  QMenu menu(this);
  const std::pair<TViewMode, QString> modes[] = {{TViewMode::Graphs, ModeName(TViewMode::Graphs)},
                                                 {TViewMode::Indicators, ModeName(TViewMode::Indicators)},
                                                 {TViewMode::Table, ModeName(TViewMode::Table)}};
  for (const auto& [mode, name] : modes) {
    QAction* a = menu.addAction(name, this, [this, m = mode] { SetViewMode(m); });
    a->setCheckable(true);
    a->setChecked(mode == mode_);
  }
  menu.addSeparator();
  // The toolbar's own actions are reused, so their enabled states from UpdateActions carry over.
  menu.addAction(settingsAction_);
  menu.addSeparator();
  const bool has = shown_ != nullptr;
  menu.addAction(startAction_);
  menu.addAction(pauseAction_);
  menu.addAction(stopAction_);
  menu.addSeparator();
  // The value under the cursor (the curve nearest to it).
  if (mode_ == TViewMode::Graphs && has) {
    // Items for the curve under the cursor: both are disabled when no curve is there or its
    // session is not connected, and the name is empty without a curve.
    TValueMeter* meter = graphs_->MeterAt(graphs_->mapFromGlobal(event->globalPos()));
    const bool connected = meter && meter->Session() && meter->Session()->IsConnected();
    const QString name = meter ? Q(meter->DisplayCaption()) : QString();
    menu.addAction(Tx(0x4F000B7, "Tare %1").arg(name), this, [this, meter] { Tare(false, meter); })->setEnabled(connected);
    menu.addAction(Tx(0x4F000B8, "Clear tare of %1").arg(name), this, [this, meter] { Tare(true, meter); })
        ->setEnabled(connected);
  }
  // These cover every recorder of the shown measurement; Tare itself skips instruments that are
  // not connected.
  menu.addAction(Tx(0x4F00026, "Tare all"), this, [this] { Tare(false); })->setEnabled(has);
  menu.addAction(Tx(0x4F00027, "Clear all tares"), this, [this] { Tare(true); })->setEnabled(has);
  menu.addSeparator();
  menu.addAction(exportAction_);
  menu.addAction(pictureAction_);
  if (mode_ == TViewMode::Table) {
    menu.addSeparator();
    // Page commands go straight to the table view's slots.
    menu.addAction(Tx(0x4F00011, "Previous page"), table_, &TMsrTableView::PreviousPage);
    menu.addAction(Tx(0x4F00012, "Next page"), table_, &TMsrTableView::NextPage);
  }
  menu.exec(event->globalPos());
}

void TMeasurementWindow::SaveSettings(pugi::xml_node element) const {
  TMsrWindowSettings s;
  s.Mode = mode_;
  // -1 from an empty tab bar is stored as 0.
  s.ActiveMsrIdx = std::max(0, tabs_->currentIndex());
  s.Params = params_;
  // The time span of the last view (a zoom changes it) with the window.
  if (shown_) s.Params.TimeScope = graphs_->Params().TimeScope;
  s.Placement = placement_;
  // One configuration per tab, in tab order, because LoadSettings pairs them back by position.
  for (const TMeasurement* m : tabMeasurements_) {
    TMsrCfg cfg = GraphConfigs(m);
    if (m == shown_) {
      // The shown tab's layout as the graphs have it now.
      const TMsrCfg live = graphs_->GraphConfigs();
      for (size_t i = 0; i < cfg.Graphs.size() && i < live.Graphs.size(); ++i) cfg.Graphs[i] = live.Graphs[i];
    }
    s.Tabs.push_back(std::move(cfg));
  }
  s.Save(element);
}

void TMeasurementWindow::LoadSettings(pugi::xml_node element, const std::string& origin,
                                      std::vector<std::string>& errors) {
  TMsrWindowSettings s = TMsrWindowSettings::Load(element, origin, errors);
  // Placement and parameters are set before the tabs are rebuilt, so the first ShowTab uses the
  // loaded params_.
  placement_ = s.Placement;
  params_ = s.Params;
  RebuildTabs();
  // RebuildTabs stored the previous layout of the shown measurement; clearing afterwards lets the
  // loaded layouts replace every entry, paired with tabs by position, surplus on either side
  // ignored.
  cfgs_.clear();
  for (size_t i = 0; i < tabMeasurements_.size() && i < s.Tabs.size(); ++i) cfgs_[tabMeasurements_[i]] = s.Tabs[i];
  // An index outside the tabs gives null, which ShowMeasurement turns into the first tab.
  TMeasurement* active = s.ActiveMsrIdx >= 0 && static_cast<size_t>(s.ActiveMsrIdx) < tabMeasurements_.size()
                             ? tabMeasurements_[s.ActiveMsrIdx]
                             : nullptr;
  shown_ = nullptr;  // the views take the loaded layout
  // With shown_ null, ShowTab sees a change and calls UpdateViews(true), while KeepGraphConfigs
  // has nothing to store, so the loaded layout is not overwritten.
  ShowMeasurement(active);
  graphs_->SetParams(params_);
  // The view mode last.
  SetViewMode(s.Mode);
}

// The measurement manager window.

namespace {

// The tree's node kinds (the item's data in column 0, Qt::UserRole + 1).
enum TNodeKind { kMeasurementNode = 0, kGraphNode = 1, kMeterNode = 2 };

// Paints the button in the colour's #rrggbb name and keeps it at least 48 px wide.
QString ColorStyle(const QColor& c) { return QString("background-color: %1; min-width: 48px;").arg(c.name()); }

// Colours are stored with red in the low byte, green in the next and blue in the third, so
// 0x0000FF is pure red; an unassigned colour falls back to ColorOfIndex(ColorIndex), or black
// without an index.
QColor QColorOf(const TValueMeter& m) {
  std::int32_t c = m.Color;
  if (c == kColorNotAssigned) c = m.ColorIndex >= 0 ? ColorOfIndex(m.ColorIndex) : 0;
  return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

// Inverse of QColorOf's unpacking: QColor(255, 0, 0) gives 0x0000FF.
std::int32_t BgrOf(const QColor& c) { return c.red() | (c.green() << 8) | (c.blue() << 16); }

// A number as the user typed it (the locale's separator or '.').
std::optional<float> ReadNumber(const QString& text) {
  bool ok = false;
  double v = QLocale().toDouble(text.trimmed(), &ok);
  if (!ok) v = text.trimmed().toDouble(&ok);
  // NaN, infinity and magnitudes above 3.4e38 are refused, since none becomes a finite float.
  if (!ok || !std::isfinite(v) || std::abs(v) > 3.4e38) return std::nullopt;
  return static_cast<float>(v);
}

}  // namespace

TMeasurementManagerWindow::TMeasurementManagerWindow(TGuiContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
  auto* layout = new QVBoxLayout(this);
  auto* split = new QSplitter(this);
  // Four columns: name, state, recorder count and modified flag; only the name column stretches.
  list_ = new QTreeWidget(split);
  list_->setColumnCount(4);
  list_->header()->setStretchLastSection(false);
  list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);

  // The property pages: none, measurement, graph, recorder.
  auto* side = new QWidget(split);
  auto* sideLayout = new QVBoxLayout(side);
  sideLayout->setContentsMargins(0, 0, 0, 0);
  pages_ = new QStackedWidget(side);
  // Page 0 is empty; pages 1 to 3 follow in the order FillPage's index expects: measurement,
  // graph, recorder.
  pages_->addWidget(new QWidget(pages_));
  // Each label is recorded in creation order and Retranslate assigns captions by that order, so
  // rows must keep Title, Graph name, Caption, Interval, Decimals, Min, Max, Colour in sequence.
  auto label = [this](QWidget* owner) {
    auto* l = new QLabel(owner);
    labels_.push_back(l);
    return l;
  };
  {
    auto* w = new QWidget(pages_);
    auto* f = new QFormLayout(w);
    page_.Title = new QPlainTextEdit(w);
    f->addRow(label(w), page_.Title);
    pages_->addWidget(w);
  }
  {
    auto* w = new QWidget(pages_);
    auto* f = new QFormLayout(w);
    page_.GraphName = new QLineEdit(w);
    f->addRow(label(w), page_.GraphName);
    pages_->addWidget(w);
  }
  {
    auto* w = new QWidget(pages_);
    auto* f = new QFormLayout(w);
    page_.Caption = new QLineEdit(w);
    page_.Interval = new QDoubleSpinBox(w);
    // Seconds from 0 to one day at millisecond resolution; 0 shows the special text set in
    // Retranslate.
    page_.Interval->setRange(0, 86400);
    page_.Interval->setDecimals(3);
    page_.Interval->setSuffix(" s");
    page_.LegendDecimals = new QCheckBox(w);
    page_.IndicatorDecimals = new QCheckBox(w);
    page_.Decimals = new QSpinBox(w);
    page_.Decimals->setRange(0, 15);
    page_.Min = new QLineEdit(w);
    page_.Max = new QLineEdit(w);
    page_.Color = new QPushButton(w);
    f->addRow(label(w), page_.Caption);
    f->addRow(label(w), page_.Interval);
    f->addRow(label(w), page_.Decimals);
    // The two check boxes get no label and so take no slot in labels_.
    f->addRow(QString(), page_.LegendDecimals);
    f->addRow(QString(), page_.IndicatorDecimals);
    f->addRow(label(w), page_.Min);
    f->addRow(label(w), page_.Max);
    f->addRow(label(w), page_.Color);
    pages_->addWidget(w);
  }
  sideLayout->addWidget(pages_, 1);
  apply_ = new QPushButton(side);
  sideLayout->addWidget(apply_, 0, Qt::AlignRight);
  split->addWidget(list_);
  split->addWidget(side);
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);
  layout->addWidget(split, 1);

  // The commands in two rows, so that none is cut at the window's width.
  auto* bar = new QGridLayout;
  // Eleven buttons, six per row: index i goes to row i / 6 and column i % 6, so 6 to 10 form the
  // second row; the index is also the Command code and the position in Retranslate's names.
  for (int i = 0; i < 11; ++i) {
    auto* b = new QPushButton(this);
    connect(b, &QPushButton::clicked, this, [this, i] { Command(i); });
    bar->addWidget(b, i / 6, i % 6);
    buttons_.push_back(b);
  }
  layout->addLayout(bar);

  // The line edits use textEdited, which fires on user edits and not on FillPage's setText; the
  // other widgets' signals also fire when FillPage writes them, which it does with filling_ set.
  connect(page_.Title, &QPlainTextEdit::textChanged, this, [this] { MarkEdited(); });
  for (QLineEdit* e : {page_.GraphName, page_.Caption, page_.Min, page_.Max})
    connect(e, &QLineEdit::textEdited, this, [this] { MarkEdited(); });
  connect(page_.Interval, &QDoubleSpinBox::valueChanged, this, [this] { MarkEdited(); });
  connect(page_.Decimals, &QSpinBox::valueChanged, this, [this] { MarkEdited(); });
  connect(page_.LegendDecimals, &QCheckBox::toggled, this, [this] { MarkEdited(); });
  connect(page_.IndicatorDecimals, &QCheckBox::toggled, this, [this] { MarkEdited(); });
  connect(page_.Color, &QPushButton::clicked, this, [this] {
    const QColor c = QColorDialog::getColor(color_, this);
    if (c.isValid()) ChooseColor(c);
  });
  connect(apply_, &QPushButton::clicked, this, [this] { ApplyProperties(); });
  connect(list_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* now, QTreeWidgetItem* before) {
    // Reload's clear and reselection emit this signal; reloading_ keeps them from applying or
    // refilling the page.
    if (reloading_) return;
    // Leaving a node applies its page; a refused field keeps it selected.
    if (before && edited_ && !ApplyProperties()) {
      // The blocker stops the restoring setCurrentItem from entering this handler again.
      QSignalBlocker block(list_);
      list_->setCurrentItem(before);
      return;
    }
    (void)now;
    FillPage();
  });
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] {
    if (TMeasurement* m = Selected()) emit OpenRequested(m);
  });
  connect(&context_.Events(), &TGuiEvents::MeasurementChanged, this, [this](int code, int) {
    // Before a removal, and while a measurement is freed, the list waits
    // for the removal's own notice.
    if (code != msrnote::kAboutToChange && code != msrnote::kDestroyed) Reload();
  });
  connect(&context_.Events(), &TGuiEvents::SettingsChanged, this, &TMeasurementManagerWindow::Retranslate);
  Retranslate();
  Reload();
}

void TMeasurementManagerWindow::Retranslate() {
  setWindowTitle(Tx(0x4F00080, "Measurement manager"));
  list_->setHeaderLabels({Tx(0x4F00081, "Name"), Tx(0x4F00082, "State"), Tx(0x4F00083, "Values"),
                          Tx(0x4F00084, "Modified")});
  const QString names[] = {Tx(0x4F00085, "New"),    Tx(0x4F00086, "Open..."),  Tx(0x4F00087, "Save"),
                           Tx(0x4F00088, "Save as..."), Tx(0x4F00089, "Rename..."), Tx(0x4F0008A, "Remove"),
                           Tx(0x4F00003, "Start recording"), Tx(0x4F00004, "Pause recording"),
                           Tx(0x4F00005, "Stop recording"), Tx(0x4F000A0, "New graph"),
                           Tx(0x4F000B9, "Add values...")};
  // buttons_ and names share the Command index order.
  for (size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setText(names[i]);
  const QString captions[] = {Tx(0x4F000A1, "Title:"),         Tx(0x4F000A2, "Graph name:"),
                              Tx(0x4F000A3, "Caption:"),       Tx(0x4F000A4, "Read interval:"),
                              Tx(0x4F000A5, "Decimals:"),      Tx(0x4F000A6, "Display minimum:"),
                              Tx(0x4F000A7, "Display maximum:"), Tx(0x4F000A8, "Colour:")};
  // labels_ and captions pair by position, up to the shorter of the two.
  for (size_t i = 0; i < labels_.size() && i < std::size(captions); ++i) labels_[i]->setText(captions[i]);
  page_.LegendDecimals->setText(Tx(0x4F000A9, "Decimals in the legend"));
  page_.IndicatorDecimals->setText(Tx(0x4F000AA, "Decimals in the indicators"));
  page_.Interval->setSpecialValueText(Tx(0x4F000AB, "every pass"));
  apply_->setText(Tx(0x4F000AC, "Apply"));
  // State names and the Yes and No texts in the tree are translated too, so the tree is rebuilt.
  Reload();
}

void TMeasurementManagerWindow::Reload() {
  // The selection is remembered as object pointers before clear() deletes the items.
  TMeasurement* selected = Selected();
  TMsrGraph* graph = SelectedGraph();
  TValueMeter* meter = SelectedMeter();
  // Expanded measurements stay expanded.
  std::vector<const TMeasurement*> expanded;
  // Column 1's UserRole holds each measurement's pointer, used to keep its expansion.
  for (int i = 0; i < list_->topLevelItemCount(); ++i)
    if (list_->topLevelItem(i)->isExpanded())
      expanded.push_back(reinterpret_cast<const TMeasurement*>(list_->topLevelItem(i)->data(1, Qt::UserRole).value<quintptr>()));
  reloading_ = true;
  list_->clear();
  TMsrManager& manager = context_.Measurements();
  // Item data: column 0 UserRole holds the measurement's index in the manager, UserRole + 1 the
  // node kind, column 1 UserRole the object's pointer, and for a recorder column 2 UserRole its
  // graph's pointer.
  for (size_t i = 0; i < manager.Count(); ++i) {
    TMeasurement& m = manager.Get(i);
    auto* item = new QTreeWidgetItem(list_, {Q(m.DisplayName()), StateName(m.State()),
                                             QString::number(m.Meters().size()),
                                             m.Modified() ? Tx(0x1000000, "Yes") : Tx(0x1000001, "No")});
    item->setData(0, Qt::UserRole, static_cast<int>(i));
    item->setData(0, Qt::UserRole + 1, kMeasurementNode);
    item->setData(1, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(&m)));
    // A measurement is reselected only when no graph was selected, and a graph only when no
    // recorder was, so the deepest remembered node wins.
    if (&m == selected && !graph) list_->setCurrentItem(item);
    int gi = 0;
    for (const auto& g : m.Graphs()) {
      // An unnamed graph is listed by its 1-based position, the first as "Graph 1".
      auto* gitem = new QTreeWidgetItem(item, {Q(g->Name.empty() ? S(Tx(0x4000002, "Graph %d").replace("%d", QString::number(gi + 1))) : g->Name)});
      gitem->setData(0, Qt::UserRole, static_cast<int>(i));
      gitem->setData(0, Qt::UserRole + 1, kGraphNode);
      gitem->setData(1, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(g.get())));
      if (g.get() == graph && !meter) list_->setCurrentItem(gitem);
      for (TValueMeter* v : g->Meters()) {
        auto* vitem = new QTreeWidgetItem(gitem, {Q(v->DisplayCaption())});
        vitem->setData(0, Qt::UserRole, static_cast<int>(i));
        vitem->setData(0, Qt::UserRole + 1, kMeterNode);
        vitem->setData(1, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(v)));
        vitem->setData(2, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(g.get())));
        QPixmap swatch(10, 10);
        swatch.fill(QColorOf(*v));
        vitem->setIcon(0, QIcon(swatch));
        // A recorder is reselected only under the same graph as before.
        if (v == meter && g.get() == graph) list_->setCurrentItem(vitem);
      }
      ++gi;
    }
    // A measurement is expanded when it was before or when the selection lies inside it, and then
    // all its graphs are expanded too.
    if (std::find(expanded.begin(), expanded.end(), &m) != expanded.end() || (&m == selected && graph)) {
      item->setExpanded(true);
      for (int c = 0; c < item->childCount(); ++c) item->child(c)->setExpanded(true);
    }
  }
  reloading_ = false;
  // The page follows the node unless the user is editing it.
  const bool same = pageMeasurement_ == Selected() && pageGraph_ == SelectedGraph() && pageMeter_ == SelectedMeter();
  if (!same || !edited_) FillPage();
}

TMeasurement* TMeasurementManagerWindow::Selected() const {
  const QTreeWidgetItem* item = list_->currentItem();
  if (!item) return nullptr;
  // The index is checked against the manager's current count, giving null when out of range.
  const int i = item->data(0, Qt::UserRole).toInt();
  TMsrManager& manager = context_.Measurements();
  return i >= 0 && static_cast<size_t>(i) < manager.Count() ? &manager.Get(i) : nullptr;
}

TMsrGraph* TMeasurementManagerWindow::SelectedGraph() const {
  const QTreeWidgetItem* item = list_->currentItem();
  if (!item || !Selected()) return nullptr;
  const int kind = item->data(0, Qt::UserRole + 1).toInt();
  // Graph nodes keep their graph in column 1, recorder nodes theirs in column 2; measurement nodes
  // have none.
  const int column = kind == kGraphNode ? 1 : kind == kMeterNode ? 2 : -1;
  if (column < 0) return nullptr;
  // The stored pointer is not dereferenced here, only compared with the graphs below.
  auto* g = reinterpret_cast<TMsrGraph*>(item->data(column, Qt::UserRole).value<quintptr>());
  // Only a graph the measurement still has.
  for (const auto& held : Selected()->Graphs())
    if (held.get() == g) return g;
  return nullptr;
}

TValueMeter* TMeasurementManagerWindow::SelectedMeter() const {
  const QTreeWidgetItem* item = list_->currentItem();
  TMsrGraph* g = SelectedGraph();
  if (!item || !g || item->data(0, Qt::UserRole + 1).toInt() != kMeterNode) return nullptr;
  // The same check one level down: the pointer counts only while the selected graph still lists
  // it.
  auto* v = reinterpret_cast<TValueMeter*>(item->data(1, Qt::UserRole).value<quintptr>());
  for (TValueMeter* held : g->Meters())
    if (held == v) return v;
  return nullptr;
}

void TMeasurementManagerWindow::Select(TMeasurement* m, TMsrGraph* graph, TValueMeter* meter) {
  // Descends as far as the given objects match: an unmatched graph leaves the measurement
  // selected, an unmatched recorder its graph, and an unknown m changes nothing.
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* top = list_->topLevelItem(i);
    if (reinterpret_cast<TMeasurement*>(top->data(1, Qt::UserRole).value<quintptr>()) != m) continue;
    QTreeWidgetItem* target = top;
    for (int gi = 0; graph && gi < top->childCount(); ++gi) {
      QTreeWidgetItem* gitem = top->child(gi);
      if (reinterpret_cast<TMsrGraph*>(gitem->data(1, Qt::UserRole).value<quintptr>()) != graph) continue;
      target = gitem;
      for (int vi = 0; meter && vi < gitem->childCount(); ++vi)
        if (reinterpret_cast<TValueMeter*>(gitem->child(vi)->data(1, Qt::UserRole).value<quintptr>()) == meter)
          target = gitem->child(vi);
    }
    list_->setCurrentItem(target);
    return;
  }
}

void TMeasurementManagerWindow::FillPage() {
  // filling_ marks the writes below as the program's own, and clearing edited_ starts the page
  // clean for the node just selected.
  filling_ = true;
  pageMeasurement_ = Selected();
  pageGraph_ = SelectedGraph();
  pageMeter_ = SelectedMeter();
  edited_ = false;
  int index = 0;
  // The deepest selected level picks the page: recorder 3, graph 2, measurement 1, nothing 0.
  if (pageMeter_) {
    const TValueMeter& v = *pageMeter_;
    index = 3;
    page_.Caption->setText(Q(v.DisplayCaption()));
    const std::int64_t ms = v.ReadInterval();
    // A negative interval disables the field; 1500 ms shows as 1.500 s, and 0 shows the special
    // text.
    page_.Interval->setEnabled(ms >= 0);
    page_.Interval->setValue(ms > 0 ? ms / 1000.0 : 0);
    page_.LegendDecimals->setChecked(v.DisplayFlags & kShowDecimalsInLegend);
    page_.IndicatorDecimals->setChecked(v.DisplayFlags & kShowDecimalsInIndicators);
    page_.Decimals->setValue(v.DecCount);
    // Seven significant digits in the user's locale, the form ReadNumber reads back.
    page_.Min->setText(QLocale().toString(static_cast<double>(v.MinValue), 'g', 7));
    page_.Max->setText(QLocale().toString(static_cast<double>(v.MaxValue), 'g', 7));
    color_ = QColorOf(v);
    page_.Color->setStyleSheet(ColorStyle(color_));
  } else if (pageGraph_) {
    index = 2;
    page_.GraphName->setText(Q(pageGraph_->Name));
  } else if (pageMeasurement_) {
    index = 1;
    // Windows line ends become single newlines for the editor.
    page_.Title->setPlainText(Q(pageMeasurement_->Title()).replace("\r\n", "\n"));
  }
  pages_->setCurrentIndex(index);
  apply_->setEnabled(index != 0);
  filling_ = false;
}

bool TMeasurementManagerWindow::ChooseColor(const QColor& color) {
  // Only a recorder page has a colour to choose.
  if (!pageMeter_ || !pageGraph_) return false;
  const TColorRefusal refusal = CheckMeterColor(*pageGraph_, *pageMeter_, BgrOf(color));
  // A refused colour is not stored: the reason shows at once under the button and stays as its
  // tool tip until an accepted colour clears it.
  if (refusal != TColorRefusal::None) {
    const QString text = Tx(0x403000D, "Choose another colour.") + "\n" +
                         (refusal == TColorRefusal::White ? Tx(0x403000C, "White cannot be seen on the graph.")
                                                          : Tx(0x403000E, "Another value of the graph has this colour."));
    QToolTip::showText(page_.Color->mapToGlobal(QPoint(0, page_.Color->height())),
                       Tx(0x403000B, "Colour") + "\n" + text, page_.Color);
    page_.Color->setToolTip(text);
    return false;
  }
  color_ = color;
  page_.Color->setToolTip(QString());
  page_.Color->setStyleSheet(ColorStyle(color_));
  MarkEdited();
  return true;
}

bool TMeasurementManagerWindow::ApplyProperties() {
  // Nothing typed means nothing to apply, so leaving the node is allowed.
  if (!edited_) return true;
  // The change's notice reloads the tree: the page is then the node's again.
  edited_ = false;
  // The page's own pointers pick the target, not the current selection, which may already be the
  // next node.
  if (pageMeasurement_ && !pageGraph_ && !pageMeter_) {
    pageMeasurement_->SetTitle(S(page_.Title->toPlainText()), pageMeasurement_->TitleFont());
  } else if (pageGraph_ && !pageMeter_) {
    // The name is trimmed; an unchanged name sends no notice.
    const std::string name = S(page_.GraphName->text().trimmed());
    if (name != pageGraph_->Name) {
      pageGraph_->Name = name;
      pageGraph_->Measurement().Notify(msrnote::kGraphRenamed);
    }
  } else if (pageMeter_) {
    const auto lo = ReadNumber(page_.Min->text());
    const auto hi = ReadNumber(page_.Max->text());
    // The first bad field gets focus: an unreadable minimum, else an unreadable maximum or one
    // equal to the minimum; edited_ is set again so the page stays unapplied and the tree keeps
    // the node.
    QLineEdit* bad = !lo ? page_.Min : !hi ? page_.Max : (*lo == *hi ? page_.Max : nullptr);
    if (bad) {
      core::UI().ShowError(S(Tx(0x4F000AD, "Enter a number; the maximum must differ from the minimum.")));
      bad->setFocus();
      bad->selectAll();
      edited_ = true;
      return false;
    }
    TValueMeter& v = *pageMeter_;
    if (page_.Interval->isEnabled()) {
      // Seconds, stored as milliseconds for every client of the provider.
      const auto ms = static_cast<std::int64_t>(std::llround(page_.Interval->value() * 1000));
      if (ms != v.ReadInterval()) {
        link::TMeasurementPause pause;
        v.SetReadInterval(ms);
      }
    }
    // Only the two decimals bits come from the check boxes; every other display bit of the
    // recorder is kept.
    const std::int32_t flags = (page_.LegendDecimals->isChecked() ? kShowDecimalsInLegend : 0) |
                               (page_.IndicatorDecimals->isChecked() ? kShowDecimalsInIndicators : 0) |
                               (v.DisplayFlags & ~(kShowDecimalsInLegend | kShowDecimalsInIndicators));
    // The stored colour changes only when the chosen one differs from what is shown, so an
    // unassigned colour stays unassigned when untouched.
    std::int32_t color = v.Color;
    if (color_ != QColorOf(v)) color = BgrOf(color_);
    pageGraph_->Measurement().SetMeterProperties(v, S(page_.Caption->text()), flags, page_.Decimals->value(), *lo,
                                                 *hi, color);
  }
  // Refilling shows the values as stored, replacing what was typed.
  FillPage();
  return true;
}

TMeasurement* TMeasurementManagerWindow::NewMeasurement() {
  TMeasurement& m = context_.Measurements().AddMeasurement(TMsrState::New);
  Reload();
  return &m;
}

TMeasurement* TMeasurementManagerWindow::OpenFile(const QString& path) {
  TLoadMessages messages;
  TMeasurement* m = context_.Measurements().LoadMeasurementFile(S(path), messages);
  // All load messages are shown together in one warning, one per line.
  if (!messages.empty()) {
    std::string all;
    for (const auto& s : messages) all += s + "\n";
    core::UI().ShowWarning(all);
  }
  Reload();
  return m;
}

bool TMeasurementManagerWindow::Save(TMeasurement& m, const QString& nameOrPath) {
  std::string error;
  // On failure the error text is shown and false returned.
  if (m.SaveFile(S(nameOrPath), error)) return true;
  core::UI().ShowError(error);
  return false;
}

bool TMeasurementManagerWindow::Rename(TMeasurement& m, const QString& name) {
  const QString clean = name.trimmed();
  // A name that is blank after trimming is refused without change.
  if (clean.isEmpty()) return false;
  m.SetName(S(clean));
  return true;
}

bool TMeasurementManagerWindow::Remove(TMeasurement& m) {
  const std::string question =
      S(Tx(0x4F0008B, "Remove the measurement %1? Its recording files stay.").arg(Q(m.DisplayName())));
  // Only a Yes answer removes; the removal runs with the pollers paused.
  if (core::UI().AskQuestion(question, core::TButtons::YesNo) != core::TAnswer::Yes) return false;
  link::TMeasurementPause pause;
  context_.Measurements().RemoveMeasurement(m);
  return true;
}

bool TMeasurementManagerWindow::SetState(TMeasurement& m, TMsrState state) { return ChangeState(m, state); }

void TMeasurementManagerWindow::Command(int which) {
  // Commands 0 and 1 need no selection; every other command is ignored without a selected
  // measurement.
  TMeasurement* m = Selected();
  switch (which) {
    case 0: NewMeasurement(); return;
    case 1: {
      const QString path = QFileDialog::getOpenFileName(this, QString(), Q(context_.Measurements().Environment().MsfFolder()),
                                                        "Measurement (*.msf)");
      if (!path.isEmpty()) OpenFile(path);
      return;
    }
    default: break;
  }
  if (!m) return;
  switch (which) {
    // Saves under the measurement's name, or its display name when the name is empty.
    case 2: Save(*m, Q(m->Name().empty() ? m->DisplayName() : m->Name())); break;
    case 3: {
      const QString path = QFileDialog::getSaveFileName(this, QString(), Q(context_.Measurements().Environment().MsfFolder()),
                                                        "Measurement (*.msf)");
      if (!path.isEmpty()) Save(*m, path);
      break;
    }
    case 4: {
      bool ok = false;
      const QString name = QInputDialog::getText(this, Tx(0x4F00089, "Rename..."), Tx(0x4F00081, "Name"),
                                                 QLineEdit::Normal, Q(m->DisplayName()), &ok);
      if (ok) Rename(*m, name);
      break;
    }
    case 5:
      // The selected level: a recorder, a graph, or the measurement.
      if (TValueMeter* v = SelectedMeter()) {
        link::TMeasurementPause pause;
        m->RemoveMeter(*v);
      } else if (TMsrGraph* g = SelectedGraph()) {
        link::TMeasurementPause pause;
        m->RemoveGraph(*g);
      } else {
        Remove(*m);
      }
      break;
    case 9: m->AddGraph(); break;
    case 10: {
      // The sessions' values into the selected graph (a graph of their own
      // when a measurement is selected).
      QDialog dialog(this);
      dialog.setWindowTitle(Tx(0x4F000B9, "Add values..."));
      auto* layout = new QVBoxLayout(&dialog);
      auto* list = new QListWidget(&dialog);
      list->setSelectionMode(QAbstractItemView::ExtendedSelection);
      // values and the list rows are appended together, so row r's session and value name are
      // values[r].
      std::vector<std::pair<TSession*, std::string>> values;
      TSessionManager& sessions = context_.Sessions();
      for (size_t i = 0; i < sessions.SlotCount(); ++i) {
        TSession* session = sessions.Session(static_cast<int32_t>(i));
        // Empty slots and sessions of kind None are skipped.
        if (!session || session->Kind == TSessionKind::None) continue;
        for (const auto* p : session->ProviderList()) {
          values.emplace_back(session, p->Name());
          list->addItem(Q(p->Id()) + "  " + Q(session->Name) + " / " + Q(p->Caption()));
        }
      }
      layout->addWidget(list);
      auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
      connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
      connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
      layout->addWidget(buttons);
      if (dialog.exec() != QDialog::Accepted) break;
      // With a graph selected every chosen value goes into it; otherwise the first is added with
      // the third argument true and no graph, and the rest go into the measurement's last graph
      // after it.
      TMsrGraph* graph = SelectedGraph();
      link::TMeasurementPause pause;
      for (int row = 0; row < list->count(); ++row)
        if (list->item(row)->isSelected()) {
          m->AddValue(*values[static_cast<size_t>(row)].first, values[static_cast<size_t>(row)].second, graph == nullptr,
                      graph);
          if (!graph) graph = m->Graphs().back().get();
        }
      break;
    }
    case 6: SetState(*m, TMsrState::Recording); break;
    case 7: SetState(*m, TMsrState::Paused); break;
    case 8: SetState(*m, TMsrState::Stopped); break;
    default: break;
  }
  // Every command that gets this far ends with a reload of the tree.
  Reload();
}

// Adding a value from the session tree.

std::vector<TValueChoice> ValueChoices(const TMsrManager& manager, const TSession& session,
                                       const std::string& valueName) {
  // Measurements that already have the value come first and the rest follow, each group in the
  // manager's order.
  std::vector<TValueChoice> having, others;
  for (size_t i = 0; i < manager.Count(); ++i) {
    TMeasurement& m = manager.Get(i);
    const bool contains = m.FindMeter(session.Name, valueName) != nullptr;
    (contains ? having : others).push_back({&m, contains});
  }
  having.insert(having.end(), others.begin(), others.end());
  return having;
}

TMeasurement* AddValueTo(TGuiContext& context, const QString& valueId, TMeasurement* choice) {
  TValueProvider* provider = context.Sessions().FindValue(S(valueId));
  // An unknown id gives null and changes nothing.
  if (!provider) return nullptr;
  link::TMeasurementPause pause;
  // Without a choice a new measurement is created in the Recording state and gets the value.
  TMeasurement& m = choice ? *choice : context.Measurements().AddMeasurement(TMsrState::Recording);
  m.AddValue(provider->Session(), provider->Name(), false, nullptr);
  return &m;
}

TMeasurement* AddValueToMeasurement(TGuiContext& context, const QString& valueId, QWidget* parent) {
  TValueProvider* provider = context.Sessions().FindValue(S(valueId));
  if (!provider) {
    core::UI().ShowError(S(Tx(0x4F00001, "Unknown value: %1").arg(valueId)));
    return nullptr;
  }
  // The lookup comes first, so the dialog opens only for a known value.
  const auto choices = ValueChoices(context.Measurements(), provider->Session(), provider->Name());
  QDialog dialog(parent);
  dialog.setWindowTitle(Tx(0x4F00090, "Show the value in a measurement"));
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(new QLabel(Q(provider->Caption()), &dialog));
  auto* list = new QListWidget(&dialog);
  for (const auto& c : choices)
    list->addItem(c.Contains ? Tx(0x4F00091, "%1 (has the value)").arg(Q(c.Measurement->DisplayName()))
                             : Q(c.Measurement->DisplayName()));
  // The extra last row stands for a new measurement; its row equals choices.size(), so choice
  // below is null.
  list->addItem(Tx(0x4F00092, "New measurement"));
  // Row 0 is preselected; when any measurement has the value, it is listed there.
  list->setCurrentRow(0);
  layout->addWidget(list);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
  layout->addWidget(buttons);
  if (dialog.exec() != QDialog::Accepted) return nullptr;
  const int row = list->currentRow();
  TMeasurement* choice = row >= 0 && static_cast<size_t>(row) < choices.size() ? choices[row].Measurement : nullptr;
  // A measurement that already has the value only needs showing.
  if (choice && choices[row].Contains) return choice;
  return AddValueTo(context, valueId, choice);
}

}  // namespace tarvio::gui
