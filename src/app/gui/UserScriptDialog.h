// The dialog of a user channel or user action: its name, the connection
// object ("QX") and the function body, loaded from and stored into the
// user script library. Confirming checks the name and compiles the body
// (measure::ApplyUserScriptEdit); a refusal is shown in the dialog, which
// stays open with the focus on what to mend. Runs on the user-interface
// thread with the measurement thread stopped (the session window's
// commands stop it around the dialog).
#pragma once

#include <QDialog>
#include <string>

class QLabel;
class QTimer;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tarvio::measure {
class TSession;
}

namespace tarvio::gui {

class TUserScriptDialog : public QDialog {
  Q_OBJECT

 public:
  // oldName empty: a new channel or action; else the one edited.
  TUserScriptDialog(measure::TSession& session, bool isAction, const std::string& oldName, QWidget* parent = nullptr);

  QLineEdit* NameEdit() const { return name_; }
  QPlainTextEdit* BodyEdit() const { return body_; }
  QPushButton* LoadButton() const { return load_; }
  QPushButton* SaveButton() const { return save_; }
  QLabel* ErrorLabel() const { return error_; }
  // The body's check as the session dialog checks an expression: quietly,
  // a moment after the last key stroke; its verdict under the body.
  QLabel* VerdictText() const { return verdictText_; }
  void CheckNow();
  const std::string& LibItemName() const { return libItemName_; }
  // The library's commands without their questions (the buttons ask and
  // call them): false with the reason shown when they fail.
  bool LoadItem(const std::string& name);
  bool SaveItem(const std::string& name);

  void accept() override;

 private:
  void AskLoad();
  void AskSave();
  void ShowError(const QString& text);

  measure::TSession& session_;
  bool isAction_;
  std::string oldName_;
  std::string libItemName_;
  QLineEdit* name_ = nullptr;
  QPlainTextEdit* body_ = nullptr;
  QPushButton* load_ = nullptr;
  QPushButton* save_ = nullptr;
  QLabel* error_ = nullptr;
  QLabel* verdictIcon_ = nullptr;
  QLabel* verdictText_ = nullptr;
  QTimer* checkTimer_ = nullptr;
};

}  // namespace tarvio::gui
