/*
 * Dialog for a measurement view's settings, with a graph tab and a table tab built from a
 * TMsrViewParams and a TMsrCfg. TSpanEdit edits a time span as a count and one of four units.
 * Leaving a tab checks it with CheckGraphPage or CheckTablePage on a copy of the parameters; a
 * refused tab stays shown, with the error shown and the focus on the offending field. On OK,
 * TryAccept checks both tabs, then writes the widgets back into params_ and the per-graph rows
 * into cfg_. TCsvOptionsDialog packs a CSV separator and two option bits into one integer.
 */
#include "app/gui/ViewSettingsDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/gui/GuiText.h"
#include "core/UserInterface.h"

namespace tarvio::gui {

using namespace measure;

namespace {

// Kept in the order of the TSpanEdit unit items, so a combo index and this array's index name the
// same unit.
constexpr TTimeUnit kUnits[] = {TTimeUnit::Seconds, TTimeUnit::Minutes, TTimeUnit::Hours, TTimeUnit::Days};

// A day count is split into calendar fields and rebuilt as a QDateTime; ToDays is the reverse
// through JoinDayCount, down to milliseconds.
QDateTime ToDateTime(double days) {
  const TDayTime t = SplitDayCount(days);
  return QDateTime(QDate(t.Year, t.Month, t.Day), QTime(t.Hour, t.Minute, t.Second, t.Millisecond));
}

double ToDays(const QDateTime& dt) {
  TDayTime t;
  t.Year = dt.date().year();
  t.Month = dt.date().month();
  t.Day = dt.date().day();
  t.Hour = dt.time().hour();
  t.Minute = dt.time().minute();
  t.Second = dt.time().second();
  t.Millisecond = dt.time().msec();
  return JoinDayCount(t);
}

// An empty or unreadable bound is open.
float Bound(const QLineEdit* edit, float open) {
  bool ok = false;
  // Commas are accepted as decimal points, so " 1,5 " reads as 1.5, while "" or "abc" gives the
  // open value passed in.
  const float v = edit->text().trimmed().replace(',', '.').toFloat(&ok);
  return ok ? v : open;
}
// Values beyond ±1e15, such as the open bounds ±3.4e38 that ReadTablePage writes, show as an empty
// field and so read back as open.
QString BoundText(float v) { return v < -1e15f || v > 1e15f ? QString() : QString::number(v); }

}  // namespace

// The count may be zero, and Seconds turns count and unit into seconds through JoinSeconds.
TSpanEdit::TSpanEdit(QWidget* parent) : QWidget(parent) {
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  count_ = new QSpinBox(this);
  count_->setRange(0, 999999999);
  unit_ = new QComboBox(this);
  // Four placeholder items reserve the unit slots; Retranslate names them and runs again on each
  // count change.
  for (int i = 0; i < 4; ++i) unit_->addItem(QString());
  l->addWidget(count_, 1);
  l->addWidget(unit_);
  // "1 minute", "2 minutes": the units follow the count.
  connect(count_, &QSpinBox::valueChanged, this, [this] { Retranslate(); });
  Retranslate();
}

void TSpanEdit::Retranslate() {
  // Only a count of exactly 1 takes the singular names; 0 and 2 and above take the plural.
  if (count_->value() == 1) {
    unit_->setItemText(0, Tx(0x4F000B0, "second"));
    unit_->setItemText(1, Tx(0x4F000B1, "minute"));
    unit_->setItemText(2, Tx(0x4F000B2, "hour"));
    unit_->setItemText(3, Tx(0x4F000B3, "day"));
    return;
  }
  unit_->setItemText(0, Tx(0x4F00030, "seconds"));
  unit_->setItemText(1, Tx(0x4F00031, "minutes"));
  unit_->setItemText(2, Tx(0x4F00032, "hours"));
  unit_->setItemText(3, Tx(0x4F00033, "days"));
}

void TSpanEdit::SetSeconds(std::int64_t seconds) {
  // SplitSeconds picks the unit shown with the count; a unit not in kUnits leaves the current
  // selection as it was.
  const TTimeInUnit u = SplitSeconds(seconds);
  count_->setValue(static_cast<int>(u.Count));
  for (int i = 0; i < 4; ++i)
    if (kUnits[i] == u.Unit) unit_->setCurrentIndex(i);
}

std::optional<std::int32_t> TSpanEdit::Seconds() const {
  // The index is clamped because currentIndex can be -1; an empty result from JoinSeconds is left
  // to the callers to replace.
  return JoinSeconds(count_->value(), kUnits[std::clamp(unit_->currentIndex(), 0, 3)]);
}

TViewSettingsDialog::TViewSettingsDialog(const TMsrViewParams& params, const TMsrCfg& cfg, TPage page,
                                         const std::vector<std::vector<std::string>>& graphValues, QWidget* parent)
    : QDialog(parent), params_(params), cfg_(cfg) {
  setWindowTitle(Tx(0x4F00040, "View settings"));
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  layout->addWidget(tabs_);

  // The graph page.
  auto* graphPage = new QWidget;
  auto* gf = new QFormLayout(graphPage);
  timeScope_ = new TSpanEdit;
  timeScope_->setObjectName("timeScope");
  timeScope_->SetSeconds(params.TimeScope);
  gf->addRow(Tx(0x4F00041, "Time span"), timeScope_);
  autoGrid_ = new QCheckBox(Tx(0x4F00042, "Automatic time grid"));
  autoGrid_->setObjectName("autoGrid");
  // A negative XAuxStep means an automatic time grid.
  autoGrid_->setChecked(params.XAuxStep < 0);
  gf->addRow(autoGrid_);
  gridStep_ = new TSpanEdit;
  gridStep_->setObjectName("gridStep");
  // With an automatic grid, the step field shows 60 seconds, so unticking the box starts from one
  // minute.
  gridStep_->SetSeconds(params.XAuxStep < 0 ? 60 : params.XAuxStep);
  gf->addRow(Tx(0x4F00043, "Time grid step"), gridStep_);
  titles_ = new QCheckBox(Tx(0x4F00044, "Graph titles"));
  relative_ = new QCheckBox(Tx(0x4F00045, "Relative time axis"));
  date_ = new QCheckBox(Tx(0x4F00046, "Date on the time axis"));
  legend_ = new QCheckBox(Tx(0x4F00047, "Legend"));
  extremes_ = new QCheckBox(Tx(0x4F00048, "Dense curves as minimum and maximum"));
  // Each check box is paired with its view flag bit; ReadGraphPage later clears these same five
  // bits and sets them again from the boxes.
  const std::pair<QCheckBox*, int> flags[] = {{titles_, viewflag::kGraphTitles},
                                              {relative_, viewflag::kRelativeTime},
                                              {date_, viewflag::kDateOnAxis},
                                              {legend_, viewflag::kLegend},
                                              {extremes_, viewflag::kExtremes}};
  for (const auto& [box, bit] : flags) {
    box->setChecked(params.ViewFlags & bit);
    gf->addRow(box);
  }
  // One group box per configured graph; its widgets go into graphRows_ in the same order, and
  // TryAccept writes them back by index.
  for (size_t i = 0; i < cfg_.Graphs.size(); ++i) {
    const TGraphCfg& g = cfg_.Graphs[i];
    auto* box = new QGroupBox(Tx(0x4F0004B, "Graph %1").arg(i + 1));
    auto* bf = new QFormLayout(box);
    TGraphRow row;
    row.Height = new QSpinBox;
    row.Height->setRange(20, 5000);
    // The height is clamped into the spin box's range, so a stored value of 10 shows and is saved
    // as 20.
    row.Height->setValue(std::clamp(g.Height, 20, 5000));
    bf->addRow(Tx(0x4F00049, "Height"), row.Height);
    row.Left = new QComboBox;
    row.Right = new QComboBox;
    for (QComboBox* c : {row.Left, row.Right}) {
      // "None" takes index 0, so value v sits at index v + 1 and -1 maps to "None".
      c->addItem(Tx(0x4F0004C, "None"));
      if (i < graphValues.size())
        for (const auto& caption : graphValues[i]) c->addItem(Q(caption));
    }
    // Example: LeftValue 2 with three captions gives count 4 and index 3; LeftValue 5 gives 6, not
    // below 4, so "None" is chosen.
    row.Left->setCurrentIndex(g.LeftValue + 1 < row.Left->count() ? std::max(0, g.LeftValue + 1) : 0);
    row.Right->setCurrentIndex(g.RightValue + 1 < row.Right->count() ? std::max(0, g.RightValue + 1) : 0);
    bf->addRow(Tx(0x4F0004D, "Left axis scale"), row.Left);
    bf->addRow(Tx(0x4F0004E, "Right axis scale"), row.Right);
    row.FollowsLeft = new QCheckBox(Tx(0x4F0004F, "Grid fitted to the left axis"));
    row.FollowsLeft->setChecked(g.GridFollowsLeft);
    bf->addRow(row.FollowsLeft);
    row.AutoGrid = new QCheckBox(Tx(0x4F00034, "Automatic grid step"));
    row.AutoGrid->setObjectName(QString("graphAutoGrid%1").arg(i));
    row.AutoGrid->setChecked(GridAutomatic(g));
    bf->addRow(row.AutoGrid);
    // GridShown supplies the segment and unit counts shown even while the grid is automatic, so
    // unticking starts from them.
    const auto [segments, units] = GridShown(g);
    row.Segments = new QSpinBox;
    row.Units = new QSpinBox;
    row.Segments->setRange(1, 1000000);
    row.Units->setRange(1, 1000000);
    row.Segments->setValue(segments);
    row.Segments->setObjectName(QString("graphSegments%1").arg(i));
    row.Units->setValue(units);
    bf->addRow(Tx(0x4F00035, "Grid segments"), row.Segments);
    bf->addRow(Tx(0x4F00036, "per units"), row.Units);
    connect(row.AutoGrid, &QCheckBox::toggled, this, &TViewSettingsDialog::UpdateEnabling);
    graphRows_.push_back(row);
    gf->addRow(box);
  }
  // The graph page scrolls because every configured graph adds a group box to it.
  auto* graphScroll = new QScrollArea;
  graphScroll->setWidget(graphPage);
  graphScroll->setWidgetResizable(true);
  tabs_->addTab(graphScroll, Tx(0x4F0004A, "Graphs"));

  // The table page.
  auto* tablePage = new QWidget;
  auto* tf = new QFormLayout(tablePage);
  real_ = new QRadioButton(Tx(0x4F00050, "Recorded samples"));
  interpolated_ = new QRadioButton(Tx(0x4F00051, "Interpolated values"));
  (params.TableFlags & tableflag::kInterpolated ? interpolated_ : real_)->setChecked(true);
  auto* rows = new QGroupBox;
  auto* rl = new QHBoxLayout(rows);
  rl->addWidget(real_);
  rl->addWidget(interpolated_);
  tf->addRow(rows);
  period_ = new TSpanEdit;
  // The period is at least one second, as ReadTablePage keeps it too.
  period_->SetSeconds(std::max(1, params.TablePeriod));
  tf->addRow(Tx(0x4F00052, "Period"), period_);
  decimals_ = new QSpinBox;
  decimals_->setRange(0, 15);
  decimals_->setValue(std::clamp(params.TableDecimalCount, 0, 15));
  tf->addRow(Tx(0x4F00053, "Decimals"), decimals_);
  byCount_ = new QRadioButton(Tx(0x4F00054, "Page by rows"));
  byTime_ = new QRadioButton(Tx(0x4F00055, "Page by time"));
  maximal_ = new QRadioButton(Tx(0x4F00056, "One page"));
  auto* paging = new QGroupBox;
  auto* pl = new QHBoxLayout(paging);
  pl->addWidget(byCount_);
  pl->addWidget(byTime_);
  pl->addWidget(maximal_);
  switch (PagingOf(params.TableFlags)) {
    case TPaging::Count: byCount_->setChecked(true); break;
    case TPaging::Time: byTime_->setChecked(true); break;
    case TPaging::Maximal: maximal_->setChecked(true); break;
  }
  tf->addRow(paging);
  pageSize_ = new QSpinBox;
  pageSize_->setRange(1, 100000000);
  pageSize_->setValue(std::max(1, params.PageSize));
  tf->addRow(Tx(0x4F00057, "Rows per page"), pageSize_);
  pageRange_ = new QComboBox;
  pageRange_->addItems({Tx(0x4F00060, "1 minute"), Tx(0x4F00061, "10 minutes"), Tx(0x4F00062, "1 hour"),
                        Tx(0x4F00063, "12 hours"), Tx(0x4F00064, "1 day"), Tx(0x4F00065, "10 days"),
                        Tx(0x4F00066, "15 days")});
  // Any stored index outside 0 to 6 falls back to 4, the "1 day" item.
  pageRange_->setCurrentIndex(params.PageRange >= 0 && params.PageRange <= 6 ? params.PageRange : 4);
  tf->addRow(Tx(0x4F00058, "Page time span"), pageRange_);
  limited_ = new QCheckBox(Tx(0x4F00059, "Only the period"));
  limited_->setChecked(params.TableFlags & tableflag::kPeriodLimited);
  tf->addRow(limited_);
  from_ = new QDateTimeEdit;
  to_ = new QDateTimeEdit;
  for (auto* e : {from_, to_}) {
    e->setDisplayFormat("yyyy-MM-dd HH:mm:ss");
    e->setCalendarPopup(true);
  }
  const double now = NowDays();
  // A zero date counts as unset: the range then defaults to the last day, from now minus one day
  // to now.
  from_->setDateTime(ToDateTime(params.TableFromDT != 0 ? params.TableFromDT : now - 1));
  to_->setDateTime(ToDateTime(params.TableToDT != 0 ? params.TableToDT : now));
  tf->addRow(Tx(0x4F0005A, "From"), from_);
  tf->addRow(Tx(0x4F0005B, "To"), to_);
  filter_ = new QComboBox;
  filter_->addItems({Tx(0x4F00067, "All values"), Tx(0x4F00068, "Values inside the range"),
                     Tx(0x4F00069, "Values outside the range")});
  // The inside-range bit wins when both filter bits are set.
  filter_->setCurrentIndex(params.TableFlags & tableflag::kInsideRange    ? 1
                           : params.TableFlags & tableflag::kOutsideRange ? 2
                                                                          : 0);
  tf->addRow(Tx(0x4F0005C, "Value filter"), filter_);
  min_ = new QLineEdit(BoundText(params.TableMinValue));
  max_ = new QLineEdit(BoundText(params.TableMaxValue));
  tf->addRow(Tx(0x4F0005D, "Lowest value"), min_);
  tf->addRow(Tx(0x4F0005E, "Highest value"), max_);
  pointsMode_ = new QComboBox;
  pointsMode_->setObjectName("pointsMode");
  pointsMode_->addItems({Tx(0x4F0006A, "No time points"), Tx(0x4F0006B, "Points of each day"),
                         Tx(0x4F0006C, "Points of each hour"), Tx(0x4F0006D, "Points of each minute")});
  // The time-points mode lives in the bits masked by kPointsMask, shifted down by 6 to a combo
  // index; ReadTablePage shifts it back.
  pointsMode_->setCurrentIndex((params.TableFlags & tableflag::kPointsMask) >> 6);
  tf->addRow(Tx(0x4F0005F, "Time points"), pointsMode_);
  points_ = new QLineEdit(QString::fromStdString(params.TablePoints));
  points_->setObjectName("points");
  tf->addRow(QString(), points_);
  autoRefresh_ = new QCheckBox(Tx(0x4F0006E, "Rebuild while recording"));
  autoRefresh_->setChecked(params.TableAutoRefresh);
  tf->addRow(autoRefresh_);
  tabs_->addTab(tablePage, Tx(0x4F0006F, "Table"));

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &TViewSettingsDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &TViewSettingsDialog::reject);
  layout->addWidget(buttons);

