// A measurement window (graphs, indicators or a table of one measurement of
// the manager, one tab per measurement) and the measurement manager window.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QWidget>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "app/gui/GuiContext.h"
#include "measure/MeasurementView.h"

class QTabBar;
class QStackedWidget;
class QTimer;
class QTreeWidget;
class QToolBar;
class QAction;
class QPushButton;
class QPlainTextEdit;
class QLineEdit;
class QDoubleSpinBox;
class QSpinBox;
class QCheckBox;
class QLabel;
class QStackedWidget;

namespace tarvio::gui {

class TGraphView;
class TMsrTableView;
class TIndicatorView;

// The MIME type of a value dragged from the session tree (the value ID as
// UTF-8 text).
inline constexpr const char* kValueMimeType = "application/x-tarvio-value";

class TMeasurementWindow : public QWidget {
  Q_OBJECT
 public:
  explicit TMeasurementWindow(TGuiContext& context, QWidget* parent = nullptr);

  // Selects the tab of measurement (null: the first).
  void ShowMeasurement(measure::TMeasurement* measurement);
  measure::TMeasurement* ShownMeasurement() const;

  // The window's settings as the workspace's "Measurement" element of
  // "Windows" (the placement is the main window's business: it passes the
  // child window's geometry).
  void SaveSettings(pugi::xml_node element) const;
  void LoadSettings(pugi::xml_node element, const std::string& origin, std::vector<std::string>& errors);

  // The graphs of the shown measurement as a PNG file.
  bool SavePicture(const QString& path, QString* error);

  void SetViewMode(measure::TViewMode mode);
  measure::TViewMode ViewMode() const { return mode_; }
  const measure::TMsrViewParams& Params() const { return params_; }
  void SetParams(const measure::TMsrViewParams& params);
  // The graph configurations of a measurement's tab.
  measure::TMsrCfg GraphConfigs(const measure::TMeasurement* m) const;
  // The view settings dialog; the page it was left on (0 graphs, 2 table),
  // -1 when cancelled.
  int EditViewSettings();

  // One step of the refresh timer: the view shown reads what is new.
  void Refresh();
  // The tabs again from the measurement manager (names, order, selection).
  void RebuildTabs();

  // Commands on the shown measurement (false: nothing shown or refused).
  bool StartRecording();
  bool PauseRecording();
  bool StopRecording();
  // A value of the session tree (its ID) into the shown measurement.
  bool AddValue(const QString& valueId);
  // The measurement as CSV, or the table's page; "" or the error.
  QString ExportCsv(const QString& path);
  QString ExportTablePage(const QString& path);
  // Tare (clear: clear the tare) of meter's instrument, or of every
  // recorder's whose connection is connected (meter null). Runs as a job
  // with the measurement thread paused; false when an instrument refused
  // or did not answer (shown).
  bool Tare(bool clear, measure::TValueMeter* meter = nullptr);
  // The CSV format of the exports (the option word of TCsvOptions::FromBits).
  void SetCsvOptions(std::uint32_t options) { csvOptions_ = options; }
  std::uint32_t CsvOptionBits() const { return csvOptions_; }

  QTabBar* Tabs() const { return tabs_; }
  TGraphView* GraphView() const { return graphs_; }
  TMsrTableView* TableView() const { return table_; }
  TIndicatorView* IndicatorView() const { return indicators_; }
  QTimer* RefreshTimer() const { return timer_; }
  QLabel* StatusLabel() const { return status_; }
  void Retranslate();

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void OnMeasurementChanged(int code, int number);
  void ShowTab(int index);
  void UpdateViews(bool rebuild);
  void UpdateCaption();
  // Starts the refresh timer for the next step (afterRefresh: the step
  // after a refresh, which moves the alternation on).
  void ArmTimer(bool afterRefresh = false);
  void KeepGraphConfigs();
  measure::TCsvOptions CsvOptions() const;

