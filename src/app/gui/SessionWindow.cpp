/*
 * Shows the sessions as a tree, with each session's value providers and then its user actions
 * beneath it, and offers the session commands on a tool bar and a context menu. A 500 ms timer and
 * the SessionsChanged event both drive Refresh. Refresh rebuilds the tree only when a fingerprint
 * of slots, sessions, providers and action names has changed; otherwise it only rewrites the state
 * and value texts. Every shown provider gets a TTreeWatcher client so it keeps being polled.
 * Commands that open a modal window or run a job hold a TFreeze on frozen_ so the tree keeps its
 * shape meanwhile. Commands that change sessions stop measuring, act, then call SessionsChanged.
 */
#include "app/gui/SessionWindow.h"

#include "app/gui/PropertiesView.h"
#include "app/gui/RsFunctionsView.h"
#include "app/gui/TablePage.h"

#include <QAction>
#include <QInputDialog>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QTimer>
#include <QStyle>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cmath>
#include <functional>

#include "app/common/ScriptRun.h"
#include "access/Protection.h"
#include "app/gui/AccessDialogs.h"
#include "app/gui/ScriptShell.h"
#include "app/gui/GuiText.h"
#include "app/gui/Job.h"
#include "app/gui/SessionConsole.h"
#include "app/gui/SessionDialog.h"
#include "app/gui/UserScriptDialog.h"
#include "app/gui/SetupView.h"
#include "config/SessionConfig.h"
#include "config/MenuReader.h"
#include "config/Qxdb.h"
#include "config/QxdbMenu.h"
#include "core/AppInfo.h"
#include "core/Log.h"
#include "core/UserInterface.h"
#include "link/MeasurementPause.h"
#include "link/QXComm.h"
#include "link/RtcData.h"
#include "measure/SessionEnd.h"

namespace tarvio::gui {

using namespace measure;

namespace {

// The roles tell the node kinds apart: only top-level session nodes carry kSessionRole, only value
// nodes kValueRole, only user action nodes kActionRole; the Selected* helpers read them from the
// current item.
constexpr int kSessionRole = Qt::UserRole;      // session ID (session nodes)
constexpr int kValueRole = Qt::UserRole + 1;    // value ID (value nodes)
constexpr int kActionRole = Qt::UserRole + 2;   // user action name (user action nodes)
// Period of the timer that calls Refresh, so states and values follow the instruments without any
// event.
constexpr int kRefreshMs = 500;
// A dragged value node carries its value ID under this type as UTF-8 and also as plain text.
constexpr const char* kValueMime = "application/x-tarvio-value";

// Texts of the language file carry printf placeholders: "%s" takes the
// argument.
QString WithName(QString text, const QString& name) {
  // Only the first "%s" is replaced; for example "End the session %s?" with the name A gives "End
  // the session A?". A text without "%s" gets the name appended after a space.
  const int at = text.indexOf("%s");
  return at < 0 ? text + " " + name : text.replace(at, 2, name);
}

// The None kind and any other value give an empty text, so the Name column then shows only the
// operand part.
QString KindText(TSessionKind kind) {
  switch (kind) {
    case TSessionKind::Online: return Tx(0x8F00002, "Instrument");
    case TSessionKind::Offline: return Tx(0x8F00003, "Off-line");
    case TSessionKind::Computed: return Tx(0x8F00004, "Computed");
    case TSessionKind::Tapping: return Tx(0x8F00005, "Tapping");
    default: return QString();
  }
}

// The session's state as the tree shows it: an instrument that is gone is
// said to be gone.
QString SessionState(const TSession& s, bool& gone) {
  // Only online and tapping sessions have a state; the others get an empty text with gone false. A
  // tapping session counts as gone only without a link. An online session also counts as gone when
  // it is not connected, or when its first provider's current record is in the error state.
  gone = false;
  if (s.Kind != TSessionKind::Online && s.Kind != TSessionKind::Tapping) return QString();
  if (!s.Link() || (s.Kind == TSessionKind::Online && !s.IsConnected())) {
    gone = true;
    return Tx(0x8F00060, "Not connected");
  }
  const auto providers = s.ProviderList();
  if (s.Kind == TSessionKind::Online && !providers.empty()) {
    const auto main = providers.front()->Current();
    // The bits in state::kMarks are masked off, so a marked error record still counts as an error.
    if ((main.State & ~state::kMarks) == state::kError) {
      gone = true;
      return Tx(0x8F00061, "The instrument does not answer");
    }
  }
  return Tx(0x8F00062, "Connected");
}

QString ValueState(const TValueProvider& p, const TValueRecord& r) {
  // The provider's unavailable status is checked before the record, so it wins whatever state the
  // last record has.
  if (p.Status() == provider::kUnavailable) return Tx(0x8F00063, "Unavailable");
  switch (r.State & ~state::kMarks) {
    case state::kValid: return Tx(0x8F00064, "Valid");
    case state::kError: return Tx(0x8F00065, "Error");
    default: return Tx(0x8F00066, "No value");
  }
}

}  // namespace

// The tree: value nodes can be dragged into measurement windows.
class TSessionTree : public QTreeWidget {
 public:
  using QTreeWidget::QTreeWidget;