  // Every control that enables or disables another is connected here, and one call sets the
  // initial state.
  for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{autoGrid_, interpolated_, real_, byCount_,
                                                                    byTime_, maximal_, limited_})
    connect(b, &QAbstractButton::toggled, this, &TViewSettingsDialog::UpdateEnabling);
  connect(filter_, &QComboBox::currentIndexChanged, this, &TViewSettingsDialog::UpdateEnabling);
  connect(pointsMode_, &QComboBox::currentIndexChanged, this, &TViewSettingsDialog::UpdateEnabling);
  UpdateEnabling();

  // The tab is chosen before the change handler is connected, and ShowPage sets switching_, so the
  // start page is never checked.
  ShowPage(page);
  // Leaving a page checks it; a refused page stays shown.
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    // shownIndex_ is the tab the user is on; programmatic switches set switching_ and are ignored.
    if (switching_ || index == shownIndex_) return;
    const int left = shownIndex_;
    // On refusal Refuse has already switched back to the left tab and updated shownIndex_, so
    // nothing else changes.
    if (!CheckPage(left)) return;
    shownIndex_ = index;
  });
}

// Fields stay editable only while their setting is in use, e.g. the page size only with paging by
// rows and min/max only with a value filter.
void TViewSettingsDialog::UpdateEnabling() {
  gridStep_->setEnabled(!autoGrid_->isChecked());
  period_->setEnabled(interpolated_->isChecked());
  pageSize_->setEnabled(byCount_->isChecked());
  pageRange_->setEnabled(byTime_->isChecked());
  from_->setEnabled(limited_->isChecked());
  to_->setEnabled(limited_->isChecked());
  min_->setEnabled(filter_->currentIndex() != 0);
  max_->setEnabled(filter_->currentIndex() != 0);
  points_->setEnabled(pointsMode_->currentIndex() != 0);
  for (const TGraphRow& row : graphRows_) {
    row.Segments->setEnabled(!row.AutoGrid->isChecked());
    row.Units->setEnabled(!row.AutoGrid->isChecked());
  }
}