  TGuiContext& context_;
  measure::TViewMode mode_ = measure::TViewMode::Graphs;
  measure::TMsrViewParams params_;
  std::optional<measure::TPlacement> placement_;
  measure::TMeasurement* shown_ = nullptr;
  std::map<const measure::TMeasurement*, measure::TMsrCfg> cfgs_;  // per tab
  std::vector<measure::TMeasurement*> tabMeasurements_;            // the tabs, in order
  // The commands of the window (also in its context menu).
  void BuildToolBar();
  void UpdateActions();
  void ExportCommand();
  void PictureCommand();
  QToolBar* toolBar_ = nullptr;
  QAction* modeActions_[3] = {};
  QAction *settingsAction_ = nullptr, *startAction_ = nullptr, *pauseAction_ = nullptr, *stopAction_ = nullptr,
          *exportAction_ = nullptr, *pictureAction_ = nullptr, *fitAction_ = nullptr;
  // The recording state under the views: REC with its time, or the state.
  void UpdateStatus();
  QLabel* status_ = nullptr;
  QElapsedTimer recordingSince_;
  QTabBar* tabs_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  TGraphView* graphs_ = nullptr;
  TIndicatorView* indicators_ = nullptr;
  TMsrTableView* table_ = nullptr;
  QTimer* timer_ = nullptr;
  bool shortStep_ = false;  // the step armed is the 400 ms one
  bool rebuildingTabs_ = false;
  std::uint32_t csvOptions_ = ';';
};

// The measurement manager: a tree of the measurements, their graphs and
// their recorders, with a property page for the selected node. Edits are
// applied by the Apply button, or when another node is selected.
class TMeasurementManagerWindow : public QWidget {
  Q_OBJECT
 public:
  explicit TMeasurementManagerWindow(TGuiContext& context, QWidget* parent = nullptr);

  // The tree again from the manager (the selected node stays selected).
  void Reload();
  // The measurement of the selected node.
  measure::TMeasurement* Selected() const;
  // The graph and recorder of the selected node (null above their level).
  measure::TMsrGraph* SelectedGraph() const;
  measure::TValueMeter* SelectedMeter() const;
  // Selects a node (graph and meter may be null).
  void Select(measure::TMeasurement* m, measure::TMsrGraph* graph = nullptr, measure::TValueMeter* meter = nullptr);
  QTreeWidget* List() const { return list_; }
  // The commands, on the selected measurement where they need one.
  measure::TMeasurement* NewMeasurement();
  measure::TMeasurement* OpenFile(const QString& path);
  bool Save(measure::TMeasurement& m, const QString& nameOrPath);
  bool Rename(measure::TMeasurement& m, const QString& name);
  // Asks first; true when removed.
  bool Remove(measure::TMeasurement& m);
  bool SetState(measure::TMeasurement& m, measure::TMsrState state);
  void Retranslate();

  // The property page of the selected node.
  struct TPage {
    QPlainTextEdit* Title = nullptr;          // measurement
    QLineEdit* GraphName = nullptr;           // graph
    QLineEdit* Caption = nullptr;             // recorder
    QDoubleSpinBox* Interval = nullptr;       // seconds, 0 every pass; with a provider only
    QCheckBox* LegendDecimals = nullptr;
    QCheckBox* IndicatorDecimals = nullptr;
    QSpinBox* Decimals = nullptr;
    QLineEdit* Min = nullptr;
    QLineEdit* Max = nullptr;
    QPushButton* Color = nullptr;
  };
  const TPage& Page() const { return page_; }
  // Applies the page to the selected node; false when a field is refused
  // (named to the user, the focus on it).
  bool ApplyProperties();
  // The recorder's colour as chosen on the page: white, and a colour
  // another recorder of the graph has, are refused with a hint at the
  // colour button.
  bool ChooseColor(const QColor& color);

 signals:
  // The user asked to show a measurement in a measurement window.
  void OpenRequested(measure::TMeasurement* measurement);

 private:
  void Command(int which);
  void FillPage();
  void MarkEdited() { if (!filling_) edited_ = true; }

  TGuiContext& context_;
  QTreeWidget* list_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QPushButton* apply_ = nullptr;
  std::vector<QPushButton*> buttons_;
  std::vector<QLabel*> labels_;
  TPage page_;
  QColor color_;                 // the colour on the page
  // The node the page shows; edited: the page differs from it.
  measure::TMeasurement* pageMeasurement_ = nullptr;
  measure::TMsrGraph* pageGraph_ = nullptr;
  measure::TValueMeter* pageMeter_ = nullptr;
  bool edited_ = false;
  bool filling_ = false;
  bool reloading_ = false;
};

// The measurements a value can go into, in the order the chooser offers
// them: those that contain it first, then the others (a new one is offered
// after them). contains tells which is which.
struct TValueChoice {
  measure::TMeasurement* Measurement;
  bool Contains;
};
std::vector<TValueChoice> ValueChoices(const measure::TMsrManager& manager, const measure::TSession& session,
                                       const std::string& valueName);
// Adds the value to choice (null: a new measurement, created recording);
// the measurement, or null when the value is not known.
measure::TMeasurement* AddValueTo(TGuiContext& context, const QString& valueId, measure::TMeasurement* choice);

// The session window's command to show a value in a measurement: the user
// chooses a measurement that has it, another one or a new one (created
// recording); the value is added and a measurement window shows it (the
// measurement to show is returned; null when the user cancelled or may not).
measure::TMeasurement* AddValueToMeasurement(TGuiContext& context, const QString& valueId, QWidget* parent);

}  // namespace tarvio::gui
