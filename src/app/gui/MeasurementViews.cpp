#include "app/gui/MeasurementViews.h"

#include <QContextMenuEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <optional>

#include "app/gui/GuiText.h"
#include "core/UserInterface.h"
#include "measure/Session.h"
#include "measure/Value.h"

namespace tarvio::gui {

using namespace measure;

namespace {

constexpr int kTimeColumnWidth = 132;
constexpr int kValueColumnWidth = 120;

// "%s" placeholders of a language text filled in order.
QString Fill(QString text, const QStringList& args) {
  for (const QString& a : args) {
    const int at = text.indexOf("%s");
    if (at < 0) break;
    text.replace(at, 2, a);
  }
  return text;
}

}  // namespace

// The table model.

void TMsrTableModel::SetPage(TTablePage page, std::vector<QString> captions, int decimals) {
  beginResetModel();
  page_ = std::move(page);
  captions_ = std::move(captions);
  decimals_ = std::clamp(decimals, 0, 15);
  endResetModel();
}

int TMsrTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(page_.Rows());
}
int TMsrTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : 1 + static_cast<int>(captions_.size());
}

QString TMsrTableModel::TimeText(double days) { return Q(FormatDayCount(days)); }

QVariant TMsrTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || static_cast<size_t>(index.row()) >= page_.Rows()) return {};
  const int c = index.column() - 1;
  if (role == Qt::TextAlignmentRole)
    return c < 0 ? QVariant(Qt::AlignLeft | Qt::AlignVCenter) : QVariant(Qt::AlignRight | Qt::AlignVCenter);
  if (role != Qt::DisplayRole) return {};
  const auto row = static_cast<size_t>(index.row());
  if (c < 0) return TimeText(page_.Times[row]);
  if (c >= page_.Columns) return {};
  switch (page_.Kind(row, c)) {
    case TCellKind::None: return QString();
    case TCellKind::Invalid: return QStringLiteral("???");
    case TCellKind::Value: return QString::number(static_cast<double>(page_.Value(row, c)), 'f', decimals_);
  }
  return {};
}

QVariant TMsrTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  if (role == Qt::TextAlignmentRole)
    return section == 0 ? QVariant(Qt::AlignLeft | Qt::AlignVCenter) : QVariant(Qt::AlignRight | Qt::AlignVCenter);
  if (role != Qt::DisplayRole) return {};
  if (section == 0) return Tx(viewtext::kTimeColumn, "Time");
  const auto c = static_cast<size_t>(section - 1);
  return c < captions_.size() ? captions_[c] : QString();
}

// The table view.

TMsrTableView::TMsrTableView(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QHBoxLayout;
  first_ = new QPushButton(this);
  previous_ = new QPushButton(this);
  next_ = new QPushButton(this);
  refresh_ = new QPushButton(this);
  label_ = new QLabel(this);
  bar->addWidget(first_);
  bar->addWidget(previous_);
  bar->addWidget(next_);
  bar->addWidget(refresh_);
  bar->addWidget(label_, 1);
  layout->addLayout(bar);
  table_ = new QTableView(this);
  table_->setModel(&model_);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Uniform rows: a page of a million rows stays quick to scroll.
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 4);
  table_->verticalHeader()->hide();
  layout->addWidget(table_, 1);
  connect(first_, &QPushButton::clicked, this, &TMsrTableView::FirstPage);
  connect(previous_, &QPushButton::clicked, this, &TMsrTableView::PreviousPage);
  connect(next_, &QPushButton::clicked, this, &TMsrTableView::NextPage);
  // The page shown built again (a recording goes on).
  connect(refresh_, &QPushButton::clicked, this, [this] { BuildPage(shownFrom_, true); });
  connect(table_->horizontalHeader(), &QHeaderView::sectionResized, this, [this](int section, int, int size) {
    if (applyingWidths_) return;
    if (static_cast<size_t>(section) >= widths_.size()) widths_.resize(section + 1, 0);
    widths_[section] = size;
  });
  Retranslate();
}

void TMsrTableView::Retranslate() {
  first_->setText(Tx(0x4F00010, "First page"));
  previous_->setText(Tx(0x4F00011, "Previous page"));
  next_->setText(Tx(0x4F00012, "Next page"));
  refresh_->setText(Tx(0x4F00013, "Refresh"));
  UpdateLabel();
  model_.headerDataChanged(Qt::Horizontal, 0, model_.columnCount() - 1);
}

