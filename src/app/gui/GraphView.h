// The graphs of one measurement over time, one panel per graph of the
// measurement, drawn from its recorders' files (dense curves one point per
// pixel column, gaps as gaps).
#pragma once

#include <QImage>
#include <QWidget>

#include "measure/Measurement.h"
#include "measure/MeasurementView.h"

namespace tarvio::gui {

class TGraphView : public QWidget {
  Q_OBJECT
 public:
  explicit TGraphView(QWidget* parent = nullptr);
  ~TGraphView() override;

  // The measurement shown (null: none); it must outlive the view or be
  // replaced first.
  void SetMeasurement(measure::TMeasurement* measurement);
  void SetParams(const measure::TMsrViewParams& params);
  void SetGraphConfigs(const measure::TMsrCfg& cfg);
  measure::TMsrCfg GraphConfigs() const;

  // Reads what is new in the recordings and repaints: the step of the
  // refresh timer, on the user-interface thread.
  void Refresh();
  // True while the time axis follows the end of the recording.
  bool FollowsEnd() const;

  // The graphs as a picture of size (the widget's size when empty).
  QImage Render(QSize size = {}) ;
  bool SavePng(const QString& path, QString* error);

 signals:
  // The time under the mouse (day count), for the cursor commands.
  void CursorMoved(double time);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  measure::TMeasurement* measurement_ = nullptr;
  measure::TMsrViewParams params_;
  measure::TMsrCfg cfg_;
};

}  // namespace tarvio::gui
