// The setup view and its item editors: the layout rules and the editors'
// input rules as tables, then the view over a simulated instrument: edits
// through the controls, storing, reading back through a new connection,
// a refused number that keeps the page, and a configuration file imported
// and stored.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QTabBar>
#include <QTableWidget>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>
#include <filesystem>

#include "GuiTestEnv.h"
#include "OnlineSession.h"
#include "app/common/Connector.h"
#include "app/gui/GuiContext.h"
#include "app/gui/ItemEditors.h"
#include "app/gui/Job.h"
#include "app/gui/MeasurementWindow.h"
#include "app/gui/PropertiesView.h"
#include "app/gui/SetupView.h"
#include "app/gui/TablePage.h"
#include "config/ConfigFile.h"
#include "config/MenuReader.h"
#include "config/SessionConfig.h"
#include "config/SessionTables.h"
#include "config/Storing.h"
#include "core/AppInfo.h"
#include "access/MenuAccess.h"
#include "link/MeasurementPause.h"

using namespace tarvio;
using config::TMItem;
using gui::TSetupView;

namespace {

// With TARVIO_SCREENSHOT_DIR set, a window shown by a test is saved there.
void SaveShot(QWidget& w, const char* name) {
  const QByteArray dir = qgetenv("TARVIO_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  w.adjustSize();
  w.grab().save(QString::fromLocal8Bit(dir) + "/" + name);
}

bool Shown(test::TGuiTestEnv& env, const std::string& part) {
  for (const auto& m : env.UI().Messages())
    if (m.text.find(part) != std::string::npos) return true;
  return false;
}

TMItem NumberItem(float min, float max) {
  TMItem item;
  item.Index = 5;
  item.DataIndex = 1;
  item.Title = "Level";
  item.SetFunctionType(config::FnType::Number);
  item.Number().MinValue = min;
  item.Number().MaxValue = max;
  return item;
}

// A storable item of a group, found in the menu as read.
TMItem* FindStorable(config::TSessionConfig& cfg, const std::function<bool(const TMItem&)>& wanted) {
  auto& items = cfg.Items();
  for (size_t i = 1; i < items.Count(); ++i) {
    TMItem* it = items.Get(int(i));
    if (!it || it->IsGroup() || !wanted(*it)) continue;
    if (!items.IsAccessible(*it, true, false) || !cfg.Storer()->WhyNotStorable(*it).empty()) continue;
    return it;
  }
  return nullptr;
}

// Shows the page of one item through the menu-tree tab.
gui::TItemControl* ShowItem(TSetupView& view, int index) {
  QTabBar* tabs = view.MainTabs();
  tabs->setCurrentIndex(view.MenuTreeTab());
  for (QTreeWidgetItemIterator it(view.Tree()); *it; ++it)
    if ((*it)->data(0, Qt::UserRole).toInt() == index) view.Tree()->setCurrentItem(*it);
  return view.ControlOf(index);
}

void Type(QLineEdit* edit, const QString& text) {
  edit->setFocus();
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Backspace);
  QTest::keyClicks(edit, text);
}

// Runs fill on the next modal window of type T.
template <class T>
void WhenModalOpens(const std::function<void(T&)>& fill) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, fill] {
    auto* w = qobject_cast<T*>(QApplication::activeModalWidget());
    if (!w) return;
    timer->stop();
    timer->deleteLater();
    fill(*w);
  });
  timer->start();
}

// The menu access dialog's answers.
class TCodePrompt : public access::IMenuAccessPrompt {
 public:
  explicit TCodePrompt(int32_t code) : code_(code) {}
  std::optional<access::TMenuAccessChoice> Ask(int32_t, const std::string&) override {
    ++asked;
    access::TMenuAccessChoice c;
    c.code = code_;
    return c;
  }
  int asked = 0;

 private:
  int32_t code_;
};

// A simulated instrument in a process of its own, on a line behind a link.
class TSimProcess {
 public:
  TSimProcess(std::string link, std::string state) : link_(std::move(link)), state_(std::move(state)) {}
  ~TSimProcess() { Kill(); }
  bool Start() {
    process_.start(TARVIO_SIM_PATH, {"--profile", "locked", "--link", QString::fromStdString(link_), "--state",
                                     QString::fromStdString(state_)});
    if (!process_.waitForStarted(5000)) return false;
    for (int i = 0; i < 100 && !std::filesystem::exists(link_); ++i) QTest::qWait(50);
    return std::filesystem::exists(link_);
  }
  void Kill() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    process_.waitForFinished(5000);
  }

 private:
  std::string link_, state_;
  QProcess process_;
};

}  // namespace

class SetupViewTest : public QObject {
  Q_OBJECT

 private slots:
  void LayoutReply() {
    struct {
      const char* reply;
      bool queried;
      gui::setup::TLayoutReply result;
      int columns, style;
    } cases[] = {
        {">0304", true, gui::setup::TLayoutReply::Taken, 3, 4},  // 4: the normal layout
        {">0002", true, gui::setup::TLayoutReply::Taken, 10, 2},
        {">0a0F", true, gui::setup::TLayoutReply::Taken, 10, 15},
        {">0G02", true, gui::setup::TLayoutReply::Unreadable, 4, 7},  // the style stays
        {"?", true, gui::setup::TLayoutReply::Failed, 6, 7},          // both stay
        {"", false, gui::setup::TLayoutReply::Unreadable, 4, 7},      // no connection
    };
    for (const auto& c : cases) {
      gui::setup::TLayoutParams p{6, 7};
      QCOMPARE(int(gui::setup::ApplyLayoutReply(c.reply, c.queried, p)), int(c.result));
      QCOMPARE(p.columnCount, c.columns);
      QCOMPARE(p.layoutStyle, c.style);
    }
  }

  void ArrangeRowsLeavesBeforeGroups() {
    // Seven leaves in rows of 3, 3 and 1; the group starts below the last
    // (unfinished) leaf row.
    std::vector<QSize> leaves(7, QSize(180, 50));
    leaves[6] = QSize(180, 70);
    const auto at = gui::setup::ArrangeControls(leaves, {QSize(300, 200)}, 3);
    QCOMPARE(at.size(), size_t(8));
    QCOMPARE(at[0], QPoint(8, 8));
    QCOMPARE(at[2], QPoint(8 + 2 * 196, 8));
    QCOMPARE(at[3], QPoint(8, 8 + 66));
    QCOMPARE(at[6], QPoint(8, 8 + 2 * 66));
    QCOMPARE(at[7], QPoint(8, 8 + 2 * 66 + 70 + 16));
  }

