// The session window: the sessions with their values and user actions, and
// the commands on them.
#pragma once

#include <QWidget>

#include "app/gui/GuiContext.h"

namespace tarvio::gui {

class TSessionWindow : public QWidget {
  Q_OBJECT
 public:
  explicit TSessionWindow(TGuiContext& context, QWidget* parent = nullptr);

  // The session of the selected tree node (null: none).
  measure::TSession* SelectedSession() const;

 public slots:
  void NewSession();
  void EditSession();
  void EndSession();
  void EndAllSessions();
  void CheckConnection();
  void OpenConsole();
  void GenerateOfflineMenu();
  void SaveBlocks();

 signals:
  // The user asked to show a value (its ID) in a measurement.
  void ValueToMeasurement(const QString& valueId);

 private:
  TGuiContext& context_;
};

}  // namespace tarvio::gui
