/*
 * Runs the setup view of a session: a modal dialog that opens the instrument's menu (or an
 * off-line copy of it), lays out one control per menu item on tabbed pages, and stores, imports,
 * exports and refreshes the settings. ShowSetup builds the view and calls Prepare, which opens the
 * menu access and reads the whole menu in a job before exec; the pages are built on first show
 * through RebuildPages, ShowPageContents and LayoutPage, which places controls with PlaceItem and
 * positions them with ArrangeControls. Reads of the shared item list take the menu lock through
 * THold, where nested holds lock once, or through TMenuLockHold inside jobs; instrument exchanges
 * go through Work. Timers renew the menu access, show the live value and follow the connection,
 * and the parts stored are returned to the caller as flags.
 */
#include "app/gui/SetupView.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScreen>
#include <QSplitter>
#include <QTabBar>
#include <QThread>
#include <QTimer>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cmath>
#include <mutex>
#include <utility>
#include <optional>
#include <sstream>

#include "access/MenuAccess.h"
#include "access/Protection.h"
#include "app/common/StoreAccess.h"
#include "app/gui/GuiText.h"
#include "app/gui/ItemEditors.h"
#include "app/gui/Job.h"
#include "app/gui/TablePage.h"
#include "config/ConfigFile.h"
#include "config/ItemEdits.h"
#include "config/MenuBase.h"
#include "config/MenuReader.h"
#include "config/NumberText.h"
#include "config/SessionConfig.h"
#include "config/Storing.h"
#include "core/AppInfo.h"
#include "core/DayTime.h"
#include "core/Log.h"
#include "core/UserInterface.h"
#include "link/InstrumentCommands.h"
#include "link/MeasurementPause.h"
#include "link/QXComm.h"
#include "config/RsOverview.h"
#include "config/RsDb.h"
#include "link/RtcData.h"
#include "measure/Session.h"
#include "measure/Value.h"
#include "platform/Text.h"

namespace tarvio::gui {

using config::TMItem;
using measure::TSession;
using measure::TSessionKind;

namespace setup {

// One process-wide set of layout parameters, shared by every view and filled by ApplyLayoutReply
// when a view is prepared.
TLayoutParams& Layout() {
  static TLayoutParams params;
  return params;
}

namespace {
// Value of one hexadecimal digit in either case, -1 for any other character.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

// Reads the column count from reply character 2 and the layout style from character 4, each one
// hexadecimal digit, after a leading '>'. Not queried or unreadable sets four columns and keeps
// the style. Example: '>x3x2' gives 3 columns and style 2, and '>x0x1' gives 10 columns and style
// 1.
TLayoutReply ApplyLayoutReply(const std::string& reply, bool queried, TLayoutParams& params) {
  if (!queried) {
    params.columnCount = 4;
    return TLayoutReply::Unreadable;
  }
  // A reply without the leading '>' is a failure: the parameters are left untouched.
  if (reply.empty() || reply[0] != '>') return TLayoutReply::Failed;
  const int columns = reply.size() > 2 ? Hex(reply[2]) : -1;
  const int style = reply.size() > 4 ? Hex(reply[4]) : -1;
  if (columns < 0 || style < 0) {
    params.columnCount = 4;
    return TLayoutReply::Unreadable;
  }
  // A column digit of 0 gives ten columns; any other digit is taken as given.
  params.columnCount = columns == 0 ? 10 : columns;
  params.layoutStyle = style;
  return TLayoutReply::Taken;
}

// Places the sizes row by row, columnCount to a row, leaves first and then groups starting on a
// fresh row below them; returns one top-left point per size, in that order. Margins are 8 and gaps
// 16. Example: leaves 100x20 and 50x30 with two columns go to (8,8) and (124,8), and the first
// group then starts at y = 8 + 30 + 16 = 54.
std::vector<QPoint> ArrangeControls(const std::vector<QSize>& leaves, const std::vector<QSize>& groups,
                                    int columnCount) {
  // A count of zero or less is treated as one column, so inRow can always reach the limit.
  columnCount = std::max(columnCount, 1);
  std::vector<QPoint> at;
  int y = 8;
  auto place = [&](const std::vector<QSize>& sizes) {
    int x = 8, rowHeight = 0, inRow = 0;
    for (const QSize& s : sizes) {
      at.emplace_back(x, y);
      x += s.width() + 16;
      rowHeight = std::max(rowHeight, s.height());
      if (++inRow == columnCount) {
        x = 8;
        y += rowHeight + 16;
        rowHeight = 0;
        inRow = 0;
      }
    }
    // A partly filled last row still advances y, so the next set starts below it.
    if (inRow > 0) y += rowHeight + 16;
  };
  place(leaves);
  place(groups);
  return at;
}

// Estimates how many items a subtree holds from the gaps between indexes: a group's count is the
// gap to its Next sibling, else to its parent's Next; 10 when neither is known, 0 for a leaf, and
// the list's highest index (at least 40) for the whole menu. Example: a group with index 5 and
// Next 12 gives 6.
int ExpectedItems(const config::TMItemList& items, const TMItem* root) {
  if (!root) return std::max<int>(items.MaxIndex(), 40);
  if (!root->IsGroup()) return 0;
  if (root->Next >= 0) return root->Next - root->Index - 1;
  const TMItem* parent = root->Parent >= 0 ? items.Get(root->Parent) : nullptr;
  if (!parent) return 10;
  if (parent->Next >= 0) return parent->Next - root->Index - 1;
  return 10;
}

// Both clocks count days; the difference in seconds is compared with one minute, with a tiny
// tolerance so that a difference of 60 s that floating point stores a little short still counts.
// Example: 0.001 days is 86.4 s, which differs.
bool ClockDiffers(double instrumentDays, double computerDays) {
  return std::fabs(instrumentDays - computerDays) * 86400.0 >= 60.0 - 1e-6;
}

// Lists the non-group items of the user menu without duplicates: first the positive entries of the
// index table in their order, then every other such item in menu tree order. The rows of the
// current user menu therefore come first, in its present order.
std::vector<int> UserMenuRows(config::TMItemList& items, const config::TMIndexArray& table) {
  std::vector<int> rows;
  auto inUserMenu = [&](int index) {
    const TMItem* it = items.Get(index);
    return it && !it->IsGroup() && items.InUserMenu(*it);
  };
  for (int16_t entry : table)
    if (entry > 0 && inUserMenu(entry) && std::find(rows.begin(), rows.end(), entry) == rows.end()) rows.push_back(entry);
  std::function<void(const TMItem*)> walk = [&](const TMItem* of) {
    for (TMItem* child : items.Children(of)) {
      // At the top level item 0 is skipped, so it is never listed.
      if (!of && child->Index == 0) continue;
      if (child->IsGroup()) walk(child);
      else if (inUserMenu(child->Index) && std::find(rows.begin(), rows.end(), child->Index) == rows.end())
        rows.push_back(child->Index);
    }
  };
  walk(nullptr);
  return rows;
}

// The first n rows as a table of n entries; rows beyond n are dropped and a short list is padded
// with 0. Example: rows {7,3} and n 4 give {7,3,0,0}.
config::TMIndexArray UserMenuTable(const std::vector<int>& rows, size_t n) {
  config::TMIndexArray table(n, 0);
  for (size_t i = 0; i < n && i < rows.size(); ++i) table[i] = static_cast<int16_t>(rows[i]);
  return table;
}

}  // namespace setup

namespace setup {

// Modal, read-only table of function, conditions and description, one row per detail row; each
// cell's tooltip repeats its text for long entries.
void ShowRsDetail(QWidget* parent, const QString& title, const std::vector<config::TRsDetailRow>& rows) {
  QDialog window(parent);
  window.setObjectName("rsDetail");
  window.setWindowTitle(title);
  auto* layout = new QVBoxLayout(&window);
  auto* table = new QTableWidget(int(rows.size()), 3, &window);
  table->setObjectName("rsRows");
  table->setHorizontalHeaderLabels(
      {Tx(0x5080001, "Function"), Tx(0x5080002, "Conditions"), Tx(0x5080003, "Description")});
  table->verticalHeader()->hide();
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setWordWrap(true);
  for (int r = 0; r < int(rows.size()); ++r) {
    const auto& row = rows[size_t(r)];
    int c = 0;
    for (const std::string* text : {&row.code, &row.conditions, &row.texts}) {
      auto* cell = new QTableWidgetItem(Q(*text));
      cell->setToolTip(Q(*text));
      table->setItem(r, c++, cell);
    }
  }
  table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
  table->resizeRowsToContents();
  layout->addWidget(table);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &window);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &window, &QDialog::reject);
  layout->addWidget(buttons);
  // Sizes scale with the screen's logical DPI relative to 96, never below 1.
  const double scale = std::max(1.0, window.logicalDpiX() / 96.0);
  window.setMinimumSize(int(360 * scale), int(180 * scale));
  // The height grows 28 per row above 120, capped at 520 before the scale is applied.
  window.resize(int(360 * scale * 1.6), std::min(int(120 + 28 * rows.size()), 520) * int(scale));
  window.exec();
}

}  // namespace setup

// One shared instance of each, read by every view when it runs.
TSetupPrompts& SetupPrompts() {
  static TSetupPrompts prompts;
  return prompts;
}

TSetupHooks& SetupHooks() {
  static TSetupHooks hooks;
  return hooks;
}

namespace {


// True only when the user answers Yes to a Yes/No question.
bool Yes(const QString& question, bool defaultYes = false) {
  (void)defaultYes;
  return core::UI().AskQuestion(S(question), core::TButtons::YesNo) == core::TAnswer::Yes;
}

// Carries the menu access questions from a job's worker to the
// user-interface thread, where the prompt's dialog lives: as the job's
// queued question, so the dialog picks its parent there (the job's window,
// never under the job's progress dialog) and recording goes on meanwhile.
class TPromptOnUiThread : public access::IMenuAccessPrompt {
 public:
  explicit TPromptOnUiThread(access::IMenuAccessPrompt* inner) : inner_(inner) {}
  // Without an inner prompt there is no answer; otherwise it returns whatever the inner prompt
  // wrote into answer by the time AskUser returns, or nullopt when nothing was written.
  std::optional<access::TMenuAccessChoice> Ask(int32_t accessValue, const std::string& triesLine) override {
    if (!inner_) return std::nullopt;
    std::optional<access::TMenuAccessChoice> answer;
    AskUser([&](QWidget*) { answer = inner_->Ask(accessValue, triesLine); });
    return answer;
  }

 private:
  access::IMenuAccessPrompt* inner_;
};

// The session as configuration files see it.
class TViewConfigSession : public config::TConfigSession {
 public:
  // Holds a reference to the session, so it must not outlive it; the product number is the one
  // Prepare read, left empty when it read none.
  TViewConfigSession(TSession& s, std::string product) : s_(s), product_(std::move(product)) {}
  config::TMItemList& Items() override { return s_.Config().Items(); }
  // Online sessions count as connected; others as off-line when their configuration says so, else
  // as other.
  config::TConfigKind Kind() const override {
    return s_.Kind == TSessionKind::Online ? config::TConfigKind::Connected
           : s_.Config().IsOffline()      ? config::TConfigKind::Offline
                                          : config::TConfigKind::Other;
  }
  std::string Identification() const override { return s_.Config().Identification(); }
  std::string ProductNumber() const override { return product_; }
  // Refreshes through the configuration's reader when there is one; without a reader the item
  // stays as it is.
  void RefreshItem(TMItem& item) override {
    if (auto* r = s_.Config().Reader()) r->RefreshItem(item, 0);
  }
  bool LightMenu() const override { return (s_.Config().MenuOptions() & config::menu_option::Light) != 0; }
  // Null unless SetTables gave lists; ImportFile and ExportFile set them only when tables take
  // part.
  config::TConfigTables* Tables() override { return tables_; }
  // The tables a file part works on (none: the part is not offered).
  void SetTables(config::TConfigTables* tables) { tables_ = tables; }

 private:
  TSession& s_;
  std::string product_;
  config::TConfigTables* tables_ = nullptr;
};

// The session's table lists as configuration files see them; a table not
// read yet is read from the instrument when a file needs it (on the job).
config::TConfigTables TablesOf(config::TSessionTables& session) {
  config::TConfigTables tables;
  for (const config::TTableKind kind : {config::TTableKind::Regular, config::TTableKind::Mf}) {
    auto& list = kind == config::TTableKind::Mf ? tables.Mf : tables.Regular;
    for (int t = 0; t < session.Count(kind); ++t) {
      const link::TLinTab& table = *session.Table(kind, t);
      // Each entry copies the table and starts with the table's own Result as its state.
      list.push_back({table, table.Result});
    }
  }
  // The pool capacity is filled only when there are regular tables.
  if (!tables.Regular.empty()) tables.Capacity = session.PoolCapacity();
  // Load captures the session by reference, so the returned tables must not load after the session
  // is gone; a failed load throws EQXError with the result's text instead of filling the entry.
  tables.Load = [&session](bool mf, int index, config::TConfigTable& table) {
    const auto kind = mf ? config::TTableKind::Mf : config::TTableKind::Regular;
    const int32_t result = session.LoadTable(index, kind);
    if (result != link::lintab_result::Done) throw core::EQXError(config::TableResultText(result));
    table.Table = *session.Table(kind, index);
    table.State = table.Table.Result;
  };
  return tables;
}

// What a file did to the tables back into the session's lists.
void TakeTables(config::TSessionTables& session, const config::TConfigTables& tables) {
  // Writes back by position: list entry t goes to the session's table t of the same kind, entries
  // without a session table are dropped, and each table's Result is set from the entry's state.
  for (const config::TTableKind kind : {config::TTableKind::Regular, config::TTableKind::Mf}) {
    const auto& list = kind == config::TTableKind::Mf ? tables.Mf : tables.Regular;
    for (size_t t = 0; t < list.size(); ++t)
      if (link::TLinTab* table = session.Table(kind, static_cast<int>(t))) {
        *table = list[t].Table;
        table->Result = static_cast<uint8_t>(list[t].State);
      }
  }
}

// Case-insensitive suffix check: a.csv and B.CSV both count.
bool IsCsv(const std::string& fileName) {
  return QFileInfo(Q(fileName)).suffix().toUpper() == "CSV";
}

// The communication of the session's link, null when the session has no link.
link::TQXComm* CommOf(TSession& s) { return s.Link() ? s.Link()->Comm() : nullptr; }

// Titles, hints and pictures from the text database for the items read.
void TranslateTitles(config::TSessionConfig& cfg) {
  // Under the menu lock, items whose TitleTranslated bit is clear are fetched through
  // GetItemOrFail; any exception is swallowed so the loop goes on with the next item.
  const config::TMenuLockHold hold(cfg.MenuLock());
  auto& items = cfg.Items();
  for (size_t i = 0; i < items.Count(); ++i)
    if (TMItem* it = items.Get(int(i)); it && !(it->State & config::item_state::TitleTranslated)) try {
        items.GetItemOrFail(int(i));
      } catch (const std::exception&) {
      }
}

}  // namespace

