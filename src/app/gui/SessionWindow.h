// The session window: the sessions with their values and user actions, and
// the commands on them.
#pragma once

#include <QWidget>
#include <map>
#include <memory>
#include <string>

#include "app/gui/GuiContext.h"
#include "link/RtcData.h"

class QAction;
class QTimer;
class QToolBar;
class QTreeWidget;
class QTreeWidgetItem;

namespace tarvio::gui {

class TSessionTree;
class TTreeWatcher;

class TSessionWindow : public QWidget {
  Q_OBJECT
 public:
  explicit TSessionWindow(TGuiContext& context, QWidget* parent = nullptr);
  ~TSessionWindow() override;

  // The session of the selected tree node (null: none).
  measure::TSession* SelectedSession() const;

  // The tree (for tests) and the value ID of the selected value node ("":
  // none).
  QTreeWidget* Tree() const;
  QString SelectedValueId() const;
  // The name of the selected user action node ("": none).
  QString SelectedActionName() const;
  // Selects the node of a session.
  void SelectSession(int32_t id);
  // Reads the values again now (the timer does it every refresh period).
  void Refresh();
  // The commands' actions, for menus of the main window and tests.
  enum class TCommand { New, Edit, End, EndAll, Check, Console, GenerateMenu, SaveBlocks, ReadRtc, ClearRtc,
                        AddChannel, AddAction, RunAction, ShowInMeasurement, Setup, Tables, Properties, RsFunctions, RemoveUserScript };
  QAction* Action(TCommand command) const;

  void Retranslate();

 public slots:
  void NewSession();
  void EditSession();
  void EndSession();
  void EndAllSessions();
  void CheckConnection();
  void OpenConsole();
  void GenerateOfflineMenu();
  void SaveBlocks();
  void ReadRtcData();
  void ClearRtcMemory();
  // The script shell for the selected session (its connection and port
  // for the scripts), or one of the scripts the description database
  // lists for its instrument (by key: run at once, closed at its end).
  void RunScriptShell(const QString& scriptKey = QString());
  // User channels and user actions of the selected online session.
  void AddUserChannel();
  void AddUserAction();
  void RunUserAction();
  // The setup view of the selected session.
  void OpenSetup();
  // The instrument's windows of the selected online session.
  void OpenTables();
  void OpenProperties();
  void OpenRsFunctions();
  // Removes the user channel or user action of the selected node.
  void RemoveUserScript();

 signals:
  // The user asked to show a value (its ID) in a measurement.
  void ValueToMeasurement(const QString& valueId);

 private:
  // The dialog of a session; true when confirmed.
  bool RunSessionDialog(measure::TSession* session, int32_t& createdId);
  void Rebuild();
  // Keeps one client on every value the tree shows, so the measurement
  // thread polls it; drops the clients of values that are gone.
  void Watch();
  void DropWatchers();
  void UpdateTexts();
  void UpdateEnabling();
  void ShowContextMenu(const QPoint& at);
  void SessionsChanged(bool autosave);
  measure::TValueProvider* SelectedUserChannel() const;

  TGuiContext& context_;
  TSessionTree* tree_ = nullptr;
  QToolBar* toolBar_ = nullptr;
  QTimer* timer_ = nullptr;
  std::vector<QAction*> actions_;
  std::vector<uintptr_t> shape_;  // what the tree was built from: IDs and objects
  std::map<std::string, std::unique_ptr<TTreeWatcher>> watchers_;  // by value ID
  // One RTC download per session (by its ID) over the connection it was
  // made for: it keeps the last times of a cleared log, so that the
  // equal-second repair holds across downloads.
  struct TRtcOf {
    link::TQXComm* comm = nullptr;
    std::unique_ptr<link::TRtcDownload> download;
  };
  std::map<int32_t, TRtcOf> rtc_;
  link::TRtcDownload& RtcDownloadOf(const measure::TSession& session, link::TQXComm& comm);
  // While a dialog or a job works on a session (its link, its providers),
  // the tree is not read: the work may run on a job's worker.
  int frozen_ = 0;
  struct TFreeze {
    explicit TFreeze(int& n) : n_(n) { ++n_; }
    ~TFreeze() { --n_; }
    int& n_;
  };
};

}  // namespace tarvio::gui