TViewSettingsDialog::TPage TViewSettingsDialog::Page() const {
  // Any index other than 1 counts as the graph page.
  return tabs_->currentIndex() == 1 ? kTablePage : kGraphPage;
}

void TViewSettingsDialog::ShowPage(TPage page) {
  // switching_ keeps the tab-change handler from checking the page during this programmatic
  // switch.
  switching_ = true;
  shownIndex_ = page == kTablePage ? 1 : 0;
  tabs_->setCurrentIndex(shownIndex_);
  switching_ = false;
}

void TViewSettingsDialog::ReadGraphPage(TMsrViewParams& p) const {
  // An empty time span is stored as -1; an automatic grid stores -1 as the step, and an unreadable
  // manual step stores 0.
  p.TimeScope = timeScope_->Seconds().value_or(-1);
  p.XAuxStep = autoGrid_->isChecked() ? -1 : gridStep_->Seconds().value_or(0);
  // Only the five bits this page edits are cleared; the other view flags pass through unchanged.
  std::int32_t flags = p.ViewFlags & ~(viewflag::kGraphTitles | viewflag::kRelativeTime | viewflag::kDateOnAxis |
                                       viewflag::kLegend | viewflag::kExtremes);
  if (titles_->isChecked()) flags |= viewflag::kGraphTitles;
  if (relative_->isChecked()) flags |= viewflag::kRelativeTime;
  if (date_->isChecked()) flags |= viewflag::kDateOnAxis;
  if (legend_->isChecked()) flags |= viewflag::kLegend;
  if (extremes_->isChecked()) flags |= viewflag::kExtremes;
  p.ViewFlags = flags;
}