// Only builds widgets and actions; nothing is read from the instrument until Prepare, which
// ShowSetup calls before exec. The scale is the logical DPI over 96, at least 1.
TSetupView::TSetupView(TGuiContext& context, TSession& session, int startPage, const TSetupPrompts& prompts,
                       QWidget* parent)
    : QDialog(parent), context_(context), session_(session), startPage_(startPage), prompts_(prompts) {
  core::Log("Opening QX setup", 0, "Setup");
  scale_ = std::max(1.0, logicalDpiX() / 96.0);
  setObjectName("setupView");
  BuildWindow();
  BuildActions();
}

// Controls are parked and deleted under the menu lock; the live value client is released while the
// measurement thread is paused, and online sessions close the menu access and drop unstored
// changes, also with measurement paused.
TSetupView::~TSetupView() {
  // The renew timer stops first so no access tick starts while the access is torn down.
  if (accessTimer_) accessTimer_->stop();
  {
    const THold hold(*this);
    ClearLayout();
    for (auto& [i, c] : controls_) delete c;
    controls_.clear();
  }
  if (valueClient_) {
    const link::TMeasurementPause pause;
    valueClient_.reset();
  }
  if (Online()) {
    // Edits that were not stored are dropped; the next view reads afresh.
    const link::TMeasurementPause pause;
    CloseAccess();
    session_.Config().DropChanges();
  }
  core::Log("Closing QX setup", 0, "Setup");
}

// Does nothing without an open access; the access object is released even when closing threw.
void TSetupView::CloseAccess() {
  if (!access_) return;
  // The menu locked again; a line that is gone cannot be told (the
  // instrument's own guard then ends the access).
  try {
    access_->Close();
  } catch (const std::exception& e) {
    core::Log(std::string("The instrument's menu cannot be locked again: ") + e.what(), core::LogKind::Warning, "Setup");
  }
  access_.reset();
}

// Each way the dialog ends passes here: while still connected, the menu is locked again in a job
// before the dialog closes, and the destructor then finds no access left to close.
void TSetupView::done(int result) {
  if (access_ && Connected()) {
    Work(Tx(0x5030046, "Closing the instrument's menu"), [this](TJobControl&) {
      CloseAccess();
      return true;
    });
  }
  QDialog::done(result);
}

bool TSetupView::Online() const { return session_.Kind == TSessionKind::Online; }
// The link must report connected; beyond that, a communication with a port counts only while its
// provider is open, and one without a port, or none at all, is taken as connected.
bool TSetupView::Connected() const {
  if (!Online() || !session_.Link() || !session_.Link()->Connected()) return false;
  // A line that went away leaves the state as it was until it opens again.
  const link::TQXComm* comm = session_.Link()->Comm();
  return !comm || !comm->HasPort() || comm->Provider()->IsOpen();
}
config::TMItemList& TSetupView::Items() { return session_.Config().Items(); }

// Builds the menu bar, the header with name, state, identification, big value and TARE plus limit
// marks, the two tab bars, the splitter with the hidden tree and the scrolled page, the Close
// button and the three timers; nothing here reads items.
void TSetupView::BuildWindow() {
  auto* top = new QVBoxLayout(this);
  top->setContentsMargins(4, 4, 4, 4);
  auto* menuBar = new QMenuBar(this);
  top->setMenuBar(menuBar);
  // The header: name, state, identification and the live value.
  auto* header = new QHBoxLayout;
  auto* names = new QVBoxLayout;
  nameLabel_ = new QLabel(this);
  QFont bold = nameLabel_->font();
  bold.setBold(true);
  nameLabel_->setFont(bold);
  stateLabel_ = new QLabel(this);
  idLabel_ = new QLabel(this);
  idLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  names->addWidget(nameLabel_);
  names->addWidget(stateLabel_);
  names->addWidget(idLabel_);
  header->addLayout(names, 1);
  auto* valueBox = new QVBoxLayout;
  valueLabel_ = new QLabel(this);
  QFont big = valueLabel_->font();
  big.setPointSizeF(big.pointSizeF() * 1.8);
  big.setBold(true);
  valueLabel_->setFont(big);
  valueLabel_->setMinimumWidth(static_cast<int>(160 * scale_));
  valueLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  valueBox->addWidget(valueLabel_);
  auto* marks = new QHBoxLayout;
  marks->addStretch(1);
  tareMark_ = new QLabel("TARE", this);
  marks->addWidget(tareMark_);
  // Eight limit marks; Prepare shows only those whose bit is set in the instrument's limit mask.
  for (int i = 0; i < 8; ++i) {
    auto* l = new QLabel(QString("LIM%1").arg(i + 1), this);
    limitMarks_.push_back(l);
    marks->addWidget(l);
  }
  valueBox->addLayout(marks);
  header->addLayout(valueBox);
  top->addLayout(header);

  mainTabs_ = new QTabBar(this);
  mainTabs_->setExpanding(false);
  mainTabs_->setUsesScrollButtons(true);
  top->addWidget(mainTabs_);
  subTabs_ = new QTabBar(this);
  subTabs_->setExpanding(false);
  subTabs_->setUsesScrollButtons(true);
  top->addWidget(subTabs_);

  auto* split = new QSplitter(Qt::Horizontal, this);
  split_ = split;
  tree_ = new QTreeWidget(split);
  tree_->setHeaderHidden(true);
  // The tree starts hidden; only the menu tree tab and the light menu show it.
  tree_->hide();
  scroll_ = new QScrollArea(split);
  // The scroll area does not resize the content: LayoutPage and ArrangePage size it to the placed
  // controls.
  scroll_->setWidgetResizable(false);
  scroll_->setFocusPolicy(Qt::StrongFocus);
  content_ = new QWidget;
  content_->setObjectName("setupPage");
  // A right click on empty page space opens the context menu for index 0.
  content_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(content_, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) { ShowContextMenu(p, 0); });
  scroll_->setWidget(content_);
  split->setStretchFactor(1, 1);
  split->setSizes({static_cast<int>(240 * scale_), static_cast<int>(900 * scale_)});
  top->addWidget(split, 1);

  auto* buttons = new QDialogButtonBox(this);
  QPushButton* close = buttons->addButton(Tx(0x5000005, "Close"), QDialogButtonBox::RejectRole);
  close->setAutoDefault(false);
  connect(buttons, &QDialogButtonBox::rejected, this, &TSetupView::reject);
  top->addWidget(buttons);

  connect(mainTabs_, &QTabBar::currentChanged, this, &TSetupView::MainTabChanged);
  connect(subTabs_, &QTabBar::currentChanged, this, &TSetupView::SubTabChanged);
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem*, QTreeWidgetItem* previous) {
    // A refused number keeps the page: the node shown stays selected.
    if (!building_ && !CommitPage()) {
      // building_ makes the signal from restoring the previous node skip the commit and the
      // relayout.
      building_ = true;
      tree_->setCurrentItem(previous);
      building_ = false;
      return;
    }
    TreeSelectionChanged();
  });

  // A frameless tooltip window for item pictures, moved beside the control by ShowPicture.
  picture_ = new QLabel(this, Qt::ToolTip | Qt::FramelessWindowHint);
  picture_->hide();

  accessTimer_ = new QTimer(this);
  // Renews the menu access on the access module's period; it is started after a store when it ran
  // before or the access asks for it, and after a reconnection.
  accessTimer_->setInterval(static_cast<int>(access::kAccessRenewPeriod.count()));
  connect(accessTimer_, &QTimer::timeout, this, &TSetupView::AccessTick);
  valueTimer_ = new QTimer(this);
  // Live value every 250 ms and connection state every 500 ms; Prepare starts both only for online
  // sessions.
  valueTimer_->setInterval(250);
  connect(valueTimer_, &QTimer::timeout, this, &TSetupView::RefreshValueDisplay);
  connectionTimer_ = new QTimer(this);
  connectionTimer_->setInterval(500);
  connect(connectionTimer_, &QTimer::timeout, this, &TSetupView::FollowConnection);
  resize(static_cast<int>(1200 * scale_), static_cast<int>(720 * scale_));
}

// Actions are made in row order, which must match TCommand's order, as Action indexes actions_ by
// the enum value. Rows without a slot are wired by hand below; shortcuts act within this window
// only.
void TSetupView::BuildActions() {
  struct TRow {
    TCommand command;
    uint32_t id;
    const char* text;
    QKeySequence key;
    void (TSetupView::*slot)();
  };
  const TRow rows[] = {
      {TCommand::Refresh, 0x5000010, "&Refresh", QKeySequence(Qt::Key_F5), &TSetupView::DoRefresh},
      {TCommand::RefreshAll, 0x5160000, "Refresh &all", QKeySequence(Qt::SHIFT | Qt::Key_F5), &TSetupView::DoRefreshAll},
      {TCommand::Store, 0x5000012, "&Store", QKeySequence(Qt::CTRL | Qt::Key_W), &TSetupView::DoStore},
      {TCommand::StoreAll, 0x5000013, "Store a&ll", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_W), &TSetupView::DoStoreAll},
      {TCommand::Import, 0x5000014, "&Import...", QKeySequence(Qt::CTRL | Qt::Key_O), &TSetupView::DoImport},
      {TCommand::Export, 0x5000015, "&Export...", QKeySequence(Qt::CTRL | Qt::Key_S), &TSetupView::DoExport},
      {TCommand::Send, 0x5000016, "Sen&d...", QKeySequence(), &TSetupView::DoSend},
      {TCommand::MenuTree, 0x5000019, "Menu &tree listing...", QKeySequence(), &TSetupView::DoMenuTree},
      {TCommand::LightMenu, 0x500001A, "&Light menu", QKeySequence(), nullptr},
      {TCommand::UserMenu, 0x500001B, "&User menu", QKeySequence(), nullptr},
      {TCommand::ServiceMenu, 0x500001C, "Ser&vice menu", QKeySequence(), nullptr},
      {TCommand::SetTime, 0x5000023, "Set &time", QKeySequence(), nullptr},
      {TCommand::SetDate, 0x5000026, "Set &date", QKeySequence(), nullptr},
      {TCommand::SetDateTime, 0x5000027, "Set date &and time", QKeySequence(), nullptr},
      {TCommand::ClearRtc, 0x5000028, "Clear RTC &memory", QKeySequence(), &TSetupView::DoClearRtc},
      {TCommand::ClearError, 0x5000029, "Clear &error", QKeySequence(), &TSetupView::DoClearError},
      {TCommand::UserMenuOrder, 0x500002A, "User menu &order...", QKeySequence(), &TSetupView::DoUserMenuOrder},
      {TCommand::RsFunctions, 0x500002B, "RS &functions...", QKeySequence(), nullptr},
      {TCommand::RsList, 0x500002C, "RS function &overview...", QKeySequence(), nullptr},
      {TCommand::Properties, 0x500002D, "Instrument &properties...", QKeySequence(), nullptr},
      {TCommand::Close, 0x5000005, "&Close", QKeySequence(), nullptr},
  };
  for (const TRow& r : rows) {
    auto* a = new QAction(Tx(r.id, r.text), this);
    if (!r.key.isEmpty()) {
      a->setShortcut(r.key);
      a->setShortcutContext(Qt::WindowShortcut);
    }
    if (r.slot) connect(a, &QAction::triggered, this, r.slot);
    addAction(a);
    actions_.push_back(a);
  }
  // The three menu options are check actions; UpdateActions sets their checks from the session's
  // menu options.
  for (TCommand c : {TCommand::LightMenu, TCommand::UserMenu, TCommand::ServiceMenu}) Action(c)->setCheckable(true);
  connect(Action(TCommand::LightMenu), &QAction::triggered, this, [this] { ToggleOption(config::menu_option::Light); });
  connect(Action(TCommand::UserMenu), &QAction::triggered, this, [this] { ToggleOption(config::menu_option::User); });
  connect(Action(TCommand::ServiceMenu), &QAction::triggered, this,
          [this] { ToggleOption(config::menu_option::Service); });
  connect(Action(TCommand::SetTime), &QAction::triggered, this, [this] { DoClock(true, false, false); });
  connect(Action(TCommand::SetDate), &QAction::triggered, this, [this] { DoClock(false, true, false); });
  // Only date and time together also set the weekday.
  connect(Action(TCommand::SetDateTime), &QAction::triggered, this, [this] { DoClock(true, true, true); });
  connect(Action(TCommand::Close), &QAction::triggered, this, &TSetupView::reject);
  connect(Action(TCommand::RsList), &QAction::triggered, this, [this] {
    if (CheckReady() && SetupHooks().rsFunctions) SetupHooks().rsFunctions(session_, this);
  });
  connect(Action(TCommand::Properties), &QAction::triggered, this, [this] {
    if (CheckReady() && SetupHooks().properties) SetupHooks().properties(session_, this);
  });
  connect(Action(TCommand::RsFunctions), &QAction::triggered, this, [this] { ShowRs(0); });

  // The menu bar is the one BuildWindow made, so BuildActions must run after it.
  auto* bar = findChild<QMenuBar*>();
  QMenu* file = bar->addMenu(Tx(0x5000040, "&Setup"));
  for (TCommand c : {TCommand::Refresh, TCommand::RefreshAll, TCommand::Store, TCommand::StoreAll})
    file->addAction(Action(c));
  file->addSeparator();
  for (TCommand c : {TCommand::Import, TCommand::Export, TCommand::Send, TCommand::MenuTree}) file->addAction(Action(c));
  file->addSeparator();
  file->addAction(Action(TCommand::Close));
  QMenu* view = bar->addMenu(Tx(0x5000041, "&View"));
  for (TCommand c : {TCommand::LightMenu, TCommand::UserMenu, TCommand::ServiceMenu}) view->addAction(Action(c));
  QMenu* instrument = bar->addMenu(Tx(0x5000042, "&Instrument"));
  for (TCommand c : {TCommand::SetTime, TCommand::SetDate, TCommand::SetDateTime, TCommand::ClearRtc,
                     TCommand::ClearError, TCommand::UserMenuOrder})
    instrument->addAction(Action(c));
  instrument->addSeparator();
  for (TCommand c : {TCommand::RsFunctions, TCommand::RsList, TCommand::Properties}) instrument->addAction(Action(c));
}

