/*
 * Shows every entry of the settings catalogue as a table row of name, current value and default,
 * and stores the changed values when the dialog is confirmed. The constructor fills one row per
 * catalogue entry, in catalogue order, and keeps each value's starting text under Qt::UserRole of
 * the value cell. EditorFor puts a check box, combo box or spin box over the value cell where the
 * setting's type allows one. EditedText reads a row back from its editor or its cell, and Apply
 * compares that with the starting text, hands only changed rows to SetSettingFromText and stops at
 * the first refusal; accept closes the dialog only when Apply succeeded.
 */
#include "app/gui/SettingsDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QSpinBox>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/gui/GuiText.h"
#include "core/AppInfo.h"
#include "core/SettingsCatalogue.h"
#include "core/UserInterface.h"

namespace tarvio::gui {

TSettingsDialog::TSettingsDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(Tx(0x2F00010, "Settings"));
  const auto& catalogue = core::SettingsCatalogue();
  // Rows follow the catalogue's order exactly, one row per entry: Apply relies on row i being
  // catalogue entry i.
  table_ = new QTableWidget(static_cast<int>(catalogue.size()), 3, this);
  table_->setHorizontalHeaderLabels({Tx(0x2F00011, "Name"), Tx(0x2F00012, "Value"), Tx(0x2F00013, "Default")});
  table_->verticalHeader()->hide();
  int row = 0;
  for (const auto& s : catalogue) {
    // The key and the name joined by a slash; the slash is left out when the key has no
    // characters.
    const QString name = Q(std::string(s.key) + (*s.key ? "/" : "") + s.name);
    auto* n = new QTableWidgetItem(name);
    // Name and default cells lack ItemIsEditable, so only the value column can be edited in place.
    n->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    n->setToolTip(Q(s.meaning));
    auto* v = new QTableWidgetItem(Q(core::CurrentSettingText(s)));
    // The text shown at start, kept so Apply can tell changed rows from unchanged ones.
    v->setData(Qt::UserRole, v->text());
    v->setToolTip(Q(s.meaning));
    auto* d = new QTableWidgetItem(Q(s.defaultText));
    d->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    table_->setItem(row, 0, n);
    table_->setItem(row, 1, v);
    table_->setItem(row, 2, d);
    // Edited by what they are: a check box for a switch, the languages of
    // the language file for the language, a bounded number in a spin box.
    if (QWidget* editor = EditorFor(s, v->text())) {
      editor->setToolTip(Q(s.meaning));
      table_->setCellWidget(row, 1, editor);
    }
    ++row;
  }
  table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  table_->resizeColumnToContents(0);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setText(Tx(0x1000006, "OK"));
  buttons->button(QDialogButtonBox::Cancel)->setText(Tx(0x1000009, "Cancel"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(table_);
  layout->addWidget(buttons);
  resize(720, 520);
}

QWidget* TSettingsDialog::EditorFor(const core::TSettingInfo& s, const QString& current) {
  if (s.type == core::TSettingType::Bool) {
    auto* box = new QCheckBox(this);
    // Only the exact text 1, after trimming, counts as checked; any other stored text starts
    // unchecked.
    box->setChecked(current.trimmed() == "1");
    return box;
  }
  if (s.type == core::TSettingType::String && std::string(s.name) == "Language") {
    auto* box = new QComboBox(this);
    // An empty first entry, then each code of the language file; a current value not among them is
    // appended so setCurrentText can still select it and confirming leaves it unchanged.
    box->addItem(QString());
    for (const auto& code : core::App().Language()->Codes()) box->addItem(Q(code));
    if (box->findText(current) < 0) box->addItem(current);
    box->setCurrentText(current);
    return box;
  }
  // A spin box only when both bounds fit a 32-bit int and the range is not empty; otherwise the
  // value stays plain text.
  if (s.type == core::TSettingType::Int && s.min >= INT32_MIN && s.max <= INT32_MAX && s.max > s.min) {
    bool ok = false;
    // With base 0 the text's own prefix picks the base; text that does not parse leaves the row as
    // plain text.
    const int value = current.trimmed().toInt(&ok, 0);
    if (!ok) return nullptr;  // a hexadecimal or other form: as text
    auto* spin = new QSpinBox(this);
    // setValue clamps a current value outside the range to the nearer bound, so confirming then
    // stores the clamped number as a change.
    spin->setRange(static_cast<int>(s.min), static_cast<int>(s.max));
    spin->setValue(value);
    return spin;
  }
  return nullptr;
}

QString TSettingsDialog::EditedText(int row) const {
  // Editors are told apart by their widget class; a row without an editor yields its cell text,
  // which the user may have edited in place.
  QWidget* w = table_->cellWidget(row, 1);
  // A check box gives 1 or 0, matching what EditorFor reads as checked.
  if (auto* box = qobject_cast<QCheckBox*>(w)) return box->isChecked() ? "1" : "0";
  if (auto* box = qobject_cast<QComboBox*>(w)) return box->currentText();
  if (auto* spin = qobject_cast<QSpinBox*>(w)) return QString::number(spin->value());
  return table_->item(row, 1)->text();
}

bool TSettingsDialog::Apply() {
  const auto& catalogue = core::SettingsCatalogue();
  for (int row = 0; row < table_->rowCount(); ++row) {
    auto* v = table_->item(row, 1);
    // With an editor the cell text only mirrors it: it is overwritten with the editor's value so
    // the common path below handles both kinds of rows.
    if (table_->cellWidget(row, 1)) {
      // The editor's value, compared with the value it started from.
      const QString edited = EditedText(row);
      if (edited == v->data(Qt::UserRole).toString()) continue;
      v->setText(edited);
    }
    // Rows whose text still equals the starting text are skipped, so untouched settings are never
    // written back.
    if (v->text() == v->data(Qt::UserRole).toString()) continue;
    // The row index maps straight to the catalogue entry, as the constructor filled rows in
    // catalogue order.
    const auto& info = catalogue[static_cast<size_t>(row)];
    if (auto error = core::SetSettingFromText(info, S(v->text()))) {
      // On a refusal the bad cell is made current and the loop stops; rows before it stay stored,
      // with their starting texts already updated.
      table_->setCurrentItem(v);
      core::UI().ShowError(error->text);
      return false;
    }
    // The cell shows the setting as stored, which may differ from the typed text, and that becomes
    // the new baseline, so a second Apply does not store it again.
    v->setText(Q(core::CurrentSettingText(info)));
    v->setData(Qt::UserRole, v->text());
  }
  return true;
}

void TSettingsDialog::accept() {
  if (Apply()) QDialog::accept();
}

}  // namespace tarvio::gui
