// The log window: the entries of the current log file as a list (time,
// kinds, source, message), read when the window opens and on refresh, the
// selected entry's message in a pane below, and the export as text.
#pragma once

#include <QWidget>
#include <vector>

#include "core/LogFile.h"

class QTreeWidget;
class QPlainTextEdit;
class QPushButton;

namespace tarvio::gui {

class TLogWindow : public QWidget {
  Q_OBJECT
 public:
  // fileName: the log file shown (the current run's when empty).
  explicit TLogWindow(const QString& fileName = {}, QWidget* parent = nullptr);

  // Reads the file again; the last entry is focused. False when the file
  // could not be read or its format is wrong (the error was shown; the
  // entries before the wrong line stay listed).
  bool Refresh();
  // Writes the listed entries to path (asks before replacing a file).
  bool Export(const QString& path);
  void Retranslate();

  const std::vector<core::TLogEntry>& Entries() const { return entries_; }
  QTreeWidget* List() const { return list_; }
  QString Detail() const;

 private:
  void ShowDetail();
  void ExportCommand();
  QString TimeText(const core::TLogEntry& e) const;

  QString fileName_;
  std::vector<core::TLogEntry> entries_;
  QTreeWidget* list_ = nullptr;
  QPlainTextEdit* detail_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QPushButton* export_ = nullptr;
};

}  // namespace tarvio::gui
