// The table page: one linearization table of the instrument at a time in a
// two-column grid (X, Y) beside a plot of its curve, the list of tables, the
// table protection buttons, and the commands store, store all, clear, clear
// all, rename and refresh. The instrument's MF tables get a second tab.
//
// Threads: the page lives on the user-interface thread. Everything that
// talks to the instrument (loading the lists, reading a table, storing,
// the table protection) runs as a job with the measurement thread paused
// and the session's menu lock held; the page only shows the lists that the
// session's configuration keeps (config::TSessionTables).
#pragma once

#include <QDialog>
#include <QWidget>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "config/SessionTables.h"

class QAction;
class QComboBox;
class QLabel;
class QTabBar;
class QTableWidget;
class QToolButton;
class QToolBar;

namespace tarvio::config {
class TSessionConfig;
}
namespace tarvio::access {
class IMenuAccessPrompt;
class TMenuAccess;
}

namespace tarvio::gui {

// The curve of a table: X against Y, the points marked.
class TTablePlot : public QWidget {
  Q_OBJECT
 public:
  explicit TTablePlot(QWidget* parent = nullptr);
  void SetPoints(std::vector<std::pair<double, double>> points);
  const std::vector<std::pair<double, double>>& Points() const { return points_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<std::pair<double, double>> points_;
};

class TTablePage : public QWidget {
  Q_OBJECT
 public:
  // level: the access level the instrument's menu access granted (-1 none).
  TTablePage(config::TSessionConfig& config, int32_t level, QWidget* parent = nullptr);
  ~TTablePage() override;

  // Entering the page: the table protection asked and the tables of the
  // kind last shown loaded; false when no list could be shown.
  bool Enter();
  // Leaving: the grid must be taken over (false keeps the page).
  bool Leave();

  // The commands. The stores return what was stored (0x2 regular tables,
  // 0x4 MF tables).
  int StorePage();
  int StoreAll();
  void StoreShown() { StorePage(); }
  void StoreEverything() { StoreAll(); }
  void ClearTable();
  void ClearAllTables();
  void RenameTable(const QString& name = {});
  void RefreshTable();
  // Inside the setup view, whose own commands (F5, Ctrl+W, Ctrl+Shift+W)
  // reach the page: the page's keys are dropped so that no key means two
  // commands there.
  void DropShortcuts();
  // The lists of every kind the instrument has, loaded when not yet (an
  // import or export needs them all); false when the regular list cannot be
  // read.
  bool EnsureLoaded();
  // The tables were changed outside the grid (an import): the marks and the
  // shown table again.
  void ShowAgain();
  // The shown kind and table.
  bool SelectKind(config::TTableKind kind);
  bool SelectTable(int t);

  // For the windows around it and tests.
  config::TTableKind Kind() const { return kind_; }
  int SelectedTable() const;
  config::TTableAccess Access() const { return access_; }
  bool TablesModified() const { return tablesModified_; }
  bool AccessModified() const { return accessModified_; }
  QTableWidget* Grid() const { return grid_; }
  QComboBox* TableList() const { return tables_; }
  TTablePlot* Plot() const { return plot_; }
  QLabel* StateLabel() const { return state_; }
  QLabel* CapacityLabel() const { return capacity_; }
  QToolButton* Level1Button() const { return level1_; }
  QToolButton* Level2Button() const { return level2_; }
  QTabBar* KindTabs() const { return kindTabs_; }
  enum class TCommand { Store, StoreAll, Clear, ClearAll, Rename, Refresh };
  QAction* Action(TCommand command) const;
  // Takes the grid over (strict: as on leaving or storing); false shows why
  // and puts the cursor on the offending cell.
  bool CommitGrid(bool strict);
  // A job of the page talks to the instrument now.
  bool Busy() const { return busy_ > 0; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Runs work on a job with the measurement thread paused and the menu
  // lock held; false when it failed (the job showed why).
  bool Talk(const QString& title, const std::function<bool()>& work);
  void ShowTableAccess(int32_t value);
  void ShowTable();
  void MarkEdited();
  void RefreshMarks();
  void UpdatePlot();
  void UpdateAccessButtons();
  void CellChanged();
  void StoreTableAccess();
  std::vector<config::TGridRow> GridRows() const;
  link::TLinTab* Shown();
  config::TSessionTables& Tables();

  config::TSessionConfig& config_;
  int32_t level_;
  config::TTableKind kind_ = config::TTableKind::None;
  int selected_[3] = {0, 0, 0};  // by kind
  config::TTableAccess access_ = config::TTableAccess::Hidden;
  int32_t accessValue_ = -1;     // the instrument's protection value (-1 none)
  bool hiddenForLevel2_ = false;
  uint8_t level1Bits_ = 0;
  bool tablesModified_ = false;
  bool accessModified_ = false;
  bool regularLoaded_ = false;
  bool mfLoaded_ = false;
  bool filling_ = false;
  int busy_ = 0;

  QTabBar* kindTabs_ = nullptr;
  QComboBox* tables_ = nullptr;
  QToolButton* rename_ = nullptr;
  QToolButton* level1_ = nullptr;
  QToolButton* level2_ = nullptr;
  QLabel* number_ = nullptr;
  QLabel* capacity_ = nullptr;
  QLabel* state_ = nullptr;
  QTableWidget* grid_ = nullptr;
  TTablePlot* plot_ = nullptr;
  QToolBar* toolBar_ = nullptr;
  std::vector<QAction*> actions_;
};

// The table page in a window of its own, opened from the session window:
// the menu access is asked first (and the menu locked again on closing),
// and the page is left only when its grid is taken over.
class TTableDialog : public QDialog {
  Q_OBJECT
 public:
  TTableDialog(config::TSessionConfig& config, int32_t level, QWidget* parent = nullptr);
  TTablePage* Page() const { return page_; }
  void reject() override;

 private:
  TTablePage* page_ = nullptr;
};

// The command of the session window: the right of the setup, the menu
// access, the table window. False when it did not open.
bool OpenTableWindow(config::TSessionConfig& config, QWidget* parent);

}  // namespace tarvio::gui