// Indexes by enum value with no check; valid only after BuildActions.
QAction* TSetupView::Action(TCommand command) const { return actions_[static_cast<size_t>(command)]; }

// Enables commands from the session state: clock and RTC commands need an online instrument with
// logged data, clear error needs its capability and a menu item for it, the user menu order needs
// the index capability, and the hook commands need their hooks.
void TSetupView::UpdateActions() {
  const bool online = Online();
  link::TQXComm* comm = CommOf(session_);
  const bool logged = online && comm && comm->Model().basic.config.HasLoggedData();
  const uint32_t options = session_.Config().MenuOptions();
  Action(TCommand::LightMenu)->setChecked(options & config::menu_option::Light);
  Action(TCommand::UserMenu)->setChecked(options & config::menu_option::User);
  Action(TCommand::ServiceMenu)->setChecked(options & config::menu_option::Service);
  for (TCommand c : {TCommand::SetTime, TCommand::SetDate, TCommand::SetDateTime, TCommand::ClearRtc})
    Action(c)->setEnabled(logged);
  Action(TCommand::ClearError)->setEnabled(online && comm && comm->HasCaps(link::cap::Fn30) && menuClearsError_);
  Action(TCommand::UserMenuOrder)->setEnabled(online && comm && comm->HasCaps(link::cap::ScfIndex));
  Action(TCommand::Send)->setEnabled(static_cast<bool>(SetupHooks().mail));
  Action(TCommand::RsList)->setEnabled(static_cast<bool>(SetupHooks().rsFunctions));
  Action(TCommand::Properties)->setEnabled(static_cast<bool>(SetupHooks().properties));
  bool anyChanged = false;
  bool shownChanged = false;
  {
    // Under the menu lock: the shown page counts as changed when its root or any shown leaf
    // changed, or, on the all-menu page, when anything changed.
    const THold hold(*this);
    anyChanged = Items().AnyChanged();
    if (TMItem* root = Items().Get(shownRoot_)) shownChanged = root->IsChanged();
    if (allMenuPage_) shownChanged = anyChanged;
    for (int i : shownLeaves_)
      if (TMItem* it = Items().Get(i); it && it->IsChanged()) shownChanged = true;
  }
  if (OnTablePage()) {
    // The table page's own store commands say what there is to store.
    shownChanged = tablePage_->Action(TTablePage::TCommand::Store)->isEnabled();
    anyChanged = tablePage_->Action(TTablePage::TCommand::StoreAll)->isEnabled();
  }
  Action(TCommand::Store)->setEnabled(online && shownChanged);
  Action(TCommand::StoreAll)->setEnabled(online && anyChanged);
  // The menu tree listing is offered everywhere except on the table tab.
  Action(TCommand::MenuTree)->setEnabled(mainTab_ != tableTab_ || tableTab_ < 0);
}

// Opening

bool TSetupView::Prepare() {
  // The program protection of the setup.
  access::Protection().SetPrompt(prompts_.password);
  // Rights are checked first; the setup opens only for online or off-line sessions, and online
  // ones need a communication object.
  if (!access::Protection().CheckAccess(access::right::Setup, true)) return false;
  if (session_.Kind != TSessionKind::Online && session_.Kind != TSessionKind::Offline) return false;
  link::TQXComm* comm = CommOf(session_);
  if (Online() && !comm) return false;
  // Busy is cleared so FollowConnection and AccessTick can act once the view runs.
  session_.Busy = false;
  bool ok = true;
  std::string error;
  TPromptOnUiThread prompt(prompts_.menuAccess);
  if (Online()) {
    // The access object is kept for the view's lifetime; CloseAccess releases it.
    access_ = std::make_unique<access::TMenuAccess>(*comm);
    ok = Work(Tx(0x5030040, "Opening the instrument's menu"), [&](TJobControl& control) {
      if (!access_->Open(prompt)) return false;
      session_.Config().SetAccessLevel(access_->Level());
      // A non-zero result means no product number; it stays empty for configuration files.
      if (comm->ReadProductNumber(productNumber_) != 0) productNumber_.clear();
      // The layout parameters.
      core::Log("Reading QX Setup Column Count Parameter", 0, "Setup");
      std::string reply;
      link::ReadSetupLayout(*comm, reply);
      if (setup::ApplyLayoutReply(reply, true, setup::Layout()) ==
          setup::TLayoutReply::Unreadable)
        core::Log("Reading Column Count Parameter failed! Set to default value.", 0, "Setup");
      // The menu as far as it is not read yet.
      config::TSessionConfig& cfg = session_.Config();
      control.SetText(S(Tx(0x503000E, "Reading the menu")));
      // A menu not started yet begins reading; a failure leaves its reason in error for the report
      // after the job.
      if (!cfg.HasMenu() && !cfg.StartReading(&error)) return false;
      cfg.CheckInstrumentChanges();
      // A menu read to its end whose values are all current is taken as it
      // is (the change counter said the instrument did not change).
      bool current = cfg.MenuComplete();
      if (current) {
        const config::TMenuLockHold hold(cfg.MenuLock());
        // An item counts as current only with both low state bits set; any other item forces the
        // whole read below.
        for (size_t i = 0; i < cfg.Items().Count() && current; ++i)
          if (const TMItem* it = cfg.Items().Get(int(i))) current = (it->State & 3) == 3;
      }
      // The progress callback returns false once the user cancels, which stops ReadWholeMenu.
      const config::TMenuRead read = current ? config::TMenuRead::Complete : cfg.ReadWholeMenu([&control](int index, int max) {
        control.SetRange(max);
        control.SetPosition(index);
        return !control.Cancelled();
      });
      if (read == config::TMenuRead::NoMenu) {
        error = "the instrument has no menu";
        return false;
      }
      if (read != config::TMenuRead::Complete) {
        // Stopped by the user: nothing to say; by the line: say so.
        if (!control.Cancelled())
          error = S(Tx(0x5160001, "The instrument's menu could not be read; the setup is not opened."));
        return false;
      }
      TranslateTitles(cfg);
      // The index table is initialised under the menu lock before any page needs it.
      if (config::TMenuBase* base = cfg.Base()) {
        const config::TMenuLockHold hold(cfg.MenuLock());
        base->EnsureInit(config::init::ScfIndex);
      }
      {
        // An instrument that has the clear-error routine but no item for
        // it in its menu cannot clear its error from here.
        const config::TMenuLockHold hold(cfg.MenuLock());
        menuClearsError_ = cfg.Items().ClearErrorItem() >= 0;
      }
      const config::TMenuLockHold hold(cfg.MenuLock());
      // PID table items get their programs read now, inside the job, while the access is open.
      for (size_t i = 0; i < cfg.Items().Count(); ++i)
        if (TMItem* it = cfg.Items().Get(int(i)); it && it->FunctionType() == config::FnType::PidTable)
          editor::ReadPidProgram(*comm, *it);
      return true;
    });
    if (!ok) {
      // Errors are shown after the job, on this thread; a cancel leaves error empty and shows
      // nothing.
      if (!error.empty()) core::UI().ShowError(error);
      return false;
    }
  } else {
    // Off-line: the layout parameters stay as they are.
    setup::ApplyLayoutReply("", false, setup::Layout());
  }
  // The header.
  nameLabel_->setText(Q(session_.Name));
  // The identification the configuration reports wins over the session's stored one; the window
  // title uses it trimmed.
  const std::string id = session_.Config().Identification().empty() ? session_.InstrumentId
                                                                   : session_.Config().Identification();
  idLabel_->setText(Q(id));
  setWindowTitle(Tx(0x5000000, "Setup") + " " + Q(id).trimmed());
  if (Online()) {
    // The live value comes from the session's provider named 1X when there is one; the client is
    // made while measurement is paused.
    if (measure::TValueProvider* p = session_.FindProvider("1X")) {
      const link::TMeasurementPause pause;
      valueClient_ = std::make_unique<measure::TValueClient>(*p, true, false);
    }
    // Bit i of the limit mask shows mark LIM(i+1). Example: mask 5 shows LIM1 and LIM3.
    const uint8_t mask = comm->Model().basic.config.limitMask;
    tareMark_->setVisible(true);
    for (int i = 0; i < 8; ++i) limitMarks_[size_t(i)]->setVisible((mask >> i) & 1);
    valueLabel_->setStyleSheet("color: #FF0000");
    valueTimer_->start();
    connectionTimer_->start();
  } else {
    valueLabel_->setText(Tx(0x100000C, "OFF-LINE"));
    valueLabel_->setAlignment(Qt::AlignCenter);
    valueLabel_->setStyleSheet("color: #808000");
    tareMark_->hide();
    for (auto* l : limitMarks_) l->hide();
  }
  // Called once here so the state label is filled before the first timer tick.
  FollowConnection();
  UpdateActions();
  return true;
}

// Restores the placement reject saved as left, top, width, height and tree width; a saved width or
// height of 200 or less is ignored, and a tree width outside 40 to width-100 falls back to 240.
// Example: '10 20 1000 700 300' gives a 300-wide tree beside a 700-wide page.
void TSetupView::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The placement of the last view.
  const std::string placed = core::App().ReadString("LTQXMenu", "");
  std::istringstream in(placed);
  int l = 0, t = 0, w = 0, h = 0, treeWidth = 240;
  if (in >> l >> t >> w >> h && w > 200 && h > 200) {
    if (!(in >> treeWidth) || treeWidth < 40 || treeWidth > w - 100) treeWidth = 240;
    setGeometry(l, t, w, h);
    split_->setSizes({treeWidth, std::max(w - treeWidth, 100)});
  }
  // Pages are built only while there is no tab yet, and after the show event through a zero timer,
  // so the clock question and the first layout come over a visible window.
  if (mainTabs_->count() == 0) QTimer::singleShot(0, this, [this] {
      ClockCheck();
      RebuildPages();
    });
}

// Only for online instruments with logged data: reads the clock in a job and offers to set it when
// it differs from the computer's by a minute or more; a clock read as 0 or less asks nothing.
void TSetupView::ClockCheck() {
  link::TQXComm* comm = CommOf(session_);
  if (!Online() || !comm || !comm->Model().basic.config.HasLoggedData()) return;
  core::Log("Checking date and time", 0, "Setup");
  double instrument = 0;
  Work(Tx(0x5030041, "Reading the instrument's clock"), [&](TJobControl&) {
    instrument = link::TRtcDownload(*comm).ReadClock();
    return true;
  });
  const double now = core::NowDays();
  if (instrument <= 0 || !setup::ClockDiffers(instrument, now)) return;
  const QString question = Tx(0x5030029, "The instrument's clock shows %1, the computer's %2. Set the instrument's clock?")
                               .arg(Q(core::FormatDayCountSeconds(instrument)), Q(core::FormatDayCountSeconds(now)));
  if (!Yes(question)) return;
  DoClock(true, true, true);
}

// Pages