 protected:
  QStringList mimeTypes() const override { return {kValueMime}; }
  // Only the first selected item that has a value ID is packed. Session and action nodes have
  // none, and they are not drag-enabled either. With no such item the result is null.
  QMimeData* mimeData(const QList<QTreeWidgetItem*>& items) const override {
    for (const auto* item : items) {
      const QString id = item->data(0, kValueRole).toString();
      if (id.isEmpty()) continue;
      auto* mime = new QMimeData;
      mime->setData(kValueMime, id.toUtf8());
      mime->setText(id);
      return mime;
    }
    return nullptr;
  }
};

// Builds a tool bar above a four-column tree that only drags (ID, name, value, state), then the
// actions, the connections and the refresh timer.
TSessionWindow::TSessionWindow(TGuiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  toolBar_ = new QToolBar(this);
  layout->addWidget(toolBar_);
  tree_ = new TSessionTree(this);
  tree_->setColumnCount(4);
  tree_->setDragEnabled(true);
  tree_->setDragDropMode(QAbstractItemView::DragOnly);
  tree_->setContextMenuPolicy(Qt::CustomContextMenu);
  tree_->header()->setSectionResizeMode(QHeaderView::Interactive);
  layout->addWidget(tree_);

  // Action() indexes actions_ by the numeric value of TCommand, so the order of this table must
  // follow the enumeration from its first value; a command left out or moved would make Action()
  // return the wrong QAction.
  const std::vector<std::pair<TCommand, void (TSessionWindow::*)()>> commands = {
      {TCommand::New, &TSessionWindow::NewSession},
      {TCommand::Edit, &TSessionWindow::EditSession},
      {TCommand::End, &TSessionWindow::EndSession},
      {TCommand::EndAll, &TSessionWindow::EndAllSessions},
      {TCommand::Check, &TSessionWindow::CheckConnection},
      {TCommand::Console, &TSessionWindow::OpenConsole},
      {TCommand::GenerateMenu, &TSessionWindow::GenerateOfflineMenu},
      {TCommand::SaveBlocks, &TSessionWindow::SaveBlocks},
      {TCommand::ReadRtc, &TSessionWindow::ReadRtcData},
      {TCommand::ClearRtc, &TSessionWindow::ClearRtcMemory},
      {TCommand::AddChannel, &TSessionWindow::AddUserChannel},
      {TCommand::AddAction, &TSessionWindow::AddUserAction},
      {TCommand::RunAction, &TSessionWindow::RunUserAction},
      {TCommand::ShowInMeasurement, nullptr},
      {TCommand::Setup, &TSessionWindow::OpenSetup},
      {TCommand::Tables, &TSessionWindow::OpenTables},
      {TCommand::Properties, &TSessionWindow::OpenProperties},
      {TCommand::RsFunctions, &TSessionWindow::OpenRsFunctions},
      {TCommand::RemoveUserScript, &TSessionWindow::RemoveUserScript},
  };
  for (const auto& [command, slot] : commands) {
    auto* action = new QAction(this);
    // ShowInMeasurement has no slot here; it is connected to a lambda below because it emits a
    // signal instead of calling a member.
    if (slot) connect(action, &QAction::triggered, this, slot);
    actions_.push_back(action);
  }
  // The bar holds the session commands as icons (their names are the tool
  // tips), so that none hides behind the overflow button; every command is
  // in the tree's context menu as well.
  QStyle* style = this->style();
  // Only these eight commands go on the bar; the others are reached through the context menu,
  // which lists all of them.
  const std::pair<TCommand, QStyle::StandardPixmap> bar[] = {
      {TCommand::New, QStyle::SP_FileIcon},           {TCommand::Edit, QStyle::SP_FileDialogDetailedView},
      {TCommand::End, QStyle::SP_DialogCloseButton},  {TCommand::EndAll, QStyle::SP_TrashIcon},
      {TCommand::Check, QStyle::SP_DialogApplyButton}, {TCommand::Console, QStyle::SP_ComputerIcon},
      {TCommand::ReadRtc, QStyle::SP_ArrowDown},       {TCommand::Setup, QStyle::SP_FileDialogListView}};
  for (const auto& [command, pixmap] : bar) {
    QAction* action = Action(command);
    action->setIcon(style->standardIcon(pixmap));
    toolBar_->addAction(action);
  }
  toolBar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
  toolBar_->setIconSize(QSize(18, 18));
  // Emits only when a value node is current; on session or action nodes the command does nothing,
  // as it does when disabled by UpdateEnabling.
  connect(Action(TCommand::ShowInMeasurement), &QAction::triggered, this, [this] {
    const QString id = SelectedValueId();
    if (!id.isEmpty()) emit ValueToMeasurement(id);
  });
  connect(tree_, &QTreeWidget::customContextMenuRequested, this, &TSessionWindow::ShowContextMenu);
  // The enabling of the commands depends on the current node, so it is recomputed on every
  // selection change as well as on every Refresh.
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this] { UpdateEnabling(); });
  connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
    // A double click sends a value node to the measurements just like the ShowInMeasurement
    // command.
    if (!item->data(0, kValueRole).toString().isEmpty()) emit ValueToMeasurement(item->data(0, kValueRole).toString());
  });
  // A change of settings may change the language, so every caption and the kind texts are set
  // again.
  connect(&context_.Events(), &TGuiEvents::SettingsChanged, this, &TSessionWindow::Retranslate);
  // Other windows that change sessions broadcast this event; this window's own SessionsChanged
  // broadcasts it too, which makes Refresh run a second time with an unchanged shape.
  connect(&context_.Events(), &TGuiEvents::SessionsChanged, this, &TSessionWindow::Refresh);

  // The timer runs for the window's whole life; Refresh is cheap when the shape has not changed.
  timer_ = new QTimer(this);
  timer_->setInterval(kRefreshMs);
  connect(timer_, &QTimer::timeout, this, &TSessionWindow::Refresh);
  timer_->start();
  // Retranslate already clears shape_ and refreshes; the Refresh after it finds the same shape and
  // only updates the texts.
  Retranslate();
  Refresh();
}

// A tree row's client: keeps its value polled while the window shows it.
class TTreeWatcher : public TValueClient {
 public:
  // Keeps its provider's address only to compare it with what the sessions resolve now; the shown
  // code never dereferences it.
  explicit TTreeWatcher(TValueProvider& provider) : TValueClient(provider, false, false), provider_(&provider) {
    ReadOnAttach = false;
  }
  const TValueProvider* Watched() const { return provider_; }
  // Its provider was freed under it (a session ended elsewhere, a
  // workspace loaded): there is nothing to detach from.
  void Orphan() { SetAttachState(0); }