void TMsrTableView::Rebuild(TMeasurement* m, const TMsrViewParams& params, bool keepPage, bool showLimit) {
  if (m != measurement_) keepPage = false;
  measurement_ = m;
  params_ = params;
  if (!keepPage) {
    pageStarts_.clear();
    shownFrom_ = 0;
  }
  BuildPage(shownFrom_, showLimit);
}

void TMsrTableView::BuildPage(double from, bool showLimit) {
  std::vector<TRecordingReader*> readers;
  std::vector<std::unique_ptr<TRecordingReader>> fileReaders;
  std::vector<QString> captions;
  TTablePage page;
  if (measurement_) {
    // A live recorder belongs to the poller of its session, which writes
    // it and flushes it: the table reads its file on a reader of its own
    // (what has been flushed, at most the flush interval behind) instead of
    // pausing the pollers, which would wait for their exchanges on the line.
    // Off-line and imported recordings are read through their recorders.
    for (const auto& meter : measurement_->Meters()) {
      // The heading names the unit when the value has one.
      const TValueProvider* provider = meter->Provider();
      const QString unit = provider ? Q(provider->Unit()).trimmed() : QString();
      captions.push_back(Q(meter->DisplayCaption()) + (unit.isEmpty() ? QString() : " [" + unit + "]"));
      TRecorder& r = meter->Recorder();
      if (!r.IsOpen()) {
        readers.push_back(nullptr);
      } else if (!meter->HasProvider()) {
        readers.push_back(&r.Reader());
      } else {
        fileReaders.push_back(std::make_unique<TRecordingReader>());
        readers.push_back(fileReaders.back()->Open(r.Path()) ? fileReaders.back().get() : nullptr);
      }
    }
    TTableBuilder builder(params_, readers);
    if (from == 0) from = builder.Range().first;
    shownFrom_ = from;
    page = builder.BuildPage(from);
  }
  const bool cut = page.CapacityExceeded;
  model_.SetPage(std::move(page), std::move(captions), params_.TableDecimalCount);
  ApplyWidths();
  UpdateLabel();
  if (cut && showLimit) core::UI().ShowWarning(kTableCapacityMessage);
}

void TMsrTableView::ApplyWidths() {
  applyingWidths_ = true;
  for (int c = 0; c < model_.columnCount(); ++c) {
    const int chosen = static_cast<size_t>(c) < widths_.size() ? widths_[c] : 0;
    // The time column is wide enough for a whole time stamp in this font.
    const int timeWidth =
        std::max(kTimeColumnWidth, table_->fontMetrics().horizontalAdvance("2026-12-31 23:59:59.999") + 12);
    table_->setColumnWidth(c, chosen > 0 ? chosen : c == 0 ? timeWidth : kValueColumnWidth);
  }
  applyingWidths_ = false;
}

void TMsrTableView::UpdateLabel() {
  const TTablePage& p = model_.Page();
  if (p.Rows() == 0) label_->setText(QString());
  else
    label_->setText(Fill(Tx(viewtext::kPageLabel, "Page: %s - %s"),
                         {TMsrTableModel::TimeText(p.Times.front()), TMsrTableModel::TimeText(p.Times.back())}));
  first_->setEnabled(!pageStarts_.empty());
  previous_->setEnabled(!pageStarts_.empty());
  next_->setEnabled(p.NextFrom != 0);
}

void TMsrTableView::FirstPage() {
  pageStarts_.clear();
  BuildPage(0, true);
}

void TMsrTableView::NextPage() {
  const double next = model_.Page().NextFrom;
  if (next == 0) return;
  pageStarts_.push_back(shownFrom_);
  BuildPage(next, true);
}

void TMsrTableView::PreviousPage() {
  if (pageStarts_.empty()) return;
  const double from = pageStarts_.back();
  pageStarts_.pop_back();
  BuildPage(from, true);
}

QString TMsrTableView::ExportPage(const QString& path, const TCsvOptions& options) const {
  std::vector<std::string> captions;
  for (const QString& c : model_.Captions()) captions.push_back(S(c));
  return Q(ExportTablePageCsv(model_.Page(), captions, params_.TableDecimalCount, options, S(path)));
}

// Indicators.

TIndicatorWidget::TIndicatorWidget(TValueMeter& meter, QWidget* parent) : QWidget(parent), meter_(meter) {
  setMinimumSize(160, 120);
}

