/*
 * Builds the main window: an MDI area with the program's menus, the child windows it opens on
 * demand, and the link between the workspace, its autosave and the end of the program. Each menu
 * and action is recorded in texts_ with a text id and an English fallback, so Retranslate can
 * relabel all of them after a settings change. The session window, the measurement manager and the
 * log are created once and afterwards only raised, while measurement windows may be many. The
 * workspace reaches the child windows through TWindowsSection, which writes and reads their
 * placements. StartUp goes through access, firmware start, update check and StartWorkspace in that
 * order, and every close ends in closeEvent, which stops measuring, autosaves and closes the
 * children.
 */
#include "app/gui/MainWindow.h"

#include "access/Protection.h"
#include "app/gui/AccessDialogs.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>
#include <QSessionManager>
#include <QThread>
#include <QTimer>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <unistd.h>

#include "app/gui/GuiText.h"
#include "app/gui/Job.h"
#include "app/gui/LogWindow.h"
#include "app/gui/MainDialogs.h"
#include "app/gui/MeasurementWindow.h"
#include "app/gui/PropertiesView.h"
#include "app/gui/RsFunctionsView.h"
#include "app/gui/ScriptShell.h"
#include "app/gui/SessionWindow.h"
#include "app/gui/SettingsDialog.h"
#include "app/gui/SetupView.h"
#include "app/gui/Termination.h"
#include "core/UserInterface.h"
#include "core/XmlAttr.h"
#include "measure/Export.h"
#include "measure/GeneratedMeasurement.h"
#include "config/Qxdb.h"
#include "services/Updater.h"
#include "script/Packages.h"
#include "core/TextIds.h"

namespace tarvio::gui {

namespace {

// Bits of the settings' EnvironmentFlags read here: open the session window at start, start a new
// session at start, ask before exit, and check for updates at start.
constexpr uint32_t kOpenSessionWindow = 0x1;
constexpr uint32_t kOpenNewSession = 0x2;
constexpr uint32_t kConfirmExit = 0x4;
constexpr uint32_t kAutomaticUpdates = 0x20;
// Key of the binary setting that holds the main window's geometry as four ints.
constexpr const char* kPlacementName = "LTMain";

// Overwrites an existing attribute or appends a new one, so writing the same node twice never
// duplicates an attribute.
void SetAttribute(pugi::xml_node node, const char* name, int value) {
  pugi::xml_attribute a = node.attribute(name);
  if (!a) a = node.append_attribute(name);
  a = value;
}

void WritePlacement(pugi::xml_node node, const QRect& r) {
  SetAttribute(node, "Left", r.x());
  SetAttribute(node, "Top", r.y());
  SetAttribute(node, "Width", r.width());
  SetAttribute(node, "Height", r.height());
}

// A missing or unreadable value keeps the window's current one; an
// unreadable one is named.
void ReadPlacement(const core::TAttrReader& a, QWidget* window) {
  QRect r = window->geometry();
  // Left and Top may be any int, including negative values for a screen to the left. Width and
  // Height must be at least 1.
  constexpr std::int64_t kMin = std::numeric_limits<int>::min(), kMax = std::numeric_limits<int>::max();
  r.moveLeft(static_cast<int>(a.Int("Left", r.left(), kMin, kMax)));
  r.moveTop(static_cast<int>(a.Int("Top", r.top(), kMin, kMax)));
  r.setWidth(static_cast<int>(a.Int("Width", r.width(), 1, kMax)));
  r.setHeight(static_cast<int>(a.Int("Height", r.height(), 1, kMax)));
  window->setGeometry(r);
}

// Tests with access and W_OK whether the program folder is writable; the result goes to the update
// notice.
bool CanWriteAppFolder() { return ::access(core::App().AppFolder.c_str(), W_OK) == 0; }

// Looks up a text by id with an English fallback and returns a std::string for the core::UI calls,
// where Tx gives a QString.
std::string Text(uint32_t id, const char* english) { return core::App().TextOr(id, english); }

}  // namespace

// The "Windows" list of the workspace: the main window's children.
class TMainWindow::TWindowsSection : public measure::TWorkspaceSection {
 public:
  // Forwards each workspace call to the window. The constructor registers the section and the
  // destructor unregisters it, so the workspace is not left holding it after the window is gone.
  explicit TWindowsSection(TMainWindow& window) : window_(window) {}
  // Clearing the workspace closes every child window.
  void Clear() override { window_.CloseChildWindows(); }
  void Write(pugi::xml_node parent) const override { window_.WriteWindows(parent); }
  void Read(const pugi::xml_node& parent, const std::string& origin, std::vector<std::string>& errors) override {
    window_.ReadWindows(parent, origin, errors);
  }