 private:
  const TValueProvider* provider_;
};

// The watchers must go before the window because they are attached to providers the sessions still
// own.
TSessionWindow::~TSessionWindow() { DropWatchers(); }

// Every watcher is destroyed, but first orphaned when the sessions no longer resolve its ID to the
// same provider, for example when its session has ended.
void TSessionWindow::DropWatchers() {
  if (watchers_.empty()) return;
  // The pause covers the orphaning and the destruction of all watchers, so the pollers stop once.
  const tarvio::link::TMeasurementPause pause;
  for (auto& [id, w] : watchers_)
    if (context_.Sessions().FindValue(id) != w->Watched()) w->Orphan();
  watchers_.clear();
}

// Collects every provider of every open session by ID. When two providers share an ID, the one in
// the later slot is kept, so there is at most one watcher per ID.
void TSessionWindow::Watch() {
  auto& sessions = context_.Sessions();
  std::map<std::string, TValueProvider*> shown;
  for (size_t i = 0; i < sessions.SlotCount(); ++i) {
    const TSession* s = sessions.Session(static_cast<int32_t>(i));
    if (!s || s->Kind == TSessionKind::None) continue;
    for (auto* p : s->ProviderList()) shown[p->Id()] = p;
  }
  bool changes = false;
  // A change is a watcher whose ID is no longer shown or now maps to another provider; count is
  // tested first, so shown[id] does not add entries.
  for (const auto& [id, w] : watchers_) changes |= shown.count(id) == 0 || shown[id] != w->Watched();
  // A shown ID without a watcher is also a change.
  for (const auto& [id, p] : shown) changes |= watchers_.count(id) == 0;
  // Without a change the measurement thread is not paused at all.
  if (!changes) return;
  // One pause for every attach and detach: the pollers stop once.
  const tarvio::link::TMeasurementPause pause;
  // A watcher is kept only when its ID still maps to the very same provider; a replaced provider
  // under the same ID gets a fresh watcher below.
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    const auto found = shown.find(it->first);
    if (found != shown.end() && found->second == it->second->Watched()) {
      ++it;
      continue;
    }
    // The ID might resolve to a provider the sessions hold but that is no longer shown; only when
    // it does not resolve to the watched one is the watcher orphaned before it is freed.
    if (sessions.FindValue(it->first) != it->second->Watched()) it->second->Orphan();
    it = watchers_.erase(it);
  }
  // Attaches a new watcher for each shown ID that has none, including the ones just dropped as
  // replaced.
  for (const auto& [id, p] : shown) {
    if (watchers_.count(id)) continue;
    auto w = std::make_unique<TTreeWatcher>(*p);
    w->Attach();
    watchers_.emplace(id, std::move(w));
  }
}

// Valid only for commands present in the constructor's table; any other value indexes past
// actions_.
QAction* TSessionWindow::Action(TCommand command) const { return actions_[static_cast<size_t>(command)]; }

QTreeWidget* TSessionWindow::Tree() const { return tree_; }

// Sets every caption in the current language. The remove command's text depends on the selection,
// and UpdateEnabling sets it again on each refresh.
void TSessionWindow::Retranslate() {
  setWindowTitle(Tx(0x8F00070, "Sessions"));
  tree_->setHeaderLabels({Tx(0x8F00071, "Session / value ID"), Tx(0x8F00072, "Name"), Tx(0x8F00073, "Value"),
                          Tx(0x8F00074, "State")});
  const std::pair<TCommand, QString> texts[] = {
      {TCommand::New, Tx(0x8F00080, "New session...")},
      {TCommand::Edit, Tx(0x8F00081, "Edit session...")},
      {TCommand::End, Tx(0x8F00082, "End session")},
      {TCommand::EndAll, Tx(0x8F00083, "End all sessions")},
      {TCommand::Check, Tx(0x8F00084, "Check connection")},
      {TCommand::Console, Tx(0x8F00085, "Command console...")},
      {TCommand::GenerateMenu, Tx(0x8F00086, "Generate off-line menu")},
      {TCommand::SaveBlocks, Tx(0x8F00087, "Save blocks")},
      {TCommand::ReadRtc, Tx(0x8F00088, "Read RTC data")},
      {TCommand::ClearRtc, Tx(0x8F0008C, "Clear RTC memory")},
      {TCommand::AddChannel, Tx(0x8F00089, "Add user channel...")},
      {TCommand::AddAction, Tx(0x8F0008A, "Add user action...")},
      {TCommand::RunAction, Tx(0x8F0008D, "Run user action...")},
      {TCommand::ShowInMeasurement, Tx(0x8F0008B, "Show in measurement")},
      {TCommand::Setup, Tx(0x8F000B0, "Setup...")},
      {TCommand::Tables, Tx(0x8F000B1, "Linearization tables...")},
      {TCommand::Properties, Tx(0x8F000B2, "Instrument properties...")},
      {TCommand::RsFunctions, Tx(0x8F000B3, "RS functions...")},
      {TCommand::RemoveUserScript, SelectedActionName().isEmpty() ? Tx(0x8F0008F, "Remove user channel")
                                                                  : Tx(0x8F000A2, "Remove user action")},
  };
  for (const auto& [command, text] : texts) Action(command)->setText(text);
  // Emptying the fingerprint forces a rebuild, so the kind texts and "User action" captions, which
  // only Rebuild writes, take the new language.
  shape_.clear();  // the kind texts of the session nodes too
  Refresh();
}

// Walks from any node up to its top-level session node and looks the session up by the ID in
// kSessionRole; returns null with no current item.
TSession* TSessionWindow::SelectedSession() const {
  const QTreeWidgetItem* item = tree_->currentItem();
  while (item && item->parent()) item = item->parent();
  if (!item) return nullptr;
  return context_.Sessions().Session(item->data(0, kSessionRole).toInt());
}

