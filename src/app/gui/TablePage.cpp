/*
 * Shows and edits the instrument's linearization and MF tables in a dialog: a list of tables, an
 * editable X/Y grid and a plot of the grid's points. TTablePage keeps the grid and the table
 * objects of the session in step. Reads and stores run as jobs through Talk, which holds the menu
 * lock. Edits in the grid mark the shown table Edited, and CommitGrid writes the grid back into
 * the table before any switch of table or kind, any store and closing. Most actions guard their
 * own widget updates with filling_ so the change signals do not count as user edits.
 * OpenTableWindow opens menu access on the instrument first, renews it on a timer while the dialog
 * is open, and closes it afterwards.
 */
#include "app/gui/TablePage.h"

#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QSplitter>
#include <QTabBar>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "access/MenuAccess.h"
#include "access/Protection.h"
#include "app/gui/AccessDialogs.h"
#include "app/gui/GuiText.h"
#include "app/gui/Job.h"
#include "config/LinTabCsv.h"
#include "config/NumberText.h"
#include "config/SessionConfig.h"
#include "core/UserInterface.h"
#include "link/Connection.h"
#include "link/MeasurementPause.h"
#include "link/QXComm.h"

namespace tarvio::gui {

using config::TTableAccess;
using config::TTableKind;
namespace state = config::table_state;

// The plot

TTablePlot::TTablePlot(QWidget* parent) : QWidget(parent) {
  // The object names of the widgets here and below let them be found by name with findChild.
  setObjectName("TablePlot");
  setBackgroundRole(QPalette::Base);
  setAutoFillBackground(true);
}

void TTablePlot::SetPoints(std::vector<std::pair<double, double>> points) {
  // update() only schedules a repaint; paintEvent rescales the axes from the new points each time.
  points_ = std::move(points);
  update();
}

QSize TTablePlot::sizeHint() const {
  // Both size hints are in font heights, so the plot grows with the font.
  const int em = fontMetrics().height();
  return {em * 24, em * 18};
}

QSize TTablePlot::minimumSizeHint() const {
  const int em = fontMetrics().height();
  return {em * 12, em * 9};
}

namespace {

// Round steps (1, 2, 5 times a power of ten) for about n divisions.
double NiceStep(double span, int n) {
  // The negated test also catches a NaN span, not only zero and negative ones.
  if (!(span > 0)) return 1;
  const double raw = span / n;
  // Example: span 37 and n 5 give raw 7.4 and power 1; 1, 2 and 5 are too small, so the step is
  // 10. A span of 0.3 gives raw 0.06, power 0.01 and step 0.1.
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double f : {1.0, 2.0, 5.0, 10.0})
    if (raw <= f * power) return f * power;
  // The loop's last factor 10 already covers any finite raw, so this line is reached only when the
  // comparisons all fail.
  return 10 * power;
}

QString AxisText(double v) { return QString::number(v, 'g', 6); }

}  // namespace