 private:
  TMainWindow& window_;
};

TMainWindow::TMainWindow(TGuiContext& context, QWidget* parent) : QMainWindow(parent), context_(context) {
  setObjectName("MainWindow");
  area_ = new QMdiArea(this);
  setCentralWidget(area_);
  BuildMenus();
  Retranslate();
  resize(1200, 800);
  // The password dialog becomes the protection's prompt. The destructor resets that prompt to
  // nullptr, since the dialog is owned through this window.
  passwordPrompt_ = MakePasswordDialog(this);
  access::Protection().SetPrompt(passwordPrompt_.get());
  menuAccessPrompt_ = MakeMenuAccessDialog(this);
  UpdateUnblock();
  WireSetupView();

  windowsSection_ = std::make_unique<TWindowsSection>(*this);
  context_.Workspace().SetWindows(windowsSection_.get());

  // RunFirmwareMode and ShowErrorList are callable members; their callers test them before each
  // call.
  RunFirmwareMode = [this](const std::string& file, bool run) {
    TFirmwareDialog dialog(file, run, this);
    dialog.exec();
  };
  ShowErrorList = [this](const QString& title, const QStringList& lines) {
    TErrorListDialog dialog(title, lines, this);
    dialog.exec();
  };

  // The autosave timer: the workspace keeps the due time, this drives it.
  autosaveTimer_ = new QTimer(this);
  // Ticks once a second; on each Tick the workspace decides whether an autosave is due.
  autosaveTimer_->setInterval(1000);
  connect(autosaveTimer_, &QTimer::timeout, this, [this] { context_.Workspace().Tick(); });
  autosaveTimer_->start();

  auto& events = context_.Events();
  // Many events in one pass of the event loop coalesce into a single autosave through
  // AutosaveLater.
  connect(&events, &TGuiEvents::AutosaveRequested, this, [this] { AutosaveLater(); });
  connect(&events, &TGuiEvents::SessionsChanged, this, [this] { AutosaveLater(); });
  // Every measurement code except kAboutToChange and kDestroyed schedules an autosave.
  connect(&events, &TGuiEvents::MeasurementChanged, this, [this](int code, int) {
    if (code != measure::msrnote::kAboutToChange && code != measure::msrnote::kDestroyed) AutosaveLater();
  });
  // A settings change from anywhere relabels the menus through Retranslate.
  connect(&events, &TGuiEvents::SettingsChanged, this, [this] { Retranslate(); });

  // Logout, shutdown and `kill` close the program as the close command
  // does (without the question): the workspace saved, the recordings ended.
  auto* termination = new TTerminationWatcher(this);
  // The termination request goes through CloseWithoutConfirmation, so it reaches closeEvent from
  // the event loop.
  connect(termination, &TTerminationWatcher::Requested, this, [this] { CloseWithoutConfirmation(); });
  // The session manager at logout: the workspace is saved when it asks for
  // the data (the program must not end there), and a quit that comes
  // without the close command stops the recordings and saves again.
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
      // A workspace that never started is not saved, so the stored one is not overwritten. Once
      // closing_ is set, closeEvent has already saved it.
      if (workspaceStarted_ && !closing_) context_.Workspace().Autosave();
    });
    connect(app, &QCoreApplication::aboutToQuit, this, [this] {
      // After closeEvent has run there is nothing left to do; otherwise this repeats its stop and
      // save.
      if (closing_) return;
      context_.StopMeasuring();
      if (workspaceStarted_) context_.Workspace().Autosave();
    });
  }
}

// Undoes what the constructor and WireSetupView handed to global objects, because the prompts and
// this window end here.
TMainWindow::~TMainWindow() {
  context_.Workspace().SetWindows(nullptr);
  access::Protection().SetPrompt(nullptr);
  SetupPrompts() = {};
  SetupHooks() = {};
}

// The setup view asks through this window's dialogs and opens the
// instrument windows beside it.
void TMainWindow::WireSetupView() {
  // The setup view's password and menu-access prompts are this window's dialogs.
  SetupPrompts() = {passwordPrompt_.get(), menuAccessPrompt_.get()};
  TSetupHooks& hooks = SetupHooks();
  // The properties view is modal and edits the session's config with the session's port given. The
  // RS functions view opens only if Build succeeds.
  hooks.properties = [](measure::TSession& session, QWidget* parent) {
    TPropertiesView view(session.Config(), parent);
    view.SetGivenPort(session.PortKey());
    view.exec();
  };
  hooks.rsFunctions = [](measure::TSession& session, QWidget* parent) {
    TRsFunctionsView view(session.Config(), parent);
    if (view.Build()) view.exec();
  };
}

void TMainWindow::UpdateUnblock() {
  // Called after anything that may change the protection state; it does nothing while unblock_ is
  // still null.
  if (unblock_) unblock_->setEnabled(UnblockAvailable(access::Protection()));
}

// Menus

QMenu* TMainWindow::Menu(uint32_t id, const char* english) {
  // The title is left empty here and filled by Retranslate from texts_. This is why the
  // constructor calls Retranslate right after BuildMenus.
  QMenu* menu = menuBar()->addMenu(QString());
  texts_.push_back({menu, id, english});
  return menu;
}

QAction* TMainWindow::Command(QMenu* menu, uint32_t id, const char* english, std::function<void()> run) {
  QAction* action = menu->addAction(QString());
  texts_.push_back({action, id, english});
  // The callable is moved into the connection. A null one leaves the action disabled.
  if (run) connect(action, &QAction::triggered, this, [run = std::move(run)] { run(); });
  else action->setEnabled(false);  // comes with a later part of the program
  return action;
}

