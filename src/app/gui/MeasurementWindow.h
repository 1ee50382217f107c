// A measurement window (graphs, indicators or a table of one measurement of
// the manager, one tab per measurement) and the measurement manager window.
#pragma once

#include <QString>
#include <QWidget>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "app/gui/GuiContext.h"

namespace tarvio::gui {

class TMeasurementWindow : public QWidget {
  Q_OBJECT
 public:
  explicit TMeasurementWindow(TGuiContext& context, QWidget* parent = nullptr);

  // Selects the tab of measurement (null: the first).
  void ShowMeasurement(measure::TMeasurement* measurement);
  measure::TMeasurement* ShownMeasurement() const;

  // The window's settings as the workspace's "Measurement" element of
  // "Windows" (the placement is the main window's business: it passes the
  // child window's geometry).
  void SaveSettings(pugi::xml_node element) const;
  void LoadSettings(pugi::xml_node element, const std::string& origin, std::vector<std::string>& errors);

  // The graphs of the shown measurement as a PNG file.
  bool SavePicture(const QString& path, QString* error);

 private:
  TGuiContext& context_;
};

class TMeasurementManagerWindow : public QWidget {
  Q_OBJECT
 public:
  explicit TMeasurementManagerWindow(TGuiContext& context, QWidget* parent = nullptr);

 signals:
  // The user asked to show a measurement in a measurement window.
  void OpenRequested(measure::TMeasurement* measurement);

 private:
  TGuiContext& context_;
};

// The session window's command to show a value in a measurement: the user
// chooses a measurement that has it, another one or a new one (created
// recording); the value is added and a measurement window shows it (the
// measurement to show is returned; null when the user cancelled or may not).
measure::TMeasurement* AddValueToMeasurement(TGuiContext& context, const QString& valueId, QWidget* parent);

}  // namespace tarvio::gui