bool TIndicatorWidget::Poll() {
  // A listener of its recorder: the value is read again only after the
  // provider gave the recorder a new one (or once, at first).
  // A recorder not attached to its provider hears nothing: it is read
  // every time.
  const TMeterState st = meter_.State();
  const bool listens = st == TMeterState::Attached || st == TMeterState::Recording ||
                       st == TMeterState::StartRequested || st == TMeterState::StopRequested;
  const std::uint64_t received = meter_.ValuesReceived();
  if (listens && polled_ && received == lastReceived_) return false;
  polled_ = true;
  lastReceived_ = received;
  TIndicatorLook look;
  TValueRecord sample;
  std::string unit, text;
  int decimals = meter_.DecCount;
  if (const TValueProvider* p = meter_.Provider()) {
    sample = p->Current();
    unit = p->Unit();
    text = p->Text();
  } else {
    sample = meter_.Recorder().Last();
  }
  look.Text = IndicatorText(meter_.DisplayFlags, false, decimals, sample, unit, text,
                            locale().decimalPoint().isEmpty() ? '.' : locale().decimalPoint().at(0).toLatin1());
  look.Value = sample.Value;
  look.Status = sample.Status;
  look.Status2 = sample.Status2;
  if (!state_.Update(look)) return false;
  ++repaints_;
  update();
  return true;
}

std::vector<double> RoundTicks(double lo, double hi, int maxCount) {
  std::vector<double> ticks;
  if (!(hi > lo) || maxCount < 2 || !std::isfinite(lo) || !std::isfinite(hi)) return ticks;
  // Up the ladder of round steps (1, 2, 5 times a power of ten) from one
  // that surely gives too many marks, to the first that gives few enough.
  double power = std::pow(10.0, std::floor(std::log10((hi - lo) / maxCount)));
  for (int rung = 0;; rung = (rung + 1) % 3) {
    const double step = power * (rung == 0 ? 1 : rung == 1 ? 2 : 5);
    if (rung == 2) power *= 10;
    ticks.clear();
    for (double k = std::ceil(lo / step - 1e-9); k * step <= hi + step * 1e-9; k += 1) {
      ticks.push_back(k * step);
      if (static_cast<int>(ticks.size()) > maxCount) break;
    }
    if (static_cast<int>(ticks.size()) <= maxCount) return ticks;
  }
}

namespace {

// The font, from base, in which text fits box: as large as the box's
// height allows (up to maxPoints), smaller until the text fits its width.
QFont FittedFont(QFont base, const QString& text, QSizeF box, double maxPoints) {
  double pt = std::max(6.0, std::min(maxPoints, box.height() * 0.55));
  base.setPointSizeF(pt);
  for (int i = 0; i < 40 && pt > 6; ++i) {
    const QFontMetricsF fm(base);
    if (fm.horizontalAdvance(text) <= box.width() && fm.height() <= box.height()) break;
    pt = std::max(6.0, pt * 0.9);
    base.setPointSizeF(pt);
  }
  return base;
}

// A scale mark's text: as many decimals as the step between marks needs.
QString TickLabel(double value, double step) {
  const int decimals = step >= 1 ? 0 : std::clamp(static_cast<int>(std::ceil(-std::log10(step) - 1e-9)), 0, 6);
  return QString::number(std::abs(value) < step * 1e-6 ? 0.0 : value, 'f', decimals);
}

// The dial's scale: a tick and a number at each round value of the range,
// inside the arc.
void DrawDialScale(QPainter& p, const QRectF& dial, float lo, float hi, const QColor& color) {
  const QPointF c = dial.center();
  const double r = dial.width() / 2;
  QFont small = p.font();
  small.setPointSizeF(std::max(6.0, r / 9));
  p.save();
  p.setFont(small);
  p.setPen(color);
  const QFontMetricsF fm(small);
  const auto ticks = RoundTicks(lo, hi, 6);
  const double step = ticks.size() > 1 ? ticks[1] - ticks[0] : 1;
  for (double v : ticks) {
    const double share = (v - lo) / (static_cast<double>(hi) - lo);
    const double angle = M_PI * (1 - share);
    const QPointF dir(std::cos(angle), -std::sin(angle));
    p.drawLine(c + dir * r * 0.88, c + dir * r);
    const QString label = TickLabel(v, step);
    const QPointF at = c + dir * r * 0.7;
    const double w = fm.horizontalAdvance(label);
    p.drawText(QRectF(at.x() - w / 2, at.y() - fm.height() / 2, w, fm.height()), Qt::AlignCenter, label);
  }
  p.restore();
}

// A vertical scale left of column (a tank's vessel, a thermometer's
// column): a tick and a number at each round value of the range.
void DrawColumnScale(QPainter& p, const QRectF& column, float lo, float hi, const QColor& color) {
  QFont small = p.font();
  small.setPointSizeF(std::max(6.0, std::min(9.0, column.height() / 16)));
  p.save();
  p.setFont(small);
  p.setPen(color);
  const QFontMetricsF fm(small);
  const int fit = std::max(2, static_cast<int>(column.height() / (fm.height() * 1.5)));
  const auto ticks = RoundTicks(lo, hi, std::min(fit, 8));
  const double step = ticks.size() > 1 ? ticks[1] - ticks[0] : 1;
  for (double v : ticks) {
    const double y = column.bottom() - (v - lo) / (static_cast<double>(hi) - lo) * column.height();
    p.drawLine(QPointF(column.left() - 5, y), QPointF(column.left(), y));
    const QString label = TickLabel(v, step);
    const double w = fm.horizontalAdvance(label);
    p.drawText(QRectF(column.left() - 8 - w, y - fm.height() / 2, w, fm.height()), Qt::AlignRight | Qt::AlignVCenter,
               label);
  }
  p.restore();
}

}  // namespace

void TIndicatorWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = rect().adjusted(6, 4, -6, -4);
  p.fillRect(rect(), palette().base());
  p.setPen(palette().text().color());
  const TIndicatorLook& look = state_.Look();
  const QString text = Q(look.Text);
  const QString caption = Q(meter_.DisplayCaption());
  const float lo = meter_.MinValue, hi = meter_.MaxValue;
  double frac = 0;
  const bool valid = IsValidValue(look.Value) && hi > lo;
  // Beyond the scale: the needle or the level stays at the end, with a mark.
  int off = 0;
  if (valid) {
    const double raw = (static_cast<double>(look.Value) - lo) / (static_cast<double>(hi) - lo);
    off = raw > 1 ? 1 : raw < 0 ? -1 : 0;
    frac = std::clamp(raw, 0.0, 1.0);
  }
  const QFontMetricsF captionMetrics(font());
  p.drawText(QRectF(r.left(), r.top(), r.width(), 18), Qt::AlignHCenter,
             captionMetrics.elidedText(caption, Qt::ElideRight, r.width()));
  const QRectF body(r.left(), r.top() + 20, r.width(), r.height() - 20);
  // The value's text under a dial, tank or thermometer: one line, fitted.
  const QRectF textLine(body.left(), body.bottom() - 22, body.width(), 22);
  auto drawValue = [&](const QRectF& box, double maxPoints) {
    p.save();
    p.setFont(FittedFont(font(), text, box.size(), maxPoints));
    p.drawText(box, Qt::AlignCenter, text);
    textBounds_ = p.boundingRect(box, Qt::AlignCenter, text);
    p.restore();
  };
  auto offMark = [&](const QRectF& at) {
    if (!off) return;
    p.save();
    p.setPen(Qt::red);
    p.drawText(at, Qt::AlignCenter, QString::fromUtf8(off > 0 ? "\u25B2" : "\u25BC"));
    p.restore();
  };
  switch (meter_.IndicatorMode) {
    case 1: {  // dial: a half circle with its scale and a needle
      const double side = std::min(body.width(), (body.height() - 24) * 2);
      const QRectF dial(body.center().x() - side / 2, body.top() + 2, side, side);
      p.drawArc(dial, 0, 180 * 16);
      if (hi > lo) DrawDialScale(p, dial, lo, hi, palette().text().color());
      if (valid) {
        const double angle = M_PI * (1 - frac);
        const QPointF c = dial.center();
        p.setPen(QPen(off ? QColor(200, 0, 0) : QColor(Qt::red), 2));
        p.drawLine(c, c + QPointF(std::cos(angle) * side / 2 * 0.9, -std::sin(angle) * side / 2 * 0.9));
        p.setPen(palette().text().color());
        offMark(QRectF(off > 0 ? dial.right() - 16 : dial.left(), dial.center().y() - 18, 16, 16));
      }
      drawValue(textLine, 18);
      break;
    }
    case 2: {  // tank: a vessel filled to the value
      const QRectF tank(body.center().x() - body.width() / 6, body.top(), body.width() / 3, body.height() - 24);
      p.drawRect(tank);
      if (hi > lo) DrawColumnScale(p, tank, lo, hi, palette().text().color());
      if (valid) p.fillRect(QRectF(tank.left(), tank.bottom() - tank.height() * frac, tank.width(), tank.height() * frac),
                            QColor(70, 130, 220));
      offMark(QRectF(tank.right() + 2, off > 0 ? tank.top() : tank.bottom() - 16, 16, 16));
      drawValue(textLine, 18);
      break;
    }
    case 3: {  // thermometer: a column over a bulb
      const double w = 12, bulb = 24;
      const QRectF column(body.center().x() - w / 2, body.top(), w, body.height() - 24 - bulb);
      p.drawRect(column);
      if (hi > lo) DrawColumnScale(p, column, lo, hi, palette().text().color());
      p.setBrush(Qt::red);
      p.drawEllipse(QRectF(body.center().x() - bulb / 2, column.bottom(), bulb, bulb));
      if (valid) p.fillRect(QRectF(column.left(), column.bottom() - column.height() * frac, w, column.height() * frac), Qt::red);
      p.setBrush(Qt::NoBrush);
      offMark(QRectF(column.right() + 2, off > 0 ? column.top() : column.bottom() - 16, 16, 16));
      drawValue(textLine, 18);
      break;
    }
    default:  // numeric (and the kept modes 4 to 7): as large as fits
      drawValue(body, 72);
      break;
  }
}

