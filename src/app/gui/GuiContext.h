// The models the desktop windows show, one set for the program run: the
// session manager, the measurement manager, the measurement thread and the
// workspace. The context and everything it owns live on the user-interface
// thread; the measurement thread polls the sessions (see ARCHITECTURE.md for
// the locks), and windows read values only on their timers, never from the
// measurement thread.
#pragma once

#include <QObject>
#include <memory>

#include "measure/Measurement.h"
#include "measure/MeasurementThread.h"
#include "measure/Session.h"
#include "measure/Workspace.h"

namespace tarvio::gui {

// What the windows tell each other (the broadcast messages of a desktop
// program): emitted on the user-interface thread only.
class TGuiEvents : public QObject {
  Q_OBJECT
 signals:
  // Sessions were added, edited or ended.
  void SessionsChanged();
  // A measurement notification (measure::msrnote code, measurement number).
  void MeasurementChanged(int code, int number);
  // Something the workspace keeps changed: the main window autosaves.
  void AutosaveRequested();
  // The settings dialog was confirmed (the language among them): captions,
  // menus and formats are read again.
  void SettingsChanged();
};

class TGuiContext {
 public:
  // dataFolder: where workspaces live (the application's data folder when
  // empty).
  explicit TGuiContext(const std::string& dataFolder = "");
  ~TGuiContext();
  TGuiContext(const TGuiContext&) = delete;
  TGuiContext& operator=(const TGuiContext&) = delete;

  measure::TSessionManager& Sessions() { return *sessions_; }
  measure::TMsrManager& Measurements() { return *measurements_; }
  measure::TWorkspace& Workspace() { return *workspace_; }
  TGuiEvents& Events() { return events_; }

  // The measurement thread: started and stopped through the pause counter
  // (Start/Stop count like the pauses of the desktop program).
  void StartMeasuring();
  void StopMeasuring();
  bool Measuring() const;

 private:
  TGuiEvents events_;
  std::unique_ptr<measure::TSessionManager> sessions_;
  std::unique_ptr<measure::TMsrManager> measurements_;
  std::unique_ptr<measure::TMeasurementsSection> measurementsSection_;
  std::unique_ptr<measure::TWorkspace> workspace_;
  std::unique_ptr<measure::TMeasureThread> thread_;
};

}  // namespace tarvio::gui
