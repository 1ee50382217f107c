/*
 * Edits the name and function body of a user channel or user action and applies the result to the
 * session. A single-shot timer re-checks the body about 400 ms after the last key stroke by
 * building a throwaway script with MakeUserScript and showing its verdict. Load and save go
 * through a TUserLibrary of the kind that isAction selects, and libItemName_ remembers the library
 * item last loaded or stored. On confirmation the edit is applied with the measurement paused. Any
 * refusal is shown in the error label and the dialog stays open.
 */
#include "app/gui/UserScriptDialog.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/gui/GuiText.h"
#include "core/Errors.h"
#include "core/TextIds.h"
#include "link/MeasurementPause.h"
#include "measure/Session.h"
#include "measure/UserScript.h"
#include "script/UserLibrary.h"

namespace tarvio::gui {

namespace {

// Fills each "%s" in turn with the next argument, e.g. "The %s holds no items." with {"library"}
// gives "The library holds no items."; once no "%s" is left, the remaining arguments are ignored.
QString Filled(QString text, const QStringList& args) {
  for (const auto& a : args) {
    const int at = text.indexOf("%s");
    if (at < 0) break;
    text.replace(at, 2, a);
  }
  return text;
}

// User actions and user channels are kept in separate libraries, chosen by this flag.
script::TLibraryKind KindOf(bool isAction) {
  return isAction ? script::TLibraryKind::Actions : script::TLibraryKind::Channels;
}

}  // namespace

TUserScriptDialog::TUserScriptDialog(measure::TSession& session, bool isAction, const std::string& oldName,
                                     QWidget* parent)
    : QDialog(parent), session_(session), isAction_(isAction), oldName_(oldName) {
  setWindowTitle(isAction ? Tx(0x1D010001, "User action") : Tx(0x1D010000, "User channel"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  name_ = new QLineEdit(this);
  name_->setMaxLength(255);
  form->addRow(Tx(0x1D010002, "Name:"), name_);
  // The connection object is fixed: CheckNow, MakeUserScript and the library store all use "QX".
  form->addRow(Tx(0x1D010003, "Connection object:"), new QLabel("QX", this));
  layout->addLayout(form);
  layout->addWidget(new QLabel(Tx(0x1D010004, "Function body (assign the value to result):"), this));
  body_ = new QPlainTextEdit(this);
  body_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  body_->setLineWrapMode(QPlainTextEdit::NoWrap);
  layout->addWidget(body_, 1);
  auto* verdict = new QHBoxLayout;
  verdictIcon_ = new QLabel(this);
  verdictText_ = new QLabel(this);
  verdictText_->setWordWrap(true);
  verdict->addWidget(verdictIcon_);
  verdict->addWidget(verdictText_, 1);
  layout->addLayout(verdict);
  // Single-shot and restarted by every text change, so a burst of typing gives one check 400 ms
  // after the last key stroke.
  checkTimer_ = new QTimer(this);
  checkTimer_->setSingleShot(true);
  checkTimer_->setInterval(400);  // after the last key stroke
  connect(checkTimer_, &QTimer::timeout, this, &TUserScriptDialog::CheckNow);
  connect(body_, &QPlainTextEdit::textChanged, checkTimer_, qOverload<>(&QTimer::start));
  error_ = new QLabel(this);
  error_->setWordWrap(true);
  error_->setStyleSheet("color: #b00020");
  error_->hide();
  layout->addWidget(error_);
  auto* row = new QHBoxLayout;
  load_ = new QPushButton(Tx(0x1D010005, "Load from library..."), this);
  save_ = new QPushButton(Tx(0x1D010006, "Save to library..."), this);
  row->addWidget(load_);
  row->addWidget(save_);
  row->addStretch(1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  row->addWidget(buttons);
  layout->addLayout(row);
  connect(load_, &QPushButton::clicked, this, &TUserScriptDialog::AskLoad);
  connect(save_, &QPushButton::clicked, this, &TUserScriptDialog::AskSave);
  connect(buttons, &QDialogButtonBox::accepted, this, &TUserScriptDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &TUserScriptDialog::reject);
  resize(560, 380);

  // An edited definition shows what it holds.
  if (!oldName.empty()) {
    name_->setText(Q(oldName));
    // The stored script is found through the action list for an action and through the channel
    // provider for a channel; if neither exists, the body stays empty.
    const measure::TUserScript* script = nullptr;
    if (isAction) {
      if (auto* a = session.FindUserAction(oldName)) script = a->script.get();
    } else if (auto* p = session.FindProvider(oldName)) {
      script = p->UserScript();
    }
    if (script) {
      body_->setPlainText(Q(script->FuncDef));
      libItemName_ = script->LibItemName;
    }
  }
}

void TUserScriptDialog::CheckNow() {
  // A direct call may come while a check is pending, so the timer is stopped to avoid a second
  // check of the same text.
  checkTimer_->stop();
  QIcon icon;
  QString text;
  const std::string body = S(body_->toPlainText());
  // A body of blanks only gets no check; the null icon and empty text then clear the previous
  // verdict.
  if (body.find_first_not_of(" \t\r\n") != std::string::npos) {
    try {
      // The script is compiled only to see whether it throws, and it is discarded at once.
      const auto script = measure::MakeUserScript("QX", body, isAction_, "");
      icon = style()->standardIcon(QStyle::SP_DialogApplyButton);
      text = Tx(0x1D010007, "The function is valid.");
    } catch (const core::EQXError& e) {
      icon = style()->standardIcon(QStyle::SP_MessageBoxCritical);
      text = Q(e.what());
    }
  }
  // A null icon, as after a blank body, clears the picture.
  verdictIcon_->setPixmap(icon.isNull() ? QPixmap() : icon.pixmap(16, 16));
  verdictIcon_->setToolTip(text);
  verdictText_->setText(text);
}

void TUserScriptDialog::ShowError(const QString& text) {
  error_->setText(text);
  error_->setVisible(!text.isEmpty());
}

// Replacing the body emits textChanged, so a fresh check follows as with typing; a success also
// clears an earlier error.
bool TUserScriptDialog::LoadItem(const std::string& name) {
  try {
    const auto item = script::TUserLibrary(KindOf(isAction_)).Load(name);
    body_->setPlainText(Q(item.body));
    libItemName_ = name;
    ShowError({});
    return true;
  } catch (const core::EQXError& e) {
    ShowError(Q(e.what()));
    return false;
  }
}

bool TUserScriptDialog::SaveItem(const std::string& name) {
  try {
    script::TUserLibrary(KindOf(isAction_)).Store(name, {"QX", S(body_->toPlainText())});
    libItemName_ = name;
    ShowError({});
    return true;
  } catch (const core::EQXError& e) {
    ShowError(Q(e.what()));
    return false;
  }
}

// Lists the library sorted, offers the items with the remembered item preselected, and loads the
// chosen one; an empty library only gets a notice.
void TUserScriptDialog::AskLoad() {
  script::TUserLibrary lib(KindOf(isAction_));
  std::vector<std::string> names;
  try {
    names = lib.List();
  } catch (const core::EQXError& e) {
    ShowError(Q(e.what()));
    return;
  }
  if (names.empty()) {
    QMessageBox::information(this, windowTitle(),
                             Filled(Tx(core::text::LibraryEmpty, "The %s holds no items."), {Q(lib.DisplayName())}));
    return;
  }
  std::sort(names.begin(), names.end());
  QStringList items;
  for (const auto& n : names) items << Q(n);
  bool ok = false;
  // indexOf gives -1 when the remembered item is not listed or none is remembered, and the clamp
  // then preselects the first item.
  const int current = std::max<int>(0, static_cast<int>(items.indexOf(Q(libItemName_))));
  const QString chosen = QInputDialog::getItem(this, windowTitle(), Tx(0x1D02000B, "Item:"), items, current, false, &ok);
  if (ok) LoadItem(S(chosen));
}

void TUserScriptDialog::AskSave() {
  script::TUserLibrary lib(KindOf(isAction_));
  // The offered name is the library item last loaded or stored; without one, it is the channel's
  // trimmed name.
  QString name = Q(libItemName_.empty() ? S(name_->text().trimmed()) : libItemName_);
  for (;;) {
    bool ok = false;
    name = QInputDialog::getText(this, Tx(core::text::LibraryNameCaption, "Save to the library"),
                                 Tx(core::text::LibraryNamePrompt, "Name of the item:"), QLineEdit::Normal, name, &ok);
    // Cancelling the prompt stores nothing.
    if (!ok) return;
    bool exists = false;
    try {
      exists = lib.Contains(S(name));
    } catch (const core::EQXError& e) {
      ShowError(Q(e.what()));
      return;
    }
    // Overwriting the item this dialog already loaded or stored needs no question.
    if (!exists || S(name) == libItemName_) break;
    const auto answer = QMessageBox::question(
        this, windowTitle(),
        Filled(Tx(core::text::LibraryReplaceItem, "The %s already holds an item \"%s\". Replace it?"),
               {Q(lib.DisplayName()), name}));
    // Answering No loops back to the prompt with the typed name filled in, so the user can change
    // it.
    if (answer == QMessageBox::Yes) break;
  }
  SaveItem(S(name));
}

// Collects name, body and library item into a TUserScriptEdit; QDialog::accept runs only when
// ApplyUserScriptEdit throws nothing.
void TUserScriptDialog::accept() {
  measure::TUserScriptEdit edit;
  edit.isAction = isAction_;
  edit.oldName = oldName_;
  edit.name = S(name_->text());
  edit.funcDef = S(body_->toPlainText());
  edit.libItemName = libItemName_;
  try {
    // The pollers wait while the session's channels change, not while the
    // dialog waits for the user.
    const link::TMeasurementPause pause;
    // The pause lives only inside the try block, so the pollers resume as soon as the edit is
    // applied or has thrown.
    measure::ApplyUserScriptEdit(session_, edit);
  } catch (const core::EQXError& e) {
    ShowError(Q(e.what()));
    // The focus choice goes by the message text: one mentioning "usable function" points to the
    // body, and every other refusal points to the name.
    const bool nameRefused = std::string(e.what()).find("usable function") == std::string::npos;
    (nameRefused ? static_cast<QWidget*>(name_) : static_cast<QWidget*>(body_))->setFocus();
    return;
  }
  QDialog::accept();
}

}  // namespace tarvio::gui
