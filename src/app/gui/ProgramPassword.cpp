/*
 * Puts up the password dialog for the access protection. CheckProgramRight loads the access record
 * on its first call of the run, then lends the protection a prompt that asks through a modal
 * dialog for exactly one CheckAccess call, and takes the prompt back before returning. Each
 * request of the protection gets a fresh TPasswordDialog, and cancelling it gives no answer.
 */
#include "app/gui/ProgramPassword.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "access/Protection.h"
#include "app/gui/GuiText.h"
#include "core/AppInfo.h"
#include "core/TextIds.h"

namespace tarvio::gui {

TPasswordDialog::TPasswordDialog(const QString& title, const QString& objectLine, bool offersUnblockAll,
                                 QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(title);
  auto* layout = new QVBoxLayout(this);
  if (!objectLine.isEmpty()) layout->addWidget(new QLabel(objectLine, this));
  layout->addWidget(new QLabel(Q(core::App().Text(core::text::access::PasswordPrompt)), this));
  password_ = new QLineEdit(this);
  password_->setEchoMode(QLineEdit::Password);
  layout->addWidget(password_);
  unblockAll_ = new QCheckBox(Q(core::App().Text(core::text::access::PasswordUnblockAll)), this);
  // The box is created even when it is not offered, so UnblockAllBox never returns null; only its
  // visibility follows the request.
  unblockAll_->setVisible(offersUnblockAll);
  layout->addWidget(unblockAll_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

namespace {

class TDialogPrompt : public access::IPasswordPrompt {
 public:
  explicit TDialogPrompt(QWidget* parent) : parent_(parent) {}
  std::optional<access::TPasswordAnswer> Ask(const access::TPasswordRequest& request) override {
    TPasswordDialog dialog(Q(request.title), Q(request.objectLine), request.offersUnblockAll, parent_);
    // Cancel, Escape or closing the window all give no answer rather than an empty password.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return access::TPasswordAnswer{S(dialog.PasswordEdit()->text()), dialog.UnblockAllBox()->isChecked()};
  }

 private:
  QWidget* parent_;
};

}  // namespace

bool CheckProgramRight(QWidget* parent, uint32_t right) {
  auto& protection = access::Protection();
  // Read once a run: a damaged record is reported then and protects nothing.
  static const bool loaded = (protection.LoadAccessInfo(), true);
  (void)loaded;
  TDialogPrompt prompt(parent);
  // The prompt lives in this stack frame, so it is withdrawn straight after the check and the
  // protection keeps no pointer to it.
  protection.SetPrompt(&prompt);
  const bool allowed = protection.CheckAccess(right, true);
  protection.SetPrompt(nullptr);
  return allowed;
}

}  // namespace tarvio::gui
