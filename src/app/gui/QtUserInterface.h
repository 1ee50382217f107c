// The user-interface interface of core as Qt dialogs: message boxes,
// questions and the wait window. Callable from any thread: a call from a
// worker is carried out on the user-interface thread and waited for.
#pragma once

#include <QWidget>

#include "core/UserInterface.h"

namespace tarvio::gui {

class TQtUserInterface : public core::TWaitState {
 public:
  explicit TQtUserInterface(QWidget* parent = nullptr) : parent_(parent) {}
  void SetParent(QWidget* parent) { parent_ = parent; }

  void ShowMessage(core::TMessageKind kind, const std::string& text) override;
  core::TAnswer AskQuestion(const std::string& text, core::TButtons buttons) override;

 private:
  QWidget* parent_;
};

}  // namespace tarvio::gui