void TSetupView::RebuildPages() {
  // One main tab per top-level item plus a menu tree tab without the light menu, only a menu tab
  // with the light menu when tables exist, and the table tab with the tables capability. tabItems_
  // runs parallel to the tabs: item index, -1 for the menu tree, -2 for tables. building_ keeps
  // MainTabChanged out of the signals while tabs change.
  building_ = true;
  std::optional<THold> hold(std::in_place, *this);
  while (mainTabs_->count() > 0) mainTabs_->removeTab(0);
  tabItems_.clear();
  menuTreeTab_ = tableTab_ = -1;
  config::TSessionConfig& cfg = session_.Config();
  const bool light = cfg.MenuOptions() & config::menu_option::Light;
  // The table tab when the instrument has regular tables (the capability
  // tells without asking it).
  const link::TQXComm* comm = cfg.Comm();
  const bool hasTables = Online() && comm && comm->HasCaps(link::cap::LinTables);
  int preselect = -1;
  if (!light) {
    for (TMItem* top : Items().TopLevel()) {
      const int tab = mainTabs_->addTab(Q(top->Title));
      mainTabs_->setTabToolTip(tab, Q(top->Hint));
      tabItems_.push_back(top->Index);
      // The tab of the last page shown is preselected.
      if (top->Index == cfg.LastPage()) preselect = tab;
    }
    menuTreeTab_ = mainTabs_->addTab(Tx(0x5000008, "Menu tree"));
    tabItems_.push_back(-1);
  } else if (hasTables) {
    menuTreeTab_ = mainTabs_->addTab(Tx(0x5000017, "Menu"));
    tabItems_.push_back(-1);
  }
  if (hasTables) {
    tableTab_ = mainTabs_->addTab(Tx(0x500000A, "Linearization tables"));
    tabItems_.push_back(-2);
    // Start page 1 asks for the table tab, over the last page.
    if (startPage_ == 1) preselect = tableTab_;
  }
  // Without a preselection, a last page of -1 means the menu tree; otherwise the first tab is
  // taken and the last page set to 1.
  if (preselect < 0) {
    startPage_ = 0;
    if (cfg.LastPage() == -1 && menuTreeTab_ >= 0) preselect = menuTreeTab_;
    else if (mainTabs_->count() > 0) {
      cfg.SetLastPage(1);
      preselect = 0;
    }
  }
  // Under building_ this fires no page change; the page is shown explicitly below.
  mainTabs_->setCurrentIndex(preselect);
  mainTab_ = preselect;
  building_ = false;
  // With the light menu and no tables there is no tab: the tree shows the page.
  const bool onTree = preselect == menuTreeTab_ || (light && preselect < 0);
  if (onTree) BuildTree();
  tree_->setVisible(onTree);
  if (preselect == tableTab_ && tableTab_ >= 0) {
    // The table page's jobs take the menu lock themselves.
    hold.reset();
    ShowTablePage();
    return;
  }
  ShowPageContents();
  UpdateActions();
}

void TSetupView::ClearPages() {
  const THold hold(*this);
  ClearLayout();
  tree_->clear();
  menuTreeTab_ = tableTab_ = -1;
}

void TSetupView::BuildTree() {
  const THold hold(*this);
  const bool wasBuilding = building_;
  building_ = true;
  tree_->clear();
  const uint32_t options = session_.Config().MenuOptions();
  const bool user = options & config::menu_option::User;
  auto& items = Items();
  if (!(options & config::menu_option::Light)) {
    std::function<void(QTreeWidgetItem*, const TMItem*)> add = [&](QTreeWidgetItem* parent, const TMItem* of) {
      for (TMItem* child : items.Children(of)) {
        // Item 0 at the top level is left out of the tree.
        if (!of && child->Index == 0) continue;
        if (!items.IsAccessible(*child, false, true) || (user && !items.InUserMenu(*child))) continue;
        auto* node = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree_);
        node->setText(0, Q(child->Title));
        node->setToolTip(0, Q(child->Hint));
        node->setData(0, Qt::UserRole, child->Index);
        if (child->IsGroup()) add(node, child);
      }
    };
    add(nullptr, nullptr);
  } else {
    auto* root = new QTreeWidgetItem(tree_);
    root->setText(0, Tx(0x5000008, "Menu tree"));
    // Index -1 on the root: selecting it gives LayoutPage no root, which with the light menu is
    // the all-menu page.
    root->setData(0, Qt::UserRole, -1);
    std::function<void(const TMItem*)> walk = [&](const TMItem* of) {
      for (TMItem* child : items.Children(of)) {
        if (!of && child->Index == 0) continue;
        if (child->IsGroup()) {
          walk(child);
          continue;
        }
        if (!items.IsAccessible(*child, false, true)) continue;
        if (user ? !items.InUserMenu(*child) : !items.InLightMenu(*child)) continue;
        auto* node = new QTreeWidgetItem(root);
        node->setText(0, Q(child->Title));
        node->setData(0, Qt::UserRole, child->Index);
      }
    };
    walk(nullptr);
    root->setExpanded(true);
  }
  if (tree_->topLevelItemCount() > 0) tree_->setCurrentItem(tree_->topLevelItem(0));
  building_ = wasBuilding;
}

// The linearization tables in place of the item pages: the page is made
// once, beside the page area, with the access level the menu access gave.
void TSetupView::ShowTablePage() {
  // Full menu: the accessible groups and items as a tree, limited to the user menu when that
  // option is on. Light menu: one root node with a flat list of the accessible leaves of the user
  // or light menu. The first top node is selected, and building_ is restored to its earlier value
  // since callers may already be building.
  ClearLayout();
  tree_->hide();
  scroll_->hide();
  // The pages' sub-tabs belong to the menu: none beside the tables.
  const bool wasBuilding = std::exchange(building_, true);
  subTabItems_.clear();
  while (subTabs_->count() > 0) subTabs_->removeTab(0);
  building_ = wasBuilding;
  subTab_ = -1;
  subTabs_->hide();
  if (!tablePage_) {
    // Made on first use with the access level Prepare took; later calls only show and enter the
    // same page.
    tablePage_ = new TTablePage(session_.Config(), session_.Config().AccessLevel(), split_);
    tablePage_->DropShortcuts();
    split_->addWidget(tablePage_);
    split_->setStretchFactor(split_->indexOf(tablePage_), 1);
    // Its store actions drive this view's Store and Store all enabling through UpdateActions.
    for (auto c : {TTablePage::TCommand::Store, TTablePage::TCommand::StoreAll})
      connect(tablePage_->Action(c), &QAction::changed, this, &TSetupView::UpdateActions);
  }
  tablePage_->show();
  tablePage_->Enter();
  UpdateActions();
}

void TSetupView::MainTabChanged(int tab) {
  // Leaving a page first commits its editors, and leaving the table tab also needs the table
  // page's consent; a refusal puts the previous tab back under building_. Online, a change of
  // access levels may ask to store all before moving on. The new tab's item becomes the last page,
  // and the tree shows only on the menu tree tab.
  if (building_) return;
  // A refused number keeps the page, and so does a table grid that cannot
  // be taken over.
  const bool leaving = mainTab_ == tableTab_ && tableTab_ >= 0 && tab != tableTab_;
  if ((mainTab_ != tableTab_ && !CommitPage()) || (leaving && tablePage_ && !tablePage_->Leave())) {
    building_ = true;
    mainTabs_->setCurrentIndex(mainTab_);
    building_ = false;
    return;
  }
  config::TSessionConfig& cfg = session_.Config();
  if (tab >= 0 && tab == tableTab_) {
    ClearLayout();
    tree_->hide();
    scroll_->hide();
    mainTab_ = tab;
    ShowTablePage();
    return;
  }
  if (tablePage_) tablePage_->hide();
  scroll_->show();
  if (Online()) {
    bool storeFirst = false;
    {
      const THold hold(*this);
      TMItem* last = Items().Get(cfg.LastPage());
      // Asks when the page being left changed and holds an access level variable; otherwise asks
      // when any level changed and the next page holds one.
      if (last && last->IsChanged() && Items().ContainsScfVariable(*last))
        storeFirst = Yes(Tx(0x5030002, "The access levels of this page were changed. Store all changes now?"));
      // A tab without an item entry maps to -1.
      const int next = tab >= 0 && size_t(tab) < tabItems_.size() ? tabItems_[size_t(tab)] : -1;
      TMItem* nextItem = Items().Get(next);
      if (!storeFirst && Items().AnyLevelChanged() && nextItem && Items().ContainsScfVariable(*nextItem))
        storeFirst = Yes(Tx(0x5030001, "Access levels were changed. Store all changes before showing this page?"));
    }
    if (storeFirst) StoreShown(nullptr);
  }
  mainTab_ = tab;
  const int item = tab >= 0 && size_t(tab) < tabItems_.size() ? tabItems_[size_t(tab)] : -1;
  // The menu tree tab stores -1, which RebuildPages takes as reopening on the menu tree.
  cfg.SetLastPage(static_cast<int16_t>(item));
  const bool onTree = tab == menuTreeTab_;
  tree_->setVisible(onTree);
  if (onTree) BuildTree();
  ShowPageContents();
  UpdateActions();
}

// Ignored while building, so selections made by code lay out nothing.
void TSetupView::TreeSelectionChanged() {
  if (building_) return;
  ShowPageContents();
}

// Picks the page root from the tree selection when the tree shows, else from the last page. A
// top-level group gets one sub tab per accessible child group, plus a first tab for the group
// itself when it also has direct leaves; the sub tab last used for this root is selected again.
// Example: group Outputs with leaves and child groups A and B gives tabs 'Outputs', 'Outputs - A'
// and 'Outputs - B'.
void TSetupView::ShowPageContents() {
  config::TSessionConfig& cfg = session_.Config();
  const bool onTree = tree_->isVisibleTo(this) || (mainTab_ == menuTreeTab_ && menuTreeTab_ >= 0);
  int rootIndex = -1;
  if (onTree) {
    QTreeWidgetItem* node = tree_->currentItem();
    rootIndex = node ? node->data(0, Qt::UserRole).toInt() : -1;
  } else {
    rootIndex = cfg.LastPage();
  }
  const bool wasBuilding = building_;
  building_ = true;
  while (subTabs_->count() > 0) subTabs_->removeTab(0);
  subTabItems_.clear();
  subTab_ = -1;
  TMItem* root = nullptr;
  {
    const THold hold(*this);
    root = Items().Get(rootIndex);
    // Only level-0 groups are split into sub tabs; deeper roots are laid out whole.
    if (root && root->Level == 0 && root->IsGroup()) {
      const bool user = cfg.MenuOptions() & config::menu_option::User;
      bool direct = false;
      for (TMItem* child : Items().Children(root)) {
        if (!Items().IsAccessible(*child, false, true) || (user && !Items().InUserMenu(*child))) continue;
        if (child->IsGroup()) {
          subTabs_->addTab(Q(root->Title + " - " + child->Title));
          subTabItems_.push_back(child->Index);
        } else {
          direct = true;
        }
      }
      if (direct && !subTabItems_.empty()) {
        subTabs_->insertTab(0, Q(root->Title));
        subTabItems_.insert(subTabItems_.begin(), root->Index);
      }
    }
  }
  subTabs_->setVisible(!subTabItems_.empty());
  building_ = wasBuilding;
  if (subTabItems_.empty()) {
    // onlyDirect_ is true only on a group's own first tab, where PlaceItem leaves out the child
    // groups that have tabs of their own.
    onlyDirect_ = false;
    LayoutPage(root);
    return;
  }
  int select = 0;
  // The remembered sub page of this root; when no tab matches it, the first tab.
  const int16_t last = cfg.LastSubPage(static_cast<int16_t>(rootIndex));
  for (size_t i = 0; i < subTabItems_.size(); ++i)
    if (subTabItems_[i] == last) select = int(i);
  building_ = true;
  subTabs_->setCurrentIndex(select);
  building_ = false;
  subTab_ = select;
  onlyDirect_ = select == 0 && subTabItems_[0] == rootIndex;
  LayoutPage(Items().Get(subTabItems_[size_t(select)]));
}

// Out-of-range tabs and signals during building are ignored; a refused commit selects the previous
// sub tab again. The choice is remembered per root page.
void TSetupView::SubTabChanged(int tab) {
  if (building_ || tab < 0 || size_t(tab) >= subTabItems_.size()) return;
  if (!CommitPage()) {
    building_ = true;
    subTabs_->setCurrentIndex(subTab_);
    building_ = false;
    return;
  }
  subTab_ = tab;
  const int root = session_.Config().LastPage();
  session_.Config().SetLastSubPage(static_cast<int16_t>(root), static_cast<int16_t>(subTabItems_[size_t(tab)]));
  onlyDirect_ = tab == 0 && subTabItems_[0] == root;
  const THold hold(*this);
  LayoutPage(Items().Get(subTabItems_[size_t(tab)]));
}

// Controls taken out of the page wait, hidden, in a widget of the view's
// own: moving them back costs no window of their own on the way.
void TSetupView::Park(TItemControl* control) {
  // Controls in the map that are not on a page live here; Placed tells them apart by their parent.
  if (!parking_) {
    parking_ = new QWidget(this);
    parking_->hide();
  }
  control->hide();
  if (control->parentWidget() != parking_) control->setParent(parking_);
}

// A control counts as placed when it has a parent other than the parking widget.
bool TSetupView::Placed(const TItemControl* control) const {
  return control->parentWidget() && control->parentWidget() != parking_;
}

// Every control is parked and none deleted, so LayoutPage can reuse them through ControlFor.
void TSetupView::ClearLayout() {
  for (auto& [i, c] : controls_) Park(c);
  shownLeaves_.clear();
  shownGroups_.clear();
  shownRoot_ = -1;
}

