#include "app/gui/QtUserInterface.h"

#include <QMessageBox>

#include "app/gui/GuiText.h"

namespace tarvio::gui {

void TQtUserInterface::ShowMessage(core::TMessageKind kind, const std::string& text) {
  const QString caption = Tx(0x2000000, "Tarvio");
  switch (kind) {
    case core::TMessageKind::Error: QMessageBox::critical(parent_, caption, Q(text)); break;
    case core::TMessageKind::Warning: QMessageBox::warning(parent_, caption, Q(text)); break;
    default: QMessageBox::information(parent_, caption, Q(text)); break;
  }
}

core::TAnswer TQtUserInterface::AskQuestion(const std::string& text, core::TButtons buttons) {
  QMessageBox::StandardButtons b = QMessageBox::Yes | QMessageBox::No;
  if (buttons == core::TButtons::Ok) b = QMessageBox::Ok;
  if (buttons == core::TButtons::OkCancel) b = QMessageBox::Ok | QMessageBox::Cancel;
  if (buttons == core::TButtons::YesNoCancel) b |= QMessageBox::Cancel;
  switch (QMessageBox::question(parent_, Tx(0x2000000, "Tarvio"), Q(text), b)) {
    case QMessageBox::Ok: return core::TAnswer::Ok;
    case QMessageBox::Yes: return core::TAnswer::Yes;
    case QMessageBox::No: return core::TAnswer::No;
    default: return core::TAnswer::Cancel;
  }
}

}  // namespace tarvio::gui