void TTablePlot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QFontMetrics fm = fontMetrics();
  const QPalette pal = palette();
  if (points_.empty()) {
    p.setPen(pal.color(QPalette::PlaceholderText));
    // With no points the axis code below never runs, so the front() calls that follow always have
    // a point to read.
    p.drawText(rect(), Qt::AlignCenter, Tx(0x5060030, "No points"));
    return;
  }
  // Starts the bounds at the first point so no sentinel values are needed.
  double x0 = points_.front().first, x1 = x0, y0 = points_.front().second, y1 = y0;
  for (const auto& [x, y] : points_) {
    x0 = std::min(x0, x), x1 = std::max(x1, x);
    y0 = std::min(y0, y), y1 = std::max(y1, y);
  }
  // A single value gets some room around it.
  if (x1 - x0 <= 0) x0 -= 1, x1 += 1;
  // Without this a flat range would give a zero step and a division by zero in px and py.
  if (y1 - y0 <= 0) y0 -= 1, y1 += 1;
  const double sx = NiceStep(x1 - x0, 5), sy = NiceStep(y1 - y0, 5);
  // The ends are snapped outward to whole steps. Example: X from 3 to 40 with step 10 becomes 0 to
  // 40.
  x0 = std::floor(x0 / sx) * sx, x1 = std::ceil(x1 / sx) * sx;
  y0 = std::floor(y0 / sy) * sy, y1 = std::ceil(y1 / sy) * sy;

  int labelWidth = fm.horizontalAdvance("Y");
  // The half-step slack lets the last value be reached despite the rounding error that builds up
  // in the repeated additions.
  for (double v = y0; v <= y1 + sy / 2; v += sy) labelWidth = std::max(labelWidth, fm.horizontalAdvance(AxisText(v)));
  const int pad = fm.height() / 2;
  // Room for the axis names: "Y" above the scale, "X" below it.
  const int right = std::max(pad, fm.horizontalAdvance(AxisText(x1)) / 2 + pad);
  // The left margin takes the widest Y label; the top leaves two font heights; the height takes
  // five font heights off in all, leaving three below the area for the X labels and the "X" name.
  const QRect area(labelWidth + 2 * pad, 2 * fm.height() + pad, width() - labelWidth - 2 * pad - right,
                   height() - 5 * fm.height() - pad);
  // A window too small for a useful plot draws only the background.
  if (area.width() < 10 || area.height() < 10) return;
  // px and py map data values to pixels; Y is flipped because screen Y grows downward.
  auto px = [&](double x) { return area.left() + (x - x0) / (x1 - x0) * area.width(); };
  auto py = [&](double y) { return area.bottom() - (y - y0) / (y1 - y0) * area.height(); };

  // Grid and scales.
  QColor gridColor = pal.color(QPalette::Mid);
  gridColor.setAlpha(90);
  for (double v = x0; v <= x1 + sx / 2; v += sx) {
    const double x = px(v);
    p.setPen(gridColor);
    p.drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
    p.setPen(pal.color(QPalette::Text));
    // A value that should be zero can come out as a tiny number after repeated additions; anything
    // under a millionth of a step is shown as 0.
    const QString t = AxisText(std::abs(v) < sx / 1e6 ? 0 : v);
    p.drawText(QRectF(x - 60, area.bottom() + pad / 2, 120, fm.height()), Qt::AlignHCenter | Qt::AlignTop, t);
  }
  for (double v = y0; v <= y1 + sy / 2; v += sy) {
    const double y = py(v);
    p.setPen(gridColor);
    p.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
    p.setPen(pal.color(QPalette::Text));
    const QString t = AxisText(std::abs(v) < sy / 1e6 ? 0 : v);
    p.drawText(QRectF(pad, y - fm.height() / 2.0, labelWidth, fm.height()), Qt::AlignRight | Qt::AlignVCenter, t);
  }
  p.setPen(pal.color(QPalette::Text));
  p.drawRect(area);
  p.drawText(QRectF(area.left(), area.bottom() + fm.height() + pad, area.width(), fm.height()), Qt::AlignHCenter, "X");
  p.drawText(QRectF(pad, pad, labelWidth, fm.height()), Qt::AlignRight | Qt::AlignTop, "Y");

  // The curve and its points.
  const QColor curve = pal.color(QPalette::Highlight);
  QPainterPath path;
  path.moveTo(px(points_.front().first), py(points_.front().second));
  // The points are joined in their stored order; UpdatePlot hands them over sorted by X.
  for (size_t i = 1; i < points_.size(); ++i) path.lineTo(px(points_[i].first), py(points_[i].second));
  p.setPen(QPen(curve, 2));
  p.drawPath(path);
  p.setBrush(pal.color(QPalette::Base));
  const double r = std::max(3.0, fm.height() / 5.0);
  for (const auto& [x, y] : points_) p.drawEllipse(QPointF(px(x), py(y)), r, r);
}

// The page