// Lays out one page: parks all controls, places the subtree of root, or each top-level item on the
// all-menu page, and arranges them. Does nothing while StoreItem stores a single item; it lays out
// again afterwards.
void TSetupView::LayoutPage(TMItem* root) {
  if (storingItem_) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  struct TRestore {
    // The guard's destructor restores the cursor on every return path.
    ~TRestore() { QApplication::restoreOverrideCursor(); }
  } restore;
  const THold hold(*this);
  core::Log(root ? "Making item layout for menu item " + std::to_string(root->Index) + " - " + root->Title
                 : std::string("Making item layout for All-menu page"),
            0, "Setup");
  ClearLayout();
  shownRoot_ = root ? root->Index : -1;
  const bool light = session_.Config().MenuOptions() & config::menu_option::Light;
  QTreeWidgetItem* first = tree_->topLevelItemCount() ? tree_->topLevelItem(0) : nullptr;
  // The all-menu page is the light menu's root tree node selected with no item root.
  allMenuPage_ = !root && light && tree_->isVisibleTo(this) && first && tree_->currentItem() == first;
  // No root and no all-menu page leaves an empty page.
  if (!root && !allMenuPage_) {
    content_->resize(10, 10);
    UpdateActions();
    return;
  }
  // Updates are off while controls move and on again after arranging.
  scroll_->widget()->setUpdatesEnabled(false);
  if (allMenuPage_) {
    // Top-level groups get no container: their leaves are placed straight onto content_ without a
    // group frame.
    for (TMItem* top : Items().TopLevel()) PlaceItem(*top, top->IsGroup() ? nullptr : content_, false, nullptr);
  } else {
    PlaceItem(*root, root->IsGroup() ? nullptr : content_, onlyDirect_, root);
  }
  ArrangePage();
  scroll_->widget()->setUpdatesEnabled(true);
  if (!tree_->hasFocus()) scroll_->setFocus();
  core::Log("Item layout OK", 0, "Setup");
  UpdateActions();
}

// Places item into container and recurses into groups; returns whether anything was shown. A null
// container makes no control for the item; its leaves then go onto content_, and with the light
// menu subgroups get no frame either. Leaves must be accessible and in the user or light menu when
// those options are on. Group children stack from 24 down, 16 apart, and the frame takes the
// widest child's width; only controls put directly on content_ enter shownLeaves_ or shownGroups_.
bool TSetupView::PlaceItem(TMItem& item, QWidget* container, bool onlyDirect, TMItem* root) {
  auto& items = Items();
  // On a group's own tab its child groups are skipped: they have sub tabs of their own.
  if (onlyDirect && item.IsGroup() && &item != root) return false;
  const uint32_t options = session_.Config().MenuOptions();
  if (!item.IsGroup()) {
    if (!items.IsAccessible(item, false, false)) return false;
    if (options & config::menu_option::User) {
      if (!items.InUserMenu(item)) return false;
    } else if (options & config::menu_option::Light) {
      if (!items.InLightMenu(item)) return false;
    }
  }
  TItemControl* control = container ? ControlFor(item, container) : nullptr;
  bool shown = false;
  if (!item.IsGroup()) {
    shown = container != nullptr;
    if (control) {
      control->ShowValue();
      control->RefreshControl();
    }
  } else {
    const bool light = options & config::menu_option::Light;
    int y = static_cast<int>(24 * scale_), width = 0;
    for (TMItem* child : items.Children(&item)) {
      QWidget* childContainer = (light && child->IsGroup()) ? nullptr : control ? static_cast<QWidget*>(control) : content_;
      const bool childShown = PlaceItem(*child, childContainer, onlyDirect, root);
      shown |= childShown;
      if (childShown && control) {
        TItemControl* c = controls_[child->Index];
        c->move(static_cast<int>(8 * scale_), y + static_cast<int>(4 * scale_));
        y += c->height() + static_cast<int>(16 * scale_);
        width = std::max(width, c->width());
      }
    }
    if (control) {
      // A group with nothing shown keeps its size and is parked below.
      if (shown) control->setFixedSize(width + static_cast<int>(16 * scale_), y);
    }
  }
  if (shown && container == content_) {
    (item.IsGroup() ? shownGroups_ : shownLeaves_).push_back(item.Index);
  } else if (!shown && control) {
    control->hide();
    Park(control);
  }
  return shown;
}

// Reuses an existing control when the item still carries the LaidOut bit, moving it into
// container; otherwise a stale control is deleted and a new one built from the session's present
// state and wired to the view. Clearing an item's LaidOut bit therefore forces a fresh control at
// the next layout.
TItemControl* TSetupView::ControlFor(TMItem& item, QWidget* container) {
  auto found = controls_.find(item.Index);
  TItemControl* control = nullptr;
  if (found != controls_.end() && (item.State & config::item_state::LaidOut)) {
    control = found->second;
    control->setParent(container);
  } else {
    if (found != controls_.end()) {
      delete found->second;
      controls_.erase(found);
    }
    TEditorContext ec;
    ec.config = &session_.Config();
    ec.items = &Items();
    ec.online = Online() && Connected();
    ec.offline = !Online();
    // Layout style 2 makes compact editors.
    ec.compact = setup::Layout().layoutStyle == 2;
    link::TQXComm* comm = CommOf(session_);
    ec.loggedData = Online() && comm && comm->Model().basic.config.HasLoggedData();
    ec.scale = scale_;
    control = new TItemControl(ec, item, container);
    control->setContextMenuPolicy(Qt::CustomContextMenu);
    const int index = item.Index;
    connect(control, &QWidget::customContextMenuRequested, this,
            [this, control, index](const QPoint& p) { ShowContextMenu(control->mapTo(content_, p), index); });
    connect(control, &TItemControl::ValueChanged, this, [this] { UpdateActions(); });
    connect(control, &TItemControl::DetailRequested, this, &TSetupView::ShowDetail);
    connect(control, &TItemControl::RsRequested, this, &TSetupView::ShowRs);
    connect(control, &TItemControl::StoreRequested, this, &TSetupView::StoreItem);
    connect(control, &TItemControl::ExecuteRequested, this, &TSetupView::ExecuteItem);
    connect(control, &TItemControl::PictureRequested, this, &TSetupView::ShowPicture);
    connect(control, &TItemControl::ClockRequested, this, [this](int i) {
      uint32_t state = 0;
      {
        const THold hold(*this);
        const TMItem* it = Items().Get(i);
        if (!it) return;
        state = it->State;
      }
      using namespace config::item_state;
      // The item's Rs8, Rs7 and Rs9 state bits choose whether time, date and weekday are set.
      DoClock(state & Rs8, state & Rs7, state & Rs9);
    });
    controls_[item.Index] = control;
    item.State |= config::item_state::LaidOut;
  }
  control->show();
  return control;
}

// Sizes are divided by the scale before ArrangeControls and its points multiplied back, so spacing
// scales with DPI. Leaves come before groups both here and in the placing loops, which keeps k in
// step with the points. The content is sized to the right and bottom edges plus an 8-pixel margin.
void TSetupView::ArrangePage() {
  std::vector<QSize> leaves, groups;
  for (int i : shownLeaves_) leaves.push_back(controls_[i]->size() / scale_);
  for (int i : shownGroups_) groups.push_back(controls_[i]->size() / scale_);
  const auto at = setup::ArrangeControls(leaves, groups, setup::Layout().columnCount);
  size_t k = 0;
  int right = 0, bottom = 0;
  QWidget* previous = nullptr;
  auto place = [&](int index) {
    TItemControl* c = controls_[index];
    c->move(static_cast<int>(at[k].x() * scale_), static_cast<int>(at[k].y() * scale_));
    ++k;
    right = std::max(right, c->x() + c->width());
    bottom = std::max(bottom, c->y() + c->height());
    // The tab order follows the placement: the editors of the control (a
    // group's in the order of its children).
    std::vector<TItemControl*> chain{c};
    if (c->IsGroupControl()) {
      chain.clear();
      for (auto* inner : c->findChildren<TItemControl*>())
        if (!inner->IsGroupControl()) chain.push_back(inner);
    }
    for (TItemControl* e : chain) {
      QWidget* w = e->Editor();
      if (!w || !w->isEnabled()) continue;
      // An editor that takes no focus hands the tab chain to its first child that does; disabled
      // editors are left out.
      if (w->focusPolicy() == Qt::NoFocus) {
        const auto inner = w->findChildren<QWidget*>();
        w = nullptr;
        for (QWidget* x : inner)
          if (x->focusPolicy() != Qt::NoFocus) {
            w = x;
            break;
          }
        if (!w) continue;
      }
      if (previous) QWidget::setTabOrder(previous, w);
      previous = w;
    }
  };
  for (int i : shownLeaves_) place(i);
  for (int i : shownGroups_) place(i);
  content_->resize(right + static_cast<int>(8 * scale_), bottom + static_cast<int>(8 * scale_));
}

// Leaves then groups, in placement order; at() throws when a shown index has no control.
std::vector<TItemControl*> TSetupView::ShownControls() const {
  std::vector<TItemControl*> out;
  for (int i : shownLeaves_) out.push_back(controls_.at(i));
  for (int i : shownGroups_) out.push_back(controls_.at(i));
  return out;
}

// Null for an index without a control or with a parked one.
TItemControl* TSetupView::ControlOf(int index) const {
  const auto found = controls_.find(index);
  return found != controls_.end() && Placed(found->second) ? found->second : nullptr;
}

// Commits each placed non-group control's editor; the first refusal returns false and leaves the
// later editors uncommitted.
bool TSetupView::CommitPage() {
  for (auto& [index, control] : controls_) {
    if (!Placed(control) || control->IsGroupControl()) continue;
    if (!control->CommitEditor(true)) return false;
  }
  return true;
}

// With the tree showing, the tree is rebuilt and the node of the shown root selected again before
// the page is laid out; otherwise the shown root is laid out again in place. Controls are reused
// unless their items lost LaidOut.
void TSetupView::Relayout() {
  if (tree_->isVisibleTo(this)) {
    const int shown = shownRoot_;
    BuildTree();
    for (QTreeWidgetItemIterator it(tree_); *it; ++it)
      if ((*it)->data(0, Qt::UserRole).toInt() == shown && shown >= 0) {
        building_ = true;
        tree_->setCurrentItem(*it);
        tree_->scrollToItem(*it);
        building_ = false;
      }
    ShowPageContents();
    return;
  }
  const THold hold(*this);
  LayoutPage(Items().Get(shownRoot_));
}

// Work

bool TSetupView::Work(const QString& title, const std::function<bool(TJobControl&)>& work) {
  // working_ is set for the job's duration and restored to its earlier value for nested calls, so
  // AccessTick and FollowConnection stay out meanwhile.
  const bool was = working_;
  working_ = true;
  // The measurement thread waits for the exchanges, never for the user.
  const bool ok = RunJob(this, title, work, TJobPause::Pause);
  working_ = was;
  return ok;
}

// Counts nesting on the view: only the outermost hold locks and unlocks the menu lock, so a method
// under a hold can call another that holds too.
TSetupView::THold::THold(TSetupView& view) : view_(view) {
  if (view_.lockDepth_++ == 0) view_.session_.Config().MenuLock().Lock();
}

TSetupView::THold::~THold() {
  if (--view_.lockDepth_ == 0) view_.session_.Config().MenuLock().Unlock();
}

// Off-line needs no reading and counts as done; online the whole menu is read in a job, with every
// item first made stale when invalidate is set. True only when the read completed.
bool TSetupView::ReadStale(bool invalidate) {
  if (!Online()) return true;
  return Work(Tx(0x503000E, "Reading the menu"), [this, invalidate](TJobControl& control) {
    if (invalidate) {
      // Every value stale (the edits dropped) and the rights tables read again.
      const config::TMenuLockHold hold(session_.Config().MenuLock());
      if (auto* storer = session_.Config().Storer()) storer->InvalidateItems(true);
    }
    const config::TMenuRead read = session_.Config().ReadWholeMenu([&control](int index, int max) {
      control.SetRange(max);
      control.SetPosition(index);
      return !control.Cancelled();
    });
    TranslateTitles(session_.Config());
    return read == config::TMenuRead::Complete;
  });
}

// Off-line is always ready; online needs a connection and warns otherwise.
bool TSetupView::CheckReady() {
  if (!Online() || Connected()) return true;
  core::UI().ShowWarning(S(Tx(0x503000B, "The instrument is not connected.")));
  return false;
}

// Off-line never asks. Kind 0, closing, also counts unstored table edits; kind 1, dropping edits,
// counts only menu items; other kinds pass.
bool TSetupView::ConfirmLeave(int kind) {
  if (!Online()) return true;
  bool changed = false;
  {
    const THold hold(*this);
    changed = Items().AnyChanged();
  }
  const bool tables = tablePage_ && (tablePage_->TablesModified() || tablePage_->AccessModified());
  switch (kind) {
    case 0:
      return !(changed || tables) || Yes(Tx(0x5030006, "The changes were not stored. Close the setup anyway?"));
    case 1: return !changed || Yes(Tx(0x5030007, "The changes that were not stored will be lost. Go on?"));
    default: return true;
  }
}

