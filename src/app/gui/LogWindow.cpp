/*
 * Shows a log file as a list whose top-level rows are built in the same order as entries_, so a
 * row index also indexes entries_; the time column and the detail pane are both made from entries_
 * through that index. Refresh reads and parses the whole file at once, replacing both the rows and
 * the entries. Export builds the whole text in memory, one line per entry ending in "\r\n", then
 * writes it in one call.
 */
#include "app/gui/LogWindow.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <filesystem>

#include "app/gui/GuiText.h"
#include "core/UserInterface.h"
#include "platform/Files.h"

namespace tarvio::gui {

TLogWindow::TLogWindow(const QString& fileName, QWidget* parent)
    : QWidget(parent), fileName_(fileName.isEmpty() ? Q(core::App().LogFileName()) : fileName) {
  setObjectName("LogWindow");
  list_ = new QTreeWidget(this);
  list_->setRootIsDecorated(false);
  list_->setUniformRowHeights(true);
  list_->setColumnCount(4);
  detail_ = new QPlainTextEdit(this);
  detail_->setReadOnly(true);
  auto* split = new QSplitter(Qt::Vertical, this);
  split->addWidget(list_);
  split->addWidget(detail_);
  split->setStretchFactor(0, 3);
  refresh_ = new QPushButton(this);
  export_ = new QPushButton(this);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(refresh_);
  buttons->addWidget(export_);
  buttons->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(buttons);
  layout->addWidget(split);
  connect(refresh_, &QPushButton::clicked, this, [this] { Refresh(); });
  connect(export_, &QPushButton::clicked, this, [this] { ExportCommand(); });
  connect(list_, &QTreeWidget::currentItemChanged, this, [this] { ShowDetail(); });
  Retranslate();
  resize(800, 450);
}

void TLogWindow::Retranslate() {
  setWindowTitle(Tx(0x2F00001, "Log"));
  list_->setHeaderLabels({Tx(0x9000002, "Time"), Tx(0x9000003, "Kinds"), Tx(0x9000004, "Source"),
                          Tx(0x9000005, "Message")});
  refresh_->setText(Tx(0x2F00002, "Refresh"));
  export_->setText(Tx(0x2F00003, "Export..."));
  // Only the time column is redone, since its stamp format is a text resource. The loop stops at
  // the shorter of the row count and the entry count, so it never indexes past either.
  for (int i = 0; i < list_->topLevelItemCount() && i < static_cast<int>(entries_.size()); ++i)
    list_->topLevelItem(i)->setText(0, TimeText(entries_[static_cast<size_t>(i)]));
  ShowDetail();
}

QString TLogWindow::TimeText(const core::TLogEntry& e) const {
  return Q(core::FormatStamp(e.Time, core::App().TextOr(0x1020000, "yyyy-mm-dd hh:nn:ss.zzz")));
}

bool TLogWindow::Refresh() {
  // Both are cleared first, so a failed read leaves an empty list rather than rows that no longer
  // match entries_.
  list_->clear();
  entries_.clear();
  std::string reason;
  const auto text = platform::ReadWholeFile(S(fileName_), &reason);
  if (!text) {
    core::UI().ShowError(S(fileName_) + ": " + reason);
    return false;
  }
  auto parse = core::ParseLogText(*text);
  // The entries are taken even when parse.Error is set, so the lines before the wrong one stay
  // listed.
  entries_ = std::move(parse.Entries);
  QList<QTreeWidgetItem*> items;
  items.reserve(static_cast<qsizetype>(entries_.size()));
  for (const auto& e : entries_)
    items.push_back(new QTreeWidgetItem(QStringList{TimeText(e), Q(e.Kinds), Q(e.Source), Q(e.Message)}));
  list_->addTopLevelItems(items);
  // Selecting the last row fires currentItemChanged, which fills the detail pane through
  // ShowDetail.
  if (!items.isEmpty()) list_->setCurrentItem(items.back());
  if (!parse.Error.empty()) {
    core::UI().ShowError(parse.Error);
    return false;
  }
  return true;
}

QString TLogWindow::Detail() const { return detail_->toPlainText(); }

void TLogWindow::ShowDetail() {
  const int row = list_->currentItem() ? list_->indexOfTopLevelItem(list_->currentItem()) : -1;
  // A row outside entries_ (no current item, or list and entries out of step) clears the pane
  // instead of indexing.
  if (row < 0 || row >= static_cast<int>(entries_.size())) {
    detail_->clear();
    return;
  }
  const auto& e = entries_[static_cast<size_t>(row)];
  detail_->setPlainText(Tx(0x9000002, "Time") + ": " + TimeText(e) + "\n" + Tx(0x9000003, "Kinds") + ": " +
                        Q(e.Kinds) + "\n" + Tx(0x9000004, "Source") + ": " + Q(e.Source) + "\n" + Q(e.Message));
}

void TLogWindow::ExportCommand() {
  QString path = QFileDialog::getSaveFileName(this, Tx(0x2F00003, "Export..."), {}, "*.txt", nullptr,
                                              QFileDialog::DontConfirmOverwrite);
  if (path.isEmpty()) return;
  // For example, "errors" becomes "errors.txt", while "errors.csv" is kept as typed.
  if (std::filesystem::path(S(path)).extension().empty()) path += ".txt";
  Export(path);
}

bool TLogWindow::Export(const QString& path) {
  std::error_code ec;
  if (std::filesystem::exists(S(path), ec) &&
      core::UI().AskQuestion(core::App().TextOr(0x9000009, "The file exists. Overwrite it?"), core::TButtons::YesNo) !=
          core::TAnswer::Yes)
    return false;
  auto& ui = core::UI();
  ui.ShowWait(core::App().TextOr(0x9000007, "Exporting the log..."), static_cast<int>(entries_.size()), true);
  std::string out;
  bool go = true;
  for (size_t i = 0; i < entries_.size() && go; ++i) {
    out += core::LogExportLine(entries_[i], S(TimeText(entries_[i]))) + "\r\n";
    // Progress is reported at i = 0, 1000, 2000 and so on. A false return stops the loop, and then
    // nothing is written.
    if (i % 1000 == 0) go = ui.SetWaitPosition(static_cast<int>(i));
  }
  ui.HideWait();
  if (!go) return false;
  std::string reason;
  if (!platform::WriteFileAtomic(S(path), out, &reason)) {
    core::UI().ShowError(S(path) + ": " + reason);
    return false;
  }
  return true;
}

}  // namespace tarvio::gui
