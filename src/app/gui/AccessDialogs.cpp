/*
 * Qt dialogs for the program password, the instrument's menu access and the program's access
 * setup, together with the adapters that hand the first two to the access layer as prompts. Each
 * adapter runs its dialog inside AskUser and returns an empty optional when the dialog is
 * cancelled. CheckProgramRight lends a temporary password prompt to the protection when none is
 * installed, and takes it back before the prompt is destroyed. The setup dialog edits the
 * protected rights and, when its password fields are enabled, the password. It then stores
 * everything through SetPassword or SetRights, and stays open when storing fails.
 */
#include "app/gui/AccessDialogs.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>

#include "app/gui/GuiText.h"
#include "app/gui/Job.h"
#include "core/TextIds.h"
#include "core/UserInterface.h"

namespace tarvio::gui {

namespace {

namespace ids = core::text::access;

// Answers a password request with a modal dialog. The dialog sits over the widget AskUser passes
// and, when that is null, over the parent given at construction.
class TQtPasswordPrompt final : public access::IPasswordPrompt {
 public:
  explicit TQtPasswordPrompt(QWidget* parent) : parent_(parent) {}
  std::optional<access::TPasswordAnswer> Ask(const access::TPasswordRequest& request) override {
    std::optional<access::TPasswordAnswer> answer;
    AskUser([&](QWidget* over) {
      TPasswordDialog dialog(request, over ? over : parent_.data());
      if (dialog.exec() == QDialog::Accepted) answer = dialog.Answer();
    });
    return answer;
  }

 private:
  // A QPointer turns null when its widget is deleted, so the fallback parent never dangles.
  QPointer<QWidget> parent_;
};

// The same arrangement as the password prompt, for the choice between the user menu and the light
// menu with its code.
class TQtMenuAccessPrompt final : public access::IMenuAccessPrompt {
 public:
  explicit TQtMenuAccessPrompt(QWidget* parent) : parent_(parent) {}
  std::optional<access::TMenuAccessChoice> Ask(int32_t accessValue, const std::string& triesLine) override {
    std::optional<access::TMenuAccessChoice> choice;
    AskUser([&](QWidget* over) {
      TMenuAccessDialog dialog(accessValue, Q(triesLine), over ? over : parent_.data());
      if (dialog.exec() == QDialog::Accepted) choice = dialog.Choice();
    });
    return choice;
  }

