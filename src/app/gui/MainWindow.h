// The main window: the frame of every other window (session window,
// measurement windows, the measurement manager, the log window), the
// start-up, the orderly shutdown and the menu commands.
//
// Threads: the main window and its children live on the user-interface
// thread; long commands go through RunJob.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QPoint>
#include <QSize>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/common/FirmwareStart.h"
#include "app/gui/GuiContext.h"

class QMdiArea;
class QMdiSubWindow;
class QMenu;
class QAction;
class QTimer;

namespace tarvio::access {
class IPasswordPrompt;
class IMenuAccessPrompt;
}

namespace tarvio::gui {

class TSessionWindow;
class TMeasurementWindow;
class TMeasurementManagerWindow;
class TLogWindow;

class TMainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit TMainWindow(TGuiContext& context, QWidget* parent = nullptr);
  ~TMainWindow() override;

  QMdiArea* Area() const { return area_; }
  // The session window, opened when needed.
  TSessionWindow& Sessions();

  // Start-up, once, after the window was shown: the placement, the start
  // parameters (a firmware file: the upload, then the window closes), else
  // the update notice and the workspace start-up. args: the start
  // parameters without the program name.
  void SetStartArguments(std::vector<std::string> args) { startArgs_ = std::move(args); }
  // A workspace to load at start in place of the start-up rule.
  void SetStartWorkspace(const std::string& path) { startWorkspace_ = path; }
  void StartUp();
  // What the start parameters said (after StartUp).
  const app::TFirmwareStart& FirmwareStart() const { return firmwareStart_; }
  // The firmware mode's work: by default the firmware dialog with the file
  // and the run flag (tests put their own).
  std::function<void(const std::string& file, bool run)> RunFirmwareMode;
  // How a list of errors is shown (a title and the lines): by default one
  // list dialog (tests put their own).
  std::function<void(const QString& title, const QStringList& lines)> ShowErrorList;

  // The placement under "LTMain": four integers, -1 in any of them
  // maximizes; all four -1 are stored for a maximized window.
  void RestorePlacement();
  void StorePlacement();

  // Windows.
  TMeasurementWindow* NewMeasurementWindow();
  // A measurement window showing measurement: the active one brought to
  // front and switched, else a new one.
  TMeasurementWindow* ShowInMeasurementWindow(measure::TMeasurement* measurement);
  TMeasurementManagerWindow& MeasurementManager();
  TLogWindow& OpenLog();
  std::vector<TMeasurementWindow*> MeasurementWindows() const;
  // Closes every child window; false when one refused (it stays open).
  bool CloseChildWindows();

  // Workspace commands: a load that replaces the open sessions (asks first
  // when sessions are open) and shows its errors in one list; true when it
  // loaded (in whole or in part).
  bool LoadWorkspaceFile(const std::string& name);
  bool SaveWorkspaceFile(const std::string& name);
  // The autosave: at once, or (Later) once the current events are handled,
  // so that a burst of notifications saves once.
  void Autosave();
  void AutosaveLater();

  // Closes without the confirmation (the test option's quit).
  void CloseWithoutConfirmation();
  // Captions and menus from the language file.
  void Retranslate();

  // The about box's version line: "%s %d.%d.%d", or "%s %d.%d" when the
  // release number is 0.
  static QString VersionText(const QString& label, int major, int minor, int release);

 signals:
  // The start-up is over: the workspace restored and shown.
  void StartedUp();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  class TWindowsSection;
  struct TText {
    QObject* object;  // a QMenu or a QAction
    uint32_t id;
    const char* english;
  };

  void BuildMenus();
  QMenu* Menu(uint32_t id, const char* english);
  QAction* Command(QMenu* menu, uint32_t id, const char* english, std::function<void()> run);
  void StartWorkspace();
  void ShowLoadErrors(const measure::TWorkspaceLoad& load);
  // A child window of size, at a place in the area (negative: the area's
  // choice), shown maximized when the others are.
  QMdiSubWindow* AddChild(QWidget* widget, QSize size, QPoint at = QPoint(-1, -1));
  QMenu* BuildWindowMenu();
  TMeasurementWindow* ActiveMeasurementWindow() const;
  void WriteWindows(pugi::xml_node parent) const;
  void ReadWindows(const pugi::xml_node& parent, const std::string& origin, std::vector<std::string>& errors);

  // Commands.
  void SettingsCommand();
  void OpenMeasurementCommand();
  void SaveMeasurementCommand(bool askName);
  void CloseMeasurementCommand();
  void ExportRecordingCommand();
  void GenerateCommand();
  void LoadWorkspaceCommand();
  void SaveWorkspaceCommand();
  void FirmwareCommand();
  void UpdateDatabaseCommand();
  void UpdateCommand();
  void ScriptShellCommand();
  void InstallPackageCommand();
  void AboutCommand();
  // The unblock command is offered while the program's protection is in force.
  void UpdateUnblock();
  void WireSetupView();

  TGuiContext& context_;
  QMdiArea* area_ = nullptr;
  QPointer<TSessionWindow> sessions_;
  QPointer<TMeasurementManagerWindow> manager_;
  QPointer<TLogWindow> log_;
  std::vector<TText> texts_;
  std::unique_ptr<TWindowsSection> windowsSection_;
  QTimer* autosaveTimer_ = nullptr;
  bool autosavePending_ = false;
  std::vector<std::string> startArgs_;
  std::string startWorkspace_;
  app::TFirmwareStart firmwareStart_;
  bool startedUp_ = false;
  // The workspace start-up ran: only then does closing autosave (a run in
  // firmware mode, or one that ended before, has no workspace to keep).
  bool workspaceStarted_ = false;
  bool confirmExit_ = true;
  bool closing_ = false;
  // The program's password dialog, kept for the run (it counts the wrong
  // passwords of the run).
  std::unique_ptr<access::IPasswordPrompt> passwordPrompt_;
  std::unique_ptr<access::IMenuAccessPrompt> menuAccessPrompt_;
  QAction* unblock_ = nullptr;
};

}  // namespace tarvio::gui