QString TSessionWindow::SelectedValueId() const {
  const QTreeWidgetItem* item = tree_->currentItem();
  return item ? item->data(0, kValueRole).toString() : QString();
}

QString TSessionWindow::SelectedActionName() const {
  const QTreeWidgetItem* item = tree_->currentItem();
  return item ? item->data(0, kActionRole).toString() : QString();
}

// Resolves the selected value ID through all sessions and returns the provider only when it is a
// user channel; returns null for any other provider.
TValueProvider* TSessionWindow::SelectedUserChannel() const {
  TValueProvider* p = context_.Sessions().FindValue(S(SelectedValueId()));
  return p && p->Kind() == TProviderKind::UserChannel ? p : nullptr;
}

// Refreshes first so that a session created a moment ago already has its node. It is called after
// the dialog's freeze has ended, so Refresh may rebuild.
void TSessionWindow::SelectSession(int32_t id) {
  Refresh();
  for (int i = 0; i < tree_->topLevelItemCount(); ++i)
    if (tree_->topLevelItem(i)->data(0, kSessionRole).toInt() == id) tree_->setCurrentItem(tree_->topLevelItem(i));
}

void TSessionWindow::Refresh() {
  if (frozen_ > 0) {
    // A window is open over a session: the states and values still follow;
    // the tree's shape waits, and everything waits while a job may change
    // the sessions on its worker.
    if (JobsRunning() == 0) UpdateTexts();
    return;
  }
  // What the tree is built from: the sessions and their providers. The
  // set changes only on this thread (with the measurement thread stopped),
  // so reading it here needs no lock; the values are read under the
  // providers' own locks.
  std::vector<uintptr_t> shape;
  auto& sessions = context_.Sessions();
  for (size_t i = 0; i < sessions.SlotCount(); ++i) {
    const TSession* s = sessions.Session(static_cast<int32_t>(i));
    if (!s || s->Kind == TSessionKind::None) continue;
    shape.push_back(i);
    shape.push_back(reinterpret_cast<uintptr_t>(s));
    for (const auto* p : s->ProviderList()) shape.push_back(reinterpret_cast<uintptr_t>(p));
    shape.push_back(0);
    for (const auto& a : s->UserActions()) shape.push_back(std::hash<std::string>{}(a.name));
    shape.push_back(0);
  }
  // Only a changed fingerprint rebuilds the tree and the watchers; otherwise the items, the
  // selection and the expansion stay as the user left them.
  if (shape != shape_) {
    shape_ = shape;
    Rebuild();
    Watch();
  }
  // Texts and enabling are updated on every call, including timer ticks.
  UpdateTexts();
  UpdateEnabling();
}

// Saves the selection as session ID, value ID and action name before clearing, then restores it on
// the new items when one matches.
void TSessionWindow::Rebuild() {
  const TSession* selected = SelectedSession();
  const int32_t selectedId = selected ? selected->Id : -1;
  const QString selectedValue = SelectedValueId();
  const QString selectedAction = SelectedActionName();
  tree_->clear();
  auto& sessions = context_.Sessions();
  QTreeWidgetItem* current = nullptr;
  for (size_t i = 0; i < sessions.SlotCount(); ++i) {
    const TSession* s = sessions.Session(static_cast<int32_t>(i));
    if (!s || s->Kind == TSessionKind::None) continue;
    auto* node = new QTreeWidgetItem(tree_);
    node->setText(0, Q(s->Name));
    // The operand in parentheses when the session has one (an off-line
    // session has none: no empty parentheses).
    node->setText(1, KindText(s->Kind) + (s->Operand.empty() ? QString() : " (" + Q(s->Operand) + ")"));
    node->setData(0, kSessionRole, s->Id);
    // Session nodes are not draggable; mimeData would also skip them, as they have no value ID.
    node->setFlags(node->flags() & ~Qt::ItemIsDragEnabled);
    // The session node is selected again only when no value was selected; a selected action node
    // also falls back to its session node unless the action is found below.
    if (s->Id == selectedId && selectedValue.isEmpty()) current = node;
    for (const auto* p : s->ProviderList()) {
      auto* value = new QTreeWidgetItem(node);
      value->setText(0, Q(p->Id()));
      value->setText(1, Q(p->Caption()));
      value->setData(0, kValueRole, Q(p->Id()));
      // Values are matched by ID in any session; if several nodes match, the last one wins.
      if (Q(p->Id()) == selectedValue) current = value;
    }
    // User actions after the values (the value nodes come first, in the
    // providers' order).
    for (const auto& a : s->UserActions()) {
      auto* action = new QTreeWidgetItem(node);
      action->setText(0, Q(a.name));
      action->setText(1, Tx(0x8F00067, "User action"));
      action->setData(0, kActionRole, Q(a.name));
      action->setFlags(action->flags() & ~Qt::ItemIsDragEnabled);
      if (s->Id == selectedId && Q(a.name) == selectedAction) current = action;
    }
    node->setExpanded(true);
  }
  // Session names are shown whole (the user may still narrow the column).
  tree_->resizeColumnToContents(0);
  // When nothing matches, the cleared tree has no current item, and the next UpdateEnabling
  // disables the commands that need a session.
  if (current) tree_->setCurrentItem(current);
}

// Child k is taken as provider k. This relies on Rebuild putting the value nodes first, in the
// providers' order. The loop stops at the shorter of the two counts, so action nodes and missing
// children are never touched.
void TSessionWindow::UpdateTexts() {
  auto& sessions = context_.Sessions();
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* node = tree_->topLevelItem(i);
    const TSession* s = sessions.Session(node->data(0, kSessionRole).toInt());
    if (!s) continue;
    bool gone = false;
    node->setText(3, SessionState(*s, gone));
    // Only the state column turns red; an empty brush gives back the default colour.
    node->setForeground(3, gone ? QBrush(Qt::red) : QBrush());
    const auto providers = s->ProviderList();
    for (int k = 0; k < node->childCount() && size_t(k) < providers.size(); ++k) {
      const TValueProvider& p = *providers[size_t(k)];
      const TValueRecord r = p.Current();
      QTreeWidgetItem* value = node->child(k);
      value->setText(1, Q(p.Caption()));
      const bool valid = (r.State & ~state::kMarks) == state::kValid && !std::isnan(r.Value);
      value->setText(2, valid || !p.Text().empty() ? Q(p.Text()).trimmed() : QString());
      // When the session is gone, the value rows show no state; the session's node carries the red
      // message instead.
      value->setText(3, gone ? QString() : ValueState(p, r));
    }
  }
}

