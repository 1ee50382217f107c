#include "app/gui/MeasurementWindow.h"

namespace tarvio::gui {

TMeasurementWindow::TMeasurementWindow(TGuiContext& context, QWidget* parent) : QWidget(parent), context_(context) {}
void TMeasurementWindow::ShowMeasurement(measure::TMeasurement*) {}
measure::TMeasurement* TMeasurementWindow::ShownMeasurement() const { return nullptr; }
void TMeasurementWindow::SaveSettings(pugi::xml_node) const {}
void TMeasurementWindow::LoadSettings(pugi::xml_node, const std::string&, std::vector<std::string>&) {}
bool TMeasurementWindow::SavePicture(const QString&, QString* error) {
  if (error) *error = "no graphs";
  return false;
}

TMeasurementManagerWindow::TMeasurementManagerWindow(TGuiContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {}

measure::TMeasurement* AddValueToMeasurement(TGuiContext&, const QString&, QWidget*) { return nullptr; }

}  // namespace tarvio::gui