  void ExpectedItemsAndClock() {
    config::TMItemList items;
    TMItem& a = items.Create(1);
    a.Next = 9;
    TMItem& b = items.Create(9);
    b.FirstChild = 10;
    TMItem& c = items.Create(10);
    c.Parent = 9;
    c.DataIndex = 3;
    QCOMPARE(gui::setup::ExpectedItems(items, &a), 7);
    QCOMPARE(gui::setup::ExpectedItems(items, &b), 10);
    QCOMPARE(gui::setup::ExpectedItems(items, &c), 0);
    QCOMPARE(gui::setup::ExpectedItems(items, nullptr), 40);
    const double now = 46000.5, second = 1.0 / 86400;
    QVERIFY(!gui::setup::ClockDiffers(now + 59 * second, now));
    QVERIFY(gui::setup::ClockDiffers(now - 60 * second, now));
  }

  void NumberInput() {
    struct {
      float min, max;
      const char* text;
      bool ok;
      float value;
      uint32_t error;
    } cases[] = {
        {0, 100, "100.00005", true, 100, 0},
        {0, 100, "100.02", false, 0, 0x5030004},
        {0, 0.5f, "0.50005", true, 0.5f, 0},
        {-5, 5, "-5.00001", true, -5, 0},
        {0, 0, "-12345", true, -12345, 0},  // no range
        {0, 100, "", true, 0, 0},
        {0, 100, "1e", false, 0, 0x5030003},
    };
    for (const auto& c : cases) {
      const TMItem item = NumberItem(c.min, c.max);
      const auto in = gui::editor::ReadNumberInput(item, c.text, '.');
      QVERIFY2(in.ok == c.ok, c.text);
      QCOMPARE(in.errorId, c.error);
      if (c.ok) QCOMPARE(in.value, c.value);
    }
    // Limits are kept in the instrument's units and compared in the shown
    // ones: x1000 shown, 0..999 kept.
    TMItem scaled = NumberItem(0, 999);
    scaled.Number().ScaleMode = 2;
    QVERIFY(gui::editor::ReadNumberInput(scaled, "1500", '.').ok);
    const auto far = gui::editor::ReadNumberInput(scaled, "1000000", '.');
    QVERIFY(!far.ok);
    QVERIFY2(far.error.find("999000") != std::string::npos, far.error.c_str());
    // The range message names the item and its limits.
    QVERIFY(gui::editor::ReadNumberInput(NumberItem(0, 100), "200", '.').error.find("Level") != std::string::npos);
    // A comma system: '.' typed becomes ',', letters are refused.
    QCOMPARE(gui::editor::NumberKey('.', ','), ',');
    QCOMPARE(gui::editor::NumberKey('e', ','), '\0');
    QCOMPARE(gui::editor::ReadNumberInput(NumberItem(0, 100), "2,5", ',').value, 2.5f);
    // Date/Time/Day: one digit padded unless the format says not to.
    TMItem day;
    day.SetFunctionType(config::FnType::DateTime);
    QCOMPARE(gui::editor::ShownNumberText(day, 5, '.'), std::string("05"));
    day.FormatByte = config::kFormatUnpadded;
    QCOMPARE(gui::editor::ShownNumberText(day, 5, '.'), std::string("5"));
  }

  // The buttons of a control follow the item's rights; the compact layout
  // has none but the store button; a group's frame is greyer the higher it lies.
  void EditorButtons() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    config::TMItemList items;
    TMItem& group = items.Create(1);
    group.FirstChild = 2;
    group.Level = 0;
    TMItem& number = items.Create(2);
    number.Parent = 1, number.Next = 3, number.Level = 1, number.DataIndex = 1;
    number.SetFunctionType(config::FnType::Number);
    number.Number().MaxValue = 100;
    number.FormatByte = 0x10;
    number.Rights = 2u << 16 | 7u;
    number.State |= 3;  // read: its limits are known
    TMItem& action = items.Create(3);
    action.Parent = 1, action.Level = 1, action.DataIndex = 2;
    action.SetFunctionType(config::FnType::Executive);
    action.FormatByte = 0x10;
    action.Rights = 2u << 16 | 7u;
    gui::TEditorContext ec;
    ec.items = &items;
    ec.online = false;
    QWidget parent;
    gui::TItemControl numberControl(ec, number, &parent);
    gui::TItemControl actionControl(ec, action, &parent);
    QVERIFY(numberControl.LevelButton()->isEnabled());
    numberControl.LevelButton()->click();
    QCOMPARE(number.AccessLevel(), 3);
    QVERIFY(number.IsChanged() && group.IsChanged());
    QVERIFY(numberControl.StoreButton()->isVisibleTo(&numberControl));
    QVERIFY(!numberControl.StoreButton()->isEnabled());  // off-line: nothing is stored
    actionControl.LevelButton()->click();
    QCOMPARE(action.AccessLevel(), 1);
    QVERIFY(!actionControl.ExecuteButton()->isEnabled());  // needs the instrument
    number.Rights = 4u << 16 | 7u;
    numberControl.RefreshControl();
    QVERIFY(!numberControl.LevelButton()->isEnabled());
    // Every level has a picture on this platform, the service level's too.
    QVERIFY(!numberControl.LevelButton()->icon().pixmap(16, 16).isNull());
    // A refused number keeps the item's value and says why.
    auto* edit = qobject_cast<QLineEdit*>(numberControl.Editor());
    edit->setText("250");
    QVERIFY(!numberControl.CommitEditor(false));
    QCOMPARE(number.Number().Value, 0.0f);
    QVERIFY(Shown(env, "must lie between"));
    edit->setText("99.5");
    QVERIFY(numberControl.CommitEditor(false));
    QCOMPARE(number.Number().Value, 99.5f);