 private:
  QPointer<QWidget> parent_;
};

QString RightText(uint32_t right) { return Q(access::RightName(right)); }

}  // namespace

// The password dialog

TPasswordDialog::TPasswordDialog(const access::TPasswordRequest& request, QWidget* parent) : QDialog(parent) {
  setObjectName("PasswordDialog");
  setWindowTitle(Tx(ids::PasswordCaption, "Password"));
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(Q(request.title), this);
  title->setWordWrap(true);
  layout->addWidget(title);
  object_ = new QLabel(Q(request.objectLine), this);
  // The object line shows only when the request has one, and the unblock-all box only when the
  // request offers it.
  object_->setVisible(!request.objectLine.empty());
  layout->addWidget(object_);
  auto* form = new QFormLayout;
  password_ = new QLineEdit(this);
  password_->setEchoMode(QLineEdit::Password);
  form->addRow(Tx(ids::PasswordPrompt, "Password:"), password_);
  layout->addLayout(form);
  unblockAll_ = new QCheckBox(Tx(ids::PasswordUnblockAll, "Unblock all protected functions"), this);
  unblockAll_->setVisible(request.offersUnblockAll);
  layout->addWidget(unblockAll_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  password_->setFocus();
}

access::TPasswordAnswer TPasswordDialog::Answer() const {
  access::TPasswordAnswer answer;
  answer.password = S(password_->text());
  // isVisibleTo makes a hidden box count as unchecked, so unblockAll stays false unless the
  // request offered it.
  answer.unblockAll = unblockAll_->isVisibleTo(this) && unblockAll_->isChecked();
  return answer;
}

// The menu access dialog

TMenuAccessDialog::TMenuAccessDialog(int32_t accessValue, const QString& triesLine, QWidget* parent)
    : QDialog(parent) {
  (void)accessValue;
  setObjectName("MenuAccessDialog");
  setWindowTitle(Tx(ids::MenuAccessCaption, "Menu access"));
  auto* layout = new QVBoxLayout(this);
  auto* prompt = new QLabel(Tx(ids::MenuAccessPrompt, "The instrument protects its menu. Choose the menu to enter:"),
                            this);
  prompt->setWordWrap(true);
  layout->addWidget(prompt);
  light_ = new QRadioButton(Tx(ids::MenuAccessLightMenu, "Light / profi menu (needs the access code)"), this);
  light_->setChecked(true);
  layout->addWidget(light_);
  auto* codeRow = new QHBoxLayout;
  codeRow->addSpacing(24);
  codeLabel_ = new QLabel(Tx(ids::MenuAccessCodeLabel, "Access code:"), this);
  code_ = new QLineEdit(this);
  code_->setObjectName("AccessCode");
  // Together with the validator, the field takes at most four digits and nothing else.
  code_->setMaxLength(4);
  code_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,4}"), code_));
  code_->setEchoMode(QLineEdit::Password);
  // "%s" twice: the lowest and the highest code.
  {
    QString hint = Tx(ids::MenuAccessCodeHint, "A number from %s to %s");
    // The first two "%s" are replaced in order: "A number from %s to %s" becomes "A number from
    // 0000 to 9999". A translation without them is used as it is.
    const int first = hint.indexOf("%s");
    if (first >= 0) hint.replace(first, 2, "0000");
    const int second = hint.indexOf("%s");
    if (second >= 0) hint.replace(second, 2, "9999");
    code_->setToolTip(hint);
  }
  codeRow->addWidget(codeLabel_);
  codeRow->addWidget(code_, 1);
  layout->addLayout(codeRow);
  auto* triesRow = new QHBoxLayout;
  triesRow->addSpacing(24);
  tries_ = new QLabel(triesLine, this);
  tries_->setObjectName("TriesLine");
  triesRow->addWidget(tries_, 1);
  layout->addLayout(triesRow);
  user_ = new QRadioButton(Tx(ids::MenuAccessUserMenu, "User menu"), this);
  layout->addWidget(user_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  // The two radio buttons share a parent and exclude each other, so light_'s toggled signal also
  // fires when the user menu is picked.
  connect(light_, &QRadioButton::toggled, this, [this] { Follow(); });
  // Sets the enabled state once for the initial choice, the light menu.
  Follow();
  code_->setFocus();
  setMinimumWidth(fontMetrics().averageCharWidth() * 50);
}

// The code, its label and the tries line apply only to the light menu, so they are disabled while
// the user menu is chosen.
void TMenuAccessDialog::Follow() {
  const bool light = light_->isChecked();
  code_->setEnabled(light);
  codeLabel_->setEnabled(light);
  tries_->setEnabled(light);
}

access::TMenuAccessChoice TMenuAccessDialog::Choice() const {
  access::TMenuAccessChoice choice;
  choice.userMenu = user_->isChecked();
  // Empty is 0; the validator lets digits only through.
  choice.code = choice.userMenu ? 0 : code_->text().toInt();
  return choice;
}

std::unique_ptr<access::IPasswordPrompt> MakePasswordDialog(QWidget* parent) {
  return std::make_unique<TQtPasswordPrompt>(parent);
}

std::unique_ptr<access::IMenuAccessPrompt> MakeMenuAccessDialog(QWidget* parent) {
  return std::make_unique<TQtMenuAccessPrompt>(parent);
}

// The access information is loaded only while the protection is neither active, damaged nor
// locked. An installed prompt is used as it is.
bool CheckProgramRight(QWidget* parent, uint32_t right) {
  access::TProgramProtection& protection = access::Protection();
  if (!protection.Active() && !protection.Damaged() && !protection.Locked()) protection.LoadAccessInfo();
  if (protection.HasPrompt()) return protection.CheckAccess(right, true);
  const auto prompt = MakePasswordDialog(parent);
  protection.SetPrompt(prompt.get());
  const bool allowed = protection.CheckAccess(right, true);
  // The prompt is removed before it is destroyed at return, so the protection never keeps a
  // dangling pointer.
  protection.SetPrompt(nullptr);
  return allowed;
}

// The access setup dialog

namespace {
// The functions of the list, in the order of their names.
const uint32_t kListedRights[] = {access::right::AccessSetup, access::right::Settings, access::right::Sessions,
                                  access::right::Setup,       access::right::Firmware, access::right::Measurement,
                                  access::right::Scripts};
// What the password fields show while a stored password is kept.
const QString kKeptPassword(15, ' ');
}  // namespace

// Starts from the stored protection. Every right, and the whole-program box, shows checked only
// when a password exists and that right is protected.
TAccessSetupDialog::TAccessSetupDialog(access::TProgramProtection& protection, QWidget* parent)
    : QDialog(parent), protection_(protection) {
  setObjectName("AccessSetupDialog");
  setWindowTitle(Tx(ids::SetupCaption, "Access setup"));
  auto* layout = new QVBoxLayout(this);
  wholeProgram_ = new QCheckBox(RightText(access::right::Program), this);
  wholeProgram_->setChecked(protection.HasPassword() && protection.IsProtected(access::right::Program));
  layout->addWidget(wholeProgram_);
  layout->addWidget(new QLabel(Tx(0x1B000001, "Protected functions:"), this));
  rights_ = new QListWidget(this);
  for (const uint32_t right : kListedRights) {
    auto* item = new QListWidgetItem(RightText(right), rights_);
    item->setData(Qt::UserRole, right);
    // The access setup item is checkable but not enabled, and it is always checked, so the user
    // can never unprotect it.
    const bool fixed = right == access::right::AccessSetup;
    item->setFlags(fixed ? Qt::ItemIsUserCheckable : (Qt::ItemIsUserCheckable | Qt::ItemIsEnabled));
    item->setCheckState(fixed || (protection.HasPassword() && protection.IsProtected(right)) ? Qt::Checked
                                                                                              : Qt::Unchecked);
  }
  layout->addWidget(rights_);
  auto* listButtons = new QHBoxLayout;
  selectAll_ = new QPushButton(Tx(0x1B000002, "Select all"), this);
  unselectAll_ = new QPushButton(Tx(0x1B000003, "Unselect all"), this);
  listButtons->addWidget(selectAll_);
  listButtons->addWidget(unselectAll_);
  listButtons->addStretch(1);
  layout->addLayout(listButtons);
  changePassword_ = new QCheckBox(Tx(0x1B000004, "Change the password"), this);
  // The change-password box shows only when a password exists. Without one, the fields stay
  // editable through Follow.
  changePassword_->setVisible(protection.HasPassword());
  layout->addWidget(changePassword_);
  auto* form = new QFormLayout;
  password_ = new QLineEdit(this);
  again_ = new QLineEdit(this);
  for (QLineEdit* e : {password_, again_}) {
    e->setEchoMode(QLineEdit::Password);
    // While a stored password exists, both fields hold the placeholder of spaces.
    if (protection.HasPassword()) e->setText(kKeptPassword);
  }
  form->addRow(Tx(ids::SetupNewPassword, "New password:"), password_);
  form->addRow(Tx(ids::SetupNewPasswordAgain, "New password again:"), again_);
  layout->addLayout(form);
  warning_ = new QLabel(this);
  warning_->setWordWrap(true);
  warning_->setObjectName("AccessSetupWarning");
  warning_->hide();
  layout->addWidget(warning_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  ok_ = buttons->button(QDialogButtonBox::Ok);
  connect(buttons, &QDialogButtonBox::accepted, this, &TAccessSetupDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);

  connect(wholeProgram_, &QCheckBox::toggled, this, [this] { Follow(); });
  connect(changePassword_, &QCheckBox::toggled, this, [this](bool on) {
    // Turning the box on empties both fields for a new password. Turning it off restores the
    // placeholder.
    for (QLineEdit* e : {password_, again_}) e->setText(on ? QString() : kKeptPassword);
    Follow();
  });
  connect(selectAll_, &QPushButton::clicked, this, [this] { SelectAll(true); });
  connect(unselectAll_, &QPushButton::clicked, this, [this] { SelectAll(false); });

  // A machine where the record cannot be written cannot change anything.
  std::string why;
  // When the record cannot be stored, the dialog becomes inert: Follow disables every control and
  // OK, and accept returns at once.
  if (!protection.CanStoreAccessInfo(&why)) {
    inert_ = true;
    warning_->setText(Tx(ids::SetupCannotStore, "The protection cannot be changed here.") +
                      (why.empty() ? QString() : " (" + Q(why) + ")"));
    warning_->show();
  }
  Follow();
  setMinimumWidth(fontMetrics().averageCharWidth() * 60);
}

// The password fields are open when no password exists yet, or when the user asked to change it.
// The whole-program box locks the list and its buttons.
void TAccessSetupDialog::Follow() {
  const bool whole = wholeProgram_->isChecked();
  const bool fields = !protection_.HasPassword() || changePassword_->isChecked();
  wholeProgram_->setEnabled(!inert_);
  rights_->setEnabled(!inert_ && !whole);
  selectAll_->setEnabled(!inert_ && !whole);
  unselectAll_->setEnabled(!inert_ && !whole);
  changePassword_->setEnabled(!inert_);
  password_->setEnabled(!inert_ && fields);
  again_->setEnabled(!inert_ && fields);
  ok_->setEnabled(!inert_);
}

void TAccessSetupDialog::SelectAll(bool on) {
  for (int i = 0; i < rights_->count(); ++i) {
    QListWidgetItem* item = rights_->item(i);
    // The access setup stays protected.
    if (item->data(Qt::UserRole).toUInt() == access::right::AccessSetup) continue;
    item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
  }
}

std::vector<uint32_t> TAccessSetupDialog::ChosenRights() const {
  // The whole-program right alone replaces the list, whatever is checked in it.
  if (wholeProgram_->isChecked()) return {access::right::Program};
  std::vector<uint32_t> rights;
  for (int i = 0; i < rights_->count(); ++i)
    if (rights_->item(i)->checkState() == Qt::Checked) rights.push_back(rights_->item(i)->data(Qt::UserRole).toUInt());
  return rights;
}

// This override is what OK is connected to, so the dialog closes only through QDialog::accept at
// the end.
void TAccessSetupDialog::accept() {
  if (inert_) return;
  // Whether the fields are enabled decides whether a password is set along with the rights, or
  // only the rights are changed.
  const bool fields = password_->isEnabled();
  const std::vector<uint32_t> rights = ChosenRights();
  if (fields) {
    if (password_->text() != again_->text()) {
      core::UI().ShowError(S(Tx(ids::SetupPasswordsDiffer, "The two passwords differ.")));
      password_->setFocus();
      password_->selectAll();
      return;
    }
    // The access setup right alone does not count, because it is always checked.
    const bool somethingProtected =
        std::any_of(rights.begin(), rights.end(), [](uint32_t r) { return r != access::right::AccessSetup; });
    // An empty password with other rights checked needs a Yes. Any other answer leaves the dialog
    // open.
    if (somethingProtected && password_->text().isEmpty() &&
        core::UI().AskQuestion(S(Tx(ids::SetupEmptyPassword, "The password is empty, so nothing will be protected. "
                                                             "Remove the protection?")),
                               core::TButtons::YesNo) != core::TAnswer::Yes)
      return;
  }
  std::string error;
  // With the fields disabled, SetRights keeps the stored password. A failure shows its error and
  // the dialog stays open.
  const bool saved = fields ? protection_.SetPassword(S(password_->text()), rights, &error)
                            : protection_.SetRights(rights, &error);
  if (!saved) {
    core::UI().ShowError(S(Tx(0x1B00000D, "The protection cannot be saved: %1").arg(Q(error))));
    return;
  }
  QDialog::accept();
}

bool RunAccessSetup(access::TProgramProtection& protection, QWidget* parent) {
  // Opening the setup first needs the access setup right, checked with prompting.
  if (!protection.CheckAccess(access::right::AccessSetup, true)) return false;
  TAccessSetupDialog dialog(protection, parent);
  return dialog.exec() == QDialog::Accepted;
}

// Asks for any right with prompting, so a correct password unblocks the program.
bool RunUnblock(access::TProgramProtection& protection) { return protection.CheckAccess(access::right::Any, true); }

bool UnblockAvailable(access::TProgramProtection& protection) {
  // The check runs with its second argument false. Unblocking is offered when that check does not
  // grant any right.
  return !protection.CheckAccess(access::right::Any, false);
}

}  // namespace tarvio::gui