// Stores root's subtree (null: everything) in a job, with the renew timer stopped and the store
// wrapped by the menu access when it is open. Afterwards the menu is read back while the
// instrument is still open, failures and items not stored are reported, and a store that ended the
// access closes the view. The timer restarts only when it ran before or the access asks for it.
bool TSetupView::StoreShown(TMItem* root) {
  link::TQXComm* comm = CommOf(session_);
  if (!comm || !Connected()) return false;
  {
    const THold hold(*this);
    // The user may refuse a calibration change; nothing is stored then.
    if (!Items().ConfirmCalibration(root, core::UI())) return false;
  }
  const bool timerRan = accessTimer_->isActive();
  accessTimer_->stop();
  std::vector<std::string> notStored;
  bool stored = false, stillOpen = true;
  TPromptOnUiThread prompt(prompts_.menuAccess);
  std::optional<app::TMenuAccessAroundStore> around;
  if (access_) around.emplace(*access_, &prompt);
  config::TStoreRun run;
  Work(Tx(0x5030026, "Storing the settings"), [&](TJobControl& control) {
    run = session_.Config().Store(
        root, &notStored,
        [&control](config::TStorePass pass, int percent) {
          control.SetText(config::PassName(pass));
          control.SetRange(100);
          control.SetPosition(percent);
          return !control.Cancelled();
        },
        around ? &*around : nullptr);
    stored = run.ok;
    stillOpen = run.stillOpen;
    // What was written is read back.
    if (stillOpen) session_.Config().ReadWholeMenu({});
    TranslateTitles(session_.Config());
    return true;
  });
  // A successful store adds the menu part to the flags ShowSetup returns.
  if (stored) storedParts_ |= setup::stored::Menu;
  // A stop by the user shows nothing; a refusal by the instrument shows the failure text when
  // there is one.
  if (!run.ok && !run.stopped)
    core::UI().ShowError(S(Tx(0x5030024, "Storing was cancelled: the instrument did not take a setting.")) +
                         (run.failure.empty() ? std::string() : "\n" + run.failure));
  if (!notStored.empty()) {
    QString text;
    for (const auto& line : notStored) text += Q(line) + "\n";
    QMessageBox box(QMessageBox::Information, Tx(0x5030037, "Items not stored"), text, QMessageBox::Ok, this);
    box.exec();
  }
  if (!stillOpen) {
    // forcedClose_ skips the leave question in reject and closeEvent.
    forcedClose_ = true;
    QDialog::reject();
    return stored;
  }
  if (timerRan || (access_ && access_->TimerRunning())) accessTimer_->start();
  return stored;
}

// Skipped without access or connection, or while the session is busy or a job runs, so renewals
// never overlap other exchanges.
void TSetupView::AccessTick() {
  if (!access_ || !Connected() || session_.Busy || working_) return;
  Work(Tx(0x5030042, "Renewing the menu access"), [this](TJobControl&) {
    access_->Tick();
    return true;
  });
}

// Commands

void TSetupView::DoRefresh() {
  // After the question, unstored edits are dropped, the values read again and the same page laid
  // out anew.
  if (!CheckReady()) return;
  // The table page reads its shown table again (asking first when edited).
  if (OnTablePage()) return tablePage_->RefreshTable();
  if (!ConfirmLeave(1)) return;
  if (Online()) {
    ReadStale(true);
  }
  Relayout();
}

// Deletes every control, starts the menu reading afresh and rebuilds all tabs; a reading error is
// shown after the job.
void TSetupView::DoRefreshAll() {
  if (!CheckReady() || !ConfirmLeave(1)) return;
  ClearPages();
  // All controls go, so every page is built anew.
  for (auto& [i, c] : controls_) delete c;
  controls_.clear();
  if (Online()) {
    std::string error;
    Work(Tx(0x503000E, "Reading the menu"), [&](TJobControl& control) {
      config::TSessionConfig& cfg = session_.Config();
      if (!cfg.StartReading(&error)) return false;
      return cfg.ReadWholeMenu([&control](int index, int max) {
               control.SetRange(max);
               control.SetPosition(index);
               return !control.Cancelled();
             }) == config::TMenuRead::Complete &&
             (TranslateTitles(cfg), true);
    });
    if (!error.empty()) core::UI().ShowError(error);
  }
  RebuildPages();
}

// On the table tab the page stores itself and reports the stored parts; otherwise the editors are
// committed first and the shown root's subtree stored.
void TSetupView::DoStore() {
  if (OnTablePage()) {
    storedParts_ |= tablePage_->StorePage();
    UpdateActions();
    return;
  }
  if (!CommitPage()) return;
  TMItem* root = nullptr;
  {
    const THold hold(*this);
    root = Items().Get(shownRoot_);
  }
  // The pointer holds: a menu is dropped only by a reset, and none runs
  // while the store's job pauses the measurement thread.
  StoreShown(root);
  Relayout();
}

void TSetupView::DoStoreAll() {
  StoreAllFromView(OnTablePage() ? config::cfg_part::Tables : config::cfg_part::Menu);
}

// Stores the menu when asked and the editors commit (or the table tab shows), then the tables
// unless the store closed the view. True when anything was stored.
bool TSetupView::StoreAllFromView(int options) {
  bool stored = false;
  if ((options & config::cfg_part::Menu) && (OnTablePage() || CommitPage())) {
    stored = StoreShown(nullptr);
    // The page is laid out again only while the view is visible or was not closed by the store.
    if (!OnTablePage() && (isVisible() || !forcedClose_)) Relayout();
  }
  if ((options & config::cfg_part::Tables) && tablePage_ && !forcedClose_) {
    const int tables = tablePage_->StoreAll();
    storedParts_ |= tables;
    stored = stored || tables != 0;
  }
  UpdateActions();
  return stored;
}

// True only when the table tab exists, is current and its page was made.
bool TSetupView::OnTablePage() const { return tableTab_ >= 0 && mainTab_ == tableTab_ && tablePage_; }

bool TSetupView::TablesEditable() const {
  return tableTab_ >= 0 && tablePage_ && tablePage_->Access() == config::TTableAccess::Editable;
}

namespace setup {

// Both parts start ticked and OK is disabled while neither is. Returns the ticked parts as flags,
// 0 on cancel.
int ChooseImportParts(QWidget* parent) {
  QDialog dialog(parent);
  dialog.setObjectName("importParts");
  dialog.setWindowTitle(Tx(0x5000014, "Import"));
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(new QLabel(Tx(0x5030051, "The file holds the menu settings and the linearization tables. Import:"), &dialog));
  auto* menu = new QCheckBox(Tx(0x5030052, "the menu settings"), &dialog);
  auto* tables = new QCheckBox(Tx(0x5030053, "the linearization tables"), &dialog);
  menu->setObjectName("importMenu");
  tables->setObjectName("importTables");
  menu->setChecked(true);
  tables->setChecked(true);
  layout->addWidget(menu);
  layout->addWidget(tables);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  layout->addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  // OK while at least one part is ticked.
  auto follow = [menu, tables, buttons] {
    buttons->button(QDialogButtonBox::Ok)->setEnabled(menu->isChecked() || tables->isChecked());
  };
  QObject::connect(menu, &QCheckBox::toggled, &dialog, follow);
  QObject::connect(tables, &QCheckBox::toggled, &dialog, follow);
  if (dialog.exec() != QDialog::Accepted) return 0;
  return (menu->isChecked() ? config::cfg_part::Menu : 0) | (tables->isChecked() ? config::cfg_part::Tables : 0);
}

// Radio i maps to parts[i]; the table page preselects the tables only, other pages the menu only.
// 0 on cancel.
int ChooseExportParts(QWidget* parent, bool tablePage) {
  QDialog dialog(parent);
  dialog.setObjectName("exportParts");
  dialog.setWindowTitle(Tx(0x5000015, "Export"));
  auto* layout = new QVBoxLayout(&dialog);
  const std::pair<const char*, QString> choices[] = {
      {"exportAll", Tx(0x5030054, "The whole configuration")},
      {"exportMenu", Tx(0x5030055, "The menu settings only")},
      {"exportTables", Tx(0x5030056, "The linearization tables only")},
  };
  const int parts[] = {config::cfg_part::Both, config::cfg_part::Menu, config::cfg_part::Tables};
  std::vector<QRadioButton*> radios;
  for (const auto& [name, text] : choices) {
    auto* r = new QRadioButton(text, &dialog);
    r->setObjectName(name);
    layout->addWidget(r);
    radios.push_back(r);
  }
  (tablePage ? radios[2] : radios[1])->setChecked(true);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  layout->addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  if (dialog.exec() != QDialog::Accepted) return 0;
  for (size_t i = 0; i < radios.size(); ++i)
    if (radios[i]->isChecked()) return parts[i];
  return 0;
}

}  // namespace setup

namespace setup {

// Nothing for items that are not lists. Each entry shows the device language's part of its text,
// trimmed, and the entry the list has selected is made current.
void ShowCompleteList(QWidget* parent, const config::TMItemList& items, const TMItem& item) {
  const config::TListData* list = item.AsList();
  if (!list) return;
  QDialog dialog(parent);
  dialog.setObjectName("completeList");
  dialog.setWindowTitle(Q(item.Title));
  auto* layout = new QVBoxLayout(&dialog);
  auto* rows = new QListWidget(&dialog);
  for (size_t i = 0; i < list->Entries.size(); ++i) {
    const bool enabled = !config::IsDynamicList(item) || config::EntryEnabled(item, int(i));
    auto* row = new QListWidgetItem(
        Q(platform::Trimmed(config::LanguagePart(list->Entries[i].Text, items.DeviceLanguage()))), rows);
    // The entries the instrument does not offer now are shown greyed.
    if (!enabled) {
      row->setFlags(row->flags() & ~Qt::ItemIsEnabled);
      row->setToolTip(Tx(0x5040010, "Not available with the present settings"));
    }
    if (int(i) == list->Selected) rows->setCurrentItem(row);
  }
  layout->addWidget(rows);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  dialog.exec();
}

}  // namespace setup

// A CSV filter comes first only while editable tables are shown; the chosen file goes to
// ImportFile, which decides by suffix.
void TSetupView::DoImport() {
  if (!CheckReady()) return;
  const bool csv = OnTablePage() && TablesEditable();
  QFileDialog dialog(this, Tx(0x5000014, "Import"));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  QStringList filters;
  if (csv) filters << Tx(0x5030057, "Linearization tables (*.csv)");
  filters << Tx(0x5030050, "Configuration files (*.qxx)") << Tx(0x5030058, "All files (*)");
  dialog.setNameFilters(filters);
  if (csv) dialog.setDefaultSuffix("csv");
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  ImportFile(S(dialog.selectedFiles().front()));
}

// A .csv file is a table import; any other is checked as a configuration file, which reports the
// parts it holds. Parts the user may not edit are dropped, both parts let the user choose, and
// none ends here. The import runs in a job under the menu lock, after which messages are shown,
// pages redrawn and, online, changes may be stored at once.
void TSetupView::ImportFile(const std::string& fileName) {
  if (IsCsv(fileName)) {
    ImportTablesCsv(fileName);
    return;
  }
  TViewConfigSession cs(session_, productNumber_);
  // The tables take part only where the user may edit them; their lists
  // are loaded first, so a file's tables have somewhere to go.
  const bool tables = TablesEditable() && tablePage_->EnsureLoaded();
  config::TConfigTables lists;
  if (tables) {
    lists = TablesOf(session_.Config().Tables());
    cs.SetTables(&lists);
  }
  int options = config::CheckConfigurationFile(cs, fileName);
  // Tables that cannot be edited are never imported, whatever the file holds.
  if (!tables) options &= ~config::cfg_part::Tables;
  if (options == config::cfg_part::Both) options = setup::ChooseImportParts(this);
  if (!options) return;
  // Without the tables part the file session offers no tables, so the import leaves them alone.
  if (!(options & config::cfg_part::Tables)) cs.SetTables(nullptr);
  std::vector<std::string> messages;
  bool done = false;
  Work(Tx(0x5030031, "Importing the configuration"), [&](TJobControl& control) {
    const config::TMenuLockHold hold(session_.Config().MenuLock());
    done = config::ImportConfiguration(cs, fileName, options, messages,
                                       [&control](const std::string& stage, int percent) {
                                         control.SetText(stage);
                                         control.SetRange(100);
                                         control.SetPosition(percent);
                                         return !control.Cancelled();
                                       });
    // What was imported (also when cancelled half way) is the session's.
    if (options & config::cfg_part::Tables) TakeTables(session_.Config().Tables(), lists);
    return true;
  });
  if (!messages.empty()) {
    QString text;
    for (const auto& m : messages) text += Q(m) + "\n";
    QMessageBox box(QMessageBox::Information, Tx(0x5030012, "Import"), text, QMessageBox::Ok, this);
    box.setObjectName("importReport");
    box.exec();
  }
  // Both pages are redrawn even when the import stopped half way.
  if (options & config::cfg_part::Tables) tablePage_->ShowAgain();
  if ((options & config::cfg_part::Menu) && !OnTablePage()) Relayout();
  UpdateActions();
  // An incomplete import asks nothing about storing.
  if (!done) return;
  bool storable = false;
  if (Online()) {
    const THold hold(*this);
    storable = ((options & config::cfg_part::Menu) && Items().AnyChanged()) ||
               ((options & config::cfg_part::Tables) && tablePage_->TablesModified());
  }
  if (!storable) {
    core::UI().ShowInfo(S(Tx(0x503001B, "The configuration holds no changes.")));
  } else if (Yes(Tx(0x503001C, "The configuration was imported. Store it into the instrument now?"))) {
    StoreAllFromView(options);
  }
  // What the instrument holds now (edits not stored are kept unless the
  // user lets them go); the table page keeps what it shows.
  if (Online() && isVisible() && !OnTablePage()) DoRefresh();
}

// Only while the tables are editable and loaded: the CSV goes into the tables of the kind the page
// shows, and the lists are written back into the session in the same job.
void TSetupView::ImportTablesCsv(const std::string& fileName) {
  if (!TablesEditable() || !tablePage_->EnsureLoaded()) {
    core::UI().ShowError(S(Tx(0x5030059, "Linearization tables can be imported only while they are edited.")));
    return;
  }
  const bool mf = tablePage_->Kind() == config::TTableKind::Mf;
  config::TConfigTables lists = TablesOf(session_.Config().Tables());
  Work(Tx(0x5030031, "Importing the configuration"), [&](TJobControl&) {
    const config::TMenuLockHold hold(session_.Config().MenuLock());
    config::ImportLinTabCsv(lists, mf, fileName);
    TakeTables(session_.Config().Tables(), lists);
    return true;
  });
  tablePage_->ShowAgain();
  UpdateActions();
}

