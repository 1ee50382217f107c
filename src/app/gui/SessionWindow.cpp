#include "app/gui/SessionWindow.h"

namespace tarvio::gui {

TSessionWindow::TSessionWindow(TGuiContext& context, QWidget* parent) : QWidget(parent), context_(context) {}

measure::TSession* TSessionWindow::SelectedSession() const { return nullptr; }
void TSessionWindow::NewSession() {}
void TSessionWindow::EditSession() {}
void TSessionWindow::EndSession() {}
void TSessionWindow::EndAllSessions() {}
void TSessionWindow::CheckConnection() {}
void TSessionWindow::OpenConsole() {}
void TSessionWindow::GenerateOfflineMenu() {}
void TSessionWindow::SaveBlocks() {}

}  // namespace tarvio::gui