void TMainWindow::BuildMenus() {
  QMenu* program = Menu(0x2F00100, "&Program");
  Command(program, 0x2F00101, "Settings...", [this] { SettingsCommand(); });
  Command(program, 0x2F00102, "Log", [this] { OpenLog(); });
  Command(program, 0x2F00103, "Access setup...", [this] {
    RunAccessSetup(access::Protection(), this);
    UpdateUnblock();
  });
  unblock_ = Command(program, 0x2F00104, "Unblock...", [this] {
    RunUnblock(access::Protection());
    UpdateUnblock();
  });
  program->addSeparator();
  // close() goes through closeEvent, so Exit asks first when kConfirmExit is set.
  Command(program, 0x2F00105, "Exit", [this] { close(); });

  QMenu* session = Menu(0x2F00110, "&Session");
  // Sessions() creates the session window on first use, so each session command also opens and
  // raises it.
  Command(session, 0x2F00111, "Session window", [this] { Sessions(); });
  Command(session, 0x2F00112, "New...", [this] { Sessions().NewSession(); });
  Command(session, 0x2F00113, "Edit...", [this] { Sessions().EditSession(); });
  Command(session, 0x2F00114, "End", [this] { Sessions().EndSession(); });
  Command(session, 0x2F00115, "End all", [this] { Sessions().EndAllSessions(); });

  QMenu* device = Menu(0x2F00120, "&Device");
  Command(device, 0x2F00121, "Firmware upload...", [this] { FirmwareCommand(); });
  Command(device, 0x2F00122, "Save blocks...", [this] { Sessions().SaveBlocks(); });

  QMenu* measurement = Menu(0x2F00130, "&Measurement");
  Command(measurement, 0x2F00131, "Manager", [this] { MeasurementManager(); });
  Command(measurement, 0x2F00132, "New window", [this] { NewMeasurementWindow(); });
  Command(measurement, 0x2F00133, "Open...", [this] { OpenMeasurementCommand(); });
  Command(measurement, 0x2F00134, "Save", [this] { SaveMeasurementCommand(false); });
  Command(measurement, 0x2F00135, "Save as...", [this] { SaveMeasurementCommand(true); });
  Command(measurement, 0x2F00136, "Close", [this] { CloseMeasurementCommand(); });
  measurement->addSeparator();
  Command(measurement, 0x2F00137, "Export external recording...", [this] { ExportRecordingCommand(); });

  QMenu* tools = Menu(0x2F00140, "&Tools");
  Command(tools, 0x2F00141, "Script shell", [this] { ScriptShellCommand(); });
  Command(tools, 0x2F00142, "Install script package...", [this] { InstallPackageCommand(); });
  Command(tools, 0x2F00143, "Update description database", [this] { UpdateDatabaseCommand(); });
  Command(tools, 0x2F00144, "Generate measurement file...", [this] { GenerateCommand(); });

  QMenu* workspace = Menu(0x2F00150, "&Workspace");
  Command(workspace, 0x2F00151, "Load...", [this] { LoadWorkspaceCommand(); });
  Command(workspace, 0x2F00152, "Save...", [this] { SaveWorkspaceCommand(); });
  Command(workspace, 0x2F00153, "Reload previous", [this] { LoadWorkspaceFile(measure::TWorkspace::kPreviousName); });

  // Menus appear in the order they are added, which puts Window between Workspace and Help.
  BuildWindowMenu();

  QMenu* help = Menu(0x2F00160, "&Help");
  // A null command leaves the action disabled.
  Command(help, 0x2F00161, "User guide", nullptr);
  Command(help, 0x2F00162, "About...", [this] { AboutCommand(); });
  Command(help, 0x2F00163, "Application update...", [this] { UpdateCommand(); });
}

void TMainWindow::Retranslate() {
  setWindowTitle(Tx(0x2000000, "Tarvio"));
  for (const auto& t : texts_) {
    const QString text = Tx(t.id, t.english);
    // Each entry is a menu or an action; qobject_cast picks the matching setter, and any other
    // object is skipped.
    if (auto* menu = qobject_cast<QMenu*>(t.object)) menu->setTitle(text);
    else if (auto* action = qobject_cast<QAction*>(t.object)) action->setText(text);
  }
  // The log window has its own texts, which are relabeled when it exists.
  if (log_) log_->Retranslate();
}

// Children

QMdiSubWindow* TMainWindow::AddChild(QWidget* widget, QSize size, QPoint at) {
  // A maximized child makes the new one come up maximized as well (the
  // area shows one maximized window at a time); otherwise it is sized and
  // placed before it is shown, never shown first and fitted afterwards.
  bool maximized = false;
  for (QMdiSubWindow* other : area_->subWindowList()) maximized |= other->isVisible() && other->isMaximized();
  QMdiSubWindow* sub = area_->addSubWindow(widget);
  // Closing the subwindow deletes it together with the widget it holds.
  sub->setAttribute(Qt::WA_DeleteOnClose);
  // Within the area, as far as it reaches.
  const QSize room = area_->viewport()->size();
  // For example, an 820x480 log in a 700x600 viewport becomes 700x480. A viewport of 100 pixels or
  // less, one not laid out yet, leaves the size and place as asked.
  if (room.width() > 100 && room.height() > 100) size = size.boundedTo(room);
  sub->resize(size);
  // A negative coordinate means no position is given, and the area places the window itself.
  if (at.x() >= 0 && at.y() >= 0) {
    // Keeps the right and bottom edges inside. For example, x 900 with width 500 in a room 1200
    // wide becomes 700, and never goes below 0.
    if (room.width() > 100) at.setX(std::max(0, std::min(at.x(), room.width() - size.width())));
    if (room.height() > 100) at.setY(std::max(0, std::min(at.y(), room.height() - size.height())));
    sub->move(at);
  }
  if (maximized) sub->showMaximized();
  else sub->show();
  return sub;
}