// Off the table tab the editors are committed first; when tables are visible the user chooses the
// parts, with the table grid committed and redrawn before. Exports with menu settings offer to
// store unstored changes first, and a tables-only export may write CSV or a configuration file.
void TSetupView::DoExport() {
  if (!CheckReady()) return;
  const bool onTables = OnTablePage();
  if (!onTables && !CommitPage()) return;
  int options = config::cfg_part::Menu;
  if (tableTab_ >= 0 && tablePage_ && tablePage_->Access() != config::TTableAccess::Hidden) {
    if (onTables) {
      if (!tablePage_->CommitGrid(true)) return;
      tablePage_->ShowAgain();
    }
    options = setup::ChooseExportParts(this, onTables);
    if (!options) return;
  }
  if ((options & config::cfg_part::Tables) && !tablePage_->EnsureLoaded()) return;
  const QString proposed = Q(session_.Config().Identification()).trimmed();
  QFileDialog dialog(this, Tx(0x5000015, "Export"), proposed);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  if (options == config::cfg_part::Tables) {
    dialog.setNameFilters({Tx(0x5030057, "Linearization tables (*.csv)"), Tx(0x5030050, "Configuration files (*.qxx)")});
    dialog.setDefaultSuffix("csv");
  } else {
    if (Action(TCommand::StoreAll)->isEnabled()) {
      // No ends the export; it does not export without storing.
      if (!Yes(Tx(0x503001A, "Store the changes before the export?"), true)) return;
      DoStoreAll();
    }
    dialog.setNameFilters({Tx(0x5030050, "Configuration files (*.qxx)")});
    dialog.setDefaultSuffix("qxx");
  }
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  ExportFile(S(dialog.selectedFiles().front()), options);
  // Online, the menu page is read again afterwards.
  if (Online() && !OnTablePage()) DoRefresh();
}

// Tables take part only when they load, and with nothing left to export nothing happens. A
// tables-only export to a .csv name writes every table of the page's kind; otherwise a
// configuration file is written. Tables read for the file are written back after the job.
void TSetupView::ExportFile(const std::string& fileName, int options) {
  TViewConfigSession cs(session_, productNumber_);
  const bool tables = (options & config::cfg_part::Tables) && tablePage_ && tablePage_->EnsureLoaded();
  if (!tables) options &= ~config::cfg_part::Tables;
  if (!options) return;
  config::TConfigTables lists;
  if (tables) {
    lists = TablesOf(session_.Config().Tables());
    cs.SetTables(&lists);
  }
  const bool csv = options == config::cfg_part::Tables && IsCsv(fileName);
  const bool mf = tablePage_ && tablePage_->Kind() == config::TTableKind::Mf;
  Work(Tx(0x5030034, "Exporting the configuration"), [&](TJobControl& control) {
    const config::TMenuLockHold hold(session_.Config().MenuLock());
    if (csv) {
      // Every table of the shown kind.
      config::ExportLinTabCsv(lists, mf, fileName, -1);
      return true;
    }
    return config::ExportConfiguration(cs, fileName, options, [&control](const std::string& stage, int percent) {
      control.SetText(stage);
      control.SetRange(100);
      control.SetPosition(percent);
      return !control.Cancelled();
    });
  });
  // Tables read for the file are the session's now.
  if (tables) {
    TakeTables(session_.Config().Tables(), lists);
    tablePage_->ShowAgain();
  }
}

// Needs the mail hook. The configuration is prepared in the job, while the hook runs on the
// application's thread and the job waits for its answer through the blocking queued call.
void TSetupView::DoSend() {
  if (!CheckReady() || !SetupHooks().mail) return;
  TViewConfigSession cs(session_, productNumber_);
  Work(Tx(0x5000016, "Sending the configuration"), [&](TJobControl&) {
    const config::TMenuLockHold hold(session_.Config().MenuLock());
    return config::SendConfiguration(cs, core::App().DataFolder, [](const config::TSendRequest& r) {
      bool sent = false;
      QMetaObject::invokeMethod(
          qApp, [&] { sent = SetupHooks().mail(r.FileName, r.Subject); }, Qt::BlockingQueuedConnection);
      return sent;
    });
  });
}

// Saves a text listing of the menu tree; its options come from a stored setting, 0 when absent.
void TSetupView::DoMenuTree() {
  const QString file = QFileDialog::getSaveFileName(this, Tx(0x5000019, "Menu tree listing"),
                                                    Q(session_.Config().Identification()).trimmed() + ".txt",
                                                    Tx(0x5030051, "Text files (*.txt);;All files (*)"));
  if (file.isEmpty()) return;
  const int options = static_cast<int>(core::App().ReadInt(config::kMenuTreeFlagsSetting, 0));
  TViewConfigSession cs(session_, productNumber_);
  Work(Tx(0x5000019, "Menu tree listing"), [&](TJobControl&) {
    const config::TMenuLockHold hold(session_.Config().MenuLock());
    config::ExportMenuTree(cs, S(file), options);
    return true;
  });
}

// Flips one menu option bit; a refused check or leave question resets the action checks. The
// service menu bit asks first and reads the whole menu anew; the others only rebuild the tabs.
void TSetupView::ToggleOption(uint32_t bit) {
  if (!CheckReady()) {
    UpdateActions();
    return;
  }
  if (bit == config::menu_option::Service && !ConfirmLeave(1)) {
    UpdateActions();
    return;
  }
  config::TSessionConfig& cfg = session_.Config();
  cfg.SetMenuOptions(cfg.MenuOptions() ^ bit);
  if (bit == config::menu_option::Service) {
    DoRefreshAll();
    return;
  }
  RebuildPages();
}

// Sets the chosen parts of the instrument's clock to the computer's time, marks the clock items
// stale and reads the menu again, all in one job; the page is laid out again even when the
// instrument refused.
void TSetupView::DoClock(bool time, bool date, bool weekday) {
  link::TQXComm* comm = CommOf(session_);
  if (!comm || !CheckReady()) return;
  bool ok = false;
  Work(Tx(0x5030043, "Setting the instrument's clock"), [&](TJobControl&) {
    ok = link::TRtcDownload(*comm).SetClock(core::NowDays(), time, date, weekday);
    {
      const config::TMenuLockHold hold(session_.Config().MenuLock());
      if (auto* storer = session_.Config().Storer()) storer->InvalidateClockItems();
    }
    session_.Config().ReadWholeMenu({});
    return true;
  });
  if (!ok) core::UI().ShowError(S(Tx(0x5030044, "The instrument did not take the time.")));
  Relayout();
}

// Asks, then clears the logged data in a job; a refusal by the instrument is shown.
void TSetupView::DoClearRtc() {
  link::TQXComm* comm = CommOf(session_);
  if (!comm || !CheckReady()) return;
  if (!Yes(Tx(0x3030007, "Clear the data the instrument logged?"))) return;
  bool cleared = false;
  Work(Tx(0x8F00098, "Clearing the RTC memory"), [&](TJobControl&) {
    cleared = link::TRtcDownload(*comm).Clear();
    return true;
  });
  if (!cleared) core::UI().ShowError(S(Tx(0x8F00099, "The instrument did not clear its RTC memory.")));
}

// A result of -1 means no error clearing and 0 a cleared error; other results show nothing.
void TSetupView::DoClearError() {
  if (!CheckReady()) return;
  if (!Yes(Tx(0x503002E, "Clear the instrument's error?"))) return;
  int32_t result = -1;
  Work(Tx(0x8F000B5, "Clearing the error"), [&](TJobControl& control) {
    result = session_.Config().ClearInstrumentError([&control](int read, int max) {
      control.SetRange(max);
      control.SetPosition(read);
      return !control.Cancelled();
    });
    return true;
  });
  if (result == -1) core::UI().ShowWarning(S(Tx(0x5030030, "The instrument has no error clearing.")));
  else if (result == 0) core::UI().ShowInfo(S(Tx(0x503002F, "The instrument's error was cleared.")));
}

// Reads the index table, whose length n is how many items the user menu holds, lists every user
// menu item with the table's entries first, lets the user reorder by dragging or Up and Down, and
// writes the first n back, padded with 0.
void TSetupView::DoUserMenuOrder() {
  config::TMenuBase* base = session_.Config().Base();
  if (!base || !CheckReady()) return;
  core::Log("Opening SCF-index editor", 0, "Setup");
  config::TMIndexArray table;
  Work(Tx(0x50C0000, "Reading the user menu order"), [&](TJobControl&) {
    const config::TMenuLockHold hold(session_.Config().MenuLock());
    table = base->ReadScfIndex();
    return true;
  });
  const size_t n = table.size();
  std::vector<int> rows;
  {
    const THold hold(*this);
    rows = setup::UserMenuRows(Items(), table);
  }
  QDialog dialog(this);
  dialog.setObjectName("userMenuOrder");
  dialog.setWindowTitle(Tx(0x500002A, "User menu order"));
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(new QLabel(Tx(0x50C0001, "The first %1 items are shown in the user menu, in this order:").arg(n)));
  auto* list = new QListWidget(&dialog);
  list->setDragDropMode(QAbstractItemView::InternalMove);
  layout->addWidget(list);
  auto caption = [&] {
    for (int r = 0; r < list->count(); ++r) {
      QListWidgetItem* row = list->item(r);
      const TMItem* it = Items().Get(row->data(Qt::UserRole).toInt());
      const QString title = it ? Q(it->Title) : QString();
      // Rows within the first n are numbered and bold; the rest get a dash. Example: with n 3 the
      // fourth row starts with '- ' in normal weight.
      row->setText((size_t(r) < n ? QString("%1. ").arg(r + 1) : QString("- ")) + title);
      QFont f = row->font();
      f.setBold(size_t(r) < n);
      row->setFont(f);
    }
  };
  for (int index : rows) {
    auto* row = new QListWidgetItem(list);
    row->setData(Qt::UserRole, index);
  }
  caption();
  connect(list->model(), &QAbstractItemModel::rowsMoved, &dialog, [&] { caption(); });
  auto move = [&](int by) {
    const int r = list->currentRow();
    // Moves out of range are ignored; the moved row stays current.
    if (r < 0 || r + by < 0 || r + by >= list->count()) return;
    QListWidgetItem* row = list->takeItem(r);
    list->insertItem(r + by, row);
    list->setCurrentRow(r + by);
    caption();
  };
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QPushButton* up = buttons->addButton(Tx(0x50C0003, "Up"), QDialogButtonBox::ActionRole);
  QPushButton* down = buttons->addButton(Tx(0x50C0004, "Down"), QDialogButtonBox::ActionRole);
  up->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Up));
  down->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Down));
  connect(up, &QPushButton::clicked, &dialog, [&] { move(-1); });
  connect(down, &QPushButton::clicked, &dialog, [&] { move(1); });
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  if (dialog.exec() == QDialog::Accepted) {
    std::vector<int> order;
    for (int r = 0; r < list->count(); ++r) order.push_back(list->item(r)->data(Qt::UserRole).toInt());
    const config::TMIndexArray written = setup::UserMenuTable(order, n);
    bool ok = false;
    Work(Tx(0x50C0005, "Storing the user menu order"), [&](TJobControl&) {
      const config::TMenuLockHold hold(session_.Config().MenuLock());
      ok = base->StoreScfIndex(written);
      return true;
    });
    if (!ok) core::UI().ShowError(S(Tx(0x50C0006, "The instrument did not take the user menu order.")));
  }
  core::Log("SCF-index editor closed", 0, "Setup");
}

// Runs an item's function in a job with the session marked busy, then asks for a connection check;
// a restore of the defaults is confirmed first and followed by a fresh read and a new layout.
void TSetupView::ExecuteItem(int index) {
  TMItem* item = Items().Get(index);
  if (!item || !Connected()) return;
  if (item->FunctionType() == config::FnType::RestoreSingle &&
      !Yes(Tx(0x503000F, "Restore the instrument's default settings?")))
    return;
  session_.Busy = true;
  Work(Tx(0x5030045, "Executing"), [&](TJobControl&) {
    const config::TMenuLockHold hold(session_.Config().MenuLock());
    session_.Config().Reader()->ExecuteItem(*item);
    return true;
  });
  session_.Busy = false;
  session_.CheckRequested = true;
  if (item->FunctionType() == config::FnType::RestoreSingle) {
    ReadStale(true);
    Relayout();
  }
}

// Stores one item's subtree; a PID table item first builds its table from its control and stops
// when that fails. storingItem_ makes LayoutPage return at once while the store runs, and the page
// is laid out afterwards.
void TSetupView::StoreItem(int index) {
  TMItem* item = nullptr;
  {
    const THold hold(*this);
    item = Items().Get(index);
  }
  if (!item) return;
  if (item->FunctionType() == config::FnType::PidTable)
    if (TItemControl* c = ControlOf(index); !c || !c->BuildPidTable()) return;
  storingItem_ = true;
  StoreShown(item);
  storingItem_ = false;
  Relayout();
}

void TSetupView::ShowDetail(int index) {
  QString title, text;
  {
    // The text is taken under the menu lock; the box waits without it.
    const THold hold(*this);
    const TMItem* item = Items().Get(index);
    if (!item) return;
    title = Q(item->Title);
    text = DetailText(*item);
  }
  QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok, this);
  box.setObjectName("itemDetail");
  box.exec();
}

