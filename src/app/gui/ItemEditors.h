// The editor control of one menu item in the setup view: a frame for a
// group (its children inside, lighter the deeper it lies), or for a function
// item its title, an editor suited to its function type and a row of small
// buttons for its rights and helpers. The control writes the user's input
// into the item, marks it changed and refuses numbers it cannot take; it
// never talks to the instrument: what needs the instrument (executing an
// action, setting the clock, storing) goes to the view through its signals.
//
// The rules an editor follows are plain functions below, so that they can
// be checked without a window.
#pragma once

#include <QFrame>
#include <QPointer>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/ItemEdits.h"
#include "config/MenuList.h"

class QAbstractButton;
class QLabel;
class QLineEdit;
class QTableWidget;
class QToolButton;
class QWidget;

namespace tarvio::config {
class TSessionConfig;
}
namespace tarvio::link {
class TQXComm;
}

namespace tarvio::gui {

namespace editor {

// A number typed into an edit box, checked against the item's limits.
struct TNumberInput {
  bool ok = false;
  float value = 0;
  uint32_t errorId = 0;  // 0x5030003 unreadable, 0x5030004 out of range, 0x5030015 packed out of range
  std::string error;     // the formatted message
};
// Plain numbers: empty gives 0; a value just outside a limit (within
// max(1e-4 x the smaller magnitude, 1e-4)) takes the limit exactly.
TNumberInput ReadNumberInput(const config::TMItem& item, const std::string& text, char decimalSeparator);
// Packed time and date values (ScaleMode 4).
struct TPackedInput {
  bool ok = false;
  uint32_t value = 0;
  uint32_t errorId = 0;
  std::string error;
};
TPackedInput ReadPackedInput(const config::TMItem& item, const std::string& text);
// What the edit box shows after a number was taken: the number text, and
// for a Date/Time/Day item without the unpadded format bit a single
// character with a leading "0".
std::string ShownNumberText(const config::TMItem& item, float value, char decimalSeparator);
// A key typed into a number editor: the character to insert (the decimal
// separator for '.'), or 0 when the key is refused.
char NumberKey(char typed, char decimalSeparator);

// The level the access-level button sets after level (levels 4 and 5
// stay).
int NextLevel(uint8_t functionType, int level);
// The fill of a group's frame: 0xBFBFBF + level x 0x101010 per channel.
uint32_t GroupGrey(int level);
// The icon resource name of an access level.
const char* LevelIcon(int level);

// PID program tables (type 0x32).
inline constexpr int kPidRows = 64;
struct TPidRow {
  std::string command;  // the entry text of the command
  std::string value;    // a number ("%.3f" when read)
  std::string time;     // hh:mm:ss
};
// The program number P from the last three characters of the item's Name
// (left-trimmed); -1 when they are not a number.
int PidProgramNumber(const std::string& name);
// The rows of 16 hexadecimal digits read from the instrument shown as
// grid rows; repaired is set when a row had to be mended.
std::vector<TPidRow> PidRowsFromCommands(const config::TMItem& item, bool& repaired);
// The command sequence that stores the grid (link::PidProgramCommands of
// the rows as steps). On the first invalid row: empty, with
// badRow (0-based) and badColumn (1 command, 2 value, 3 time).
struct TPidBuild {
  std::vector<std::string> commands;
  int badRow = -1;
  int badColumn = -1;
  bool badProgram = false;
};
TPidBuild BuildPidCommands(const config::TMItem& item, const std::vector<TPidRow>& rows);
// Reads the program memory of the table's program (two blocks of 32 rows)
// into the item's Commands; false when a read failed. On a job's worker.
bool ReadPidProgram(link::TQXComm& comm, config::TMItem& item);

}  // namespace editor

// What a control needs of its view.
struct TEditorContext {
  // The session's configuration: the items are read and changed under its
  // menu lock. Without one (a menu no background reader touches) items.
  config::TSessionConfig* config = nullptr;
  config::TMItemList* items = nullptr;
  bool online = false;     // a connected online session: the instrument's buttons work
  bool offline = false;    // an off-line session: nothing is stored
  bool compact = false;    // LayoutStyle 2: no rights, "RS >>" and "?" buttons
  bool loggedData = false; // the instrument has logged-data memory (clock items get "SET")
  double scale = 1.0;      // device pixels per 96-dpi pixel
};

class TItemControl : public QFrame {
  Q_OBJECT
 public:
  TItemControl(const TEditorContext& context, config::TMItem& item, QWidget* parent);
  ~TItemControl() override;

  int Index() const { return index_; }
  bool IsGroupControl() const { return group_; }
  // Rights, enabled state and icons from the item; a group refreshes its
  // children's controls instead.
  void RefreshControl();
  // The item's value into the editor.
  void ShowValue();
  // Takes a typed number into the item; false (the error shown, the focus
  // back in the editor) when it is refused. Only numbers are taken here.
  bool CommitEditor(bool changedOnly);
  // The editor widget (none for items without one) and, for tests, the
  // buttons.
  QWidget* Editor() const { return editor_; }
  QToolButton* StoreButton() const { return storeButton_; }
  QToolButton* LevelButton() const { return levelButton_; }
  QToolButton* LightButton() const { return lightButton_; }
  QAbstractButton* ExecuteButton() const { return executeButton_; }
  QTableWidget* PidGrid() const { return pidGrid_; }
  // The PID grid's command sequence into the item (false: refused, the
  // message shown and the cell current).
  bool BuildPidTable();
  // The control's item, or none when it is gone from the menu; call it
  // under the menu lock (Hold) and use the item only while it holds.
  config::TMItem* Item() const;
  [[nodiscard]] config::TItemEdits::THold Hold() const { return edits_.Hold(); }

 signals:
  void ValueChanged(int index);
  void DetailRequested(int index);
  void RsRequested(int index);
  void ClockRequested(int index);
  void StoreRequested(int index);
  void ExecuteRequested(int index);
  void PictureRequested(int index, int entry, bool show);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void Build(config::TMItem& item);
  QWidget* MakeEditor(config::TMItem& item);
  QWidget* MakeNumberEditor(config::TMItem& item);
  QWidget* MakeListEditor(config::TMItem& item);
  QWidget* MakePidEditor(config::TMItem& item);
  void MakeButtons(config::TMItem& item, QWidget* row);
  void Changed();
  // After a value was proposed: Changed, or the refusal shown.
  void Taken(const config::TVerdict& verdict);
  void ShowPidRows(config::TMItem& item);
  int Px(int px) const;

  TEditorContext context_;
  config::TItemEdits edits_;  // every read and change of the item
  int index_;
  bool group_ = false;
  bool built_ = false;
  QLabel* title_ = nullptr;
  QWidget* editor_ = nullptr;
  QLineEdit* numberEdit_ = nullptr;
  QLineEdit* textEdit_ = nullptr;
  std::vector<QAbstractButton*> entryButtons_;  // radio, action-list or check-box rows
  std::vector<int> entryNumbers_;
  QTableWidget* pidGrid_ = nullptr;
  QAbstractButton* executeButton_ = nullptr;
  QToolButton* levelButton_ = nullptr;
  QToolButton* lightButton_ = nullptr;
  QToolButton* rsButton_ = nullptr;
  QToolButton* setButton_ = nullptr;
  QToolButton* helpButton_ = nullptr;
  QToolButton* storeButton_ = nullptr;
  QLabel* flag_ = nullptr;
  bool showing_ = false;  // ShowValue is filling the editor: no change is noted
};

}  // namespace tarvio::gui
