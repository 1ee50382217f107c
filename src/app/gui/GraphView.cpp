#include "app/gui/GraphView.h"

#include <QDateTime>
#include <QFontMetrics>
#include <QSaveFile>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QToolTip>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <optional>

#include "app/gui/GuiText.h"
#include "measure/Value.h"

namespace tarvio::gui {

namespace {

using measure::kSecondsPerDay;

// Geometry of the panels, in pixels.
constexpr int kAxisWidth = 58;       // a Y axis with its numbers
constexpr int kMargin = 8;           // right edge without an axis
constexpr int kLegendWidth = 160;
constexpr int kLegendRow = 16;
constexpr int kTitleHeight = 18;
constexpr int kTimeAxisHeight = 20;  // one line of time labels under their ticks
constexpr int kDateLineHeight = 14;
constexpr int kMinPanelHeight = 24;
constexpr int kPlotPad = 4;
constexpr int kTopPad = 9;           // room for the top value label without a title
constexpr int kTickLength = 3;
// The automatic grids: time lines at least this far apart, value lines
// about this far.
constexpr double kMinTimeGridPx = 90;
constexpr double kValueGridPx = 32;
constexpr int kMaxValueGridLines = 200;
// One wheel notch moves the time axis by this part of the time span.
constexpr double kWheelShare = 0.1;

// A recorder's colour as drawn on white: a light colour (yellow, the pale
// ones of the palette) is drawn darker so that its curve can be read.
QColor ColorOf(const measure::TValueMeter& m) {
  std::int32_t c = m.Color;
  if (c == measure::kColorNotAssigned) c = m.ColorIndex >= 0 ? measure::ColorOfIndex(m.ColorIndex) : 0;
  const QColor color(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
  const double luminance = (0.299 * color.red() + 0.587 * color.green() + 0.114 * color.blue()) / 255;
  return luminance > 0.5 ? color.darker(100 + static_cast<int>((luminance - 0.45) * 300)) : color;
}

// The unit of a recorder's value ("" without provider or unit).
QString UnitOf(const measure::TValueMeter& m) {
  const measure::TValueProvider* p = m.Provider();
  return p ? Q(p->Unit()).trimmed() : QString();
}

// A day count is the local wall clock already: shown as it is, with no zone
// applied again.
QDateTime ToDateTime(double days) {
  return QDateTime::fromMSecsSinceEpoch(
      static_cast<qint64>(std::llround((days - measure::kUnixEpochDays) * kSecondsPerDay * 1000.0)), Qt::UTC);
}

// 1, 2 or 5 times a power of ten, at least x.
double NiceStep(double x) {
  if (!(x > 0)) return 1;
  const double p = std::pow(10.0, std::floor(std::log10(x)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * p >= x * (1 - 1e-9)) return m * p;
  return 10 * p;
}

// Time grid steps in seconds that read well on a clock.
double TimeStep(double minSeconds) {
  static constexpr double kSteps[] = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30,
                                      60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400,
                                      172800, 432000, 864000};
  for (double s : kSteps)
    if (s >= minSeconds) return s;
  return 86400 * std::ceil(minSeconds / 86400);
}

int DecimalsOf(double step) {
  if (!(step > 0)) return 0;
  return std::clamp(static_cast<int>(std::ceil(-std::log10(step) - 1e-9)), 0, 6);
}

struct TScale {
  double Lo = 0, Hi = 100;
  QColor Color = Qt::black;
  int Decimals = -1;  // the recorder's; -1 from the grid step
  // Unclamped: off-scale values lie outside the plot.
  double Y(double v, const QRectF& plot) const {
    const double y = plot.bottom() - (v - Lo) / (Hi - Lo) * plot.height();
    return std::clamp(y, -1e5, 1e5);
  }
};

TScale RangeScale(float lo, float hi) {
  TScale s;
  s.Lo = lo;
  s.Hi = hi;
  if (!(s.Hi > s.Lo)) s.Hi = s.Lo + 1;
  return s;
}

// The graph's range: the union of its recorders' display ranges (with
// AutoRange), else the range it keeps.
TScale GraphScale(const measure::TMsrGraph& g) {
  if (!g.AutoRange || g.Meters().empty()) return RangeScale(g.RangeMin, g.RangeMax);
  float lo = g.Meters().front()->MinValue, hi = g.Meters().front()->MaxValue;
  for (const measure::TValueMeter* m : g.Meters()) {
    lo = std::min(lo, m->MinValue);
    hi = std::max(hi, m->MaxValue);
  }
  return RangeScale(lo, hi);
}

TScale MeterScale(const measure::TValueMeter& m, const std::optional<std::pair<double, double>>& fit) {
  TScale s = fit ? RangeScale(static_cast<float>(fit->first), static_cast<float>(fit->second))
                 : RangeScale(m.MinValue, m.MaxValue);
  s.Color = ColorOf(m);
  s.Decimals = m.DecCount;
  return s;
}

// The graph's scale: a zoomed or followed range, else its own.
TScale ScaleOf(const std::optional<std::pair<double, double>>& range, const measure::TMsrGraph& g) {
  return range ? RangeScale(static_cast<float>(range->first), static_cast<float>(range->second)) : GraphScale(g);
}

// The lowest and highest value of a sampled curve, if it has any.
std::optional<std::pair<double, double>> DataRange(std::span<const measure::TCurveColumn> cols) {
  std::optional<std::pair<double, double>> r;
  for (const measure::TCurveColumn& c : cols) {
    if (c.Count == 0) continue;
    if (!r) r.emplace(c.Min, c.Max);
    r->first = std::min<double>(r->first, c.Min);
    r->second = std::max<double>(r->second, c.Max);
  }
  return r;
}

// A fitted range with a twentieth of its span free on either side.
std::pair<double, double> Padded(std::pair<double, double> r) {
  double pad = (r.second - r.first) / 20;
  if (!(pad > 0)) pad = std::max(std::abs(r.second) / 20, 0.5);
  return {r.first - pad, r.second + pad};
}

// A range that follows the data: padded, then widened to whole steps of a
// round size so that the scale keeps still while the curve moves inside.
std::pair<double, double> Followed(std::pair<double, double> r) {
  const auto [lo, hi] = Padded(r);
  const double step = NiceStep((hi - lo) / 5);
  if (!(step > 0) || !std::isfinite(step)) return {lo, hi};
  return {std::floor(lo / step) * step, std::ceil(hi / step) * step};
}

QString GraphName(const measure::TMsrGraph& g, int index) {
  if (!g.Name.empty()) return Q(g.Name);
  return Tx(0x4000002, "Graph %d").replace("%d", QString::number(index + 1));
}

// A recorder's hint in the legend: its caption and display range.
QString LegendHint(const measure::TValueMeter& m) {
  const int d = m.DecCount;
  return Q(m.DisplayCaption()) + "\n" + QString::asprintf("Min: %.*f", d, static_cast<double>(m.MinValue)) + "\n" +
         QString::asprintf("Max: %.*f", d, static_cast<double>(m.MaxValue));
}

}  // namespace

namespace graph {

QString ClockText(double days, const char* format) { return ToDateTime(days).toString(QString::fromLatin1(format)); }

std::optional<float> ValueAt(std::span<const measure::TCurveColumn> columns, double time, double columnDays) {
  // The samples the columns keep, in time order: the first and the last of
  // each; a break lies before a column's first.
  struct TPoint {
    double time;
    float value;
    bool breakBefore;
  };
  std::vector<TPoint> points;
  points.reserve(columns.size() * 2);
  for (const auto& c : columns) {
    if (c.Count <= 0) continue;
    points.push_back({c.FirstTime, c.First, c.BreakBefore});
    if (c.LastTime > c.FirstTime) points.push_back({c.LastTime, c.Last, false});
  }
  if (points.empty() || time < points.front().time) return std::nullopt;
  // After the last sample (the live end): that sample, for a moment.
  if (time >= points.back().time) {
    if (time - points.back().time <= 2 * columnDays) return points.back().value;
    return std::nullopt;
  }
  const auto next = std::upper_bound(points.begin(), points.end(), time,
                                     [](double t, const TPoint& p) { return t < p.time; });
  const TPoint& b = *next;
  const TPoint& a = *(next - 1);
  if (time == a.time) return a.value;
  if (b.breakBefore) return std::nullopt;  // a gap of the recording
  const double f = (time - a.time) / (b.time - a.time);
  return static_cast<float>(a.value + (b.value - a.value) * f);
}

}  // namespace graph

struct TGraphView::TPanel {
  int Graph = 0;
  const measure::TMsrGraph* G = nullptr;
  measure::TGraphCfg Cfg;
  QRect Rect, Title, Plot, Legend;
};

TGraphView::TGraphView(QWidget* parent) : QWidget(parent) {
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setMinimumSize(200, 120);
  setAttribute(Qt::WA_OpaquePaintEvent);
  followButton_ = new QToolButton(this);
  followButton_->setText(QString::fromUtf8("\u25B6|"));
  followButton_->setAutoRaise(true);
  followButton_->hide();
  connect(followButton_, &QToolButton::clicked, this, [this] { SetFollowsEnd(true); });
  Retranslate();
}

TGraphView::~TGraphView() = default;

void TGraphView::Retranslate() {
  followButton_->setToolTip(Tx(0x4E00001, "Follow the end of the recording"));
  update();
}

void TGraphView::SetMeasurement(measure::TMeasurement* measurement) {
  // The layout may have changed (graphs and recorders gone): the fit too.
  fitGraph_.clear();
  fitMeter_.clear();
  zoomHistory_.clear();
  if (measurement != measurement_) {
    samplers_.clear();
    lastTime_ = firstTime_ = 0;
    SetFollowsEnd(true);
  }
  measurement_ = measurement;
  Refresh();
}

void TGraphView::SetParams(const measure::TMsrViewParams& params) {
  params_ = params;
  params_.TimeScope = std::clamp(params_.TimeScope, 1, measure::kMaxTimeScopeS);
  update();
}

void TGraphView::SetGraphConfigs(const measure::TMsrCfg& cfg) {
  cfg_ = cfg;
  // The zoom the window kept comes back with it.
  fitGraph_.clear();
  fitMeter_.clear();
  for (size_t i = 0; measurement_ && i < cfg_.Graphs.size() && i < measurement_->Graphs().size(); ++i) {
    const measure::TGraphCfg& c = cfg_.Graphs[i];
    const measure::TMsrGraph* g = measurement_->Graphs()[i].get();
    if (c.Zoom) fitGraph_[g] = *c.Zoom;
    for (const auto& [index, zoom] : {std::pair{c.LeftValue, c.LeftZoom}, std::pair{c.RightValue, c.RightZoom}})
      if (zoom && index >= 0 && static_cast<size_t>(index) < g->Meters().size())
        fitMeter_[g->Meters()[static_cast<size_t>(index)]] = *zoom;
  }
  Refresh();
}

measure::TMsrCfg TGraphView::GraphConfigs() const {
  measure::TMsrCfg cfg = cfg_;
  if (!measurement_) return cfg;
  // The zoom of the view now, with each graph's configuration.
  const auto& graphs = measurement_->Graphs();
  for (size_t i = cfg.Graphs.size(); i < graphs.size(); ++i) cfg.Graphs.push_back(CfgOf(i));
  auto zoomOf = [](const auto& fits, const auto* key) -> measure::TGraphCfg::TZoom {
    const auto it = fits.find(key);
    if (it == fits.end()) return std::nullopt;
    return it->second;
  };
  for (size_t i = 0; i < cfg.Graphs.size() && i < graphs.size(); ++i) {
    measure::TGraphCfg& c = cfg.Graphs[i];
    const measure::TMsrGraph* g = graphs[i].get();
    c.Zoom = zoomOf(fitGraph_, g);
    auto meterZoom = [&](int index) -> measure::TGraphCfg::TZoom {
      if (index < 0 || static_cast<size_t>(index) >= g->Meters().size()) return std::nullopt;
      return zoomOf(fitMeter_, g->Meters()[static_cast<size_t>(index)]);
    };
    c.LeftZoom = meterZoom(c.LeftValue);
    c.RightZoom = meterZoom(c.RightValue);
  }
  return cfg;
}

std::optional<TGraphView::TRange> TGraphView::GraphRangeOf(const measure::TMsrGraph& g) const {
  if (const auto f = fitGraph_.find(&g); f != fitGraph_.end()) return f->second;
  if (const auto a = autoGraph_.find(&g); a != autoGraph_.end()) return a->second;
  return std::nullopt;
}

std::optional<TGraphView::TRange> TGraphView::MeterRangeOf(const measure::TValueMeter& m) const {
  if (const auto f = fitMeter_.find(&m); f != fitMeter_.end()) return f->second;
  if (const auto a = autoMeter_.find(&m); a != autoMeter_.end()) return a->second;
  return std::nullopt;
}

void TGraphView::FitRanges(const std::function<bool(const TPanel&)>& which,
                           std::pair<double, double> (*shape)(std::pair<double, double>),
                           std::map<const measure::TMsrGraph*, TRange>& graphs,
                           std::map<const measure::TValueMeter*, TRange>& meters) {
  const auto [from, to] = TimeWindow();
  for (const TPanel& panel : Layout(size())) {
    if (!which(panel)) continue;
    const int columns = std::max(1, panel.Plot.width());
    const auto& shown = panel.G->Meters();
    const int n = static_cast<int>(shown.size());
    std::optional<TRange> graphRange;
    for (int i = 0; i < n; ++i) {
      measure::TValueMeter* m = shown[static_cast<size_t>(i)];
      measure::TCurveSampler* s = SamplerOf(samplers_, *m);
      if (!s) continue;
      const auto r = DataRange(s->Sample(from, to, columns));
      if (!r) continue;
      if (i == panel.Cfg.LeftValue || i == panel.Cfg.RightValue) {
        meters[m] = shape(*r);
      } else if (!graphRange) {
        graphRange = *r;
      } else {
        graphRange->first = std::min(graphRange->first, r->first);
        graphRange->second = std::max(graphRange->second, r->second);
      }
    }
    if (graphRange) graphs[panel.G] = shape(*graphRange);
  }
}

measure::TGraphCfg TGraphView::CfgOf(size_t graph) const {
  if (graph < cfg_.Graphs.size()) return cfg_.Graphs[graph];
  measure::TGraphCfg c;
  if (measurement_ && graph < measurement_->Graphs().size()) c.Height = measurement_->Graphs()[graph]->ActualHeight;
  return c;
}

measure::TCurveSampler* TGraphView::SamplerOf(TSamplers& samplers, measure::TValueMeter& meter) {
  const std::string path = meter.FilePath();
  if (path.empty()) return nullptr;
  auto& s = samplers[&meter];
  if (!s) s = std::make_unique<measure::TCurveSampler>();
  // Recordings stored with reduced samples have long times between samples
  // that are runs of equal values, not holes.
  s->SetFindHoles(measurement_->Manager().Environment().RecorderOptions.Mode == measure::TStorageMode::All);
  if (!s->Open(path)) return nullptr;
  return s.get();
}

void TGraphView::UpdateEnd() {
  lastTime_ = 0;
  firstTime_ = 0;
  if (!measurement_) return;
  for (const auto& m : measurement_->Meters()) {
    measure::TCurveSampler* s = SamplerOf(samplers_, *m);
    if (!s) continue;
    const double last = s->LastTime();
    if (last == 0) continue;
    lastTime_ = std::max(lastTime_, last);
    const double first = s->FirstTime();
    if (first > 0 && (firstTime_ == 0 || first < firstTime_)) firstTime_ = first;
  }
}

void TGraphView::Refresh() {
  // Recorders that left the measurement take their curves with them.
  if (!measurement_) {
    samplers_.clear();
  } else {
    for (auto it = samplers_.begin(); it != samplers_.end();) {
      const bool held = std::any_of(measurement_->Meters().begin(), measurement_->Meters().end(),
                                    [&](const auto& m) { return m.get() == it->first; });
      it = held ? std::next(it) : samplers_.erase(it);
    }
  }
  UpdateEnd();
  // The new samples are read now, at the size the next frame has, so that
  // painting finds them read (a hidden view reads when it is first painted,
  // at the size it is shown with).
  const auto [from, to] = TimeWindow();
  // A value new to its graph takes its range from its first samples.
  std::vector<std::pair<measure::TValueMeter*, std::pair<double, double>>> fits;
  for (const TPanel& panel : isVisible() ? Layout(size()) : std::vector<TPanel>{}) {
    const int columns = std::max(1, panel.Plot.width());
    for (measure::TValueMeter* m : panel.G->Meters())
      if (measure::TCurveSampler* s = SamplerOf(samplers_, *m)) {
        const auto cols = s->Sample(from, to, columns);
        if (m->RangeFromData)
          if (const auto r = DataRange(cols)) fits.emplace_back(m, *r);
      }
  }
  // After the loop: the change's notice rebuilds the views.
  for (const auto& [m, r] : fits)
    measurement_->FitMeterRange(*m, static_cast<float>(r.first), static_cast<float>(r.second));
  if (isVisible()) FollowData();
  update();
}

void TGraphView::PushZoom() {
  zoomHistory_.push_back({params_.TimeScope, followsEnd_, viewEnd_, fitGraph_, fitMeter_});
  if (zoomHistory_.size() > 50) zoomHistory_.erase(zoomHistory_.begin());
}

void TGraphView::ZoomToBox(QRect box) {
  box = box.normalized();
  const auto panels = Layout(size());
  const auto it = std::find_if(panels.begin(), panels.end(), [&](const TPanel& p) { return p.Plot.contains(box.center()); });
  if (it == panels.end() || box.width() < 3 || box.height() < 3) return;
  const TPanel& panel = *it;
  box = box.intersected(panel.Plot);
  PushZoom();
  // Time: the box's width.
  const double t0 = TimeAt(box.left()), t1 = TimeAt(box.right());
  SetFollowsEnd(false);
  params_.TimeScope = std::clamp(static_cast<int>(std::lround((t1 - t0) * kSecondsPerDay)), 1, measure::kMaxTimeScopeS);
  viewEnd_ = t1;
  // Values: each scale of the graph to the box's height.
  const QRectF plot = panel.Plot;
  auto toBox = [&](double lo, double hi) {
    const auto v = [&](double y) { return lo + (plot.bottom() - y) / plot.height() * (hi - lo); };
    return TRange{v(box.bottom() + 1), v(box.top())};
  };
  const TScale graphScale = ScaleOf(GraphRangeOf(*panel.G), *panel.G);
  fitGraph_[panel.G] = toBox(graphScale.Lo, graphScale.Hi);
  const auto& meters = panel.G->Meters();
  for (int i : {panel.Cfg.LeftValue, panel.Cfg.RightValue}) {
    if (i < 0 || i >= static_cast<int>(meters.size())) continue;
    const measure::TValueMeter* m = meters[static_cast<size_t>(i)];
    const TScale s = MeterScale(*m, MeterRangeOf(*m));
    fitMeter_[m] = toBox(s.Lo, s.Hi);
  }
  update();
}

void TGraphView::ZoomToFit() {
  PushZoom();
  fitGraph_.clear();
  fitMeter_.clear();
  FitRanges([](const TPanel&) { return true; }, Padded, fitGraph_, fitMeter_);
  update();
}

void TGraphView::ZoomBack() {
  if (zoomHistory_.empty()) {
    fitGraph_.clear();
    fitMeter_.clear();
    update();
    return;
  }
  TZoomState z = std::move(zoomHistory_.back());
  zoomHistory_.pop_back();
  params_.TimeScope = z.TimeScope;
  fitGraph_ = std::move(z.FitGraph);
  fitMeter_ = std::move(z.FitMeter);
  viewEnd_ = z.ViewEnd;
  if (z.FollowsEnd) {
    SetFollowsEnd(true);
  } else {
    SetFollowsEnd(false);
    viewEnd_ = z.ViewEnd;
  }
  update();
}

bool TGraphView::FollowsEnd() const { return followsEnd_; }

void TGraphView::SetFollowsEnd(bool on) {
  if (on == followsEnd_) return;
  if (!on) viewEnd_ = TimeWindow().second;
  followsEnd_ = on;
  followButton_->setVisible(!on);
  PlaceFollowButton();
  emit FollowsEndChanged(on);
  update();
}

void TGraphView::ScrollBy(double seconds) {
  SetFollowsEnd(false);
  viewEnd_ += seconds / kSecondsPerDay;
  update();
}

std::pair<double, double> TGraphView::TimeWindow() const {
  double end = viewEnd_;
  if (followsEnd_) end = lastTime_ > 0 ? lastTime_ : measure::NowDays();
  return {end - params_.TimeScope / kSecondsPerDay, end};
}

QFont TGraphView::TitleFont() const {
  const measure::TFontInfo& f = measurement_->TitleFont();
  QFont font(Q(f.Name), f.Size > 0 && f.Size < 200 ? f.Size : 16);
  for (char c : f.Style) {
    if (c == 'B' || c == 'b') font.setBold(true);
    if (c == 'I' || c == 'i') font.setItalic(true);
    if (c == 'U' || c == 'u') font.setUnderline(true);
    if (c == 'S' || c == 's') font.setStrikeOut(true);
  }
  return font;
}

int TGraphView::TitleBand() const {
  if (!measurement_ || measurement_->Title().empty()) return 0;
  const QString title = Q(measurement_->Title()).replace("\r\n", "\n").trimmed();
  if (title.isEmpty()) return 0;
  return QFontMetrics(TitleFont()).height() * static_cast<int>(title.count('\n') + 1) + 6;
}

bool TGraphView::ShowsDate() const {
  if (params_.ViewFlags & measure::viewflag::kRelativeTime) return false;
  if (params_.ViewFlags & measure::viewflag::kDateOnAxis) return true;
  // A time axis that reaches over midnight needs the dates to be read.
  const auto [from, to] = TimeWindow();
  return ToDateTime(from).date() != ToDateTime(to).date();
}

std::vector<TGraphView::TPanel> TGraphView::Layout(QSize size) const {
  std::vector<TPanel> panels;
  if (!measurement_ || measurement_->Graphs().empty()) return panels;
  const auto& graphs = measurement_->Graphs();
  const bool dateLine = ShowsDate();
  const int titleBand = TitleBand();
  const int available = size.height() - kTimeAxisHeight - (dateLine ? kDateLineHeight : 0) - titleBand;
  // The configured heights, shrunk together when they do not fit.
  std::vector<int> heights;
  long long sum = 0;
  for (size_t i = 0; i < graphs.size(); ++i) {
    heights.push_back(std::max(kMinPanelHeight, CfgOf(i).Height));
    sum += heights.back();
  }
  // The configured heights are shares of the view's height: shrunk
  // together when they do not fit, grown together to fill it.
  if (sum != available && available > 0 && sum > 0)
    for (int& h : heights) h = std::max(kMinPanelHeight, static_cast<int>(h * static_cast<long long>(available) / sum));

  bool anyRight = false;
  for (size_t i = 0; i < graphs.size(); ++i) {
    const int r = CfgOf(i).RightValue;
    if (r >= 0 && r < static_cast<int>(graphs[i]->Meters().size())) anyRight = true;
    const int l = CfgOf(i).LeftValue;
    if (l >= 0 && l < static_cast<int>(graphs[i]->Meters().size()) && graphs[i]->Meters().size() > 1) anyRight = true;
  }
  const bool legend = params_.ViewFlags & measure::viewflag::kLegend;
  const bool titles = params_.ViewFlags & measure::viewflag::kGraphTitles;
  // The legend is as wide as its longest caption with its unit needs, from
  // kLegendWidth up to a third of the view.
  int legendWidth = kLegendWidth;
  if (legend) {
    const QFontMetrics fm = fontMetrics();
    for (const auto& g : graphs)
      for (const measure::TValueMeter* m : g->Meters()) {
        const QString unit = UnitOf(*m);
        const QString text = Q(m->DisplayCaption()) + (unit.isEmpty() ? "" : " [" + unit + "]");
        legendWidth = std::max(legendWidth, fm.horizontalAdvance(text) + 14 + 12);
      }
    legendWidth = std::min(legendWidth, std::max(kLegendWidth, size.width() / 3));
  }
  const int plotLeft = kAxisWidth;
  const int plotRight = size.width() - (legend ? legendWidth : 0) - (anyRight ? kAxisWidth : kMargin);
  int y = titleBand;
  for (size_t i = 0; i < graphs.size(); ++i) {
    TPanel p;
    p.Graph = static_cast<int>(i);
    p.G = graphs[i].get();
    p.Cfg = CfgOf(i);
    p.Rect = QRect(0, y, size.width(), heights[i]);
    const int top = y + (titles ? kTitleHeight : kTopPad);
    if (titles) p.Title = QRect(plotLeft, y, plotRight - plotLeft, kTitleHeight);
    p.Plot = QRect(QPoint(plotLeft, top), QPoint(plotRight - 1, y + heights[i] - 1 - kPlotPad));
    if (legend) p.Legend = QRect(size.width() - legendWidth + 4, top, legendWidth - 8, p.Plot.height());
    panels.push_back(p);
    y += heights[i];
  }
  return panels;
}

QRect TGraphView::PanelRect(int graph, QSize size) const {
  const auto panels = Layout(size.isEmpty() ? this->size() : size);
  return graph >= 0 && graph < static_cast<int>(panels.size()) ? panels[static_cast<size_t>(graph)].Rect : QRect();
}

QRect TGraphView::PlotRect(int graph, QSize size) const {
  const auto panels = Layout(size.isEmpty() ? this->size() : size);
  return graph >= 0 && graph < static_cast<int>(panels.size()) ? panels[static_cast<size_t>(graph)].Plot : QRect();
}

namespace {

// One curve: polylines through the columns, a new one after each gap;
// a dense column is its average, or with extremes a vertical span from its
// minimum to its maximum entered at its first and left at its last value.
// Values off the scale are drawn on the plot's edge, and each stretch of
// them gets a mark there (a small triangle pointing off the scale), so that
// a curve is never invisible.
void DrawCurve(QPainter& p, std::span<const measure::TCurveColumn> cols, const QRectF& plot, double from,
               double columnDays, const TScale& scale, bool extremes) {
  std::vector<QPointF> line;
  std::vector<QLineF> spans;
  std::vector<std::pair<double, int>> offScale;  // x where a stretch begins, -1 below, +1 above
  int lastSide = 0;
  line.reserve(cols.size() * (extremes ? 2 : 1));
  const double firstColumn = from / columnDays;
  // The last row of pixels inside the plot.
  const double bottom = plot.bottom() - 1;
  auto y = [&](double v) { return std::clamp(scale.Y(v, plot), plot.top(), bottom); };
  auto side = [&](double x, double v) {
    const double raw = scale.Y(v, plot);
    const int s = raw < plot.top() - 0.5 ? 1 : raw > bottom + 0.5 ? -1 : 0;
    if (s != 0 && s != lastSide) offScale.emplace_back(x, s);
    lastSide = s;
  };
  auto flush = [&] {
    if (line.size() >= 2)
      p.drawPolyline(line.data(), static_cast<int>(line.size()));
    else if (line.size() == 1)
      p.drawPoint(line.front());
    line.clear();
  };
  for (const measure::TCurveColumn& c : cols) {
    if (c.Count == 0) continue;
    if (c.BreakBefore) flush();
    if (c.Count == 1) {
      const double x = plot.left() + (c.FirstTime - from) / columnDays;
      side(x, c.First);
      line.emplace_back(x, y(c.First));
      continue;
    }
    const double x = plot.left() + (static_cast<double>(c.Index) - firstColumn) + 0.5;
    if (extremes) {
      side(x, c.Last);
      line.emplace_back(x, y(c.First));
      spans.emplace_back(x, y(c.Min), x, y(c.Max));
      line.emplace_back(x, y(c.Last));
    } else {
      side(x, c.Average());
      line.emplace_back(x, y(c.Average()));
    }
  }
  flush();
  if (!spans.empty()) p.drawLines(spans.data(), static_cast<int>(spans.size()));
  if (offScale.empty()) return;
  p.save();
  p.setBrush(p.pen().color());
  constexpr double kMark = 5;
  for (const auto& [x, s] : offScale) {
    const double cx = std::clamp(x, plot.left() + kMark, plot.right() - kMark);
    const double edge = s > 0 ? plot.top() : bottom;
    // The tip on the edge, the base inside the plot.
    const double base = edge + s * 2 * kMark;
    const QPointF tri[3] = {QPointF(cx, edge), QPointF(cx - kMark, base), QPointF(cx + kMark, base)};
    p.drawPolygon(tri, 3);
  }
  p.restore();
}

// The start and stop marks of recording runs: dashed lines across the plot.
void DrawMarks(QPainter& p, std::span<const measure::TCurveColumn> cols, const QRectF& plot, double from,
               double columnDays) {
  std::vector<QLineF> lines;
  for (const measure::TCurveColumn& c : cols) {
    if (!c.Marks) continue;
    const double x = plot.left() + (static_cast<double>(c.Index) - from / columnDays) + 0.5;
    if (x < plot.left() || x > plot.right()) continue;
    lines.emplace_back(x, plot.top(), x, plot.bottom());
  }
  if (lines.empty()) return;
  QPen pen(QColor(128, 128, 128), 0, Qt::DashLine);
  p.setPen(pen);
  p.drawLines(lines.data(), static_cast<int>(lines.size()));
}

}  // namespace

void TGraphView::PaintPanel(QPainter& p, const TPanel& panel, TSamplers& samplers, double from, double to) {
  const measure::TMsrGraph& g = *panel.G;
  const QRectF plot = panel.Plot;
  const auto& meters = g.Meters();
  const int n = static_cast<int>(meters.size());
  const int leftIdx = panel.Cfg.LeftValue >= 0 && panel.Cfg.LeftValue < n ? panel.Cfg.LeftValue : -1;
  const int rightIdx = panel.Cfg.RightValue >= 0 && panel.Cfg.RightValue < n ? panel.Cfg.RightValue : -1;

  // Scales: the recorders named for an axis are drawn on their own display
  // range, the others on the graph's range.
  const TScale graphScale = ScaleOf(GraphRangeOf(g), g);
  auto meterScale = [&](int i) {
    const measure::TValueMeter* m = meters[static_cast<size_t>(i)];
    return MeterScale(*m, MeterRangeOf(*m));
  };
  auto scaleOf = [&](int i) { return (i == leftIdx || i == rightIdx) ? meterScale(i) : graphScale; };
  bool othersOnGraphScale = false;
  for (int i = 0; i < n; ++i) othersOnGraphScale |= i != leftIdx && i != rightIdx;
  const TScale left = leftIdx >= 0 ? meterScale(leftIdx) : graphScale;
  std::optional<TScale> right;
  if (rightIdx >= 0)
    right = meterScale(rightIdx);
  else if (leftIdx >= 0 && othersOnGraphScale)
    right = graphScale;

  if (!panel.Title.isEmpty()) {
    p.setPen(Qt::black);
    p.drawText(panel.Title, Qt::AlignLeft | Qt::AlignVCenter, GraphName(g, panel.Graph));
    // The left scale's unit over its numbers (its recorder's, or the one
    // that every recorder on the graph's scale shares).
    QString unit;
    if (leftIdx >= 0) {
      unit = UnitOf(*meters[static_cast<size_t>(leftIdx)]);
    } else {
      bool first = true;
      for (int i = 0; i < n; ++i) {
        if (i == rightIdx) continue;
        const QString u = UnitOf(*meters[static_cast<size_t>(i)]);
        if (first) unit = u;
        else if (u != unit) unit.clear();
        first = false;
      }
    }
    if (!unit.isEmpty())
      p.drawText(QRect(0, panel.Title.top(), panel.Plot.left() - 4, panel.Title.height()), Qt::AlignRight | Qt::AlignVCenter,
                 "[" + unit + "]");
  }
  p.setPen(QColor(160, 160, 160));
  p.drawRect(plot.adjusted(-1, -1, 0, 0));

  // The horizontal grid, fitted to one axis: so many segments per so many
  // units of its scale, or an automatic step.
  const TScale& gridScale = (!panel.Cfg.GridFollowsLeft && right) ? *right : left;
  const double range = gridScale.Hi - gridScale.Lo;
  double step = 0;
  if (panel.Cfg.GridSegments >= 1 && panel.Cfg.GridUnits >= 1)
    step = static_cast<double>(panel.Cfg.GridUnits) / panel.Cfg.GridSegments;
  if (!(step > 0) || range / step > kMaxValueGridLines)
    step = NiceStep(range / std::max(1.0, plot.height() / kValueGridPx));
  const int gridDecimals = DecimalsOf(step);
  QPen gridPen(QColor(225, 225, 225));
  const QFontMetrics fm(p.font());
  for (double v = std::ceil(gridScale.Lo / step - 1e-9) * step; v <= gridScale.Hi + step * 1e-9; v += step) {
    const double y = gridScale.Y(v, plot);
    p.setPen(gridPen);
    p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
    const double share = (v - gridScale.Lo) / range;
    auto label = [&](const TScale& s, bool onLeft) {
      const double value = s.Lo + share * (s.Hi - s.Lo);
      const int d = s.Decimals >= 0 ? s.Decimals : (&s == &gridScale ? gridDecimals : DecimalsOf(step * (s.Hi - s.Lo) / range));
      p.setPen(s.Color);
      const QString text = QString::number(value, 'f', d);
      const QRectF r = onLeft ? QRectF(0, y - 8, plot.left() - 4, 16) : QRectF(plot.right() + 4, y - 8, kAxisWidth - 6, 16);
      p.drawText(r, (onLeft ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter, text);
    };
    label(left, true);
    if (right) label(*right, false);
  }

  // The time grid (the time axis under the last panel has the labels).
  const double span = to - from;
  double tstep = params_.XAuxStep;
  const double scope = params_.TimeScope;
  if (!(tstep > 0) || scope / tstep > measure::kMaxGridLines) tstep = TimeStep(scope * kMinTimeGridPx / plot.width());
  p.setPen(gridPen);
  {
    const double offset = (params_.ViewFlags & measure::viewflag::kRelativeTime)
                              ? (firstTime_ > 0 ? firstTime_ : from) * kSecondsPerDay
                              : 0.0;
    const double s0 = std::ceil((from * kSecondsPerDay - offset) / tstep) * tstep + offset;
    for (double s = s0; s <= to * kSecondsPerDay; s += tstep) {
      const double x = plot.left() + (s / kSecondsPerDay - from) / span * plot.width();
      p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
    }
  }

  // The curves, from the recordings.
  p.save();
  p.setClipRect(plot);
  const bool extremes = params_.ViewFlags & measure::viewflag::kExtremes;
  const int columns = std::max(1, panel.Plot.width());
  std::vector<std::optional<float>> lastValues(static_cast<size_t>(n));
  std::vector<std::optional<float>> cursorValues(static_cast<size_t>(n));
  const bool cursor = cursorX_ >= plot.left() && cursorX_ <= plot.right();
  const double cursorTime = from + (cursorX_ - plot.left()) * (to - from) / plot.width();
  for (int i = 0; i < n; ++i) {
    measure::TValueMeter& m = *meters[static_cast<size_t>(i)];
    measure::TCurveSampler* s = SamplerOf(samplers, m);
    if (!s) continue;
    const auto cols = s->Sample(from, to, columns);
    if (cols.empty()) continue;
    DrawMarks(p, cols, plot, from, s->ColumnDays());
    QPen pen(ColorOf(m), 0);
    p.setPen(pen);
    DrawCurve(p, cols, plot, from, s->ColumnDays(), scaleOf(i), extremes);
    for (auto it = cols.rbegin(); it != cols.rend(); ++it)
      if (it->Count > 0 && it->Index <= static_cast<std::int64_t>(std::floor(to / s->ColumnDays()))) {
        lastValues[static_cast<size_t>(i)] = it->Last;
        break;
      }
    if (cursor) cursorValues[static_cast<size_t>(i)] = graph::ValueAt(cols, cursorTime, s->ColumnDays());
  }
  p.restore();

  // The cursor read-out: the line, the time and the values under it.
  if (cursor) {
    p.setPen(QPen(QColor(90, 90, 90), 0, Qt::DotLine));
    p.drawLine(QPointF(cursorX_ + 0.5, plot.top()), QPointF(cursorX_ + 0.5, plot.bottom()));
    QStringList lines;
    lines << graph::ClockText(cursorTime, params_.TimeScope < 60 ? "hh:mm:ss.zzz" : "hh:mm:ss");
    std::vector<QColor> colors{QColor(Qt::black)};
    for (int i = 0; i < n; ++i) {
      if (!cursorValues[static_cast<size_t>(i)]) continue;
      const measure::TValueMeter& m = *meters[static_cast<size_t>(i)];
      const QString unit = UnitOf(m);
      lines << QString::number(static_cast<double>(*cursorValues[static_cast<size_t>(i)]), 'f', m.DecCount) +
                   (unit.isEmpty() ? QString() : " " + unit);
      colors.push_back(ColorOf(m));
    }
    int w = 0;
    for (const QString& l : lines) w = std::max(w, fm.horizontalAdvance(l));
    const int h = fm.height() * static_cast<int>(lines.size()) + 4;
    QRectF box(cursorX_ + 6, plot.top() + 4, w + 8, h);
    if (box.right() > plot.right()) box.moveRight(cursorX_ - 6);
    p.fillRect(box, QColor(255, 255, 255, 230));
    p.setPen(QColor(160, 160, 160));
    p.drawRect(box);
    for (int k = 0; k < lines.size(); ++k) {
      p.setPen(colors[static_cast<size_t>(k)]);
      p.drawText(QRectF(box.left() + 4, box.top() + 2 + k * fm.height(), w, fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                 lines[k]);
    }
  }

  // The legend: one entry per recorder, its colour and caption, with the
  // value when its display flags ask for decimals in the legend.
  if (!panel.Legend.isEmpty()) {
    for (int i = 0; i < n; ++i) {
      const QRect row(panel.Legend.left(), panel.Legend.top() + i * kLegendRow, panel.Legend.width(), kLegendRow);
      if (row.bottom() > panel.Rect.bottom()) break;
      const measure::TValueMeter& m = *meters[static_cast<size_t>(i)];
      p.fillRect(QRect(row.left(), row.top() + 3, 10, 10), ColorOf(m));
      QString text = Q(m.DisplayCaption());
      const QString unit = UnitOf(m);
      if ((m.DisplayFlags & measure::kShowDecimalsInLegend) && lastValues[static_cast<size_t>(i)])
        text += "  " + QString::asprintf("%.*f", static_cast<int>(m.DecCount),
                                         static_cast<double>(*lastValues[static_cast<size_t>(i)])) + (unit.isEmpty() ? "" : " " + unit);
      else if (!unit.isEmpty())
        text += " [" + unit + "]";
      p.setPen(Qt::black);
      p.drawText(row.adjusted(14, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                 fm.elidedText(text, Qt::ElideRight, row.width() - 14));
    }
  }
}

void TGraphView::PaintTimeAxis(QPainter& p, const std::vector<TPanel>& panels, double from, double to) {
  const QRect plot = panels.back().Plot;
  const int top = panels.back().Rect.bottom() + 1;
  const double span = to - from;
  const double scope = params_.TimeScope;
  double tstep = params_.XAuxStep;
  if (!(tstep > 0) || scope / tstep > measure::kMaxGridLines) tstep = TimeStep(scope * kMinTimeGridPx / plot.width());
  // Labels at least kMinTimeGridPx apart: every k-th grid line.
  const double pxPerStep = tstep / scope * plot.width();
  const int every = std::max(1, static_cast<int>(std::ceil(kMinTimeGridPx / std::max(1.0, pxPerStep))));
  const double labelStep = tstep * every;
  const bool relative = params_.ViewFlags & measure::viewflag::kRelativeTime;
  const bool date = ShowsDate();
  const double origin = firstTime_ > 0 ? firstTime_ : from;
  const double offset = relative ? origin * kSecondsPerDay : 0.0;
  const double s0 = std::ceil((from * kSecondsPerDay - offset) / labelStep) * labelStep + offset;
  const QString timeFormat = labelStep < 1 ? "hh:mm:ss.zzz" : labelStep < 60 ? "hh:mm:ss" : "hh:mm";
  p.setPen(Qt::black);
  for (double s = s0; s <= to * kSecondsPerDay + 1e-6; s += labelStep) {
    const double x = plot.left() + (s / kSecondsPerDay - from) / span * plot.width();
    QString text;
    if (relative) {
      // Time since the recording began, [-][d ]h:mm:ss[.zzz].
      double rel = s - origin * kSecondsPerDay;
      const bool negative = rel < -1e-6;
      rel = std::abs(rel);
      const auto whole = static_cast<long long>(std::floor(rel + 1e-6));
      text = QString::asprintf("%s%lld:%02lld:%02lld", negative ? "-" : "", whole / 3600, whole / 60 % 60, whole % 60);
      if (labelStep < 1) text += QString::asprintf(".%03d", static_cast<int>(std::lround((rel - whole) * 1000)) % 1000);
    } else {
      const QDateTime dt = ToDateTime(s / kSecondsPerDay);
      text = dt.toString(timeFormat);
      if (date) text += "\n" + QLocale().toString(dt.date(), QLocale::ShortFormat);
    }
    const int h = kTimeAxisHeight + (date ? kDateLineHeight : 0);
    p.drawText(QRectF(x - 60, top + kTickLength, 120, h), Qt::AlignHCenter | Qt::AlignTop, text);
    p.drawLine(QPointF(x, top), QPointF(x, top + kTickLength));
  }
}

void TGraphView::Paint(QPainter& p, QSize size, TSamplers& samplers) {
  p.fillRect(QRect(QPoint(0, 0), size), Qt::white);
  const auto panels = Layout(size);
  if (panels.empty()) return;
  const auto [from, to] = TimeWindow();
  // The measurement's title over the graphs, in its font and colour.
  if (const int band = TitleBand(); band > 0) {
    p.save();
    p.setFont(TitleFont());
    const std::int32_t c = measurement_->TitleFont().Color;
    p.setPen(QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF));
    p.drawText(QRect(0, 2, size.width(), band - 4), Qt::AlignHCenter | Qt::AlignVCenter,
               Q(measurement_->Title()).replace("\r\n", "\n").trimmed());
    p.restore();
  }
  for (const TPanel& panel : panels) PaintPanel(p, panel, samplers, from, to);
  PaintTimeAxis(p, panels, from, to);
}

void TGraphView::FollowData() {
  autoGraph_.clear();
  autoMeter_.clear();
  if (measurement_)
    FitRanges([](const TPanel& panel) { return panel.Cfg.FollowsData; }, Followed, autoGraph_, autoMeter_);
}

void TGraphView::paintEvent(QPaintEvent*) {
  // A scroll or a new size shows other data: the followed scales with it.
  FollowData();
  QPainter painter(this);
  Paint(painter, size(), samplers_);
  if (!box_.isEmpty()) {
    painter.setPen(QPen(QColor(40, 90, 200), 0, Qt::DashLine));
    painter.fillRect(box_, QColor(40, 90, 200, 40));
    painter.drawRect(box_);
  }
}

QImage TGraphView::Render(QSize size) {
  if (size.isEmpty()) size = this->size();
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&image);
  if (size == this->size()) {
    FollowData();
    Paint(painter, size, samplers_);
  } else {
    // Another column width: curves of their own, so that the live ones keep
    // what they read.
    TSamplers own;
    Paint(painter, size, own);
  }
  painter.end();
  return image;
}

bool TGraphView::SavePng(const QString& path, QString* error) {
  const QImage image = Render();
  // Written to a temporary file and renamed, so that a failed write leaves
  // no half picture under the name.
  QSaveFile file(path);
  if (file.open(QIODevice::WriteOnly) && image.save(&file, "PNG") && file.commit()) return true;
  if (error) *error = Tx(0x4E00002, "Cannot write the picture %s.").replace("%s", path);
  return false;
}

void TGraphView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PlaceFollowButton();
}

void TGraphView::PlaceFollowButton() {
  const QSize hint = followButton_->sizeHint();
  const QRect plot = PlotRect(0);
  const int right = plot.isEmpty() ? width() - 2 : plot.right() - 2;
  const int top = plot.isEmpty() ? 2 : plot.top() + 2;
  followButton_->setGeometry(right - hint.width(), top, hint.width(), hint.height());
  followButton_->raise();
}

double TGraphView::TimeAt(int x) const {
  const QRect plot = PlotRect(0);
  if (plot.isEmpty()) return 0;
  const auto [from, to] = TimeWindow();
  return from + (x - plot.left()) * (to - from) / plot.width();
}

void TGraphView::wheelEvent(QWheelEvent* event) {
  const double notches = event->angleDelta().y() / 120.0;
  if (notches == 0) return;
  if (event->modifiers() & Qt::ControlModifier) {
    // Zoom in time around the time under the mouse: a notch away from the
    // user shows a fifth less.
    const double anchor = TimeAt(static_cast<int>(event->position().x()));
    const auto [from, to] = TimeWindow();
    const double share = to > from ? (anchor - from) / (to - from) : 1;
    const int scope = std::clamp(static_cast<int>(std::lround(params_.TimeScope * std::pow(0.8, notches))), 1,
                                 measure::kMaxTimeScopeS);
    if (scope == params_.TimeScope) return event->accept();
    PushZoom();
    const double newSpan = scope / kSecondsPerDay;
    SetFollowsEnd(false);
    params_.TimeScope = scope;
    viewEnd_ = anchor + (1 - share) * newSpan;
    update();
    return event->accept();
  }
  // Away from the user: back in time.
  ScrollBy(-notches * kWheelShare * params_.TimeScope);
  event->accept();
}

void TGraphView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  if (event->modifiers() & Qt::ShiftModifier) {
    boxStart_ = event->position().toPoint();
    box_ = QRect();
    return;
  }
  dragX_ = static_cast<int>(event->position().x());
  dragEnd_ = TimeWindow().second;
}

void TGraphView::mouseMoveEvent(QMouseEvent* event) {
  const int x = static_cast<int>(event->position().x());
  if (boxStart_.x() >= 0 && (event->buttons() & Qt::LeftButton)) {
    box_ = QRect(boxStart_, event->position().toPoint()).normalized();
    update();
  } else if (dragX_ >= 0 && (event->buttons() & Qt::LeftButton)) {
    const QRect plot = PlotRect(0);
    if (!plot.isEmpty() && x != dragX_) {
      const double days = (x - dragX_) * (params_.TimeScope / kSecondsPerDay) / plot.width();
      if (followsEnd_) SetFollowsEnd(false);
      viewEnd_ = dragEnd_ - days;
      update();
    }
  }
  emit CursorMoved(TimeAt(x));
  SetCursorX(x);
}

void TGraphView::SetCursorX(int x) {
  if (x == cursorX_) return;
  cursorX_ = x;
  update();
}

measure::TValueMeter* TGraphView::MeterAt(QPoint pos) {
  const auto [from, to] = TimeWindow();
  for (const TPanel& panel : Layout(size())) {
    if (!panel.Rect.contains(pos)) continue;
    const auto& meters = panel.G->Meters();
    const int n = static_cast<int>(meters.size());
    if (n == 1) return meters.front();
    const QRectF plot = panel.Plot;
    const TScale graphScale = ScaleOf(GraphRangeOf(*panel.G), *panel.G);
    const double t = from + (pos.x() - plot.left()) * (to - from) / plot.width();
    measure::TValueMeter* best = nullptr;
    double bestDistance = 24;
    for (int i = 0; i < n; ++i) {
      measure::TValueMeter* m = meters[static_cast<size_t>(i)];
      measure::TCurveSampler* s = SamplerOf(samplers_, *m);
      if (!s) continue;
      const auto cols = s->Sample(from, to, std::max(1, panel.Plot.width()));
      const auto at = static_cast<std::int64_t>(std::floor(t / s->ColumnDays()));
      const auto it = std::find_if(cols.begin(), cols.end(),
                                   [&](const measure::TCurveColumn& c) { return c.Index == at && c.Count > 0; });
      if (it == cols.end()) continue;
      const TScale scale =
          (i == panel.Cfg.LeftValue || i == panel.Cfg.RightValue) ? MeterScale(*m, MeterRangeOf(*m)) : graphScale;
      const double d = std::abs(scale.Y(it->Average(), plot) - pos.y());
      if (d < bestDistance) {
        bestDistance = d;
        best = m;
      }
    }
    return best;
  }
  return nullptr;
}

void TGraphView::leaveEvent(QEvent* event) {
  SetCursorX(-1);
  QWidget::leaveEvent(event);
}

void TGraphView::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_F: ZoomToFit(); return;
    case Qt::Key_Escape:
      if (ValueZoomed() || CanZoomBack()) return ZoomBack();
      break;
    default: break;
  }
  QWidget::keyPressEvent(event);
}

void TGraphView::mouseReleaseEvent(QMouseEvent* event) {
  dragX_ = -1;
  if (boxStart_.x() >= 0) {
    const QRect box = QRect(boxStart_, event->position().toPoint()).normalized();
    boxStart_ = QPoint(-1, -1);
    box_ = QRect();
    ZoomToBox(box);
  }
  QWidget::mouseReleaseEvent(event);
}

bool TGraphView::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip && measurement_) {
    auto* help = static_cast<QHelpEvent*>(event);
    for (const TPanel& panel : Layout(size())) {
      if (panel.Legend.isEmpty() || !panel.Legend.contains(help->pos())) continue;
      const int row = (help->pos().y() - panel.Legend.top()) / kLegendRow;
      if (row >= 0 && row < static_cast<int>(panel.G->Meters().size())) {
        QToolTip::showText(help->globalPos(), LegendHint(*panel.G->Meters()[static_cast<size_t>(row)]), this);
        return true;
      }
    }
    QToolTip::hideText();
    event->ignore();
    return true;
  }
  return QWidget::event(event);
}

}  // namespace tarvio::gui