    ec.compact = true;
    gui::TItemControl compact(ec, number, &parent);
    QVERIFY(!compact.LevelButton() && !compact.LightButton());
    QVERIFY(compact.StoreButton());
    gui::TItemControl frame(ec, group, &parent);
    QCOMPARE(frame.palette().color(QPalette::Window).rgb() & 0xFFFFFF, 0xBFBFBFu);
  }

  void UserMenuOrder() {
    // Items 2, 3 and 5 are in the user menu (level 1, 3 or 5), item 4 is not.
    config::TMItemList items;
    TMItem& group = items.Create(1);
    group.FirstChild = 2;
    for (int16_t i = 2; i <= 5; ++i) {
      TMItem& it = items.Create(i);
      it.Parent = 1;
      it.Level = 1;
      it.DataIndex = i;
      it.Next = i < 5 ? int16_t(i + 1) : config::kNone;
      it.SetFunctionType(config::FnType::Number);
      it.Rights = (i == 4 ? 2u : i == 3 ? 3u : 1u) << 16 | 7u;  // level 2 is hidden
    }
    // The table names 5, then 4 (not in the user menu) and an empty place.
    const auto rows = gui::setup::UserMenuRows(items, {5, 4, -1});
    QCOMPARE(rows, (std::vector<int>{5, 2, 3}));
    QCOMPARE(gui::setup::UserMenuTable({3, 5}, 3), (config::TMIndexArray{3, 5, 0}));
    QCOMPARE(gui::setup::UserMenuTable({3, 5, 2}, 2), (config::TMIndexArray{3, 5}));
  }

  void LevelsAndGrey() {
    QCOMPARE(gui::editor::NextLevel(config::FnType::Executive, 2), 1);
    QCOMPARE(gui::editor::NextLevel(config::FnType::Number, 2), 3);
    QCOMPARE(gui::editor::NextLevel(config::FnType::Number, 3), 1);
    QCOMPARE(gui::editor::NextLevel(config::FnType::Number, 1), 2);
    QCOMPARE(gui::editor::NextLevel(config::FnType::Number, 4), 4);
    QCOMPARE(gui::editor::NextLevel(config::FnType::Number, 5), 5);
    QCOMPARE(gui::editor::GroupGrey(0), 0xBFBFBFu);
    QCOMPARE(gui::editor::GroupGrey(2), 0xDFDFDFu);
    QCOMPARE(gui::editor::GroupGrey(9), 0xFFFFFFu);  // never past white
  }

  void PidCommands() {
    TMItem item;
    item.SetFunctionType(config::FnType::PidTable);
    item.Name = "Program  3";
    item.List().Entries = {{"End", 0x00 | 0x10000}, {"Ramp", 0x02 | 0x10000}};
    std::vector<gui::editor::TPidRow> rows(gui::editor::kPidRows, {"End", "0", "00:00:00"});
    rows[0] = {"Ramp", "1.5", "01:02:03"};
    auto b = gui::editor::BuildPidCommands(item, rows);
    QCOMPARE(b.commands.size(), size_t(2 + 2 * gui::editor::kPidRows));
    QCOMPARE(b.commands.front(), std::string("~99F02"));
    QCOMPARE(b.commands[1], std::string("~99f023FC000"));
    QCOMPARE(b.commands[2], std::string("~99f00010203"));
    QCOMPARE(b.commands.back(), std::string("~99FFF"));
    // Minutes above 59 stop the build at the time cell of that row.
    rows[4].time = "25:61:00";
    b = gui::editor::BuildPidCommands(item, rows);
    QVERIFY(b.commands.empty());
    QCOMPARE(b.badRow, 4);
    QCOMPARE(b.badColumn, 3);
    rows[4] = {"Jump", "0", "00:00:00"};
    b = gui::editor::BuildPidCommands(item, rows);
    QCOMPARE(b.badColumn, 1);
    item.Name = "Program";
    QVERIFY(gui::editor::BuildPidCommands(item, rows).badProgram);
    // Rows read from the instrument; a bad time is mended and said so.
    item.Name = "Program 3";
    item.List().Commands = {"023FC00000010203", "0200000000633B3B", "0200000000003C00"};
    bool repaired = false;
    const auto shown = gui::editor::PidRowsFromCommands(item, repaired);
    QVERIFY(repaired);
    QCOMPARE(shown[0].command, std::string("Ramp"));
    QCOMPARE(shown[0].value, std::string("1.500"));
    QCOMPARE(shown[0].time, std::string("01:02:03"));
    QCOMPARE(shown[1].time, std::string("99:59:59"));
    QCOMPARE(shown[2].time, std::string("00:00:00"));
  }

  // The view over a simulated instrument: edits through the controls,
  // store, read back through a new connection.
  void WholeConfigurationWithTablesImportedAndStored();
  void ExportChoicePreselectsByPage() {
    // The table page preselects the tables only, the menu page the menu
    // only; another choice and cancelling give what they say.
    struct {
      bool tablePage;
      const char* pick;  // null: cancelled
      int parts;
    } cases[] = {
        {true, nullptr, 0},
        {true, "", config::cfg_part::Tables},
        {false, "", config::cfg_part::Menu},
        {false, "exportAll", config::cfg_part::Both},
    };
    for (const auto& c : cases) {
      WhenModalOpens<QDialog>([&c](QDialog& d) {
        if (!c.pick) return d.reject();
        if (*c.pick) d.findChild<QRadioButton*>(c.pick)->setChecked(true);
        d.accept();
      });
      QCOMPARE(gui::setup::ChooseExportParts(nullptr, c.tablePage), c.parts);
    }
  }

  void CompleteListMarksDisabledEntries() {
    config::TMItemList items;
    TMItem& item = items.Create(1);
    item.Title = "Input";
    item.SetFunctionType(config::FnType::List);
    item.List().ListRef = 0x81;  // dynamic
    for (const char* text : {" Pt100 ", "Pt1000", "Ni1000"}) item.List().Entries.push_back({text, 0});
    config::SetEntryEnabled(item, 0, true);
    config::SetEntryEnabled(item, 2, true);
    item.List().Selected = 2;
    std::vector<std::pair<QString, bool>> rows;
    QString title;
    WhenModalOpens<QDialog>([&](QDialog& d) {
      title = d.objectName();
      SaveShot(d, "complete-list.png");
      if (auto* list = d.findChild<QListWidget*>())
        for (int i = 0; i < list->count(); ++i)
          rows.emplace_back(list->item(i)->text(), bool(list->item(i)->flags() & Qt::ItemIsEnabled));
      d.reject();
    });
    gui::setup::ShowCompleteList(nullptr, items, item);
    QCOMPARE(title, QString("completeList"));
    const std::vector<std::pair<QString, bool>> expected = {{"Pt100", true}, {"Pt1000", false}, {"Ni1000", true}};
    QCOMPARE(rows, expected);
  }

  void ConnectionBreak();
  void PropertiesFollowTheLine();
  void AMenuThatCannotBeReadIsSaid();
  void LockedInstrumentOnAPtyOpensWhileRecording();

  // Pages: the sub-tab shown last comes back; the light menu has only the
  // tree; closing with edits asks first and drops them.
  void PagesLightMenuClosing() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context(env.Dir() / "ws");
    measure::TSession* s = test::AddOnlineSession(context, "sim:uni");
    QVERIFY(s);
    config::TSessionConfig& cfg = s->Config();
    int subTab = -1;
    {
      TSetupView view(context, *s, 0, {});
      QVERIFY(view.Prepare());
      view.show();
      QTRY_VERIFY(view.MainTabs()->count() > 1);
      // The items' tabs, the menu tree and the uni's linearization tables.
      QCOMPARE(size_t(view.MainTabs()->count()), cfg.Items().TopLevel().size() + 2);
      QCOMPARE(view.TableTab(), view.MainTabs()->count() - 1);
      QVERIFY(view.SubTabs()->count() > 2);
      subTab = 2;
      view.SubTabs()->setCurrentIndex(subTab);
      QVERIFY(view.ShownRoot() > 0);
      // Leaves come before groups and stay in rows of the column count.
      const auto shown = view.ShownControls();
      for (size_t i = 1; i < shown.size(); ++i)
        QVERIFY(!(shown[i - 1]->IsGroupControl() && !shown[i]->IsGroupControl()));
      view.reject();
      // The placement: left, top, width, height and the tree's width.
      QCOMPARE(QString::fromStdString(core::App().ReadString("LTQXMenu", "")).split(' ').size(), 5);
    }
    {
      TSetupView view(context, *s, 0, {});
      QVERIFY(view.Prepare());
      view.show();
      QTRY_VERIFY(view.MainTabs()->count() > 1);
      QCOMPARE(view.SubTabs()->currentIndex(), subTab);

      // The light menu: beside the tables only the "Menu" tab, one root node
      // with the light-menu items.
      view.Action(TSetupView::TCommand::LightMenu)->trigger();
      QCOMPARE(view.MainTabs()->count(), 2);
      QCOMPARE(view.MenuTreeTab(), 0);
      QCOMPARE(view.TableTab(), 1);
      // The table page takes the place of the pages, with the instrument's tables.
      view.MainTabs()->setCurrentIndex(view.TableTab());
      QTRY_VERIFY(view.TablePage() && view.TablePage()->isVisibleTo(&view));
      QTRY_VERIFY(view.TablePage()->TableList()->count() > 0);
      // Its keys are the view's: none of the page's own commands keeps one.
      for (QAction* a : view.TablePage()->findChildren<QAction*>()) QVERIFY(a->shortcut().isEmpty());
      view.resize(1280, 800);
      SaveShot(view, "setup-view-tables.png");
      view.MainTabs()->setCurrentIndex(view.MenuTreeTab());
      QVERIFY(!view.TablePage()->isVisibleTo(&view));
      QVERIFY(view.Tree()->isVisibleTo(&view));
      QCOMPARE(view.Tree()->topLevelItemCount(), 1);
      int light = 0;
      for (size_t i = 1; i < cfg.Items().Count(); ++i)
        if (TMItem* it = cfg.Items().Get(int(i)); it && !it->IsGroup() && cfg.Items().IsAccessible(*it, false, true) &&
                                                  cfg.Items().InLightMenu(*it))
          ++light;
      QVERIFY(light > 0);
      QCOMPARE(view.Tree()->topLevelItem(0)->childCount(), light);
      QCOMPARE(int(view.ShownControls().size()), light);  // the All-menu page
      view.Action(TSetupView::TCommand::LightMenu)->trigger();
      QVERIFY(view.MainTabs()->count() > 1);

      // An action item runs from its button with the session busy; the
      // instrument's error is cleared from the command.
      TMItem* action = FindStorable(cfg, [](const TMItem& i) { return i.FunctionType() == config::FnType::Executive; });
      QVERIFY(action);
      gui::TItemControl* a = ShowItem(view, action->Index);
      QVERIFY(a && a->ExecuteButton() && a->ExecuteButton()->isEnabled());
      s->CheckRequested = false;
      a->ExecuteButton()->click();
      QVERIFY(s->CheckRequested && !s->Busy);
      QVERIFY(view.Action(TSetupView::TCommand::ClearError)->isEnabled());
      env.UI().QueueAnswer(core::TAnswer::Yes);
      view.Action(TSetupView::TCommand::ClearError)->trigger();
      QVERIFY(Shown(env, "error was cleared"));

      // An edit: closing asks; no keeps the view, yes drops the edit.
      TMItem* list = FindStorable(cfg, [](const TMItem& i) {
        return i.FunctionType() == config::FnType::List && i.List().Entries.size() >= 2;
      });
      QVERIFY(list);
      gui::TItemControl* c = ShowItem(view, list->Index);
      for (QRadioButton* r : c->findChildren<QRadioButton*>())
        if (!r->isChecked()) {
          r->click();
          break;
        }
      QVERIFY(list->IsChanged());
      env.UI().QueueAnswer(core::TAnswer::No);
      view.reject();
      QVERIFY(view.isVisible());
      env.UI().QueueAnswer(core::TAnswer::Yes);
      view.reject();
      QVERIFY(!view.isVisible());
    }
    QVERIFY(!cfg.Items().AnyChanged());
  }

  // Edits of the table page and of the menu-tree tab are not lost: closing
  // asks when a table was edited, F5 on the table page reads the shown
  // table again (after asking) instead of the menu, and a refused number
  // on the tree keeps the node and the typed text.
  void EditsOfTablesAndTreeAreKept() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context(env.Dir() / "ws");
    measure::TSession* s = test::AddOnlineSession(context, "sim:uni");
    QVERIFY(s);
    config::TSessionConfig& cfg = s->Config();
    TSetupView view(context, *s, 0, {});
    QVERIFY(view.Prepare());
    view.show();
    QTRY_VERIFY(view.MainTabs()->count() > 1);
    // Refresh all has a caption of its own.
    QCOMPARE(view.Action(TSetupView::TCommand::RefreshAll)->text(), QString("Refresh &all"));

    // "RS >>" of an item: a window of headed columns, a row per function.
    TMItem* withRs = nullptr;
    for (size_t i = 1; i < cfg.Items().Count() && !withRs; ++i)
      if (TMItem* it = cfg.Items().Get(int(i)); it && !it->IsGroup() && (it->State & config::item_state::HasRs))
        withRs = it;
    QVERIFY(withRs);
    gui::TItemControl* rsControl = ShowItem(view, withRs->Index);
    QVERIFY(rsControl);
    QString rsWindow;
    QStringList rsHeads;
    int rsRows = 0;
    QString firstCode;
    WhenModalOpens<QDialog>([&](QDialog& d) {
      rsWindow = d.objectName();
      if (auto* t = d.findChild<QTableWidget*>()) {
        for (int c = 0; c < t->columnCount(); ++c) rsHeads << t->horizontalHeaderItem(c)->text();
        rsRows = t->rowCount();
        if (rsRows > 0) firstCode = t->item(0, 0)->text();
      }
      SaveShot(d, "rs-detail.png");
      d.reject();
    });
    emit rsControl->RsRequested(withRs->Index);
    QCOMPARE(rsWindow, QString("rsDetail"));
    QCOMPARE(rsHeads, (QStringList{"Function", "Conditions", "Description"}));
    QVERIFY(rsRows > 0 && !firstCode.isEmpty());

    // The tree: a number beyond its limit keeps its page.
    TMItem* number = FindStorable(cfg, [](const TMItem& i) {
      return i.FunctionType() == config::FnType::Number && i.Number().MaxValue > i.Number().MinValue &&
             i.Number().MaxValue < 1e6f;
    });
    QVERIFY(number);
    gui::TItemControl* c = ShowItem(view, number->Index);
    QVERIFY(c);
    QTreeWidgetItem* shown = view.Tree()->currentItem();
    auto* edit = qobject_cast<QLineEdit*>(c->Editor());
    QVERIFY(edit);
    const QString tooBig = QString::number(double(number->Number().MaxValue) * 10 + 100, 'f', 0);
    Type(edit, tooBig);
    QTreeWidgetItem* other = view.Tree()->itemBelow(shown) ? view.Tree()->itemBelow(shown) : view.Tree()->itemAbove(shown);
    QVERIFY(other);
    view.Tree()->setCurrentItem(other);
    QCOMPARE(view.Tree()->currentItem(), shown);
    QCOMPARE(view.ControlOf(number->Index), c);
    QCOMPARE(edit->text(), tooBig);
    Type(edit, QString::number(double(number->Number().MinValue), 'f', 0));
    QVERIFY(c->CommitEditor(true));
    cfg.DropChanges();

    // The table page: an edited table.
    view.MainTabs()->setCurrentIndex(view.TableTab());
    gui::TTablePage* page = view.TablePage();
    QTRY_VERIFY(page && page->TableList()->count() > 0 && page->Grid()->rowCount() > 0);
    QVERIFY(!view.SubTabs()->isVisibleTo(&view));  // no menu sub-tabs beside the tables
    QTableWidgetItem* cell = page->Grid()->item(0, 1);
    QVERIFY(cell);
    const QString before = cell->text();
    cell->setText(before == "7" ? "8" : "7");
    QVERIFY(page->TablesModified());
    QVERIFY(page->TableList()->currentText().endsWith("*"));
    const auto asked = [&env](const char* part) {
      const auto all = env.UI().Messages();
      return std::count_if(all.begin(), all.end(), [part](const auto& m) {
        return m.kind == core::TMessageKind::Question && m.text.find(part) != std::string::npos;
      });
    };
    // F5: asked; no keeps the edit, yes reads the table again.
    const auto readAgain = asked("Read it again");
    env.UI().QueueAnswer(core::TAnswer::No);
    view.Action(TSetupView::TCommand::Refresh)->trigger();
    QCOMPARE(asked("Read it again"), readAgain + 1);
    QVERIFY(page->TableList()->currentText().endsWith("*"));
    // Closing with the edit asks; no keeps the view.
    env.UI().QueueAnswer(core::TAnswer::No);
    view.reject();
    QVERIFY(asked("Close the setup anyway") >= 1);
    QVERIFY(view.isVisible());
    env.UI().QueueAnswer(core::TAnswer::Yes);
    view.Action(TSetupView::TCommand::Refresh)->trigger();
    QTRY_COMPARE(page->Grid()->item(0, 1)->text(), before);
    QVERIFY(!page->TableList()->currentText().endsWith("*"));
    view.MainTabs()->setCurrentIndex(0);
  }

  // Clear error is offered only to an instrument whose menu has the item
  // (the thermometer has the routine but no item: the command said so only
  // after its question).
  void ClearErrorOnlyWithTheItem() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context(env.Dir() / "ws");
    measure::TSession* s = test::AddOnlineSession(context, "sim:thermometer");
    QVERIFY(s);
    TSetupView view(context, *s, 0, {});
    QVERIFY(view.Prepare());
    QVERIFY(!view.Action(TSetupView::TCommand::ClearError)->isEnabled());
  }

  void EditStoreReadBack() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    const std::string state = env.Dir() / "uni.state";
    const std::string port = "sim:uni,state=" + state;
    const std::string exported = env.Dir() / "uni.qxx";
    int numberIndex = -1, listIndex = -1, textIndex = -1, checkIndex = -1;
    float newNumber = 0;
    int newSelected = -1;
    uint8_t newChecked = 0;
    std::string newText;
    {
      gui::TGuiContext context(env.Dir() / "ws");
      measure::TSession* s = test::AddOnlineSession(context, port);
      QVERIFY(s);
      TSetupView view(context, *s, 0, {});
      QVERIFY(view.Prepare());
      view.show();
      QTRY_VERIFY(view.MainTabs()->count() > 1);
      QVERIFY(!view.ShownControls().empty());
      // Keyboard only: Tab goes from the first editor to the second placed one.
      {
        const auto shown = view.ShownControls();
        QVERIFY(shown.size() >= 2);
        QWidget* first = shown[0]->Editor()->focusPolicy() == Qt::NoFocus
                             ? shown[0]->Editor()->findChildren<QWidget*>().front()
                             : shown[0]->Editor();
        QVERIFY(first->nextInFocusChain());
        QWidget* next = first->nextInFocusChain();
        QVERIFY(next == shown[1]->Editor() || shown[1]->Editor()->isAncestorOf(next));
      }
      config::TSessionConfig& cfg = s->Config();
      TMItem* number = FindStorable(cfg, [](const TMItem& i) {
        return i.FunctionType() == config::FnType::Number && !i.Number().Packed() && i.Number().MaxValue > i.Number().MinValue + 2;
      });
      TMItem* list = FindStorable(cfg, [](const TMItem& i) {
        return i.FunctionType() == config::FnType::List && !config::IsDynamicList(i) && i.List().Entries.size() >= 2;
      });
      TMItem* text = FindStorable(cfg, [](const TMItem& i) { return i.IsText() && i.Text().MaxChar > i.Text().MinChar; });
      TMItem* check = FindStorable(cfg, [](const TMItem& i) { return i.IsCheckBoxes() && i.Checks().EnabledRows; });
      QVERIFY(number && list);
      numberIndex = number->Index;
      listIndex = list->Index;

      // A number through its edit box.
      gui::TItemControl* c = ShowItem(view, numberIndex);
      QVERIFY(c);
      auto* edit = qobject_cast<QLineEdit*>(c->Editor());
      QVERIFY(edit);
      newNumber = std::floor(number->Number().MinValue) + 1;
      if (newNumber == number->Number().Value) newNumber += 1;
      Type(edit, QString::number(newNumber));
      QVERIFY(view.CommitPage());
      QCOMPARE(number->Number().Value, newNumber);
      QVERIFY(number->IsChanged());
      QVERIFY(view.Action(TSetupView::TCommand::StoreAll)->isEnabled());

      // A list through its radio buttons.
      c = ShowItem(view, listIndex);
      QVERIFY(c);
      const auto radios = c->findChildren<QRadioButton*>();
      QVERIFY(radios.size() >= 2);
      for (QRadioButton* r : radios)
        if (!r->isChecked()) {
          r->click();
          newSelected = r->property("tarvioEntry").toInt();
          break;
        }
      QCOMPARE(list->List().Selected, newSelected);

      // A text and a check box, when the menu has them.
      if (text) {
        textIndex = text->Index;
        c = ShowItem(view, textIndex);
        auto* textEdit = qobject_cast<QLineEdit*>(c->Editor());
        QVERIFY(textEdit);
        const char ch = std::clamp('A', text->Text().MinChar, text->Text().MaxChar);
        newText = std::string(2, ch == ' ' ? text->Text().MaxChar : ch);
        Type(textEdit, QString::fromStdString(newText));
        QCOMPARE(text->Text().Text, newText);
      }
      if (check) {
        checkIndex = check->Index;
        c = ShowItem(view, checkIndex);
        const auto boxes = c->findChildren<QCheckBox*>();
        QVERIFY(!boxes.isEmpty());
        boxes.front()->click();
        newChecked = check->Checks().Checked;
      }

      // Store everything.
      view.Action(TSetupView::TCommand::StoreAll)->trigger();
      QVERIFY(view.StoredParts() & gui::setup::stored::Menu);
      QVERIFY(!cfg.Items().AnyChanged());
      view.ExportFile(exported, config::cfg_part::Menu);
      QVERIFY(std::filesystem::exists(exported));
      view.reject();
      context.Sessions().EndSession(s->Id, false);
    }
    // A new connection reads what was stored.
    {
      gui::TGuiContext context(env.Dir() / "ws");
      measure::TSession* s = test::AddOnlineSession(context, port);
      QVERIFY(s);
      TSetupView view(context, *s, 0, {});
      QVERIFY(view.Prepare());
      auto& items = s->Config().Items();
      QCOMPARE(items.Get(numberIndex)->Number().Value, newNumber);
      QCOMPARE(items.Get(listIndex)->List().Selected, newSelected);
      if (textIndex >= 0) QVERIFY2(platform_trim(items.Get(textIndex)->Text().Text) == newText, items.Get(textIndex)->Text().Text.c_str());
      if (checkIndex >= 0) QCOMPARE(items.Get(checkIndex)->Checks().Checked, newChecked);
      view.show();
      QTRY_VERIFY(view.MainTabs()->count() > 1);

      // A refused number keeps the page and its focus.
      TMItem* number = items.Get(numberIndex);
      gui::TItemControl* c = ShowItem(view, numberIndex);
      auto* edit = qobject_cast<QLineEdit*>(c->Editor());
      Type(edit, QString::number(config::ShownFromInstrument(number->Number().ScaleMode, number->Number().MaxValue) * 2 + 10));
      const int tab = view.MainTabs()->currentIndex();
      view.MainTabs()->setCurrentIndex(0);
      QCOMPARE(view.MainTabs()->currentIndex(), tab);
      QVERIFY(Shown(env, "must lie between"));
      QCOMPARE(number->Number().Value, newNumber);

      // Another value stored, then the exported file imported and stored.
      Type(edit, QString::number(newNumber + 1));
      QVERIFY(view.CommitPage());
      view.Action(TSetupView::TCommand::StoreAll)->trigger();
      QTRY_COMPARE(number->Number().Value, newNumber + 1);
      env.UI().QueueAnswer(core::TAnswer::Yes);  // store the imported configuration now
      view.ImportFile(exported);
      QCOMPARE(items.Get(numberIndex)->Number().Value, newNumber);
      QVERIFY(!items.AnyChanged());
      view.reject();
    }
  }

 private:
  static std::string platform_trim(std::string s) {
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
};