TTablePage::TTablePage(config::TSessionConfig& config, int32_t level, QWidget* parent)
    : QWidget(parent), config_(config), level_(level) {
  setObjectName("TablePage");
  auto* layout = new QVBoxLayout(this);
  toolBar_ = new QToolBar(this);
  toolBar_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  // The position in actions_ is what Action() uses as the index for a TCommand, so the order of
  // these calls and of the null entry must stay in line with TCommand.
  auto add = [this](uint32_t id, const char* english, const QKeySequence& key, void (TTablePage::*run)()) {
    QAction* a = toolBar_->addAction(Tx(id, english));
    if (!key.isEmpty()) a->setShortcut(key);
    connect(a, &QAction::triggered, this, [this, run] { (this->*run)(); });
    actions_.push_back(a);
  };
  add(0x5060010, "Store", QKeySequence(Qt::CTRL | Qt::Key_S), &TTablePage::StoreShown);
  add(0x5060011, "Store all", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S), &TTablePage::StoreEverything);
  add(0x5060012, "Clear table", {}, &TTablePage::ClearTable);
  add(0x5060013, "Clear all tables", {}, &TTablePage::ClearAllTables);
  // Keeps the slot for TCommand::Rename; Action() returns null for it, and the loop at the end
  // skips it.
  actions_.push_back(nullptr);  // rename: the button beside the list
  add(0x5060026, "Refresh", QKeySequence(Qt::Key_F5), &TTablePage::RefreshTable);
  layout->addWidget(toolBar_);

  kindTabs_ = new QTabBar(this);
  kindTabs_->addTab(Tx(0x500001F, "Linearization tables"));
  kindTabs_->addTab(Tx(0x5000020, "MF tables"));
  kindTabs_->hide();
  layout->addWidget(kindTabs_);

  auto* row = new QHBoxLayout;
  tables_ = new QComboBox(this);
  tables_->setObjectName("cmbTable");
  tables_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  tables_->setMinimumContentsLength(14);
  row->addWidget(tables_);
  rename_ = new QToolButton(this);
  rename_->setText(Tx(0x5060014, "Rename..."));
  rename_->setToolTip(Tx(0x5060003, "Rename the table"));
  connect(rename_, &QToolButton::clicked, this, [this] { RenameTable(); });
  row->addWidget(rename_);
  level2_ = new QToolButton(this);
  level2_->setObjectName("sbLT_PCCF");
  level1_ = new QToolButton(this);
  level1_->setObjectName("sbLT_SCF");
  row->addWidget(level2_);
  row->addWidget(level1_);
  row->addStretch(1);
  number_ = new QLabel(this);
  capacity_ = new QLabel(this);
  row->addWidget(number_);
  row->addSpacing(fontMetrics().averageCharWidth() * 2);
  row->addWidget(capacity_);
  layout->addLayout(row);
  state_ = new QLabel(this);
  state_->setObjectName("lLTGridState");
  state_->hide();
  layout->addWidget(state_);

  auto* split = new QSplitter(Qt::Horizontal, this);
  grid_ = new QTableWidget(0, 2, split);
  grid_->setObjectName("sg");
  grid_->setHorizontalHeaderLabels({"X", "Y"});
  grid_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  grid_->verticalHeader()->setDefaultAlignment(Qt::AlignRight | Qt::AlignVCenter);
  grid_->setMinimumWidth(fontMetrics().averageCharWidth() * 32);
  // Lets eventFilter catch the Delete key for multi-cell deletion.
  grid_->installEventFilter(this);
  plot_ = new TTablePlot(split);
  split->addWidget(grid_);
  split->addWidget(plot_);
  split->setStretchFactor(0, 2);
  split->setStretchFactor(1, 3);
  layout->addWidget(split, 1);

  // Every change of a cell, including those made by code, reaches CellChanged; it ignores them
  // while filling_ is set.
  connect(grid_, &QTableWidget::itemChanged, this, [this] { CellChanged(); });
  connect(tables_, &QComboBox::currentIndexChanged, this, [this](int index) {
    // filling_ is set while the list is refilled or reset by code; those index changes are not
    // user choices.
    if (filling_ || index < 0) return;
    const int k = static_cast<int>(kind_);
    if (index == selected_[k]) return;
    // Strict: a grid that cannot be stored blocks the switch, and CommitGrid has already put the
    // cursor on the bad cell.
    if (!CommitGrid(true)) {
      // A refused grid keeps the table.
      filling_ = true;
      // Setting the index back under filling_ keeps this handler from running again for the
      // revert.
      tables_->setCurrentIndex(selected_[k]);
      filling_ = false;
      return;
    }
    selected_[k] = index;
    ShowTable();
  });
  connect(kindTabs_, &QTabBar::currentChanged, this, [this](int index) {
    if (filling_) return;
    const TTableKind wanted = index == 1 ? TTableKind::Mf : TTableKind::Regular;
    if (wanted == kind_) return;
    const TTableKind before = kind_;
    // SelectKind sets kind_ before it loads, so a failed load leaves kind_ at the wanted kind; the
    // check below switches back in that case.
    if (!CommitGrid(true) || !SelectKind(wanted)) {
      filling_ = true;
      kindTabs_->setCurrentIndex(before == TTableKind::Mf ? 1 : 0);
      filling_ = false;
      if (kind_ != before) SelectKind(before);
    }
  });
  connect(level2_, &QToolButton::clicked, this, [this] {
    // Only the page's copy changes; accessModified_ enables the store actions and StoreTableAccess
    // sends the new code.
    hiddenForLevel2_ = !hiddenForLevel2_;
    accessModified_ = true;
    UpdateAccessButtons();
    RefreshMarks();
  });
  connect(level1_, &QToolButton::clicked, this, [this] {
    // Steps the level-1 protection to its next setting; UpdateAccessButtons then shows the new
    // text.
    level1Bits_ = config::NextUserProtection(level1Bits_);
    accessModified_ = true;
    UpdateAccessButtons();
    RefreshMarks();
  });
  for (QAction* a : actions_)
    if (a) a->setEnabled(false);
  Action(TCommand::Refresh)->setEnabled(true);
}

TTablePage::~TTablePage() = default;

QAction* TTablePage::Action(TCommand command) const {
  // Rename is a tool button, not an action, so it has no entry to return.
  if (command == TCommand::Rename) return nullptr;
  return actions_[static_cast<size_t>(command)];
}

config::TSessionTables& TTablePage::Tables() { return config_.Tables(); }

int TTablePage::SelectedTable() const { return selected_[static_cast<int>(kind_)]; }

// May return null; every caller checks the result before use.
link::TLinTab* TTablePage::Shown() { return Tables().Table(kind_, SelectedTable()); }

bool TTablePage::Talk(const QString& title, const std::function<bool()>& work) {
  // busy_ counts the page's running jobs; the renewal timer in OpenTableWindow checks Busy() so it
  // never talks to the instrument at the same time.
  ++busy_;
  struct TDone {
    int& n;
    // The decrement runs in a destructor so busy_ drops again even when RunJob throws.
    ~TDone() { --n; }
  } done{busy_};
  return RunJob(
      this, title,
      [&](TJobControl&) {
        // The work runs with the menu lock held for the whole job.
        const config::TMenuLockHold hold(config_.MenuLock());
        return work();
      },
      TJobPause::Pause);
}