void TViewSettingsDialog::ReadTablePage(TMsrViewParams& p) const {
  // The low eight bits are rebuilt from the widgets and all higher bits are kept; "One page" sets
  // neither paging bit.
  std::int32_t f = p.TableFlags & ~0xFF;
  if (interpolated_->isChecked()) f |= tableflag::kInterpolated;
  if (byCount_->isChecked()) f |= tableflag::kPageByCount;
  if (byTime_->isChecked()) f |= tableflag::kPageByTime;
  if (limited_->isChecked()) f |= tableflag::kPeriodLimited;
  if (filter_->currentIndex() == 1) f |= tableflag::kInsideRange;
  if (filter_->currentIndex() == 2) f |= tableflag::kOutsideRange;
  // Mode index 0 to 3 lands in bits 6 and 7, e.g. "Points of each hour" (2) adds 0x80.
  f |= pointsMode_->currentIndex() << 6;
  p.TableFlags = f;
  // An empty or zero period becomes one second.
  p.TablePeriod = std::max(1, period_->Seconds().value_or(1));
  p.TableDecimalCount = decimals_->value();
  p.PageSize = pageSize_->value();
  p.PageRange = pageRange_->currentIndex();
  // Without "Only the period" the stored range is left as it was, so the dates come back the next
  // time the box is ticked.
  if (limited_->isChecked()) {
    p.TableFromDT = ToDays(from_->dateTime());
    p.TableToDT = ToDays(to_->dateTime());
  }
  // An empty or unreadable bound is stored as the widest float range, i.e. no limit.
  p.TableMinValue = Bound(min_, -3.4e38f);
  p.TableMaxValue = Bound(max_, 3.4e38f);
  p.TablePoints = S(points_->text());
  p.TableAutoRefresh = autoRefresh_->isChecked();
}