void SetupViewTest::WholeConfigurationWithTablesImportedAndStored() {
  test::TGuiTestEnv env;
  QVERIFY(env.Ok());
  const std::string port = "sim:uni,state=" + (env.Dir() / "uni.state");
  const std::string file = env.Dir() / "whole.qxx";
  int numberIndex = -1;
  float original = 0;
  std::pair<double, double> point;
  {
    gui::TGuiContext context(env.Dir() / "ws");
    measure::TSession* s = test::AddOnlineSession(context, port);
    QVERIFY(s);
    TSetupView view(context, *s, 1, {});
    QVERIFY(view.Prepare());
    view.show();
    QTRY_VERIFY(view.TableTab() >= 0);
    view.MainTabs()->setCurrentIndex(view.TableTab());
    QTRY_VERIFY(view.TablePage());
    gui::TTablePage* page = view.TablePage();
    QCOMPARE(page->Access(), config::TTableAccess::Editable);
    QVERIFY(page->Plot()->Points().size() > 2);
    point = page->Plot()->Points()[1];
    TMItem* number = FindStorable(s->Config(), [](const TMItem& i) {
      return i.FunctionType() == config::FnType::Number && !i.Number().Packed() && i.Number().MaxValue > i.Number().MinValue + 2;
    });
    QVERIFY(number);
    numberIndex = number->Index;
    original = number->Number().Value;

    // Both parts into the file: the tables are read for it.
    view.ExportFile(file, config::cfg_part::Both);
    QCOMPARE(config::InspectConfigurationFile(file, s->Config().Identification()).Options, config::cfg_part::Both);

    // A table point changed and stored through the view's store all on the
    // table page, then a menu value stored on the menu page.
    // The view's store on the table page stores the shown table.
    page->Grid()->item(1, 1)->setText(QString::number(point.second + 20));
    QVERIFY(view.Action(TSetupView::TCommand::Store)->isEnabled());
    view.Action(TSetupView::TCommand::Store)->trigger();
    QVERIFY(!page->TablesModified());
    QVERIFY(!view.Action(TSetupView::TCommand::Store)->isEnabled());
    page->Grid()->item(1, 1)->setText(QString::number(point.second + 40));
    QVERIFY(view.Action(TSetupView::TCommand::StoreAll)->isEnabled());
    view.Action(TSetupView::TCommand::StoreAll)->trigger();
    QVERIFY(view.StoredParts() & gui::setup::stored::Tables);
    QVERIFY(!page->TablesModified());
    gui::TItemControl* c = ShowItem(view, numberIndex);
    QVERIFY(c);
    const float changed = original + 1 <= number->Number().MaxValue ? original + 1 : original - 1;
    Type(qobject_cast<QLineEdit*>(c->Editor()), QString::number(changed));
    QVERIFY(view.CommitPage());
    view.Action(TSetupView::TCommand::StoreAll)->trigger();
    QCOMPARE(number->Number().Value, changed);

    // The file holds both parts: the user is asked which; OK follows the
    // ticks.
    bool asked = false;
    WhenModalOpens<QDialog>([&](QDialog& d) {
      asked = d.objectName() == "importParts";
      SaveShot(d, "import-parts.png");
      auto* menu = d.findChild<QCheckBox*>("importMenu");
      auto* tables = d.findChild<QCheckBox*>("importTables");
      auto* ok = d.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
      if (!menu || !tables || !ok) return d.reject();
      menu->setChecked(false);
      tables->setChecked(false);
      asked = asked && !ok->isEnabled();
      menu->setChecked(true);
      tables->setChecked(true);
      asked = asked && ok->isEnabled();
      ok->click();
    });
    env.UI().QueueAnswer(core::TAnswer::Yes);  // store the imported configuration now
    view.ImportFile(file);
    QVERIFY(asked);
    QCOMPARE(number->Number().Value, original);
    QVERIFY(!s->Config().Items().AnyChanged());
    QVERIFY(!page->TablesModified());
    QCOMPARE(view.StoredParts() & (gui::setup::stored::Menu | gui::setup::stored::Tables),
             gui::setup::stored::Menu | gui::setup::stored::Tables);
    view.reject();
    context.Sessions().EndSession(s->Id, false);
  }
  // A new connection reads the file's values back.
  gui::TGuiContext context(env.Dir() / "ws");
  measure::TSession* s = test::AddOnlineSession(context, port);
  QVERIFY(s);
  TSetupView view(context, *s, 0, {});
  QVERIFY(view.Prepare());
  QCOMPARE(s->Config().Items().Get(numberIndex)->Number().Value, original);
  config::TSessionTables& tables = s->Config().Tables();
  QVERIFY(gui::RunJob(nullptr, "read", [&](gui::TJobControl&) {
    const link::TMeasurementPause pause;
    return tables.LoadRegularTables() && tables.LoadTable(0, config::TTableKind::Regular) == 0;
  }));
  const link::TLinTab* t = tables.Table(config::TTableKind::Regular, 0);
  QVERIFY(t && t->Points.size() > 1);
  QCOMPARE(double(t->Points[1].second), point.second);
  view.reject();
}

