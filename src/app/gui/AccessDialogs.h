// The access-control windows: the password dialog of the program's
// protection, the instrument's menu access dialog, the access setup dialog,
// and the main window's unblock and start checks over them.
//
// Threads: the dialogs live on the user-interface thread. The prompts may
// be asked from a job's worker (the menu access runs there, since it talks
// to the instrument): the question is then the job's queued question
// (AskUser), asked with the job's progress dialog out of the way.
#pragma once

#include <QDialog>
#include <memory>
#include <optional>

#include "access/MenuAccess.h"
#include "access/Protection.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;

namespace tarvio::gui {

// One question of the password dialog: the title, the object line, the
// hidden password and, for a single function, the unblock-all choice.
class TPasswordDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TPasswordDialog(const access::TPasswordRequest& request, QWidget* parent = nullptr);
  access::TPasswordAnswer Answer() const;

  QLineEdit* PasswordEdit() const { return password_; }
  QCheckBox* UnblockAllBox() const { return unblockAll_; }
  QLabel* ObjectLabel() const { return object_; }

 private:
  QLineEdit* password_ = nullptr;
  QCheckBox* unblockAll_ = nullptr;
  QLabel* object_ = nullptr;
};

// The instrument's menu access dialog: the light/profi menu with its
// four-digit code (the default) or the user menu, and the tries line.
class TMenuAccessDialog : public QDialog {
  Q_OBJECT
 public:
  TMenuAccessDialog(int32_t accessValue, const QString& triesLine, QWidget* parent = nullptr);
  access::TMenuAccessChoice Choice() const;

  QRadioButton* LightMenuButton() const { return light_; }
  QRadioButton* UserMenuButton() const { return user_; }
  QLineEdit* CodeEdit() const { return code_; }
  QLabel* TriesLabel() const { return tries_; }

 private:
  void Follow();

  QRadioButton* light_ = nullptr;
  QRadioButton* user_ = nullptr;
  QLineEdit* code_ = nullptr;
  QLabel* codeLabel_ = nullptr;
  QLabel* tries_ = nullptr;
};

// The prompts the access library asks through; each question opens its
// dialog over parent (over the asking job's window when asked from a job).
std::unique_ptr<access::IPasswordPrompt> MakePasswordDialog(QWidget* parent);
std::unique_ptr<access::IMenuAccessPrompt> MakeMenuAccessDialog(QWidget* parent);

// True when a protected function may run: not protected, unlocked in this
// run, or the password given (through the program's prompt, or a dialog
// over parent when none is set). A record not in force is read first, so a
// window opened before the start-up check asks too. False: the caller does
// nothing.
bool CheckProgramRight(QWidget* parent, uint32_t right);

// The access setup dialog over a protection: the whole-program box, the
// list of functions (the access setup always ticked), the password fields
// (behind the change-password box once a password exists). Inert, with a
// warning, where the access record cannot be written.
class TAccessSetupDialog : public QDialog {
  Q_OBJECT
 public:
  TAccessSetupDialog(access::TProgramProtection& protection, QWidget* parent = nullptr);

  QCheckBox* WholeProgramBox() const { return wholeProgram_; }
  QListWidget* RightsList() const { return rights_; }
  QCheckBox* ChangePasswordBox() const { return changePassword_; }
  QLineEdit* PasswordEdit() const { return password_; }
  QLineEdit* PasswordAgainEdit() const { return again_; }
  QPushButton* OkButton() const { return ok_; }
  QLabel* WarningLabel() const { return warning_; }
  // The functions the dialog would protect now.
  std::vector<uint32_t> ChosenRights() const;

  void accept() override;

 private:
  void Follow();
  void SelectAll(bool on);

  access::TProgramProtection& protection_;
  QCheckBox* wholeProgram_ = nullptr;
  QListWidget* rights_ = nullptr;
  QPushButton* selectAll_ = nullptr;
  QPushButton* unselectAll_ = nullptr;
  QCheckBox* changePassword_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLineEdit* again_ = nullptr;
  QPushButton* ok_ = nullptr;
  QLabel* warning_ = nullptr;
  bool inert_ = false;
};

// The main window's commands. The access setup asks for the right of the
// access setup first; true when the protection was changed. The unblock
// command asks for the password of everything; true when unblocked.
bool RunAccessSetup(access::TProgramProtection& protection, QWidget* parent);
bool RunUnblock(access::TProgramProtection& protection);
// The unblock command is offered while the protection is in force.
bool UnblockAvailable(access::TProgramProtection& protection);

}  // namespace tarvio::gui