bool TTablePage::Enter() {
  bool hasPool = false, hasMf = false;
  int32_t value = -1;
  // All three values are read in one job. If it fails, value stays -1, and both flags stay false,
  // so Regular is chosen below.
  Talk(Tx(0x5060020, "Reading the linearization tables"), [&] {
    hasPool = Tables().HasPool();
    hasMf = Tables().HasMf();
    value = Tables().ReadTableAccess();
    return true;
  });
  ShowTableAccess(value);
  // The tab index is set under filling_ so the tab handler does not commit or switch kind here.
  filling_ = true;
  kindTabs_->setVisible(hasPool && hasMf);
  TTableKind kind = kind_;
  // Keeps the earlier kind across visits unless it has no MF tables to show. Otherwise Regular is
  // used when there is a pool or no MF; only an instrument with MF tables and no pool starts on
  // MF.
  if (kind == TTableKind::None || (kind == TTableKind::Mf && !hasMf)) kind = hasPool || !hasMf ? TTableKind::Regular : TTableKind::Mf;
  kindTabs_->setCurrentIndex(kind == TTableKind::Mf ? 1 : 0);
  filling_ = false;
  return SelectKind(kind);
}

bool TTablePage::Leave() { return CommitGrid(true); }

void TTablePage::ShowTableAccess(int32_t value) {
  link::TQXComm* comm = config_.Comm();
  // Without a connected instrument the value is treated as unknown (-1).
  if (!comm || comm->Status() != link::TStatus::Connected) value = -1;
  bool invalid = false;
  const TTableAccess access = config::TableAccessFor(value, level_, invalid);
  // On an invalid value both access_ and accessValue_ keep their earlier values, so the page stays
  // as it was.
  if (invalid) {
    core::UI().ShowWarning(S(Tx(0x503002C, "The instrument reports an invalid access value of its tables (%1).")
                                 .arg(value)));
  } else {
    access_ = access;
  }
  // Only values the instrument actually gave (0 or more) fill the level buttons below; -1 leaves
  // their earlier state.
  accessValue_ = invalid ? accessValue_ : value;
  const bool shown = access_ != TTableAccess::Hidden;
  tables_->setEnabled(shown);
  rename_->setEnabled(shown);
  number_->setVisible(shown);
  capacity_->setVisible(shown);
  if (accessValue_ >= 0) {
    // Bit 4 is the level-2 switch, the two low bits the level-1 setting; StoreTableAccess builds
    // the code back from the same two fields.
    hiddenForLevel2_ = (accessValue_ & 4) != 0;
    level1Bits_ = static_cast<uint8_t>(accessValue_ & 3);
  }
  UpdateAccessButtons();
  switch (access_) {
    case TTableAccess::ReadOnly:
      state_->setText(Tx(0x506001A, "The tables are read only at this access level."));
      state_->show();
      grid_->show();
      grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
      {
        QPalette pal = grid_->palette();
        // Read-only cells get the window colour so they do not look editable.
        pal.setColor(QPalette::Base, pal.color(QPalette::Window));
        grid_->setPalette(pal);
      }
      break;
    case TTableAccess::Editable:
      state_->hide();
      grid_->show();
      grid_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                             QAbstractItemView::AnyKeyPressed | QAbstractItemView::SelectedClicked);
      // An empty palette restores the default look after read-only mode.
      grid_->setPalette(QPalette());
      break;
    case TTableAccess::Hidden:
      state_->setText(Tx(0x5060019, "The tables are hidden at this access level."));
      state_->show();
      grid_->hide();
      break;
  }
  // The buttons now show what the instrument reported, so there is nothing left to store.
  accessModified_ = false;
}

void TTablePage::UpdateAccessButtons() {
  // The buttons appear only when the instrument gave an access value and can be changed only at
  // Editable access.
  const bool visible = accessValue_ >= 0;
  const bool enabled = access_ == TTableAccess::Editable;
  level2_->setVisible(visible);
  level1_->setVisible(visible);
  level2_->setEnabled(enabled);
  level1_->setEnabled(enabled);
  level2_->setText(hiddenForLevel2_ ? Tx(0x5060027, "Level 2: hidden") : Tx(0x5060028, "Level 2: visible"));
  level2_->setToolTip(hiddenForLevel2_ ? Tx(0x506001B, "Users at access level 2 do not see the tables")
                                       : Tx(0x506001C, "Users at access level 2 may edit the tables"));
  // 3 shows hidden, 2 read only, and any other value, 0 or 1, shows editable.
  switch (level1Bits_) {
    case 3:
      level1_->setText(Tx(0x5060029, "Level 1: hidden"));
      level1_->setToolTip(Tx(0x506001D, "Users at access level 1 do not see the tables (click to change)"));
      break;
    case 2:
      level1_->setText(Tx(0x506002A, "Level 1: read only"));
      level1_->setToolTip(Tx(0x506001E, "Users at access level 1 may only look at the tables (click to change)"));
      break;
    default:
      level1_->setText(Tx(0x506002B, "Level 1: editable"));
      level1_->setToolTip(Tx(0x506001F, "Users at access level 1 may edit the tables (click to change)"));
      break;
  }
}