void SetupViewTest::ConnectionBreak() {
  test::TGuiTestEnv env;
  QVERIFY(env.Ok());
  const std::string line = env.Dir() / "line", state = env.Dir() / "locked.state";
  TSimProcess sim(line, state);
  QVERIFY(sim.Start());
  gui::TGuiContext context(env.Dir() / "ws");
  measure::TLinkParams params;
  params.port = line;
  params.address = 1;
  std::string error;
  auto link = app::Connect(params, measure::TSessionKind::Online, error);
  QVERIFY2(link, error.c_str());
  auto owned = std::make_unique<measure::TSession>(context.Sessions());
  owned->SetKind(measure::TSessionKind::Online);
  owned->SetLink(std::move(link));
  owned->SetName("locked");
  owned->Init("", false);
  measure::TSession* s = owned.get();
  context.Sessions().AddSession(std::move(owned));

  TCodePrompt prompt(1234);
  gui::TSetupPrompts prompts;
  prompts.menuAccess = &prompt;
  for (const bool comesBack : {true, false}) {
    TSetupView view(context, *s, 0, prompts);
    QVERIFY(view.Prepare());
    QVERIFY(prompt.asked >= 1);
    view.show();
    QTRY_VERIFY(view.MainTabs()->count() > 1);

    // The instrument goes away: the view waits in the connection-break
    // dialog; it comes back, or the user ends the view from the dialog.
    sim.Kill();
    s->CheckConnection(1);
    bool dialog = false;
    QString label;
    WhenModalOpens<QMessageBox>([&](QMessageBox& box) {
      dialog = box.objectName() == "connectionBreak";
      label = view.StateLabel()->text();
      if (comesBack) {
        QVERIFY(sim.Start());
      } else {
        box.buttons().front()->click();
      }
    });
    view.FollowConnection();
    QVERIFY(dialog);
    // The label says the session is not connected, and what the line is.
    QVERIFY2(label.startsWith("Not connected (") && !label.contains("(Connected)"), qPrintable(label));
    if (comesBack) {
      QVERIFY(view.isVisible());
      QVERIFY(s->Link()->Connected());
      QVERIFY(view.MainTabs()->isEnabled());
      view.reject();
    } else {
      QVERIFY(!view.isVisible());
      QCOMPARE(view.result(), int(QDialog::Rejected));
      QVERIFY(sim.Start());
      s->CheckConnection(1);
    }
  }
}