QMenu* TMainWindow::BuildWindowMenu() {
  QMenu* window = Menu(0x2F00180, "&Window");
  // Tile and Cascade are owned by the main window rather than the menu, so they survive
  // window->clear() and are added back each time the menu opens.
  auto* tile = new QAction(this);
  auto* cascade = new QAction(this);
  texts_.push_back({tile, 0x2F00181, "Tile"});
  texts_.push_back({cascade, 0x2F00182, "Cascade"});
  connect(tile, &QAction::triggered, area_, &QMdiArea::tileSubWindows);
  connect(cascade, &QAction::triggered, area_, &QMdiArea::cascadeSubWindows);
  // The list of the open windows, built when the menu opens.
  connect(window, &QMenu::aboutToShow, this, [this, window, tile, cascade] {
    window->clear();
    window->addAction(tile);
    window->addAction(cascade);
    const auto subs = area_->subWindowList();
    tile->setEnabled(!subs.empty());
    cascade->setEnabled(!subs.empty());
    if (!subs.empty()) window->addSeparator();
    int n = 0;
    for (QMdiSubWindow* sub : subs) {
      // Entries are numbered 1, 2 and so on, and the & before the number makes it the entry's
      // shortcut key.
      QAction* a = window->addAction(QString("&%1 %2").arg(++n).arg(sub->windowTitle()));
      a->setCheckable(true);
      a->setChecked(sub == area_->activeSubWindow());
      // The QPointer turns a subwindow closed since the menu was built into a no-op.
      connect(a, &QAction::triggered, this, [this, sub = QPointer<QMdiSubWindow>(sub)] {
        if (!sub) return;
        if (sub->isMinimized()) sub->showNormal();
        area_->setActiveSubWindow(sub);
      });
    }
  });
  // Emitting aboutToShow once fills the menu at build time, so Tile and Cascade start out
  // correctly enabled.
  emit window->aboutToShow();
  return window;
}

TSessionWindow& TMainWindow::Sessions() {
  if (!sessions_) {
    sessions_ = new TSessionWindow(context_);
    connect(sessions_, &TSessionWindow::ValueToMeasurement, this, [this](const QString& id) {
      // A value sent from the session window is added to a measurement and shown; a null result
      // shows nothing.
      if (auto* m = AddValueToMeasurement(context_, id, this)) ShowInMeasurementWindow(m);
    });
    // Placed at the area's top left. NewMeasurementWindow places measurement windows to the right
    // of it.
    AddChild(sessions_, QSize(500, 520), QPoint(0, 0));
  }
  if (auto* sub = qobject_cast<QMdiSubWindow*>(sessions_->parentWidget())) area_->setActiveSubWindow(sub);
  return *sessions_;
}

TMeasurementWindow* TMainWindow::NewMeasurementWindow() {
  auto* window = new TMeasurementWindow(context_);
  // A new window names its curves in a legend (a window of the workspace
  // takes its own settings after this).
  measure::TMsrViewParams params = window->Params();
  params.ViewFlags |= measure::viewflag::kLegend;
  window->SetParams(params);
  // Beside the session window rather than over it, each further window a
  // step down; a placement from the workspace comes after this.
  QPoint at(-1, -1);
  if (sessions_)
    if (auto* left = qobject_cast<QMdiSubWindow*>(sessions_->parentWidget()); left && left->isVisible()) {
      // For example, with two measurement windows open and the session window spanning x 0 to 499,
      // the new one goes to x 548, 48 pixels below the session window's top.
      const int step = 24 * static_cast<int>(MeasurementWindows().size());
      at = QPoint(left->geometry().right() + 1 + step, left->geometry().top() + step);
    }
  // The rest of the area's width, so that the graphs get the room there is.
  QSize size(760, 520);
  const QSize room = area_->viewport()->size();
  if (at.x() >= 0 && room.width() > 100)
    size = QSize(std::max(400, room.width() - at.x()), std::max(520, room.height() - at.y()));
  AddChild(window, size, at);
  return window;
}

TMeasurementWindow* TMainWindow::ShowInMeasurementWindow(measure::TMeasurement* measurement) {
  // Prefers the active measurement window, then the frontmost one, and only then creates a new
  // one.
  TMeasurementWindow* window = ActiveMeasurementWindow();
  if (!window) {
    const auto all = MeasurementWindows();
    window = all.empty() ? NewMeasurementWindow() : all.front();
  }
  if (auto* sub = qobject_cast<QMdiSubWindow*>(window->parentWidget())) area_->setActiveSubWindow(sub);
  window->ShowMeasurement(measurement);
  return window;
}

TMeasurementManagerWindow& TMainWindow::MeasurementManager() {
  if (!manager_) {
    manager_ = new TMeasurementManagerWindow(context_);
    connect(manager_, &TMeasurementManagerWindow::OpenRequested, this,
            [this](measure::TMeasurement* m) { ShowInMeasurementWindow(m); });
    // No position is given, so the area places the manager itself.
    AddChild(manager_, QSize(780, 440));
  }
  if (auto* sub = qobject_cast<QMdiSubWindow*>(manager_->parentWidget())) area_->setActiveSubWindow(sub);
  return *manager_;
}

TLogWindow& TMainWindow::OpenLog() {
  if (!log_) {
    log_ = new TLogWindow;
    AddChild(log_, QSize(820, 480));
    // Filled once after creation; later calls only raise the window.
    log_->Refresh();
  }
  if (auto* sub = qobject_cast<QMdiSubWindow*>(log_->parentWidget())) area_->setActiveSubWindow(sub);
  return *log_;
}

std::vector<TMeasurementWindow*> TMainWindow::MeasurementWindows() const {
  std::vector<TMeasurementWindow*> out;
  // StackingOrder lists the windows from back to front. Inserting each at the start reverses the
  // order, so index 0 is the frontmost.
  for (QMdiSubWindow* sub : area_->subWindowList(QMdiArea::StackingOrder))
    if (auto* w = qobject_cast<TMeasurementWindow*>(sub->widget())) out.insert(out.begin(), w);
  return out;  // front first
}

TMeasurementWindow* TMainWindow::ActiveMeasurementWindow() const {
  QMdiSubWindow* sub = area_->activeSubWindow();
  return sub ? qobject_cast<TMeasurementWindow*>(sub->widget()) : nullptr;
}