bool TTablePage::SelectKind(TTableKind kind) {
  // Remembers the list position of the kind being left so that coming back shows the same table.
  if (kind_ != TTableKind::None && tables_->currentIndex() >= 0)
    selected_[static_cast<int>(kind_)] = tables_->currentIndex();
  kind_ = kind;
  filling_ = true;
  // Clearing the list fires currentIndexChanged with -1; filling_ keeps the handler out.
  tables_->clear();
  filling_ = false;
  bool loaded = false;
  if (kind == TTableKind::Regular) {
    // Each kind is read from the instrument once; a failed load leaves the flag false, so the next
    // selection tries again.
    if (!regularLoaded_)
      Talk(Tx(0x5060020, "Reading the linearization tables"), [&] { return regularLoaded_ = Tables().LoadRegularTables(); });
    loaded = regularLoaded_;
    if (!loaded) core::UI().ShowError(S(Tx(0x503000A, "The linearization tables cannot be read.")));
  } else if (kind == TTableKind::Mf) {
    if (!mfLoaded_)
      Talk(Tx(0x5060020, "Reading the linearization tables"), [&] { return mfLoaded_ = Tables().LoadMfTables(); });
    loaded = mfLoaded_;
    if (!loaded) core::UI().ShowError(S(Tx(0x5030016, "The MF tables cannot be read.")));
  }
  Action(TCommand::ClearAll)
      ->setToolTip(kind == TTableKind::Mf ? Tx(0x5060018, "Resets every MF table")
                   : Tables().MfLoaded() ? Tx(0x5060017, "Clears every linearization table (not the MF tables)")
                                         : Tx(0x5060016, "Clears every linearization table"));
  // On failure the grid and plot are emptied but kind_ stays the new kind; the tab handler
  // switches back.
  if (!loaded) {
    grid_->setRowCount(0);
    plot_->SetPoints({});
    return false;
  }
  int& selected = selected_[static_cast<int>(kind)];
  filling_ = true;
  for (int t = 0; t < Tables().Count(kind); ++t) tables_->addItem(Q(Tables().Table(kind, t)->Name));
  filling_ = false;
  // A remembered position past the end of the list falls back to the first table.
  if (selected >= Tables().Count(kind)) selected = 0;
  RefreshMarks();
  ShowTable();
  grid_->setFocus();
  return true;
}

bool TTablePage::SelectTable(int t) {
  // Returns false for an index out of range and also when the list handler refused the switch
  // because the grid could not be committed.
  if (t < 0 || t >= tables_->count()) return false;
  tables_->setCurrentIndex(t);
  return SelectedTable() == t;
}

void TTablePage::ShowTable() {
  // The grid is hidden at this level, so nothing is read or filled.
  if (access_ == TTableAccess::Hidden) return;
  link::TLinTab* table = Shown();
  if (!table) return;
  const int t = SelectedTable();
  // A table is read from the instrument only when first shown or after Refresh marked it NotRead.
  if (table->Result == state::NotRead) {
    int32_t result = link::lintab_result::Done;
    Talk(Tx(0x5060022, "Reading table %1").arg(Q(table->Name)), [&] {
      result = Tables().LoadTable(t, kind_, [] {
        // The callback asks the user whether to read a damaged table again; a No ends the load
        // with a result other than Done.
        return core::UI().AskQuestion(S(Tx(0x5030018, "The table arrived damaged from the instrument. Read it again?")),
                                      core::TButtons::YesNo) == core::TAnswer::Yes;
      });
      return true;
    });
    if (result != link::lintab_result::Done)
      core::UI().ShowError(S(Tx(0x5060025, "%1 cannot be read: %2").arg(Q(table->Name), Q(config::TableResultText(result)))));
  }
  int free = 0, total = 0, count = 0;
  // An MF table has a fixed room of its own; the regular tables share one pool of points.
  if (kind_ == TTableKind::Mf) {
    free = link::kMaxMfPoints - table->Count;
    total = link::kMaxMfPoints;
    count = link::kMaxMfTables;
  } else {
    // Known since the list was loaded: no transaction. A reset of the
    // instrument's menu (the background read step) resets the pool's counts
    // under the menu lock.
    const config::TMenuLockHold hold(config_.MenuLock());
    free = Tables().FreeRegularPoints();
    total = Tables().PoolCapacity();
    count = Tables().RegularTableCount();
  }
  number_->setText(Tx(0x5060001, "Table %1 of %2").arg(t + 1).arg(count));
  capacity_->setText(Tx(0x5060002, "Free points: %1 of %2").arg(free).arg(total));
  Action(TCommand::Store)->setEnabled(table->Result == state::Edited || accessModified_);
  filling_ = true;
  grid_->clearContents();
  const int shownCount = table->Result == state::NotRead ? 0 : std::max(0, static_cast<int>(table->Count));
  // The grid offers a row for every point still free. Example: a regular table with 5 points and a
  // pool with 20 free points shows 25 rows.
  const int rows = shownCount + free;
  // At least one row is kept, but with no room at all that row is disabled.
  grid_->setRowCount(std::max(rows, 1));
  grid_->setEnabled(rows > 0);
  for (int r = 0; r < grid_->rowCount(); ++r)
    for (int c = 0; c < 2; ++c) {
      QString text;
      // The size check guards against a Count larger than the points actually held.
      if (r < shownCount && static_cast<size_t>(r) < table->Points.size()) {
        const auto& point = table->Points[static_cast<size_t>(r)];
        // Numbers are written with '.' as the decimal separator.
        text = Q(config::NumberText(c == 0 ? point.first : point.second, '.'));
      }
      auto* item = new QTableWidgetItem(text);
      item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      grid_->setItem(r, c, item);
    }
  filling_ = false;
  UpdatePlot();
}