// The properties view follows the line without waiting for its minute:
// the instrument goes away and the state says so within seconds. The
// service restart asks first.
void SetupViewTest::PropertiesFollowTheLine() {
  test::TGuiTestEnv env;
  QVERIFY(env.Ok());
  const std::string line = env.Dir() / "line", state = env.Dir() / "locked.state";
  TSimProcess sim(line, state);
  QVERIFY(sim.Start());
  gui::TGuiContext context(env.Dir() / "ws");
  measure::TLinkParams params;
  params.port = line;
  params.address = 1;
  std::string error;
  auto link = app::Connect(params, measure::TSessionKind::Online, error);
  QVERIFY2(link, error.c_str());
  auto owned = std::make_unique<measure::TSession>(context.Sessions());
  owned->SetKind(measure::TSessionKind::Online);
  owned->SetLink(std::move(link));
  owned->Init("", false);
  measure::TSession* s = owned.get();
  context.Sessions().AddSession(std::move(owned));
  gui::TPropertiesView view(s->Config());
  view.SetGivenPort(line);
  view.show();
  QTRY_COMPARE(view.Value("state")->text(), QString("Connected"));
  QCOMPARE(view.Value("port")->text(), QString::fromStdString(line));  // as the user gave it
  env.UI().QueueAnswer(core::TAnswer::No);
  view.Restart();
  QVERIFY(Shown(env, "Restart the instrument?"));
  QCOMPARE(view.Timer()->interval(), gui::TPropertiesView::kPeriodMs);  // nothing restarted

  context.StartMeasuring();
  sim.Kill();
  QTRY_VERIFY_WITH_TIMEOUT(view.Value("state")->text() != "Connected", 10000);
  QVERIFY(!view.ServicePage()->isEnabled());
  context.StopMeasuring();
}