bool TMainWindow::CloseChildWindows() {
  bool all = true;
  for (QMdiSubWindow* sub : area_->subWindowList()) {
    // A child may refuse to close. It stays open and the result becomes false, but the remaining
    // children are still closed.
    if (!sub->close()) {
      all = false;
      continue;
    }
    // Gone at once: what it showed may be cleared right after.
    delete sub;
  }
  return all;
}

// The "Windows" list: front window first, so that applying last to first
// brings it to the front again.
void TMainWindow::WriteWindows(pugi::xml_node parent) const {
  const auto stack = area_->subWindowList(QMdiArea::StackingOrder);
  // Windows of other kinds, such as the log, are not written.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    QMdiSubWindow* sub = *it;
    if (auto* m = qobject_cast<TMeasurementWindow*>(sub->widget())) {
      pugi::xml_node e = parent.append_child("Measurement");
      m->SaveSettings(e);
      WritePlacement(e, sub->geometry());
    } else if (qobject_cast<TSessionWindow*>(sub->widget())) {
      // The session window is stored under the name ConnectionManager, which ReadWindows maps back
      // to Sessions().
      WritePlacement(parent.append_child("ConnectionManager"), sub->geometry());
    } else if (qobject_cast<TMeasurementManagerWindow*>(sub->widget())) {
      WritePlacement(parent.append_child("MeasurementManager"), sub->geometry());
    }
  }
}

void TMainWindow::ReadWindows(const pugi::xml_node& parent, const std::string& origin,
                              std::vector<std::string>& errors) {
  // Each window read is made active, so the last one applied ends up in front.
  for (const pugi::xml_node& e : measure::TWorkspace::WindowsInApplyOrder(parent)) {
    const std::string name = e.name();
    QWidget* window = nullptr;
    if (name == "ConnectionManager") {
      // The session window and the manager are single windows. Duplicate elements move the same
      // window again instead of opening a second one.
      window = &Sessions();
    } else if (name == "MeasurementManager") {
      window = &MeasurementManager();
    } else if (name == "Measurement") {
      TMeasurementWindow* m = NewMeasurementWindow();
      // The settings load into a fresh window, and their errors are appended to the shared list.
      m->LoadSettings(e, origin, errors);
      window = m;
    } else {
      core::Log(origin + ": window \"" + name + "\" is not known here: not opened", core::LogKind::Warning);
      continue;
    }
    auto* sub = qobject_cast<QMdiSubWindow*>(window->parentWidget());
    if (sub) {
      // The stored placement overrides the default one that NewMeasurementWindow and AddChild
      // chose.
      ReadPlacement(core::TAttrReader(e, origin + ": window " + name, errors), sub);
      area_->setActiveSubWindow(sub);
    }
  }
}

// Placement

void TMainWindow::RestorePlacement() {
  const QRect g = geometry();
  // The current geometry is the default when nothing is stored.
  const auto v = core::App().ReadBinarySetting(kPlacementName, {g.x(), g.y(), g.width(), g.height()});
  // Any negative value is the maximized marker that StorePlacement writes.
  if (v[0] < 0 || v[1] < 0 || v[2] < 0 || v[3] < 0) {
    setWindowState(windowState() | Qt::WindowMaximized);
    return;
  }
  // The width has a floor of 200 and the height a floor of 150.
  QRect r(v[0], v[1], std::max(v[2], 200), std::max(v[3], 150));
  // A placement off every screen (a screen gone since) comes back in view.
  bool visible = false;
  for (QScreen* s : QGuiApplication::screens()) visible = visible || s->availableGeometry().intersects(r);
  if (!visible && QGuiApplication::primaryScreen())
    r.moveTopLeft(QGuiApplication::primaryScreen()->availableGeometry().topLeft());
  setWindowState(windowState() & ~Qt::WindowMaximized);
  setGeometry(r);
}

void TMainWindow::StorePlacement() {
  // A maximized window stores four -1s instead of its geometry, so RestorePlacement maximizes it
  // again.
  if (isMaximized()) {
    core::App().WriteBinarySetting(kPlacementName, {-1, -1, -1, -1});
    return;
  }
  const QRect g = geometry();
  core::App().WriteBinarySetting(kPlacementName, {g.x(), g.y(), g.width(), g.height()});
}

// Start-up

void TMainWindow::StartUp() {
  // Runs once; any later call returns at once.
  if (startedUp_) return;
  startedUp_ = true;
  Retranslate();
  RestorePlacement();
  // The machine's protection: a user who may not use the program ends here.
  access::Protection().LoadAccessInfo();
  if (!access::Protection().CheckAccess(access::right::Program, true)) {
    core::Log("The program is protected and the password was not given");
    CloseWithoutConfirmation();
    // StartedUp is emitted on every return path, including the early ones.
    emit StartedUp();
    return;
  }
  UpdateUnblock();
  firmwareStart_ = app::ParseFirmwareStart(startArgs_);
  if (!firmwareStart_.error.empty()) {
    // Shown; the program starts normally without a firmware file.
    core::UI().ShowError(firmwareStart_.error);
    // A start error clears the firmware file, so the normal start follows.
    firmwareStart_.file.clear();
  }
  if (!firmwareStart_.file.empty()) {
    core::Log("Firmware mode: " + firmwareStart_.file);
    if (RunFirmwareMode) RunFirmwareMode(firmwareStart_.file, firmwareStart_.run);
    // Firmware mode shows only the upload dialog and then ends. The workspace is never started, so
    // it is neither loaded nor saved.
    CloseWithoutConfirmation();
    emit StartedUp();
    return;
  }
  auto& app = core::App();
  services::ShowUpdateNotice(CanWriteAppFolder());
  if (app.Settings()->EnvironmentFlags & kAutomaticUpdates) {
    bool ready = false;
    // The job always reports success; the update's outcome comes back through ready.
    RunJob(this, Tx(0x2F00170, "Checking for program updates"), [&ready](TJobControl&) {
      services::TUpdater updater(services::DefaultUpdateOptions());
      ready = services::RunUpdate(true, updater);
      return true;
    });
    if (ready) {
      // The update is installed when the program ends: end now, without
      // saving over the workspace that was never loaded.
      CloseWithoutConfirmation();
      emit StartedUp();
      return;
    }
  }
  StartWorkspace();
  emit StartedUp();
}