std::vector<config::TGridRow> TTablePage::GridRows() const {
  // One entry per grid row; a cell without an item stays an empty string.
  std::vector<config::TGridRow> rows(static_cast<size_t>(grid_->rowCount()));
  for (int r = 0; r < grid_->rowCount(); ++r) {
    if (auto* x = grid_->item(r, 0)) rows[static_cast<size_t>(r)].x = S(x->text());
    if (auto* y = grid_->item(r, 1)) rows[static_cast<size_t>(r)].y = S(y->text());
  }
  return rows;
}

void TTablePage::UpdatePlot() {
  // What the grid holds now, as it would be stored: sorted by X, cells
  // that are no numbers left out.
  link::TLinTab scratch;
  std::vector<config::TGridRow> rows;
  for (const auto& row : GridRows())
    if (config::CommitGrid({row}, false, TTableKind::Regular, scratch).ok) rows.push_back(row);
  // The passing rows go into scratch together, which gives the sorted points to draw.
  config::CommitGrid(rows, false, TTableKind::Regular, scratch);
  std::vector<std::pair<double, double>> points;
  for (int i = 0; i < scratch.Count; ++i) points.emplace_back(scratch.Points[static_cast<size_t>(i)].first,
                                                              scratch.Points[static_cast<size_t>(i)].second);
  plot_->SetPoints(std::move(points));
}

void TTablePage::CellChanged() {
  if (filling_) return;
  MarkEdited();
  UpdatePlot();
}

bool TTablePage::CommitGrid(bool strict) {
  // Nothing can be changed below Editable access, so there is nothing to commit and callers may go
  // on.
  if (access_ != TTableAccess::Editable) return true;
  link::TLinTab* table = Shown();
  // An unedited grid shows the table as it is (taking the shown texts over
  // would round its points).
  if (!table || table->Result != state::Edited) return true;
  const config::TGridCommit result = config::CommitGrid(GridRows(), strict, kind_, *table);
  if (!result.ok) {
    // The message id and English text come from the commit result.
    core::UI().ShowError(S(Tx(result.error, result.english.c_str())));
    // The result's column counts from 1, the grid's from 0.
    if (result.row >= 0) grid_->setCurrentCell(result.row, result.column - 1);
    grid_->setFocus();
    return false;
  }
  return true;
}

void TTablePage::MarkEdited() {
  if (access_ != TTableAccess::Editable) return;
  tablesModified_ = true;
  link::TLinTab* table = Shown();
  // A table that was never read has no data for the grid to stand for, so it is not marked.
  if (!table || table->Result == state::NotRead) return;
  table->Result = state::Edited;
  const int t = SelectedTable();
  filling_ = true;
  // The star after the name in the list marks the table as edited; RefreshMarks rebuilds these
  // marks for all tables.
  if (t < tables_->count()) tables_->setItemText(t, Q(table->Name) + " *");
  filling_ = false;
  Action(TCommand::Store)->setEnabled(true);
  Action(TCommand::StoreAll)->setEnabled(true);
}

void TTablePage::RefreshMarks() {
  tablesModified_ = false;
  // Recomputed from the tables, since a store or clear changes the Edited states.
  if (access_ == TTableAccess::Editable) tablesModified_ = Tables().AnyEdited();
  filling_ = true;
  for (int t = 0; t < tables_->count(); ++t) {
    const link::TLinTab* table = Tables().Table(kind_, t);
    if (!table) continue;
    const bool edited = access_ == TTableAccess::Editable && table->Result == state::Edited;
    tables_->setItemText(t, Q(table->Name) + (edited ? " *" : ""));
  }
  // Sets the list back to the selected table under filling_, because setItemText does not move the
  // selection but a refilled list may have.
  if (access_ != TTableAccess::Hidden) tables_->setCurrentIndex(SelectedTable());
  filling_ = false;
  Action(TCommand::StoreAll)->setEnabled(tablesModified_ || accessModified_);
  const link::TLinTab* shown = Shown();
  Action(TCommand::Store)->setEnabled((shown && shown->Result == state::Edited) || accessModified_);
  Action(TCommand::Clear)->setEnabled(access_ == TTableAccess::Editable);
  Action(TCommand::ClearAll)->setEnabled(access_ == TTableAccess::Editable);
}