// The line goes away once the access is granted: the menu cannot be read,
// nothing opens, and the user is told why (it closed without a word).
void SetupViewTest::AMenuThatCannotBeReadIsSaid() {
  test::TGuiTestEnv env;
  QVERIFY(env.Ok());
  const std::string line = env.Dir() / "line", state = env.Dir() / "locked.state";
  TSimProcess sim(line, state);
  QVERIFY(sim.Start());
  gui::TGuiContext context(env.Dir() / "ws");
  measure::TLinkParams params;
  params.port = line;
  params.address = 1;
  std::string error;
  auto link = app::Connect(params, measure::TSessionKind::Online, error);
  QVERIFY2(link, error.c_str());
  auto owned = std::make_unique<measure::TSession>(context.Sessions());
  owned->SetKind(measure::TSessionKind::Online);
  owned->SetLink(std::move(link));
  owned->Init("", false);
  measure::TSession* s = owned.get();
  context.Sessions().AddSession(std::move(owned));

  // The code is given, and the instrument is unplugged while the menu is read.
  class TGoneAfterCode : public access::IMenuAccessPrompt {
   public:
    explicit TGoneAfterCode(TSimProcess& sim) : sim_(sim) {}
    std::optional<access::TMenuAccessChoice> Ask(int32_t, const std::string&) override {
      access::TMenuAccessChoice c;
      c.code = 1234;
      // Once the code is through and the menu is being read.
      QTimer::singleShot(150, [this] { sim_.Kill(); });
      return c;
    }

   private:
    TSimProcess& sim_;
  } prompt(sim);
  gui::TSetupPrompts prompts;
  prompts.menuAccess = &prompt;
  TSetupView view(context, *s, 0, prompts);
  QVERIFY(!view.Prepare());
  QString said;
  for (const auto& m : env.UI().Messages())
    if (m.kind == core::TMessageKind::Error) said += QString::fromStdString(m.text) + " | ";
  QVERIFY2(!said.isEmpty(), "nothing opened and nothing was said");
}