void TMainWindow::StartWorkspace() {
  auto& workspace = context_.Workspace();
  const uint32_t flags = core::App().Settings()->EnvironmentFlags;
  std::optional<measure::TWorkspaceLoad> load;
  // A workspace named at start takes the place of the usual question: the previous one is kept,
  // the named file is loaded, and measuring starts.
  if (!startWorkspace_.empty()) {
    workspace.KeepPrevious();
    load = workspace.Load(startWorkspace_);
    context_.StartMeasuring();
  } else {
    // Otherwise the workspace decides from the flags and uses the callback to ask whether to load
    // the last workspace.
    load = workspace.StartUp(flags, [] {
      return core::UI().AskQuestion(Text(0x2030001, "Load the last workspace?"), core::TButtons::YesNo) ==
             core::TAnswer::Yes;
    });
  }
  // Set after loading, so that from here on autosaves, the session manager's requests and
  // closeEvent save the workspace.
  workspaceStarted_ = true;
  if (load) ShowLoadErrors(*load);
  if (flags & kOpenSessionWindow) Sessions();
  // A workspace named at start shows its measurements even when it keeps
  // no measurement window.
  if (!startWorkspace_.empty() && MeasurementWindows().empty() && context_.Measurements().Count() > 0)
    ShowInMeasurementWindow(&context_.Measurements().Get(0));
  if (flags & kOpenNewSession) Sessions().NewSession();
}

void TMainWindow::ShowLoadErrors(const measure::TWorkspaceLoad& load) {
  if (load.errors.empty()) return;
  QStringList lines;
  for (const auto& e : load.errors) lines << Q(e);
  if (ShowErrorList) ShowErrorList(Tx(0x3030009, "The workspace was loaded with errors"), lines);
}

// Workspace commands

bool TMainWindow::LoadWorkspaceFile(const std::string& name) {
  auto& ui = core::UI();
  std::optional<measure::TWorkspaceLoad> load;
  {
    // The wait cursor is lifted while the question is asked and set again afterwards.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    ui.ShowWait(Text(0x1050200, "Loading the workspace..."), 0, false);
    load = context_.Workspace().LoadReplacing(name, [] {
      QApplication::restoreOverrideCursor();
      const bool yes = core::UI().AskQuestion(Text(0x1080003, "The open sessions will be closed. Continue?"),
                                              core::TButtons::YesNo) == core::TAnswer::Yes;
      QApplication::setOverrideCursor(Qt::WaitCursor);
      return yes;
    });
    ui.HideWait();
    QApplication::restoreOverrideCursor();
  }
  // An empty result returns false without a message.
  if (!load) return false;
  if (!load->read) {
    // Nothing could be read: everything stays as it was.
    ui.ShowError(load->errors.empty() ? "Loading configuration failed" : load->errors.back());
    return false;
  }
  ShowLoadErrors(*load);
  return true;
}

bool TMainWindow::SaveWorkspaceFile(const std::string& name) {
  std::string error;
  if (context_.Workspace().SaveAs(name, &error)) return true;
  core::UI().ShowError(error);
  return false;
}

void TMainWindow::Autosave() {
  // Cleared first, so a request made during the save schedules a new one.
  autosavePending_ = false;
  if (!workspaceStarted_ || closing_) return;
  context_.Workspace().Autosave();
}

void TMainWindow::AutosaveLater() {
  // Many requests made before the event loop runs again give a single autosave.
  if (autosavePending_) return;
  autosavePending_ = true;
  QTimer::singleShot(0, this, [this] { Autosave(); });
}

// The second entry, after ";;", is an all-files filter.
static QString WorkspaceFilter() { return Tx(0x1090002, "Workspace files (*.cfg)") + ";;*"; }

void TMainWindow::LoadWorkspaceCommand() {
  const QString path = QFileDialog::getOpenFileName(this, Tx(0x2F00151, "Load..."),
                                                    Q(context_.Workspace().PathOf(context_.Workspace().LastName())),
                                                    WorkspaceFilter());
  if (!path.isEmpty()) LoadWorkspaceFile(S(path));
}

void TMainWindow::SaveWorkspaceCommand() {
  QFileDialog dialog(this, Tx(0x2F00152, "Save..."), Q(context_.Workspace().PathOf(context_.Workspace().LastName())),
                     WorkspaceFilter());
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  // The default suffix adds .cfg to a name typed without an extension.
  dialog.setDefaultSuffix("cfg");
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  SaveWorkspaceFile(S(dialog.selectedFiles().front()));
}

// Other commands

void TMainWindow::SettingsCommand() {
  TSettingsDialog dialog(this);
  if (dialog.exec() != QDialog::Accepted) return;
  Retranslate();
  // Other windows hear of the change through the shared event.
  emit context_.Events().SettingsChanged();
}