void TSessionWindow::UpdateEnabling() {
  const TSession* s = SelectedSession();
  const bool online = s && s->Kind == TSessionKind::Online && s->Link();
  const bool hasComm = s && s->Link() && s->Link()->Comm();
  Action(TCommand::Edit)->setEnabled(s != nullptr);
  Action(TCommand::End)->setEnabled(s != nullptr);
  Action(TCommand::EndAll)->setEnabled(tree_->topLevelItemCount() > 0);
  Action(TCommand::Check)->setEnabled(online);
  Action(TCommand::Console)->setEnabled(hasComm && s->Kind == TSessionKind::Online);
  Action(TCommand::GenerateMenu)->setEnabled(online && hasComm);
  Action(TCommand::SaveBlocks)->setEnabled(online && hasComm);
  Action(TCommand::ReadRtc)->setEnabled(online && hasComm);
  Action(TCommand::ClearRtc)->setEnabled(online && hasComm);
  Action(TCommand::AddChannel)->setEnabled(online);
  Action(TCommand::AddAction)->setEnabled(online);
  Action(TCommand::RunAction)->setEnabled(online && !s->UserActions().empty());
  Action(TCommand::ShowInMeasurement)->setEnabled(!SelectedValueId().isEmpty());
  // Remove follows the node: a user action's or a user channel's.
  const bool onAction = !SelectedActionName().isEmpty();
  Action(TCommand::RemoveUserScript)->setEnabled(onAction || SelectedUserChannel());
  // The remove command is hidden, not only disabled, on nodes that are neither a user action nor a
  // user channel.
  Action(TCommand::RemoveUserScript)->setVisible(onAction || SelectedUserChannel());
  Action(TCommand::RemoveUserScript)->setText(onAction ? Tx(0x8F000A2, "Remove user action")
                                                       : Tx(0x8F0008F, "Remove user channel"));
  // Setup is also offered on off-line sessions, which have no connection.
  Action(TCommand::Setup)->setEnabled(s && ((online && hasComm) || s->Kind == TSessionKind::Offline));
  Action(TCommand::Tables)->setEnabled(online && hasComm);
  Action(TCommand::Properties)->setEnabled(online && hasComm);
  Action(TCommand::RsFunctions)->setEnabled(s && s->HasMenu());
}

void TSessionWindow::OpenTables() {
  TSession* s = SelectedSession();
  // The enabling conditions are checked again here, because they were computed at the last
  // refresh.
  if (!s || s->Kind != TSessionKind::Online || !s->Link() || !s->Link()->Comm()) return;
  // The freeze lasts as long as the modal window; meanwhile Refresh only updates the texts.
  const TFreeze freeze(frozen_);
  OpenTableWindow(s->Config(), this);
}

void TSessionWindow::OpenProperties() {
  TSession* s = SelectedSession();
  if (!s || s->Kind != TSessionKind::Online || !s->Link() || !s->Link()->Comm()) return;
  const TFreeze freeze(frozen_);
  TPropertiesView view(s->Config(), this);
  view.SetGivenPort(s->PortKey());
  view.exec();
}

void TSessionWindow::OpenRsFunctions() {
  TSession* s = SelectedSession();
  if (!s || !s->HasMenu()) return;
  const TFreeze freeze(frozen_);
  TRsFunctionsView view(s->Config(), this);
  if (view.Build()) view.exec();
}

// ShowInMeasurement comes first, then every other command in table order, so disabled and hidden
// actions keep their state in the menu too.
void TSessionWindow::ShowContextMenu(const QPoint& at) {
  QMenu menu(this);
  menu.addAction(Action(TCommand::ShowInMeasurement));
  menu.addSeparator();
  for (auto* action : actions_)
    if (action != Action(TCommand::ShowInMeasurement)) menu.addAction(action);
  menu.addSeparator();
  QMenu* scripts = menu.addMenu(Tx(0x8F000A0, "Scripts"));
  scripts->addAction(Tx(0x8F000A1, "Script shell..."), this, [this] { RunScriptShell(); });
  TSession* s = SelectedSession();
  // The listed scripts of the session's instrument are offered only when the shell would open with
  // a connection.
  if (app::ShellOpening(s).connection) {
    for (const auto& listed : app::ListedScripts(s->InstrumentId))
      scripts->addAction(Q(listed.name), this, [this, key = Q(listed.key)] { RunScriptShell(key); });
  }
  menu.exec(tree_->viewport()->mapToGlobal(at));
}

void TSessionWindow::RunScriptShell(const QString& scriptKey) {
  // Scripts are a protected function: refused, the shell does not open.
  if (!CheckProgramRight(this, access::right::Scripts)) return;
  TSession* s = SelectedSession();
  std::optional<app::TShellOpening> opening = app::ShellOpening(s);
  // With a script key, the opening needs a selected session and must succeed for that script;
  // otherwise nothing opens. Without a key, the default opening for the selection is used.
  if (!scriptKey.isEmpty()) {
    opening = s ? app::ShellOpening(*s, S(scriptKey)) : std::nullopt;
    if (!opening) return;
  }
  const TFreeze freeze(frozen_);
  OpenScriptShell(this, std::move(*opening));
}

// Refreshes this tree before the broadcast, so listeners see it current; an autosave is requested
// only when the caller asks for one.
void TSessionWindow::SessionsChanged(bool autosave) {
  Refresh();
  emit context_.Events().SessionsChanged();
  if (autosave) emit context_.Events().AutosaveRequested();
}