bool TTablePage::eventFilter(QObject* watched, QEvent* event) {
  // Only the Delete key with more than one selected cell at Editable access is handled here; a
  // single cell is left to the grid.
  if (watched == grid_ && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete && access_ == TTableAccess::Editable &&
      grid_->selectedItems().size() > 1) {
    // Several cells emptied at once: the grid is taken over and shown again.
    filling_ = true;
    for (QTableWidgetItem* item : grid_->selectedItems()) item->setText(QString());
    filling_ = false;
    MarkEdited();
    // The grid is committed without strict checks and then rebuilt, so the emptied rows drop out
    // and the remaining points move up.
    CommitGrid(false);
    ShowTable();
    // Returning true consumes the key press so the grid does not also handle it.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

namespace {
// The stored-parts bit of a kind.
int StoredBit(TTableKind kind) { return kind == TTableKind::Mf ? 0x4 : kind == TTableKind::Regular ? 0x2 : 0; }
}  // namespace

// Returns the stored-parts bit of the shown kind when the tables were stored, else 0; a refused
// grid or access below Editable stores nothing.
int TTablePage::StorePage() {
  if (access_ != TTableAccess::Editable || !CommitGrid(true)) return 0;
  const int t = SelectedTable();
  const TTableKind kind = kind_;
  int storedBits = 0;
  if (tablesModified_) {
    std::string error;
    const bool ok = Talk(Tx(0x5030027, "Storing linearization tables"), [&] {
      const bool stored = Tables().StoreTables(
          t, kind, {},
          [] {
            return core::UI().AskQuestion(S(Tx(0x5030019, "The table arrived damaged in the instrument. Try again?")),
                                          core::TButtons::YesNo) == core::TAnswer::Yes;
          },
          &error);
      // Only regular tables get ApplyTableChanges after a successful store.
      if (stored && kind == TTableKind::Regular) Tables().ApplyTableChanges(&error);
      // An error text from either step is turned into an exception inside the job.
      if (!error.empty()) throw core::EQXError(error);
      return stored;
    });
    if (ok) storedBits = StoredBit(kind);
  }
  // The access code is stored apart from the tables and also when no table changed.
  if (accessModified_) StoreTableAccess();
  RefreshMarks();
  ShowTable();
  return storedBits;
}

int TTablePage::StoreAll() {
  // Returns the mask of the kinds that held edited tables when the store succeeded, else 0.
  if (access_ != TTableAccess::Editable || !CommitGrid(true)) return 0;
  int storedBits = 0;
  if (tablesModified_) {
    // The kinds with edited tables: what a successful store stored.
    int edited = 0;
    // Taken before the job runs.
    for (const TTableKind kind : {TTableKind::Regular, TTableKind::Mf})
      for (int t = 0; t < Tables().Count(kind); ++t)
        if (Tables().Table(kind, t)->Result == state::Edited) edited |= StoredBit(kind);
    std::string error;
    const bool stored = Talk(Tx(0x5030027, "Storing linearization tables"), [&] {
      auto ask = [] {
        return core::UI().AskQuestion(S(Tx(0x5030019, "The table arrived damaged in the instrument. Try again?")),
                                      core::TButtons::YesNo) == core::TAnswer::Yes;
      };
      bool ok = true;
      // Index -1 with every loaded kind; the steps run in order, and each one only after the
      // previous succeeded.
      if (Tables().RegularLoaded()) ok = Tables().StoreTables(-1, TTableKind::Regular, {}, ask, &error);
      if (ok && Tables().MfLoaded()) ok = Tables().StoreTables(-1, TTableKind::Mf, {}, ask, &error);
      if (ok && Tables().RegularLoaded()) ok = Tables().ApplyTableChanges(&error);
      if (!error.empty()) throw core::EQXError(error);
      return ok;
    });
    if (stored) storedBits = edited;
  }
  if (accessModified_) StoreTableAccess();
  RefreshMarks();
  ShowTable();
  return storedBits;
}

// Loads what has not been loaded yet; MF only when the instrument has MF tables. The result says
// only whether the regular tables are loaded.
bool TTablePage::EnsureLoaded() {
  if (!regularLoaded_)
    Talk(Tx(0x5060020, "Reading the linearization tables"), [&] { return regularLoaded_ = Tables().LoadRegularTables(); });
  if (!mfLoaded_ && Tables().HasMf())
    Talk(Tx(0x5060020, "Reading the linearization tables"), [&] { return mfLoaded_ = Tables().LoadMfTables(); });
  return regularLoaded_;
}

void TTablePage::ShowAgain() {
  RefreshMarks();
  ShowTable();
}

// Without a value read from the instrument there is nothing to change.
void TTablePage::StoreTableAccess() {
  if (accessValue_ < 0) return;
  const int32_t code = config::TableAccessCode(hiddenForLevel2_, level1Bits_);
  int32_t reply = -1;
  Talk(Tx(0x5060023, "Setting access to linearization tables"), [&] {
    reply = Tables().StoreTableAccess(code);
    return true;
  });
  // The instrument's reply is shown as the new state; a failed job leaves reply at -1.
  ShowTableAccess(reply);
}

void TTablePage::ClearTable() {
  link::TLinTab* table = Shown();
  if (access_ != TTableAccess::Editable || !table) return;
  const bool mf = kind_ == TTableKind::Mf;
  // Regular default names count from 1, MF names from 0, as passed to DefaultTableName.
  table->Name = config::DefaultTableName(mf ? SelectedTable() : SelectedTable() + 1, mf);
  filling_ = true;
  for (int r = 0; r < grid_->rowCount(); ++r)
    for (int c = 0; c < 2; ++c)
      if (auto* item = grid_->item(r, c)) item->setText(QString());
  // A cleared MF table keeps two points, -1000000 and 1000000 for both X and Y.
  if (mf && grid_->rowCount() >= 2) {
    const char* defaults[2] = {"-1000000", "1000000"};
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) grid_->item(r, c)->setText(defaults[r]);
  }
  filling_ = false;
  // Only the grid was cleared; MarkEdited marks the table, and CommitGrid writes the emptied grid
  // into it on the next store or switch.
  MarkEdited();
  RefreshMarks();
  UpdatePlot();
}

// Unlike ClearTable, this changes the table data of every table of the shown kind directly, then
// rebuilds the grid from it.
void TTablePage::ClearAllTables() {
  if (access_ != TTableAccess::Editable) return;
  const bool mf = kind_ == TTableKind::Mf;
  for (int t = 0; t < Tables().Count(kind_); ++t) {
    link::TLinTab* table = Tables().Table(kind_, t);
    // MF tables are reset by ResetMfTable, regular ones just lose their points.
    if (mf) config::ResetMfTable(*table);
    else table->Count = 0;
    table->Name = config::DefaultTableName(mf ? t : t + 1, mf);
    table->Result = state::Edited;
  }
  tablesModified_ = true;
  RefreshMarks();
  ShowTable();
}

void TTablePage::RenameTable(const QString& given) {
  link::TLinTab* table = Shown();
  if (access_ == TTableAccess::Hidden || !table) return;
  QString name = given;
  // An empty name asks the user, starting from the current one; cancelling leaves the table
  // unchanged.
  if (name.isEmpty()) {
    bool ok = false;
    name = QInputDialog::getText(this, Tx(0x5060014, "Rename table"), Tx(0x5060015, "Name") + ":", QLineEdit::Normal,
                                 Q(table->Name), &ok);
    if (!ok) return;
  }
  // Surrounding spaces are dropped.
  table->Name = S(name.trimmed());
  RefreshMarks();
}

void TTablePage::DropShortcuts() {
  // Clears the shortcuts of every QAction child of the page, not only those in the toolbar.
  for (QAction* a : findChildren<QAction*>()) a->setShortcut(QKeySequence());
}

void TTablePage::RefreshTable() {
  link::TLinTab* table = Shown();
  if (!table) return;
  // Edited data is thrown away only after the user agrees.
  if (table->Result == state::Edited &&
      core::UI().AskQuestion(S(Tx(0x5030028, "The table was changed. Read it again and discard the changes?")),
                             core::TButtons::YesNo) != core::TAnswer::Yes)
    return;
  // NotRead makes ShowTable read the table from the instrument again.
  table->Result = state::NotRead;
  RefreshMarks();
  ShowTable();
}

// The window

TTableDialog::TTableDialog(config::TSessionConfig& config, int32_t level, QWidget* parent) : QDialog(parent) {
  setObjectName("TableDialog");
  setWindowTitle(Tx(0x5060024, "Linearization tables") + " - " + Q(config.Identification()));
  auto* layout = new QVBoxLayout(this);
  page_ = new TTablePage(config, level, this);
  layout->addWidget(page_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &TTableDialog::reject);
  layout->addWidget(buttons);
  const int em = fontMetrics().height();
  // The start size is in font heights, so it scales with the font.
  resize(em * 56, em * 34);
}

void TTableDialog::reject() {
  // A grid that cannot be committed keeps the dialog open.
  if (!page_->Leave()) return;
  if (page_->TablesModified() &&
      core::UI().AskQuestion(S(Tx(0x8F000B4, "Some tables were changed and not stored. Close anyway?")),
                             core::TButtons::YesNo) != core::TAnswer::Yes)
    return;
  QDialog::reject();
}

bool OpenTableWindow(config::TSessionConfig& config, QWidget* parent) {
  link::TQXComm* comm = config.Comm();
  if (!comm || comm->Status() != link::TStatus::Connected) {
    core::UI().ShowError(S(Tx(0x3030008, "The instrument is not connected.")));
    return false;
  }
  // The Setup right is checked before anything is sent to the instrument.
  if (!access::Protection().CheckAccess(access::right::Setup, true)) return false;
  // The menu access: asked on a job (it talks to the instrument), the
  // dialog carried to this thread.
  auto prompt = MakeMenuAccessDialog(parent);
  auto menuAccess = std::make_unique<access::TMenuAccess>(*comm);
  bool opened = false;
  RunJob(
      parent, Tx(0x50D0000, "Menu access"),
      [&](TJobControl&) {
        opened = menuAccess->Open(*prompt);
        return true;
      },
      TJobPause::Pause);
  // Nothing granted: nothing to lock again.
  if (!opened) return false;
  // The dialog's access level is the one granted by the menu access.
  TTableDialog dialog(config, menuAccess->Level(), parent);
  // The code goes to the instrument again while the window is open.
  QTimer renew;
  // The interval is taken from the period's count in milliseconds, as QTimer expects.
  renew.setInterval(static_cast<int>(access::kAccessRenewPeriod.count()));
  QObject::connect(&renew, &QTimer::timeout, &dialog, [&] {
    // Never beside a job of the page: one thread at a time on the line.
    if (dialog.Page()->Busy()) return;
    // Measurements are paused for the renewal job as long as pause lives.
    const link::TMeasurementPause pause;
    RunJob(&dialog, Tx(0x50D0000, "Menu access"), [&](TJobControl&) {
      menuAccess->Tick();
      return true;
    });
  });
  renew.start();
  // If Enter fails the dialog is never shown, but menu access is still closed below.
  if (dialog.Page()->Enter()) dialog.exec();
  renew.stop();
  // Closing talks to the instrument too, so measurements pause for it as well.
  const link::TMeasurementPause pause;
  RunJob(parent, Tx(0x50D0000, "Menu access"), [&](TJobControl&) {
    menuAccess->Close();
    return true;
  });
  // True once menu access was opened, whether or not the tables could be shown.
  return true;
}

}  // namespace tarvio::gui