// Hint and a blank line, then by item kind: the number range (packed numbers formatted as packed,
// others converted from the instrument's scale with the locale's decimal point), the allowed
// character range, or the list entries with (-) after those a dynamic list does not offer now.
QString TSetupView::DetailText(const TMItem& it) {
  const TMItem* item = &it;
  QString text = Q(item->Hint) + "\n\n";
  // Only the first character of the locale's decimal point is used, as a Latin-1 char.
  const char sep = QLocale().decimalPoint().at(0).toLatin1();
  if (const auto* n = item->AsNumber()) {
    text += Tx(0x5040006, "Range") + ": ";
    text += n->Packed() ? Q(config::FormatPacked(*item, config::TPackedWhat::Lowest) + " - " +
                            config::FormatPacked(*item, config::TPackedWhat::Highest))
                        : Q(config::NumberText(config::ShownFromInstrument(n->ScaleMode, n->MinValue), sep) + " - " +
                            config::NumberText(config::ShownFromInstrument(n->ScaleMode, n->MaxValue), sep));
  } else if (const auto* t = item->AsText()) {
    text += Tx(0x5040007, "Allowed characters") + QString(": %1 - %2").arg(QChar(t->MinChar)).arg(QChar(t->MaxChar));
  } else if (const auto* l = item->AsList()) {
    text += Tx(0x5040009, "Entries") + ":\n";
    for (size_t i = 0; i < l->Entries.size(); ++i) {
      const bool enabled = !config::IsDynamicList(*item) || config::EntryEnabled(*item, int(i));
      text += "  " + Q(l->Entries[i].Text) + (enabled ? "" : " (-)") + "\n";
    }
  }
  return text;
}

// Index 0 shows the general RS functions, and an index without an item shows nothing. Off-line
// configurations use the database alone, without a reader; the language column is 0 for language
// index 0 and 1 for any other.
void TSetupView::ShowRs(int index) {
  auto* reader = session_.Config().Reader();
  std::vector<config::TRsDetailRow> rows;
  QString title = Tx(0x5080000, "General RS functions");
  // The instrument's RS table is read as far as it is needed; the item is
  // looked up under the menu lock, as a background reset replaces the list.
  Work(Tx(0x500002B, "RS functions"), [&](TJobControl&) {
    config::TSessionConfig& cfg = session_.Config();
    const config::TMenuLockHold hold(cfg.MenuLock());
    TMItem* item = Items().Get(index);
    if (index != 0 && !item) return true;
    if (item) title = Q(item->Title);
    config::TRsOverviewInput in;
    in.items = &cfg.Items();
    in.db = &config::Rsdb();
    in.reader = cfg.IsOffline() ? nullptr : reader;
    in.identification = cfg.Identification();
    in.languageColumn = core::App().Settings()->LanguageIndex == 0 ? 0 : 1;
    rows = config::RsDetailRows(in, item);
    return true;
  });
  // No rows give an information box instead of an empty table.
  if (rows.empty()) {
    core::UI().ShowInfo(S(index ? Tx(0x503001D, "The item has no RS functions.")
                                : Tx(0x503001E, "The instrument has no general RS functions.")));
    return;
  }
  setup::ShowRsDetail(this, title, rows);
}

// show false hides the picture. Without an entry the item's own image is used; with one, the file
// is cut from EntryImages, where each entry's file follows a marker of '~', three digits and ':'
// and runs to the next '~'. Example: entry 2 in '~002:a.png~003:b.png' gives a.png.
void TSetupView::ShowPicture(int index, int entry, bool show) {
  if (!show) {
    picture_->hide();
    return;
  }
  std::string file;
  {
    const THold hold(*this);
    const TMItem* item = Items().Get(index);
    if (!item) return;
    file = item->Image;
    if (entry >= 0) {
      char key[16];
      std::snprintf(key, sizeof key, "~%.3d:", entry);
      const size_t at = item->EntryImages.find(key);
      if (at == std::string::npos) return;
      // from skips the five characters of the marker.
      const size_t from = at + 5, to = item->EntryImages.find('~', from);
      file = item->EntryImages.substr(from, to == std::string::npos ? std::string::npos : to - from);
    }
  }
  if (file.empty()) return;
  QPixmap pixmap;
  // Files are looked up in the images folder; a failed load is logged and nothing shows.
  if (!pixmap.load(Q(core::App().ImagesFolder + file))) {
    core::Log("Error loading image file " + file + ". The file cannot be read.", 0, "Setup");
    return;
  }
  picture_->setPixmap(pixmap);
  picture_->resize(pixmap.size() + QSize(2, 2));
  // Placed 4 pixels right of the item's control when that control is on the page.
  if (TItemControl* c = ControlOf(index)) picture_->move(c->mapToGlobal(QPoint(c->width() + 4, 0)));
  picture_->show();
}

// item points to the local copy, or stays null when index has no item; clicks on empty page space
// come with index 0.
void TSetupView::ShowContextMenu(const QPoint& at, int index) {
  QMenu menu(this);
  // What the menu offers is taken under the menu lock; it waits without it.
  struct TShown {
    bool IsGroup() const { return group; }
    bool group = false;
    bool dynamic = false;
    uint32_t Rights = 0;
  } shown;
  const TShown* item = nullptr;
  {
    const THold hold(*this);
    if (const TMItem* it = Items().Get(index)) {
      shown.group = it->IsGroup();
      shown.dynamic = config::IsDynamicList(*it);
      shown.Rights = it->Rights;
      item = &shown;
    }
  }
  if (item && index > 0) {
    menu.addAction(Tx(0x5000050, "Item information"), this, [this, index] { ShowDetail(index); });
  }
  if (item && index > 0 && item->dynamic)
    menu.addAction(Tx(0x5000051, "Complete list"), this, [this, index] {
      const THold hold(*this);
      if (const TMItem* it = Items().Get(index)) setup::ShowCompleteList(this, Items(), *it);
    });
  // RS functions for leaves, for index 0 and for indexes without an item.
  if (!item || index == 0 || !item->IsGroup())
    menu.addAction(Tx(0x500002B, "RS functions"), this, [this, index] { ShowRs(index); });
  if (item && index > 0 && !item->IsGroup()) {
    // The Pccf rights bit tells whether the leaf is in the light menu, and the action toggles it.
    const bool pccf = item->Rights & config::item_rights::Pccf;
    menu.addAction(pccf ? Tx(0x5010001, "Remove from the light menu") : Tx(0x5010000, "Add to the light menu"), this,
                   [this, index] {
                     config::TItemEdits(session_.Config()).TogglePccf(index);
                     if (TItemControl* c = ControlOf(index)) c->RefreshControl();
                     UpdateActions();
                   });
  }
  // Groups and the two everything actions set or clear the bit through SetPccf under the lock,
  // then lay the page out again.
  if (item && item->IsGroup()) {
    menu.addAction(Tx(0x5010002, "Group into the light menu"), this, [this, index] {
      {
        const THold hold(*this);
        if (TMItem* it = Items().Get(index)) Items().SetPccf(*it, true);
      }
      Relayout();
    });
    menu.addAction(Tx(0x5010003, "Group out of the light menu"), this, [this, index] {
      {
        const THold hold(*this);
        if (TMItem* it = Items().Get(index)) Items().SetPccf(*it, false);
      }
      Relayout();
    });
  }
  menu.addSeparator();
  menu.addAction(Tx(0x5010004, "Everything into the light menu"), this, [this] {
    {
      const THold hold(*this);
      for (TMItem* top : Items().TopLevel()) Items().SetPccf(*top, true);
    }
    Relayout();
  });
  menu.addAction(Tx(0x5010005, "Everything out of the light menu"), this, [this] {
    {
      const THold hold(*this);
      for (TMItem* top : Items().TopLevel()) Items().SetPccf(*top, false);
    }
    Relayout();
  });
  menu.exec(content_->mapToGlobal(at));
}

// Shows the client's text when the value is valid (mark bits ignored) or has text, else dashes;
// the tare mark follows bit 0 of Status2, and limit mark i bit i of Status.
void TSetupView::RefreshValueDisplay() {
  if (!valueClient_) return;  // the value lock only: safe while a job runs
  const measure::TValueRecord r = valueClient_->GetValue();
  const bool valid = (r.State & ~measure::state::kMarks) == measure::state::kValid;
  valueLabel_->setText(valid || !valueClient_->GetText().empty() ? Q(valueClient_->GetText()).trimmed() : "----");
  tareMark_->setStyleSheet((r.Status2 & 1) ? "color: #00FF00" : "color: #404040");
  for (int i = 0; i < 8; ++i)
    limitMarks_[size_t(i)]->setStyleSheet(((r.Status >> i) & 1) ? "color: #FF0000" : "color: #404040");
}

// Skipped while busy, during a job or under a hold. Connected: the page is enabled and, after a
// shown loss, a session check requested. Not connected: the page is disabled and the line's status
// shown; with a menu opened by an access code, a dialog waits, checking every 500 ms in a job for
// the same instrument, then renews the access at the previous level or closes the view.
void TSetupView::FollowConnection() {
  if (!Online() || session_.Busy || working_ || lockDepth_ > 0) return;
  const bool connected = Connected();
  if (connected) {
    mainTabs_->setEnabled(true);
    scroll_->setEnabled(true);
    stateLabel_->setText(Tx(0x8F00062, "Connected"));
    if (lostShown_) session_.CheckRequested = true;
    lostShown_ = false;
    return;
  }
  mainTabs_->setEnabled(false);
  scroll_->setEnabled(false);
  // The session is not connected; the line says why (a port that went away
  // leaves the connection's own state behind: it is then disconnected).
  const link::TQXComm* lineComm = CommOf(session_);
  // A line that still reports connected is shown as disconnected, as is a missing communication.
  const link::TStatus line = lineComm && lineComm->Status() != link::TStatus::Connected ? lineComm->Status()
                                                                                        : link::TStatus::Disconnected;
  stateLabel_->setText(Tx(0x8F00060, "Not connected") + " (" + Q(link::TConnection::StatusName(line)) + ")");
  lostShown_ = true;
  if (!access_ || access_->AccessCode() == access::kNoAccessCode) return;
  // The menu was open with a code: wait for the instrument to come back.
  session_.Busy = true;
  accessTimer_->stop();
  connectionTimer_->stop();
  QMessageBox box(QMessageBox::Warning, Tx(0x50E0000, "Connection lost"),
                  Tx(0x50E0001, "The connection to the instrument was lost. Waiting for it to come back..."),
                  QMessageBox::NoButton, this);
  box.setObjectName("connectionBreak");
  QPushButton* end = box.addButton(Tx(0x50E0002, "Close the setup"), QMessageBox::RejectRole);
  (void)end;
  QTimer check;
  check.setInterval(500);
  bool back = false;
  // The check timer stops during each attempt so attempts never overlap, and restarts after a
  // failed one.
  connect(&check, &QTimer::timeout, &box, [&] {
    check.stop();
    link::TQXComm* comm = CommOf(session_);
    bool ok = false;
    Work(Tx(0x50E0000, "Connection lost"), [&](TJobControl&) {
      // Back means the connection check passes, the link is connected, the first 19 characters of
      // both identifications match once trimmed, and it is the same product.
      ok = session_.CheckConnection(2) && comm && session_.Link()->Connected() &&
           platform::Trimmed(comm->Identification().substr(0, 19)) == platform::Trimmed(session_.InstrumentId.substr(0, 19)) &&
           comm->IsSameProduct();
      return true;
    });
    if (ok) {
      back = true;
      box.accept();
      return;
    }
    check.start();
  });
  check.start();
  box.exec();
  check.stop();
  session_.Busy = false;
  // Closing the wait box without a successful check closes the view and requests a session check.
  if (!back) {
    session_.CheckRequested = true;
    forcedClose_ = true;
    QDialog::reject();
    return;
  }
  TPromptOnUiThread prompt(prompts_.menuAccess);
  int32_t level = session_.Config().AccessLevel();
  bool renewed = false;
  Work(Tx(0x5030042, "Renewing the menu access"), [&](TJobControl&) {
    renewed = access::RenewMenuAccess(*access_, level, false, prompt);
    return true;
  });
  if (!renewed) {
    forcedClose_ = true;
    QDialog::reject();
    return;
  }
  accessTimer_->start();
  connectionTimer_->start();
  // Called again to refresh the label and page state now that the line is back.
  FollowConnection();
}

// The window's close button asks as Close does, unless the view closed itself.
void TSetupView::closeEvent(QCloseEvent* event) {
  if (!forcedClose_ && !ConfirmLeave(0)) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

// A refused leave question keeps the view open; otherwise the geometry and the tree width are
// saved as five numbers for showEvent, the width falling back to 240 when the splitter has no
// sizes.
void TSetupView::reject() {
  if (!forcedClose_ && !ConfirmLeave(0)) return;
  const QRect g = geometry();
  core::App().WriteString("LTQXMenu", QString("%1 %2 %3 %4 %5")
                                          .arg(g.left())
                                          .arg(g.top())
                                          .arg(g.width())
                                          .arg(g.height())
                                          .arg(split_->sizes().value(0, 240))
                                          .toStdString());
  QDialog::reject();
}

// Returns 0 when Prepare fails, else the parts stored during the view as flags.
int ShowSetup(TGuiContext& context, TSession& session, int startPage, const TSetupPrompts& prompts, QWidget* parent) {
  (void)context;
  TSetupView view(context, session, startPage, prompts, parent);
  if (!view.Prepare()) return 0;
  view.exec();
  return view.StoredParts();
}

}  // namespace tarvio::gui
