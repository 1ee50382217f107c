// The RS-function overview of an instrument: its serial-line functions as a
// tree (the general ones, then per menu item) with their conditions, types
// and texts, and the export of that tree as an indented text file.
//
// Threads: the window lives on the user-interface thread; reading the menu
// and the instrument's RS table runs as a job with the measurement thread
// paused and the menu lock held.
#pragma once

#include <QDialog>
#include <vector>

#include "config/RsOverview.h"

class QPushButton;
class QTreeWidget;

namespace tarvio::config {
class TSessionConfig;
}

namespace tarvio::gui {

class TRsFunctionsView : public QDialog {
  Q_OBJECT
 public:
  TRsFunctionsView(config::TSessionConfig& config, QWidget* parent = nullptr);

  // Reads what is needed and builds the tree; false when the reading failed
  // or was cancelled.
  bool Build();
  // Writes the tree to path (atomically); false after showing why.
  bool ExportTo(const QString& path);
  // The export button's command: asks for the file first.
  void Export();

  QTreeWidget* Tree() const { return tree_; }
  QPushButton* ExportButton() const { return export_; }
  const std::vector<config::TRsNode>& Nodes() const { return nodes_; }

 private:
  void Show();

  config::TSessionConfig& config_;
  std::vector<config::TRsNode> nodes_;
  QTreeWidget* tree_ = nullptr;
  QPushButton* export_ = nullptr;
};

}  // namespace tarvio::gui
