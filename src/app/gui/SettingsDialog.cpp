#include "app/gui/SettingsDialog.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/gui/GuiText.h"
#include "core/SettingsCatalogue.h"
#include "core/UserInterface.h"

namespace tarvio::gui {

TSettingsDialog::TSettingsDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(Tx(0x2F00010, "Settings"));
  const auto& catalogue = core::SettingsCatalogue();
  table_ = new QTableWidget(static_cast<int>(catalogue.size()), 3, this);
  table_->setHorizontalHeaderLabels({Tx(0x2F00011, "Name"), Tx(0x2F00012, "Value"), Tx(0x2F00013, "Default")});
  table_->verticalHeader()->hide();
  int row = 0;
  for (const auto& s : catalogue) {
    const QString name = Q(std::string(s.key) + (*s.key ? "/" : "") + s.name);
    auto* n = new QTableWidgetItem(name);
    n->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    n->setToolTip(Q(s.meaning));
    auto* v = new QTableWidgetItem(Q(core::CurrentSettingText(s)));
    v->setData(Qt::UserRole, v->text());
    v->setToolTip(Q(s.meaning));
    auto* d = new QTableWidgetItem(Q(s.defaultText));
    d->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    table_->setItem(row, 0, n);
    table_->setItem(row, 1, v);
    table_->setItem(row, 2, d);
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

bool TSettingsDialog::Apply() {
  const auto& catalogue = core::SettingsCatalogue();
  for (int row = 0; row < table_->rowCount(); ++row) {
    auto* v = table_->item(row, 1);
    if (v->text() == v->data(Qt::UserRole).toString()) continue;
    const auto& info = catalogue[static_cast<size_t>(row)];
    if (auto error = core::SetSettingFromText(info, S(v->text()))) {
      table_->setCurrentItem(v);
      core::UI().ShowError(error->text);
      return false;
    }
    v->setText(Q(core::CurrentSettingText(info)));
    v->setData(Qt::UserRole, v->text());
  }
  return true;
}

void TSettingsDialog::accept() {
  if (Apply()) QDialog::accept();
}

}  // namespace tarvio::gui
