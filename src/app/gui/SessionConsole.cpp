/*
 * Runs a command console over a session's connection. Each typed command goes through a
 * TCommandConsole, whose history file sits in the data folder, and is run as a job while the
 * measurement thread is paused. After each exchange the history is saved, the command and its
 * escaped reply are added to a read-only log, and a command not yet listed goes to the top of the
 * editable box.
 */
#include "app/gui/SessionConsole.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/gui/GuiText.h"
#include "app/gui/Job.h"
#include "core/AppInfo.h"
#include "core/UserInterface.h"
#include "link/CommandConsole.h"
#include "link/MeasurementPause.h"
#include "measure/TapChannel.h"

namespace tarvio::gui {


TConsoleDialog::TConsoleDialog(link::TQXComm& comm, const QString& sessionName, QWidget* parent)
    : QDialog(parent),
      console_(std::make_unique<link::TCommandConsole>(
          comm, core::App().DataFolder + link::TCommandConsole::kHistoryFile, core::UI())) {
  setWindowTitle(Tx(0x8F00050, "Command console: %1").arg(sessionName));
  // The history is loaded before the box is filled from it below.
  console_->LoadHistory();
  auto* layout = new QVBoxLayout(this);
  output_ = new QPlainTextEdit(this);
  output_->setReadOnly(true);
  // The log keeps at most 5000 blocks; older lines drop off the top.
  output_->setMaximumBlockCount(5000);
  layout->addWidget(output_);
  auto* row = new QHBoxLayout;
  command_ = new QComboBox(this);
  command_->setEditable(true);
  // With NoInsert, Enter does not add the text to the box; Send adds it once, and only when it is
  // not already listed.
  command_->setInsertPolicy(QComboBox::NoInsert);
  for (const auto& h : console_->History()) command_->addItem(Q(h));
  // The box starts empty even though the history items are listed.
  command_->setCurrentText(QString());
  auto* send = new QPushButton(Tx(0x8F00051, "Send"), this);
  crc_ = new QCheckBox(Tx(0x8F00052, "Append CRC"), this);
  hex_ = new QCheckBox(Tx(0x8F00053, "Log in hexadecimal"), this);
  row->addWidget(command_, 1);
  row->addWidget(send);
  layout->addLayout(row);
  auto* options = new QHBoxLayout;
  options->addWidget(crc_);
  options->addWidget(hex_);
  options->addStretch();
  layout->addLayout(options);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  connect(send, &QPushButton::clicked, this, &TConsoleDialog::SendTyped);
  connect(command_->lineEdit(), &QLineEdit::returnPressed, this, &TConsoleDialog::SendTyped);
  resize(640, 420);
}

TConsoleDialog::~TConsoleDialog() = default;

void TConsoleDialog::SendTyped() {
  const QString typed = command_->currentText().trimmed();
  // A blank or whitespace-only command is ignored, and the box keeps its text.
  if (typed.isEmpty()) return;
  Send(typed);
  command_->setCurrentText(QString());
}

QString TConsoleDialog::Send(const QString& command) {
  const std::string typed = S(command);
  const bool crc = crc_->isChecked(), hex = hex_->isChecked();
  std::string reply;
  // The reply is captured by reference, filled inside the job and read after RunJob returns.
  RunJob(this, Tx(0x8F00054, "Sending %1").arg(command), [&](TJobControl&) {
    // One command at a time on the line: the measurement thread waits.
    const link::TMeasurementPause pause;
    reply = console_->Send(typed, crc, hex);
    return true;
  });
  // A failed history write is noted in the log, but the reply is still shown.
  if (!console_->SaveHistory()) output_->appendPlainText(Tx(0x8F00055, "The history cannot be written."));
  const QString shown = Q(measure::EscapeText(reply));
  output_->appendPlainText("> " + command);
  output_->appendPlainText(shown);
  // Duplicates are not added again; a new command goes in at index 0, so the latest is first.
  if (command_->findText(command) < 0) command_->insertItem(0, command);
  return shown;
}

}  // namespace tarvio::gui