void TViewSettingsDialog::Refuse(const TViewRefusal& r, int pageIndex) {
  // The refusal text is translated by its id with the English as fallback, and the offending item,
  // if any, is appended in parentheses.
  QString text = Tx(r.TextId, r.English.c_str());
  if (!r.Item.empty()) text += " (" + Q(r.Item) + ")";
  // The switch is guarded like ShowPage so that showing the refused page does not check it again.
  switching_ = true;
  tabs_->setCurrentIndex(pageIndex);
  shownIndex_ = pageIndex;
  switching_ = false;
  core::UI().ShowError(S(text));
  // Only the time span and grid step fields are singled out; any other field puts the focus on the
  // time points edit.
  QWidget* field = r.Field == TViewField::TimeScope ? timeScope_->Count()
                   : r.Field == TViewField::GridStep ? gridStep_->Count()
                                                     : static_cast<QWidget*>(points_);
  field->setFocus();
}

bool TViewSettingsDialog::CheckPage(int index) {
  // The check works on a copy of params_, so a refused page changes nothing that is kept.
  TMsrViewParams p = params_;
  if (index == 0) {
    ReadGraphPage(p);
    if (const auto r = CheckGraphPage(p)) {
      Refuse(*r, 0);
      return false;
    }
    return true;
  }
  ReadTablePage(p);
  if (const auto r = CheckTablePage(p)) {
    Refuse(*r, 1);
    return false;
  }
  return true;
}