bool TSessionWindow::RunSessionDialog(TSession* session, int32_t& createdId) {
  const TFreeze freeze(frozen_);
  TSessionDialog dialog(context_, session, this);
  const bool ok = dialog.exec() == QDialog::Accepted;
  // Read whether or not the dialog was accepted; it is -1 unless a new session was created.
  createdId = dialog.CreatedId();
  return ok;
}

// Commands

void TSessionWindow::NewSession() {
  int32_t id = -1;
  if (!RunSessionDialog(nullptr, id)) return;
  // Selects the new session's node before other windows are told of it.
  SelectSession(id);
  SessionsChanged(true);
  context_.StartMeasuring();
}

void TSessionWindow::EditSession() {
  TSession* s = SelectedSession();
  if (!s) return;
  // On a user channel's or user action's node: its own dialog.
  const QString action = SelectedActionName();
  TValueProvider* p = SelectedUserChannel();
  if (p || !action.isEmpty()) {
    const TFreeze freeze(frozen_);
    TUserScriptDialog dialog(*s, p == nullptr, p ? p->Name() : S(action), this);
    const bool changed = dialog.exec() == QDialog::Accepted;
    if (changed) SessionsChanged(true);
    return;
  }
  // The dialog may replace the session's link, which it may only do with the measurement thread
  // stopped; measuring restarts even when the dialog is cancelled.
  context_.StopMeasuring();
  int32_t unused = -1;
  if (RunSessionDialog(s, unused)) {
    // Renamed channels rename their providers.
    if (s->Kind == TSessionKind::Tapping) s->RebuildValueProviders(false);
    SessionsChanged(true);
  }
  context_.StartMeasuring();
}

void TSessionWindow::EndSession() {
  TSession* s = SelectedSession();
  if (!s) return;
  auto& measurements = context_.Measurements();
  // Asked before the question, which then warns that the values will also leave the running
  // measurements.
  const bool inRunning = SessionInRunningMeasurement(measurements, *s);
  const QString text =
      inRunning ? WithName(Tx(0x3030001, "Values of the session %s are used in a running measurement. End the "
                                         "session and remove its values from all measurements?"),
                           Q(s->Name))
                : WithName(Tx(0x3030000, "End the session %s?"), Q(s->Name));
  if (core::UI().AskQuestion(S(text), core::TButtons::YesNo) != core::TAnswer::Yes) return;
  // Taken before the session is ended, which is done by its ID.
  const int32_t id = s->Id;
  context_.StopMeasuring();
  EndSessionAndValues(context_.Sessions(), measurements, id, inRunning);
  SessionsChanged(true);
  context_.StartMeasuring();
}

void TSessionWindow::EndAllSessions() {
  auto& measurements = context_.Measurements();
  // The closing of measurements is mentioned only when any exist.
  const QString text = measurements.Count() == 0
                           ? Tx(0x3030002, "End all sessions?")
                           : Tx(0x3030003, "End all sessions and close all measurements?");
  if (core::UI().AskQuestion(S(text), core::TButtons::YesNo) != core::TAnswer::Yes) return;
  context_.StopMeasuring();
  measure::EndAllSessions(context_.Sessions(), measurements);
  // No autosave is requested here, unlike after ending a single session.
  SessionsChanged(false);
}

void TSessionWindow::CheckConnection() {
  TSession* s = SelectedSession();
  if (!s || s->Kind != TSessionKind::Online) return;
  const TFreeze freeze(frozen_);
  bool answered = false;
  // The job captures s and answered by reference; RunJob is waited for here, as their values are
  // used right after it.
  RunJob(
      this, Tx(0x8F00084, "Check connection"),
      [&](TJobControl&) {
        // A yes needs both a successful check and a link that reports itself connected afterwards.
        answered = s->CheckConnection(1) && s->Link() && s->Link()->Connected();
        return true;
      },
      TJobPause::Pause);
  // The freeze is still held here, so this Refresh only rewrites the state texts.
  Refresh();
  if (answered)
    core::UI().ShowInfo(S(Tx(0x8F00090, "The instrument answers: %1").arg(Q(s->InstrumentId))));
  else
    core::UI().ShowWarning(S(Tx(0x8F00091, "The instrument of the session %1 does not answer.").arg(Q(s->Name))));
}

// Only needs a Comm on the session's link; UpdateEnabling additionally requires an online session.
void TSessionWindow::OpenConsole() {
  TSession* s = SelectedSession();
  link::TQXComm* comm = s && s->Link() ? s->Link()->Comm() : nullptr;
  if (!comm) return;
  const TFreeze freeze(frozen_);
  TConsoleDialog console(*comm, Q(s->Name), this);
  console.exec();
}

namespace {

// The whole menu of a session's instrument read on a job with progress
// and cancel; false when stopped or when the instrument has no menu (why
// in error).
bool ReadWholeMenu(config::TSessionConfig& session, TJobControl& control, std::string& error) {
  // StartReading writes its reason into error. Any outcome of the read other than Complete,
  // including a cancel through the progress callback, is reported as "stopped".
  if (!session.StartReading(&error)) return false;
  control.SetRange(session.Items().MaxIndex());
  if (session.ReadWholeMenu([&control](int index, int max) {
        // The range is set again on each step because the total may change while the menu is read.
        control.SetRange(max);
        control.SetPosition(index);
        return !control.Cancelled();
      }) != config::TMenuRead::Complete) {
    error = "stopped";
    return false;
  }
  return true;
}

}  // namespace

