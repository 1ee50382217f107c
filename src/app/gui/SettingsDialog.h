// The settings dialog: every value of the settings catalogue with its
// current text and default; the changed ones are stored when the dialog is
// confirmed (a value that does not fit is shown and the dialog stays).
#pragma once

#include <QDialog>

class QTableWidget;

namespace tarvio::gui {

class TSettingsDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TSettingsDialog(QWidget* parent = nullptr);

  QTableWidget* Table() const { return table_; }
  // Stores the changed values; false (the first error shown) when one was
  // refused: the values before it are stored.
  bool Apply();
  void accept() override;

 private:
  QTableWidget* table_ = nullptr;
};

}  // namespace tarvio::gui
