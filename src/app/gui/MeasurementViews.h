// The table and indicator views of a measurement window. They show what
// the models of measure/MeasurementTable.h give: the table a page at a time
// from the table builder, the indicators each from its recorder's value,
// repainted only when what they show changed. Both are read on the
// window's refresh timer, on the user-interface thread.
#pragma once

#include <QAbstractTableModel>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QWidget>
#include <QRectF>

class QTimer;
#include <vector>

#include "measure/Measurement.h"
#include "measure/MeasurementTable.h"

namespace tarvio::gui {

class TMsrTableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  using QAbstractTableModel::QAbstractTableModel;
  void SetPage(measure::TTablePage page, std::vector<QString> captions, int decimals);
  const measure::TTablePage& Page() const { return page_; }
  const std::vector<QString>& Captions() const { return captions_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // A row time as the table shows it.
  static QString TimeText(double days);

 private:
  measure::TTablePage page_;
  std::vector<QString> captions_;
  int decimals_ = 5;
};

// The table with its page label and page commands.
class TMsrTableView : public QWidget {
  Q_OBJECT
 public:
  explicit TMsrTableView(QWidget* parent = nullptr);

  // Builds the first page (or, with keepPage, the page shown again) of m
  // with params; m may be null (an empty table). showLimit: a page cut at
  // the row limit is reported to the user.
  void Rebuild(measure::TMeasurement* m, const measure::TMsrViewParams& params, bool keepPage, bool showLimit);
  void FirstPage();
  void NextPage();
  void PreviousPage();
  bool HasNextPage() const { return model_.Page().NextFrom != 0; }
  int PageNumber() const { return static_cast<int>(pageStarts_.size()); }

  const TMsrTableModel& Model() const { return model_; }
  QTableView* Table() const { return table_; }
  QString PageLabel() const { return label_->text(); }
  // The rows of the page as CSV; "" or the error.
  QString ExportPage(const QString& path, const measure::TCsvOptions& options) const;
  void Retranslate();

 private:
  void BuildPage(double from, bool showLimit);
  void ApplyWidths();
  void UpdateLabel();

  TMsrTableModel model_;
  QTableView* table_;
  QLabel* label_;
  QPushButton *first_, *previous_, *next_, *refresh_;
  measure::TMeasurement* measurement_ = nullptr;
  measure::TMsrViewParams params_;
  std::vector<double> pageStarts_;  // the pages before the shown one
  double shownFrom_ = 0;
  std::vector<int> widths_;         // chosen by the user, per column; 0: default
  bool applyingWidths_ = false;
};

// The scale marks of an indicator over [lo, hi]: round values (1, 2 or 5
// times a power of ten apart), at most maxCount of them, the ends included
// when they are round themselves. Empty for an empty range.
std::vector<double> RoundTicks(double lo, double hi, int maxCount);

// One indicator: a recorder's value as a number, a dial, a tank or a
// thermometer (the recorder's IndicatorMode).
class TIndicatorWidget : public QWidget {
  Q_OBJECT
 public:
  TIndicatorWidget(measure::TValueMeter& meter, QWidget* parent = nullptr);
  // Reads the value when the recorder received one since the last read;
  // repaints only when the text, the value or a status byte changed. True
  // when it repaints.
  bool Poll();
  measure::TValueMeter& Meter() const { return meter_; }
  int Repaints() const { return repaints_; }
  // The value shown (NaN: none).
  float Value() const { return state_.Look().Value; }
  // Where the value's text was last drawn (widget coordinates).
  QRectF TextBounds() const { return textBounds_; }

 signals:
  // The user chose another mode from the context menu (kept in the recorder).
  void ModeChanged();
  // The user asked to tare (or clear the tare of) this value's instrument.
  void TareRequested(measure::TValueMeter* meter, bool clear);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  measure::TValueMeter& meter_;
  measure::TIndicatorState state_;
  int repaints_ = 0;
  QRectF textBounds_;
  bool polled_ = false;
  std::uint64_t lastReceived_ = 0;
};

// The indicators of a measurement, each read every kIndicatorStepMs while
// the view is shown: the value a poller stored shows within that time,
// and an indicator repaints only when what it shows changed.
inline constexpr int kIndicatorStepMs = 100;

class TIndicatorView : public QWidget {
  Q_OBJECT
 public:
  explicit TIndicatorView(QWidget* parent = nullptr);
  void SetMeasurement(measure::TMeasurement* m);
  void Poll();
  const std::vector<TIndicatorWidget*>& Indicators() const { return indicators_; }

 signals:
  void IndicatorModeChanged();
  void TareRequested(measure::TValueMeter* meter, bool clear);

 private:
  std::vector<TIndicatorWidget*> indicators_;
  measure::TMeasurement* measurement_ = nullptr;
  QTimer* timer_ = nullptr;
};

}  // namespace tarvio::gui