void TSessionWindow::GenerateOfflineMenu() {
  TSession* s = SelectedSession();
  link::TQXComm* comm = s && s->Kind == TSessionKind::Online && s->Link() ? s->Link()->Comm() : nullptr;
  if (!comm) return;
  const TFreeze freeze(frozen_);
  std::string error;
  // The service database sits in the application folder, next to the program.
  const std::string file = core::App().AppFolder + config::kServiceQxdbFileName;
  const bool ok = RunJob(this, Tx(0x8F00092, "Generating the off-line menu"), [&](TJobControl& control) {
    // The session's own configuration: the menu read stays with it.
    config::TSessionConfig& session = s->Config();
    if (!ReadWholeMenu(session, control, error)) return false;
    config::TGenerateOptions options;
    options.DisplayType = session.ReportedDisplayType();
    options.QXLanguage = session.ReportedLanguage();
    options.Progress = [&control](int index, int max) {
      control.SetRange(max);
      control.SetPosition(index);
      return !control.Cancelled();
    };
    // Stored under the identity's first 19 characters.
    const std::string id = config::PaddedIdentification(comm->Identification()).substr(0, config::kDeviceIdLength);
    // The database lock is held from opening the device through generating to closing the file.
    std::lock_guard lock(config::QxdbMutex());
    config::TQxdb db;
    const pugi::xml_node device = db.OpenServiceDevice(file, id, &error);
    if (!device) return false;
    const bool complete = config::GenerateOfflineMenu(*session.Reader(), device, options);
    // CloseService receives whether generation completed; a failed close fails the job with its
    // own error.
    if (!db.CloseService(complete, &error)) return false;
    if (!complete) error = "stopped";
    return complete;
  }, TJobPause::Pause);
  // Failures are only logged.
  if (!ok) core::Log("Generating the off-line menu of " + s->Name + " failed: " + error, core::LogKind::Error);
}

void TSessionWindow::SaveBlocks() {
  TSession* s = SelectedSession();
  link::TQXComm* comm = s && s->Kind == TSessionKind::Online && s->Link() ? s->Link()->Comm() : nullptr;
  if (!comm) return;
  const TFreeze freeze(frozen_);
  std::string error, path;
  const bool ok = RunJob(this, Tx(0x8F00093, "Saving the menu tables"), [&](TJobControl& control) {
    config::TSessionConfig& session = s->Config();
    if (!ReadWholeMenu(session, control, error)) return false;
    path = session.Reader()->DumpTables();
    // An empty path means the tables could not be written.
    if (path.empty()) error = "the file cannot be written";
    return !path.empty();
  }, TJobPause::Pause);
  // A "stopped" read, whether cancelled or incomplete, shows nothing; other failures are shown
  // with their reason.
  if (ok) core::UI().ShowInfo(S(Tx(0x8F00094, "The menu tables were saved to %1").arg(Q(path))));
  else if (error != "stopped")
    core::UI().ShowError(S(Tx(0x8F00095, "The menu tables cannot be saved: %1").arg(Q(error))));
}

// One download object per session ID is kept across reads, so ClearAfter can use the state of the
// last read. It is created on first use, and again when the session's Comm is at another address,
// for example after a new link.
link::TRtcDownload& TSessionWindow::RtcDownloadOf(const TSession& session, link::TQXComm& comm) {
  TRtcOf& of = rtc_[session.Id];
  if (!of.download || of.comm != &comm) {
    of.comm = &comm;
    of.download = std::make_unique<link::TRtcDownload>(comm);
  }
  return *of.download;
}

void TSessionWindow::ReadRtcData() {
  TSession* s = SelectedSession();
  link::TQXComm* comm = s && s->Kind == TSessionKind::Online && s->Link() ? s->Link()->Comm() : nullptr;
  if (!comm) return;
  const TFreeze freeze(frozen_);
  link::TRtcDownload& download = RtcDownloadOf(*s, *comm);
  link::TRtcResult result;
  RunJob(this, Tx(0x8F00096, "Reading RTC data"), [&](TJobControl& control) {
    // Basic data is initialised on the worker, before the download, and never on the window's
    // thread.
    comm->InitBasicData();
    link::TRtcOptions options;
    options.asker = &core::UI();
    result = download.Read(options, [&control](int32_t done, int32_t total) {
      control.SetRange(total);
      control.SetPosition(done);
      return !control.Cancelled();
    });
    return result.Success();
  }, TJobPause::Pause);
  std::string error;
  TMeasurement* m = nullptr;
  int64_t skipped = 0;
  // A successful download with zero samples is treated apart: no measurement is made and the log
  // is not cleared.
  const bool empty = result.Success() && result.SampleCount() == 0;
  // A failed download that found a protocol is still imported, so partial data is kept. With no
  // protocol, nothing is imported and the error comes from the download.
  if (!result.cancelled && !empty && result.protocol != link::TRtcProtocol::None) {
    // The new measurement joins the ones the pollers record.
    const link::TMeasurementPause pause;
    m = context_.Measurements().ImportRtcData(result, s, s->Name, nullptr, true, error, &skipped);
  }
  // A cancel ends silently; nothing was imported for it.
  if (result.cancelled) return;
  if (empty) {
    // An empty log makes no measurement.
    core::UI().ShowInfo(S(Tx(0x8F0009A, "The instrument's memory holds no data.")));
    return;
  }
  if (!m) {
    core::UI().ShowError(S(Tx(0x8F00097, "The RTC data cannot be read: %1")
                               .arg(Q(error.empty() ? result.error : error))));
    return;
  }
  emit context_.Events().AutosaveRequested();
  // What was read is kept; what went wrong is said before the log may go.
  if (!result.Success())
    core::UI().ShowError(S(Tx(0x8F0009C,
                              "The RTC download did not complete: %1. What was read is in the measurement; "
                              "the instrument keeps its log.")
                               .arg(Q(result.error))));
  if (result.checksumErrors > 0)
    core::UI().ShowWarning(S(Tx(0x8F0009D,
                                "%1 blocks of the RTC data had a wrong checksum; their samples were kept. "
                                "The instrument keeps its log.")
                                 .arg(result.checksumErrors)));
  if (skipped > 0)
    core::UI().ShowWarning(
        S(Tx(0x8F0009B, "%1 samples were not taken into the measurement (out of time order).").arg(static_cast<qlonglong>(skipped))));
  // Clearing is offered only after a complete download with no bad blocks and no skipped samples,
  // so the instrument does not lose data that is missing from the measurement.
  if (!result.Success() || !result.badBlocks.empty() || skipped > 0) return;
  if (core::UI().AskQuestion(S(Tx(0x3030007, "Clear the data the instrument logged?")), core::TButtons::YesNo) !=
      core::TAnswer::Yes)
    return;
  bool cleared = false;
  RunJob(
      this, Tx(0x8F00098, "Clearing the RTC memory"),
      [&](TJobControl&) {
        // Clearing goes through the kept download, given the result just read.
        cleared = download.ClearAfter(result);
        return true;
      },
      TJobPause::Pause);
  if (!cleared) core::UI().ShowError(S(Tx(0x8F00099, "The instrument did not clear its RTC memory.")));
}