bool TViewSettingsDialog::TryAccept() {
  const int shown = tabs_->currentIndex();
  // The shown page is checked first, so a refusal of the shown page is reported before one of the
  // hidden page.
  if (!CheckPage(shown) || !CheckPage(1 - shown)) return false;
  // params_ is changed only after both pages passed.
  ReadGraphPage(params_);
  ReadTablePage(params_);
  // The time points as they are written back.
  if (const std::int32_t mask = params_.TableFlags & tableflag::kPointsMask) {
    std::string bad;
    // A normalized time-point text replaces both the stored value and the field; without one, the
    // text stays as typed.
    if (const auto text = NormalizeTimePoints(params_.TablePoints, mask, bad)) {
      params_.TablePoints = *text;
      points_->setText(Q(*text));
    }
  }
  // Rows and configured graphs are paired by index; the bound on both sizes guards against a row
  // without a graph.
  for (size_t i = 0; i < graphRows_.size() && i < cfg_.Graphs.size(); ++i) {
    const TGraphRow& row = graphRows_[i];
    TGraphCfg& g = cfg_.Graphs[i];
    g.Height = row.Height->value();
    // Index 0 ("None") becomes -1, the reverse of the mapping used when filling the combos.
    g.LeftValue = row.Left->currentIndex() - 1;
    g.RightValue = row.Right->currentIndex() - 1;
    g.GridFollowsLeft = row.FollowsLeft->isChecked();
    SetGraphGrid(g, row.AutoGrid->isChecked(), row.Segments->value(), row.Units->value());
  }
  return true;
}

