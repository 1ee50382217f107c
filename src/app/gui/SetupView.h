// The setup view: the modal window in which the user works on the
// configuration of one session's instrument. It shows the menu as pages of
// item editor controls (main tabs per top-level item, sub-tabs per group,
// the menu-tree page), stores the edits, imports and exports
// configurations and runs the instrument's configuration commands.
//
// Threads: the view lives on the user-interface thread and never talks to
// the instrument there: reading the menu, storing, importing, exporting,
// the clock, the access re-send and executing items run as jobs (RunJob)
// on a worker with the measurement thread paused; the view walks the menu
// only under the session's menu lock, so the background reader of the
// measurement thread never works on the same menu meanwhile.
#pragma once

#include <QDialog>
#include <QPoint>
#include <QSize>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/gui/GuiContext.h"
#include "config/MenuList.h"
#include "config/RsOverview.h"

class QAction;
class QLabel;
class QScrollArea;
class QSplitter;
class QTabBar;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace tarvio::access {
class IMenuAccessPrompt;
class IPasswordPrompt;
class TMenuAccess;
}  // namespace tarvio::access

namespace tarvio::measure {
class TSession;
class TValueClient;
}  // namespace tarvio::measure

namespace tarvio::gui {

class TItemControl;

namespace setup {

// The program-wide layout parameters of every setup view.
struct TLayoutParams {
  int columnCount = 4;
  int layoutStyle = 0;  // 2: the compact item layout
};
TLayoutParams& Layout();

// The layout parameter's reply (link::ReadSetupLayout): ">" then the 3rd character gives the column count
// (a hexadecimal digit, 0 meaning 10) and the 5th the layout style.
enum class TLayoutReply { Taken, Unreadable, Failed };
TLayoutReply ApplyLayoutReply(const std::string& reply, bool queried, TLayoutParams& params);

// Positions of the controls of a page: the leaves first, then the groups
// on a new row, columnCount per row, x from 8 and y from 8 with 16 between
// (96-dpi pixels).
std::vector<QPoint> ArrangeControls(const std::vector<QSize>& leaves, const std::vector<QSize>& groups,
                                    int columnCount);

// The progress total of a page layout.
int ExpectedItems(const config::TMItemList& items, const config::TMItem* root);

// The clock question: the instrument's clock 60 s or more away from the
// computer's (days since 1899-12-30).
bool ClockDiffers(double instrumentDays, double computerDays);

// The user-menu order editor's rows: the items the table names (entries
// above 0 whose item is in the user menu) in table order, then every other
// function item of the user menu in menu order.
std::vector<int> UserMenuRows(config::TMItemList& items, const config::TMIndexArray& table);
// The table of n entries the rows give (0 where the list is shorter).
config::TMIndexArray UserMenuTable(const std::vector<int>& rows, size_t n);

// What the view's StoredParts bits say.
namespace stored {
constexpr int Menu = 0x1;
constexpr int Tables = 0x2;
constexpr int MfTables = 0x4;
}  // namespace stored

// The import's question when the file holds both parts: the parts ticked
// (0: cancelled).
int ChooseImportParts(QWidget* parent);
// The export's choice: the whole configuration, the menu only or the
// tables only (preselected on the table page); 0: cancelled.
int ChooseExportParts(QWidget* parent, bool tablePage);
// The complete-list window of a list item: every entry, those a dynamic
// list does not enable now greyed.
void ShowCompleteList(QWidget* parent, const config::TMItemList& items, const config::TMItem& item);
// The RS functions of one item (or the general ones) in a table of the
// code, the conditions and the texts, under their headings; modal.
void ShowRsDetail(QWidget* parent, const QString& title, const std::vector<config::TRsDetailRow>& rows);

}  // namespace setup

// The windows the view opens beside it: the instrument properties, the
// RS-function overview and sending a file by e-mail. A command whose hook
// is unset is disabled.
class TTablePage;

struct TSetupHooks {
  std::function<void(measure::TSession&, QWidget* parent)> properties;
  std::function<void(measure::TSession&, QWidget* parent)> rsFunctions;
  std::function<bool(const std::string& file, const std::string& subject)> mail;
};
TSetupHooks& SetupHooks();

struct TSetupPrompts {
  access::IPasswordPrompt* password = nullptr;   // none: the password questions are cancelled
  access::IMenuAccessPrompt* menuAccess = nullptr;  // none: codes cannot be given
};

// The prompts the program's windows pass to the setup view (the access
// dialogs set them; none: the questions are cancelled).
TSetupPrompts& SetupPrompts();

class TSetupView : public QDialog {
  Q_OBJECT
 public:
  enum class TCommand {
    Refresh, RefreshAll, Store, StoreAll, Import, Export, Send, MenuTree, LightMenu, UserMenu, ServiceMenu,
    SetTime, SetDate, SetDateTime, ClearRtc, ClearError, UserMenuOrder, RsFunctions, RsList, Properties, Close
  };