void TSessionWindow::ClearRtcMemory() {
  TSession* s = SelectedSession();
  link::TQXComm* comm = s && s->Kind == TSessionKind::Online && s->Link() ? s->Link()->Comm() : nullptr;
  if (!comm) return;
  // The question comes before the freeze, so a refusal changes nothing.
  if (core::UI().AskQuestion(S(Tx(0x3030007, "Clear the data the instrument logged?")), core::TButtons::YesNo) !=
      core::TAnswer::Yes)
    return;
  const TFreeze freeze(frozen_);
  bool cleared = false;
  RunJob(
      this, Tx(0x8F00098, "Clearing the RTC memory"),
      [&](TJobControl&) {
        // A fresh download object on the session's Comm is used here, not the one kept for
        // reading.
        cleared = link::TRtcDownload(*comm).Clear();
        return true;
      },
      TJobPause::Pause);
  if (!cleared) core::UI().ShowError(S(Tx(0x8F00099, "The instrument did not clear its RTC memory.")));
}

// The dialog of a new user channel or action (it pauses the measurement
// thread only while it changes the session).
static bool AddUserScript(TSession& session, bool isAction, QWidget* parent) {
  // An empty name opens the dialog for a new channel or action.
  TUserScriptDialog dialog(session, isAction, "", parent);
  return dialog.exec() == QDialog::Accepted;
}

void TSessionWindow::AddUserChannel() {
  TSession* s = SelectedSession();
  // The same conditions as in UpdateEnabling; an online session with a link is needed.
  if (!s || s->Kind != TSessionKind::Online || !s->Link()) return;
  const TFreeze freeze(frozen_);
  if (AddUserScript(*s, false, this)) SessionsChanged(true);
}

void TSessionWindow::AddUserAction() {
  TSession* s = SelectedSession();
  if (!s || s->Kind != TSessionKind::Online || !s->Link()) return;
  const TFreeze freeze(frozen_);
  if (AddUserScript(*s, true, this)) SessionsChanged(true);
}

// A user channel leaves the measurements that record it first (its
// recorders would outlive their provider); the question says so when one
// does. With the measurement thread stopped.
void TSessionWindow::RemoveUserScript() {
  TSession* s = SelectedSession();
  if (!s) return;
  const QString action = SelectedActionName();
  TValueProvider* p = SelectedUserChannel();
  if (!p && action.isEmpty()) return;
  auto& measurements = context_.Measurements();
  std::vector<std::pair<TMeasurement*, TValueMeter*>> recorders;
  // Recorders are looked for only for a user channel (p is null for an action) and are collected
  // before the question, so its text can say whether any exist.
  for (size_t i = 0; p && i < measurements.Count(); ++i)
    for (const auto& meter : measurements.Get(i).Meters())
      if (meter->Provider() == p) recorders.emplace_back(&measurements.Get(i), meter.get());
  const QString name = p ? Q(p->Name()) : action;
  const QString text =
      !p ? WithName(Tx(0x303000A, "Remove the user action %s?"), name)
      : recorders.empty()
          ? WithName(Tx(0x303000B, "Remove the user channel %s?"), name)
          : WithName(Tx(0x303000C, "The user channel %s is recorded in a measurement. Remove it and its values "
                                   "from all measurements?"),
                     name);
  if (core::UI().AskQuestion(S(text), core::TButtons::YesNo) != core::TAnswer::Yes) return;
  if (!p) {
    // Removing a user action does not stop the measurement thread.
    s->RemoveUserAction(S(action));
  } else {
    context_.StopMeasuring();
    // The meters leave their measurements before the channel goes, with measuring stopped
    // throughout.
    for (auto& [m, meter] : recorders) m->RemoveMeter(*meter);
    s->RemoveUserChannel(p->Name());
    context_.StartMeasuring();
  }
  SessionsChanged(true);
}

// The action runs once on a job's worker with the measurement thread
// paused; its result is not used, an error is shown.
void TSessionWindow::RunUserAction() {
  TSession* s = SelectedSession();
  if (!s || s->UserActions().empty()) return;
  QStringList names;
  for (const auto& a : s->UserActions()) names << Q(a.name);
  bool ok = false;
  const QString name =
      QInputDialog::getItem(this, Tx(0x8F0008D, "Run user action..."), Tx(0x8F0008E, "User action:"), names,
                            std::max(0, int(names.indexOf(SelectedActionName()))), false, &ok);
  if (!ok) return;
  const TFreeze freeze(frozen_);
  // The job captures the session pointer and a copy of the action's name.
  RunJob(this, name, [s, action = S(name)](TJobControl&) {
    s->RunUserAction(action);
    return true;
  });
}

void TSessionWindow::OpenSetup() {
  TSession* s = SelectedSession();
  if (!s) return;
  const TFreeze freeze(frozen_);
  // The access dialogs are set by the main window once they exist.
  if (ShowSetup(context_, *s, 0, SetupPrompts(), this) & setup::stored::Menu) Refresh();
}

}  // namespace tarvio::gui
