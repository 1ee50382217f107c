// The view settings dialog of a measurement window: the graph page (time
// span, grid, flags, the graphs' heights) and the table page (rows, paging,
// period, filter, time points). Spans show in the largest unit that divides
// them; a page that does not pass its checks keeps the dialog open on it
// with the focus on the field concerned.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialog>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>

#include "measure/MeasurementTable.h"
#include "measure/MeasurementView.h"

namespace tarvio::gui {

// A span of seconds as a count and a unit.
class TSpanEdit : public QWidget {
  Q_OBJECT
 public:
  explicit TSpanEdit(QWidget* parent = nullptr);
  void SetSeconds(std::int64_t seconds);
  // nullopt when the span does not fit.
  std::optional<std::int32_t> Seconds() const;
  QSpinBox* Count() const { return count_; }
  QComboBox* Unit() const { return unit_; }
  void Retranslate();

 private:
  QSpinBox* count_;
  QComboBox* unit_;
};

class TViewSettingsDialog : public QDialog {
  Q_OBJECT
 public:
  enum TPage { kGraphPage = 0, kTablePage = 2 };
  // graphValues: the captions of each graph's recorders (for the choice
  // of the Y axes' scales).
  TViewSettingsDialog(const measure::TMsrViewParams& params, const measure::TMsrCfg& cfg, TPage page,
                      const std::vector<std::vector<std::string>>& graphValues = {}, QWidget* parent = nullptr);

  // Checks the page shown, then the other; true and the results taken when
  // both pass, else the dialog stays on the refused page (message shown).
  bool TryAccept();
  const measure::TMsrViewParams& Params() const { return params_; }
  const measure::TMsrCfg& GraphConfigs() const { return cfg_; }
  // The page the dialog was left on.
  TPage Page() const;
  void ShowPage(TPage page);

  void accept() override;

 private:
  bool CheckPage(int index);
  void ReadGraphPage(measure::TMsrViewParams& p) const;
  void ReadTablePage(measure::TMsrViewParams& p) const;
  void Refuse(const measure::TViewRefusal& refusal, int pageIndex);
  void UpdateEnabling();

  measure::TMsrViewParams params_;
  measure::TMsrCfg cfg_;
  QTabWidget* tabs_;
  int shownIndex_ = 0;
  bool switching_ = false;
  // Graph page.
  TSpanEdit* timeScope_;
  QCheckBox* autoGrid_;
  TSpanEdit* gridStep_;
  QCheckBox *titles_, *relative_, *date_, *legend_, *extremes_;
  struct TGraphRow {
    QSpinBox* Height;
    QComboBox *Left, *Right;  // item 0: none
    QCheckBox* FollowsLeft;
    QCheckBox* AutoGrid;
    QSpinBox *Segments, *Units;
  };
  std::vector<TGraphRow> graphRows_;
  // Table page.
  QRadioButton *real_, *interpolated_;
  TSpanEdit* period_;
  QSpinBox* decimals_;
  QRadioButton *byCount_, *byTime_, *maximal_;
  QSpinBox* pageSize_;
  QComboBox* pageRange_;
  QCheckBox* limited_;
  QDateTimeEdit *from_, *to_;
  QComboBox* filter_;
  QLineEdit *min_, *max_;
  QComboBox* pointsMode_;
  QLineEdit* points_;
  QCheckBox* autoRefresh_;
};

// The CSV format of exports: the separator, quotes around every field, the
// locale's decimal separator. Options() gives the option word (the low byte
// the separator, kCsvQuote, kCsvLocaleDecimal).
class TCsvOptionsDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TCsvOptionsDialog(std::uint32_t options, QWidget* parent = nullptr);
  std::uint32_t Options() const;

 private:
  QComboBox* separator_;
  QCheckBox *quote_, *localeDecimal_;
};

}  // namespace tarvio::gui