  TSetupView(TGuiContext& context, measure::TSession& session, int startPage, const TSetupPrompts& prompts,
             QWidget* parent = nullptr);
  ~TSetupView() override;

  // Opens the menu access and reads what the first page needs; false when
  // the view cannot be shown (the reason was shown).
  bool Prepare();
  int StoredParts() const { return storedParts_; }

  QAction* Action(TCommand command) const;
  QTabBar* MainTabs() const { return mainTabs_; }
  int MenuTreeTab() const { return menuTreeTab_; }  // -1: none
  int TableTab() const { return tableTab_; }        // -1: none
  TTablePage* TablePage() const { return tablePage_; }
  QTabBar* SubTabs() const { return subTabs_; }
  QTreeWidget* Tree() const { return tree_; }
  QWidget* Page() const { return content_; }
  // The controls directly on the page, in placement order.
  std::vector<TItemControl*> ShownControls() const;
  // The control of an item shown anywhere on the page (null: none).
  TItemControl* ControlOf(int index) const;
  int ShownRoot() const { return shownRoot_; }
  // The value text and the marks of the header.
  QLabel* ValueLabel() const { return valueLabel_; }
  QLabel* StateLabel() const { return stateLabel_; }

  // The commands (also for tests).
  bool CommitPage();
  bool StoreShown(config::TMItem* root);
  void Relayout();
  bool CheckReady();
  bool ConfirmLeave(int kind);
  // A ".csv" file goes into the tables of the shown kind (table editing
  // only); any other file is a configuration file whose parts are asked
  // when it holds both.
  void ImportFile(const std::string& fileName);
  // options: config::cfg_part bits; the tables alone into a ".csv" file are
  // every table of the shown kind.
  void ExportFile(const std::string& fileName, int options);
  // Follows the connection's state (the timer calls it).
  void FollowConnection();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  // The instrument's menu is locked again (on a job) as the view ends.
  void done(int result) override;

 public:
  // Closing: the closing question unless the view must close.
  void reject() override;

 private:
  void BuildWindow();
  void BuildActions();
  void UpdateActions();
  void ReadLayoutParameters();
  void ClockCheck();
  void RebuildPages();
  void ClearPages();
  void ClearLayout();
  void ShowPageContents();
  void BuildTree();
  void Park(TItemControl* control);
  bool Placed(const TItemControl* control) const;
  void LayoutPage(config::TMItem* root);
  bool PlaceItem(config::TMItem& item, QWidget* container, bool onlyDirect, config::TMItem* root);
  void ArrangePage();
  TItemControl* ControlFor(config::TMItem& item, QWidget* container);
  void ShowTablePage();
  void MainTabChanged(int tab);
  void SubTabChanged(int tab);
  void TreeSelectionChanged();
  void RefreshValueDisplay();
  void AccessTick();

  // Long work on a job with the measurement thread paused; false when it
  // failed (shown) or was cancelled.
  bool Work(const QString& title, const std::function<bool(class TJobControl&)>& work);
  // The stale items read again (with invalidate: every item, the edits
  // dropped), on a job.
  bool ReadStale(bool invalidate);

