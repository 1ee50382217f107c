// The program's protection in the desktop program: the password dialog
// that a protected function asks through before it runs.
#pragma once

#include <QDialog>
#include <cstdint>

class QCheckBox;
class QLabel;
class QLineEdit;

namespace tarvio::gui {

// One question of the password dialog (the request's title, the function
// line, the password typed hidden, "unblock all" when offered).
class TPasswordDialog : public QDialog {
  Q_OBJECT
 public:
  TPasswordDialog(const QString& title, const QString& objectLine, bool offersUnblockAll, QWidget* parent = nullptr);
  QLineEdit* PasswordEdit() const { return password_; }
  QCheckBox* UnblockAllBox() const { return unblockAll_; }

 private:
  QLineEdit* password_ = nullptr;
  QCheckBox* unblockAll_ = nullptr;
};

// True when the function may run: not protected, unlocked in this run, or
// the password given in the dialog. The record is read on the first
// question of the run. False: the caller does nothing.
bool CheckProgramRight(QWidget* parent, uint32_t right);

}  // namespace tarvio::gui