void TViewSettingsDialog::accept() {
  // A refused check keeps the dialog open on the offending page.
  if (TryAccept()) QDialog::accept();
}

TCsvOptionsDialog::TCsvOptionsDialog(std::uint32_t options, QWidget* parent) : QDialog(parent) {
  setWindowTitle(Tx(0x4F00037, "CSV format"));
  auto* form = new QFormLayout(this);
  separator_ = new QComboBox(this);
  separator_->setEditable(true);
  separator_->addItem(";", int(';'));
  separator_->addItem(",", int(','));
  separator_->addItem(Tx(0x4F00038, "Tab"), int('\t'));
  // The low byte of the options is the separator, and zero means ';'.
  const char sep = static_cast<char>(options & 0xFF);
  const int at = separator_->findData(int(sep ? sep : ';'));
  // A separator that is not one of the three listed items is shown as typed text in the editable
  // combo.
  if (at >= 0) separator_->setCurrentIndex(at);
  else separator_->setEditText(QString(QChar(sep)));
  form->addRow(Tx(0x4F00039, "Separator"), separator_);
  quote_ = new QCheckBox(Tx(0x4F0003A, "Every field in quotes"), this);
  quote_->setChecked(options & kCsvQuote);
  form->addRow(quote_);
  localeDecimal_ = new QCheckBox(Tx(0x4F0003B, "Decimal separator of the locale"), this);
  localeDecimal_->setChecked(options & kCsvLocaleDecimal);
  form->addRow(localeDecimal_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  form->addRow(buttons);
}

std::uint32_t TCsvOptionsDialog::Options() const {
  // A typed separator counts by its first character; a quote or a line end
  // cannot separate fields, and ';' stands in for them.
  char sep = ';';
  const QString text = separator_->currentText();
  // The item's data counts only when the combo text still equals that item's text, so "Tab" gives
  // '\t' while a typed "|x" gives '|'; a typed text whose first character is not ASCII keeps ';'.
  if (separator_->currentIndex() >= 0 && separator_->itemText(separator_->currentIndex()) == text)
    sep = static_cast<char>(separator_->currentData().toInt());
  else if (!text.isEmpty() && text.at(0).unicode() < 128)
    sep = text.at(0).toLatin1();
  if (sep == '"' || sep == '\r' || sep == '\n' || sep == 0) sep = ';';
  // The separator fills the low byte and the quote and locale-decimal bits are added above it, the
  // layout the constructor reads.
  std::uint32_t o = static_cast<unsigned char>(sep);
  if (quote_->isChecked()) o |= kCsvQuote;
  if (localeDecimal_->isChecked()) o |= kCsvLocaleDecimal;
  return o;
}

}  // namespace tarvio::gui