  void DoRefresh();
  void DoRefreshAll();
  void DoStore();
  void DoStoreAll();
  bool StoreAllFromView(int options);
  void DoImport();
  void ImportTablesCsv(const std::string& fileName);
  bool OnTablePage() const;
  // The table page is shown with editable tables (TableAccess 2).
  bool TablesEditable() const;
  void DoExport();
  void DoSend();
  void DoMenuTree();
  void ToggleOption(uint32_t bit);
  void DoClock(bool time, bool date, bool weekday);
  void DoClearRtc();
  void DoClearError();
  void DoUserMenuOrder();
  void ExecuteItem(int index);
  void StoreItem(int index);
  void ShowDetail(int index);
  // The detail window's text of an item (under the menu lock).
  static QString DetailText(const config::TMItem& item);
  void ShowRs(int index);
  void ShowPicture(int index, int entry, bool show);
  void ShowContextMenu(const QPoint& at, int index);

  // The session's menu lock for a walk of the view; nested holds of the
  // user-interface thread count (the lock itself is not recursive).
  class THold {
   public:
    explicit THold(TSetupView& view);
    ~THold();
    THold(const THold&) = delete;
    THold& operator=(const THold&) = delete;

   private:
    TSetupView& view_;
  };
  int lockDepth_ = 0;
  bool working_ = false;  // a job runs: the timers wait

  // Locks the instrument's menu again; failures are logged.
  void CloseAccess();
  bool Online() const;
  bool Connected() const;
  config::TMItemList& Items();

  TGuiContext& context_;
  measure::TSession& session_;
  int startPage_;
  TSetupPrompts prompts_;
  std::unique_ptr<access::TMenuAccess> access_;
  int storedParts_ = 0;
  bool forcedClose_ = false;
  bool storingItem_ = false;
  bool building_ = false;  // tabs are being filled: their changes are not followed
  bool allMenuPage_ = false;
  int shownRoot_ = -1;
  int menuTreeTab_ = -1;
  int tableTab_ = -1;
  int mainTab_ = -1;  // the tab shown (to go back when leaving is refused)
  int subTab_ = -1;
  bool onlyDirect_ = false;
  bool lostShown_ = false;
  std::string productNumber_;
  std::vector<int> shownLeaves_, shownGroups_;
  std::vector<int> tabItems_;     // main tab -> item index (-1 tree, -2 tables)
  std::vector<int> subTabItems_;  // sub tab -> item index
  std::map<int, TItemControl*> controls_;  // by item index; owned by their containers
  std::vector<QAction*> actions_;
  QLabel* nameLabel_ = nullptr;
  QLabel* stateLabel_ = nullptr;
  // The menu as read has a clear-error item (written on the opening job,
  // read afterwards on this thread).
  bool menuClearsError_ = true;
  QWidget* parking_ = nullptr;  // hidden: the controls not on the page
  QLabel* idLabel_ = nullptr;
  QLabel* valueLabel_ = nullptr;
  QLabel* tareMark_ = nullptr;
  std::vector<QLabel*> limitMarks_;
  QTabBar* mainTabs_ = nullptr;
  QTabBar* subTabs_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QSplitter* split_ = nullptr;
  QWidget* content_ = nullptr;
  TTablePage* tablePage_ = nullptr;  // made when its tab is first shown
  QLabel* picture_ = nullptr;
  QTimer* accessTimer_ = nullptr;
  QTimer* valueTimer_ = nullptr;
  QTimer* connectionTimer_ = nullptr;
  std::unique_ptr<measure::TValueClient> valueClient_;
  double scale_ = 1.0;
};

// Runs the setup view of a session after the access checks; returns the
// StoredParts bits (0 when it did not open).
int ShowSetup(TGuiContext& context, measure::TSession& session, int startPage, const TSetupPrompts& prompts,
              QWidget* parent);

}  // namespace tarvio::gui