void TIndicatorWidget::contextMenuEvent(QContextMenuEvent* event) {
  // The choice is acted on after the menu closed: it may rebuild the
  // indicators, this one among them.
  QMenu menu(this);
  const QString names[] = {Tx(0x4F00020, "Numeric"), Tx(0x4F00021, "Dial"), Tx(0x4F00022, "Tank"),
                           Tx(0x4F00023, "Thermometer")};
  QAction* modes[4];
  for (int mode = 0; mode < 4; ++mode) {
    modes[mode] = menu.addAction(names[mode]);
    modes[mode]->setCheckable(true);
    modes[mode]->setChecked(meter_.IndicatorMode == mode);
  }
  menu.addSeparator();
  const bool connected = meter_.Session() && meter_.Session()->IsConnected();
  QAction* tare = menu.addAction(Tx(0x4F00024, "Tare"));
  QAction* clear = menu.addAction(Tx(0x4F00025, "Clear tare"));
  tare->setEnabled(connected);
  clear->setEnabled(connected);
  QAction* chosen = menu.exec(event->globalPos());
  if (!chosen) return;
  for (int mode = 0; mode < 4; ++mode)
    if (chosen == modes[mode]) {
      meter_.IndicatorMode = static_cast<std::uint8_t>(mode);
      update();
      emit ModeChanged();
    }
  if (chosen == tare || chosen == clear) emit TareRequested(&meter_, chosen == clear);
}

TIndicatorView::TIndicatorView(QWidget* parent) : QWidget(parent) {
  new QGridLayout(this);
  // The values are read at most at this rate while the view is shown (the
  // providers change on their pollers; a repaint follows only a change).
  timer_ = new QTimer(this);
  timer_->setInterval(kIndicatorStepMs);
  connect(timer_, &QTimer::timeout, this, [this] {
    if (isVisible()) Poll();
  });
  timer_->start();
}

void TIndicatorView::SetMeasurement(TMeasurement* m) {
  auto* grid = static_cast<QGridLayout*>(layout());
  // Later, not now: the change may come from an indicator's own context
  // menu, which is still running.
  for (TIndicatorWidget* w : indicators_) {
    grid->removeWidget(w);
    w->hide();
    w->deleteLater();
  }
  indicators_.clear();
  measurement_ = m;
  if (!m) return;
  const int count = static_cast<int>(m->Meters().size());
  const int columns = std::max(1, static_cast<int>(std::ceil(std::sqrt(count))));
  for (int i = 0; i < count; ++i) {
    auto* w = new TIndicatorWidget(*m->Meters()[i], this);
    grid->addWidget(w, i / columns, i % columns);
    // Queued: the window's reaction may replace the indicator that asks.
    connect(w, &TIndicatorWidget::ModeChanged, this, &TIndicatorView::IndicatorModeChanged, Qt::QueuedConnection);
    connect(w, &TIndicatorWidget::TareRequested, this, &TIndicatorView::TareRequested, Qt::QueuedConnection);
    indicators_.push_back(w);
  }
  Poll();
}

void TIndicatorView::Poll() {
  std::vector<std::pair<TValueMeter*, float>> fits;
  for (TIndicatorWidget* w : indicators_) {
    w->Poll();
    // A value new to the measurement takes its scale from its first value.
    const float v = w->Value();
    if (w->Meter().RangeFromData && IsValidValue(v)) fits.emplace_back(&w->Meter(), v);
  }
  // After the loop: the change's notice builds the indicators again.
  if (measurement_)
    for (const auto& [meter, v] : fits) measurement_->FitMeterRange(*meter, v, v);
}

}  // namespace tarvio::gui
