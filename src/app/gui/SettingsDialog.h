// The settings dialog: every value of the settings catalogue with its
// current text and default; the changed ones are stored when the dialog is
// confirmed (a value that does not fit is shown and the dialog stays).
// Switches are check boxes, the language a list of the language file's
// languages, bounded numbers spin boxes; the rest is edited as text.
#pragma once

#include <QDialog>

#include "core/SettingsCatalogue.h"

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
  // The value of a row as its editor gives it.
  QString EditedText(int row) const;

 private:
  QWidget* EditorFor(const core::TSettingInfo& setting, const QString& current);
  QTableWidget* table_ = nullptr;
};

}  // namespace tarvio::gui