void TMainWindow::OpenMeasurementCommand() {
  const QString path = QFileDialog::getOpenFileName(this, Tx(0x2F00133, "Open..."),
                                                    Q(context_.Measurements().Environment().MsfFolder()),
                                                    "*.msf;;*");
  if (path.isEmpty()) return;
  measure::TLoadMessages messages;
  measure::TMeasurement* m = context_.Measurements().LoadMeasurementFile(S(path), messages);
  // Messages are shown even when the file loaded, and a measurement that came back is shown as
  // well.
  if (!messages.empty()) {
    QStringList lines;
    for (const auto& s : messages) lines << Q(s);
    if (ShowErrorList) ShowErrorList(Q(S(path)), lines);
  }
  if (m) ShowInMeasurementWindow(m);
}

void TMainWindow::SaveMeasurementCommand(bool askName) {
  TMeasurementWindow* window = ActiveMeasurementWindow();
  measure::TMeasurement* m = window ? window->ShownMeasurement() : nullptr;
  if (!m) return;
  std::string name = m->Name();
  // A measurement without a name always asks for one, even for Save.
  if (askName || name.empty()) {
    QFileDialog dialog(this, Tx(0x2F00135, "Save as..."), Q(context_.Measurements().Environment().MsfFolder()),
                       "*.msf");
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix("msf");
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    name = S(dialog.selectedFiles().front());
  }
  std::string error;
  // The save fills error on failure, and that text is shown.
  if (!m->SaveFile(name, error)) core::UI().ShowError(error);
}

void TMainWindow::CloseMeasurementCommand() {
  TMeasurementWindow* window = ActiveMeasurementWindow();
  measure::TMeasurement* m = window ? window->ShownMeasurement() : nullptr;
  if (!m) return;
  const std::string question = Text(0x2F00171, "Remove the measurement %s?");
  std::string text = question;
  // Only the first %s is replaced by the display name; a translation without %s is asked as it is.
  if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, m->DisplayName());
  if (core::UI().AskQuestion(text, core::TButtons::YesNo) != core::TAnswer::Yes) return;
  context_.Measurements().RemoveMeasurement(*m);
}

void TMainWindow::ExportRecordingCommand() {
  const QString msr = QFileDialog::getOpenFileName(this, Tx(0x2F00137, "Export external recording..."),
                                                   Q(context_.Measurements().Environment().DataFolder), "*.msr;;*");
  if (msr.isEmpty()) return;
  QFileDialog dialog(this, Tx(0x2F00137, "Export external recording..."),
                     Q(std::filesystem::path(S(msr)).replace_extension(".csv").string()), "*.csv");
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setDefaultSuffix("csv");
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const std::string csv = S(dialog.selectedFiles().front());
  measure::TExportResult result;
  RunJob(this, Tx(0x2F00137, "Export external recording..."), [&](TJobControl& control) {
    measure::TCsvOptions options;
    options.Progress = [&control](std::int64_t done, std::int64_t total) {
      control.SetRange(total > 0 ? 1000 : 0);
      // Progress is given in per mille, as in the firmware upload.
      if (total > 0) control.SetPosition(static_cast<int>(done * 1000 / total));
      return !control.Cancelled();
    };
    result = measure::ExportRecordingCsv(S(msr), csv, options);
    return result.Ok;
  });
  // A stop by the user shows no error.
  if (!result.Ok && !result.Stopped) core::UI().ShowError(result.Error);
}

void TMainWindow::GenerateCommand() {
  TGenerateDialog dialog(this);
  if (dialog.exec() != QDialog::Accepted) return;
  // The samples and the recording on a worker; the measurement is made
  // here, where the manager lives.
  std::string error;
  std::unique_ptr<measure::TValueMeter> recorder;
  const auto options = dialog.Options();
  const measure::TMsrEnvironment& env = context_.Measurements().Environment();
  RunJob(this, Tx(0x2F00200, "Generate measurement file"), [&](TJobControl&) {
    recorder = measure::GenerateRecorder(env, options, error);
    return recorder != nullptr;
  });
  if (!recorder) {
    if (!error.empty()) core::UI().ShowError(error);
    return;
  }
  // The generated measurement goes into a new window, never into an existing one.
  NewMeasurementWindow()->ShowMeasurement(&measure::AddGeneratedMeasurement(context_.Measurements(), std::move(recorder)));
}

void TMainWindow::UpdateDatabaseCommand() {
  // The off-line menus generated into GenQXDB.xml of the program folder
  // go into the working description database, which is read again.
  const std::string generated = core::App().AppFolder + config::kServiceQxdbFileName;
  std::error_code ec;
  // The error_code overload reports a failing check as false instead of throwing.
  if (!std::filesystem::is_regular_file(generated, ec)) {
    core::UI().ShowError(S(Tx(0x2F00190, "There are no generated descriptions: %1 is missing.").arg(Q(generated))));
    return;
  }
  config::TQxdb& db = config::Qxdb();
  std::string error;
  const bool ok = RunJob(this, Tx(0x2F00143, "Update description database"), [&](TJobControl&) {
    // The database lock is held across both the merge and the reload.
    std::lock_guard lock(config::QxdbMutex());
    const std::string target = db.FileName();
    // Load runs only if the merge succeeded; either step fills error.
    return config::MergeQxdb(generated, target, &error) && db.Load(target, &error);
  });
  if (ok) core::UI().ShowInfo(S(Tx(0x2F00191, "The description database was updated from %1.").arg(Q(generated))));
  else core::UI().ShowError(S(Tx(0x2F00192, "The description database was not updated: %1").arg(Q(error))));
}

