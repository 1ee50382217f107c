// The graphs of one measurement over time, one panel per graph of the
// measurement, drawn from its recorders' files (dense curves one point per
// pixel column, gaps as gaps).
//
// The curves come from measure::TCurveSampler, one per recorder, each
// reading the recorder's file through its own read-only handle: the view
// never touches the recorder that the measurement thread writes, and reads
// only what was added since the last frame. Everything here runs on the
// user-interface thread: Refresh (the refresh timer's step) takes the
// recordings' new end, reads the samples that are new since the last frame
// and schedules a repaint.
//
// Scales: the recorders that the graph configuration names for the left
// and right axes are drawn on their own display ranges, shown on those
// axes; the others on the graph's range (the union of its recorders'
// display ranges), shown on the left axis when no recorder is named for
// it, else on the right one when that is free.
#pragma once

#include <QImage>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "measure/GraphSampling.h"
#include "measure/Measurement.h"
#include "measure/MeasurementView.h"

class QToolButton;

namespace tarvio::gui {

namespace graph {
// A day count (the local wall clock already) as clock text, with no zone
// applied again: the same clock the time axis shows.
QString ClockText(double days, const char* format);
// A curve's value at a time: linear between the recorded samples around it,
// none inside a gap of the recording or before the first sample; after the
// last sample that sample's value, for two columns.
std::optional<float> ValueAt(std::span<const measure::TCurveColumn> columns, double time, double columnDays);
}  // namespace graph

class TGraphView : public QWidget {
  Q_OBJECT
 public:
  explicit TGraphView(QWidget* parent = nullptr);
  ~TGraphView() override;

  // The measurement shown (null: none); it must outlive the view or be
  // replaced first.
  void SetMeasurement(measure::TMeasurement* measurement);
  void SetParams(const measure::TMsrViewParams& params);
  // The parameters as the view uses them (a zoom changes the time scope).
  const measure::TMsrViewParams& Params() const { return params_; }
  void SetGraphConfigs(const measure::TMsrCfg& cfg);
  measure::TMsrCfg GraphConfigs() const;

  // Reads what is new in the recordings and repaints: the step of the
  // refresh timer, on the user-interface thread.
  void Refresh();
  // True while the time axis follows the end of the recording.
  bool FollowsEnd() const;
  // Follows the end again (the control shown while it does not), or stays
  // where the time axis is.
  void SetFollowsEnd(bool on);
  // Moves the time axis by seconds (negative: back in time); the view then
  // no longer follows the end.
  void ScrollBy(double seconds);
  // The visible time span [first, last) as day counts.
  std::pair<double, double> TimeWindow() const;
  // Zoom to fit (the key F): every scale of every graph fitted to the
  // curves in the visible time span. Box zoom (a drag with Shift): the time
  // span and the graph's scales to the box. Ctrl with the wheel: the time
  // span around the mouse. Back (Escape) undoes the zooms one at a time.
  // View settings only: the recorders' ranges stay as they are.
  void ZoomToFit();
  void ZoomToBox(QRect box);
  void ZoomBack();
  bool ValueZoomed() const { return !fitGraph_.empty() || !fitMeter_.empty(); }
  bool CanZoomBack() const { return !zoomHistory_.empty(); }
  // The cursor read-out: a line at x with the time and every curve's value
  // there (-1: none; the mouse sets it as it moves over the graphs).
  void SetCursorX(int x);
  // The recorder whose curve passes nearest to pos (within its graph, at
  // most 24 pixels away), or the graph's only one; null when none.
  measure::TValueMeter* MeterAt(QPoint pos);

  // Captions read again from the language file.
  void Retranslate();

  // The graphs as a picture of size (the widget's size when empty).
  QImage Render(QSize size = {}) ;
  bool SavePng(const QString& path, QString* error);

  // Where graph i and its curves are drawn in a picture of size (the
  // widget's size when empty); empty when there is no such graph.
  QRect PanelRect(int graph, QSize size = {}) const;
  QRect PlotRect(int graph, QSize size = {}) const;

 signals:
  // The time under the mouse (day count), for the cursor commands.
  void CursorMoved(double time);
  // The view left the end of the recording or follows it again.
  void FollowsEndChanged(bool follows);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  struct TPanel;
  using TSamplers = std::map<const measure::TValueMeter*, std::unique_ptr<measure::TCurveSampler>>;

  std::vector<TPanel> Layout(QSize size) const;
  measure::TGraphCfg CfgOf(size_t graph) const;
  void Paint(QPainter& p, QSize size, TSamplers& samplers);
  void PaintPanel(QPainter& p, const TPanel& panel, TSamplers& samplers, double from, double to);
  void PaintTimeAxis(QPainter& p, const std::vector<TPanel>& panels, double from, double to);
  measure::TCurveSampler* SamplerOf(TSamplers& samplers, measure::TValueMeter& meter);
  using TRange = std::pair<double, double>;
  // The range a scale shows now: the user's zoom, else the followed data
  // (graphs that follow the data); none: the display ranges.
  std::optional<TRange> GraphRangeOf(const measure::TMsrGraph& g) const;
  std::optional<TRange> MeterRangeOf(const measure::TValueMeter& m) const;
  // The ranges of the curves in view, shaped, for the panels which picks.
  void FitRanges(const std::function<bool(const TPanel&)>& which, TRange (*shape)(TRange),
                 std::map<const measure::TMsrGraph*, TRange>& graphs,
                 std::map<const measure::TValueMeter*, TRange>& meters);
  // The followed ranges of the graphs that follow the data, from what is in view.
  void FollowData();
  void UpdateEnd();
  void PlaceFollowButton();
  double TimeAt(int x) const;
  // The dates under the times: asked for, or the axis spans more than one day.
  bool ShowsDate() const;
  // The measurement's title over the graphs: its font, and the band it
  // takes (0 without a title).
  QFont TitleFont() const;
  int TitleBand() const;

  measure::TMeasurement* measurement_ = nullptr;
  measure::TMsrViewParams params_;
  measure::TMsrCfg cfg_;

  TSamplers samplers_;           // the live curves, one per recorder shown
  bool followsEnd_ = true;
  double viewEnd_ = 0;           // day count of the right edge when not following
  double lastTime_ = 0;          // newest sample of the recordings
  double firstTime_ = 0;         // oldest sample (relative time axis)
  QToolButton* followButton_ = nullptr;
  std::map<const measure::TMsrGraph*, TRange> fitGraph_;   // zoom to fit: the graph's scale
  std::map<const measure::TValueMeter*, TRange> fitMeter_; // and those of the axis recorders
  // The followed ranges of the graphs that follow the data, from the last refresh.
  std::map<const measure::TMsrGraph*, TRange> autoGraph_;
  std::map<const measure::TValueMeter*, TRange> autoMeter_;
  // What a zoom changed, to go back to.
  struct TZoomState {
    int TimeScope;
    bool FollowsEnd;
    double ViewEnd;
    std::map<const measure::TMsrGraph*, TRange> FitGraph;
    std::map<const measure::TValueMeter*, TRange> FitMeter;
  };
  std::vector<TZoomState> zoomHistory_;
  void PushZoom();
  QPoint boxStart_{-1, -1};      // a box zoom's first corner, (-1, -1) none
  QRect box_;                    // the box while it is drawn
  int cursorX_ = -1;             // the read-out's line under the mouse, -1 none
  int dragX_ = -1;               // mouse x where a drag began, -1 none
  double dragEnd_ = 0;
};

}  // namespace tarvio::gui