// The locked instrument served by its own process on a pseudo-terminal,
// recorded while the access code is asked: the recording runs while the
// user types the code, then the menu is read and the view opens.
void SetupViewTest::LockedInstrumentOnAPtyOpensWhileRecording() {
  test::TGuiTestEnv env;
  QVERIFY(env.Ok());
  for (int run = 0; run < 3; ++run) {
    const std::string line = env.Dir() / ("line" + std::to_string(run)),
                      state = env.Dir() / ("locked" + std::to_string(run) + ".state");
    TSimProcess sim(line, state);
    QVERIFY(sim.Start());
    gui::TGuiContext context(env.Dir() / "ws");
    measure::TSession* s = test::AddOnlineSession(context, line);
    QVERIFY(s);
    measure::TMeasurement* m =
        gui::AddValueTo(context, QString::fromStdString(s->FindProvider("1X")->Id()), nullptr);
    QVERIFY(m);
    m->Meters()[0]->SetReadInterval(100);
    context.StartMeasuring();
    QTRY_VERIFY(m->Meters()[0]->ValuesReceived() > 2);

    // The user takes a while to type the code; the pollers run meanwhile.
    class TSlowUser : public access::IMenuAccessPrompt {
     public:
      std::optional<access::TMenuAccessChoice> Ask(int32_t, const std::string&) override {
        gui::AskUser([](QWidget*) { QTest::qWait(700); });
        access::TMenuAccessChoice c;
        c.code = 1234;
        return c;
      }
    } prompt;
    gui::TSetupPrompts prompts;
    prompts.menuAccess = &prompt;
    bool opened = false;
    {
      TSetupView view(context, *s, 0, prompts);
      opened = view.Prepare();
    }
    QString said;
    for (const auto& msg : env.UI().Messages()) said += QString::fromStdString(msg.text) + " | ";
    context.StopMeasuring();
    {
      const link::TMeasurementPause pause;
      m->Stop();
    }
    QVERIFY2(opened, qPrintable(QString("run %1: %2").arg(run).arg(said)));
  }
}

QTEST_MAIN(SetupViewTest)
#include "SetupViewTest.moc"