// A script package into the user's installation (the protected function of
// scripts); the package's question is asked from the job.
void TMainWindow::InstallPackageCommand() {
  if (!CheckProgramRight(this, access::right::Scripts)) return;
  const QString file = QFileDialog::getOpenFileName(this, Tx(0x2F00142, "Install script package..."), QString(),
                                                    Tx(0x5160003, "QX script packages (*.qxspk)"));
  if (file.isEmpty()) return;
  bool installed = false;
  std::string error;
  RunJob(this, Tx(0x2F00142, "Install script package..."), [&](TJobControl&) {
    // The package is installed while the database lock is held.
    const std::lock_guard lock(config::QxdbMutex());
    try {
      installed = script::InstallScriptPackage(S(file), script::UserTarget(), core::UI());
    } catch (const std::exception& e) {
      error = e.what();
    }
    // The job always reports success; installed and error carry the outcome.
    return true;
  });
  namespace ids = core::text::package;
  // An install that returns false without an error shows nothing.
  if (!error.empty())
    core::UI().ShowError(error + "\n" + core::App().TextOr(ids::NotInstalled, "The script package has not been installed."));
  else if (installed)
    core::UI().ShowInfo(core::App().TextOr(ids::Installed, "The script package has been installed."));
}

// The shell pauses the measurement while it is open: asked first when it runs.
void TMainWindow::ScriptShellCommand() {
  if (!CheckProgramRight(this, access::right::Scripts)) return;
  // The question is asked only while measuring, and any answer but Yes leaves the shell closed.
  if (context_.Measuring() &&
      core::UI().AskQuestion(S(Tx(0x1080007, "The measurement pauses while the script shell is open. Go on?")),
                             core::TButtons::YesNo) != core::TAnswer::Yes)
    return;
  OpenScriptShell(this, app::ShellOpening());
}

void TMainWindow::UpdateCommand() {
  bool ready = false;
  RunJob(this, Tx(0x2F00163, "Application update..."), [&ready](TJobControl&) {
    services::TUpdater updater(services::DefaultUpdateOptions());
    ready = services::RunUpdate(false, updater);
    return true;
  });
  // The update is installed when the program ends.
  if (ready) CloseWithoutConfirmation();
}

void TMainWindow::FirmwareCommand() {
  const QString path = QFileDialog::getOpenFileName(this, Tx(0x2F00121, "Firmware upload..."),
                                                    Q(app::LoadUploadParams().hexDir), "*.hex;;*");
  if (path.isEmpty()) return;
  // The instrument selected in the session window, when it is open.
  std::optional<measure::TLinkParams> instrument;
  if (sessions_)
    if (measure::TSession* s = sessions_->SelectedSession(); s && s->Link())
      instrument = s->Link()->Params();
  // The optional keeps the instrument's parameters alive for the whole modal run of the dialog.
  TFirmwareDialog dialog(S(path), false, this, instrument ? &*instrument : nullptr);
  dialog.exec();
}

QString TMainWindow::VersionText(const QString& label, int major, int minor, int release) {
  char text[64];
  // For example, 3, 2, 0 gives "3.2", and 3, 2, 1 gives "3.2.1"; the label and a space come before
  // it.
  if (release == 0) std::snprintf(text, sizeof text, "%d.%d", major, minor);
  else std::snprintf(text, sizeof text, "%d.%d.%d", major, minor, release);
  return label + " " + text;
}

void TMainWindow::AboutCommand() {
  const auto v = core::ProgramVersion();
  core::UI().ShowInfo(Text(0x2000000, "Tarvio") + "\n" +
                      S(VersionText(Tx(0x10000001, "Version"), v.major, v.minor, v.release)) + "\n" +
                      Text(0x10000002, "The control program of the QX panel meters"));
}

// Closing

void TMainWindow::CloseWithoutConfirmation() {
  // Clearing confirmExit_ skips the question. The close is posted, so it runs from the event loop
  // after the caller has returned.
  confirmExit_ = false;
  QTimer::singleShot(0, this, [this] { close(); });
}

void TMainWindow::closeEvent(QCloseEvent* event) {
  // A close that arrives inside the event loop of a dialog or a job (the
  // quit timer of a test run, a signal) would delete the windows under the
  // dialog that is still waiting for its answer: the dialog ends first and
  // the close comes again from the main loop.
  if (QApplication::activeModalWidget() || QThread::currentThread()->loopLevel() > 1) {
    // The modal is asked to close, and the close is retried after 20 ms until no modal or nested
    // loop is left.
    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    event->ignore();
    QTimer::singleShot(20, this, [this] { close(); });
    return;
  }
  // The question is asked only when both the flag and confirmExit_ allow it; any answer but Yes
  // keeps the program running.
  if (confirmExit_ && (core::App().Settings()->EnvironmentFlags & kConfirmExit) &&
      core::UI().AskQuestion(Text(0x2030000, "Close the program?"), core::TButtons::YesNo) != core::TAnswer::Yes) {
    event->ignore();
    return;
  }
  try {
    // Measuring stops before the autosave, and closing_ is set only after it, because the autosave
    // paths skip saving once closing_ is set.
    context_.StopMeasuring();
    if (workspaceStarted_) context_.Workspace().Autosave();
    closing_ = true;
    if (!CloseChildWindows()) {
      // A window refused: the program keeps running.
      closing_ = false;
      confirmExit_ = true;
      // Measuring starts again only if the workspace had started.
      if (workspaceStarted_) context_.StartMeasuring();
      event->ignore();
      return;
    }
    // The placement is stored only when every child has closed.
    StorePlacement();
  } catch (const std::exception& e) {
    core::Log("Error during finalization phase of Tarvio.", core::LogKind::Error);
    core::Log(e.what(), core::LogKind::Error);
  } catch (...) {
    core::Log("Error during finalization phase of Tarvio.", core::LogKind::Error);
  }
  // After a logged exception the window still closes.
  event->accept();
}

}  // namespace tarvio::gui
