/*
 * Creates a session or edits one in a dialog with four tabs: instrument, off-line, computed and
 * tapping, in the order of the session kind code minus one. All edits go through one TSessionForm.
 * ShowForm copies the form into the widgets under the showing_ guard, ReadFields copies the
 * widgets back, and UpdateEnabling reads the fields and enables OK by CanConfirm. Texts are set by
 * lambdas kept in texts_, which Retranslate reruns. On OK, accept checks a computed expression,
 * then ConfirmNew connects, names and initializes a new session, or ConfirmEdit reconnects and
 * renames the channels of the existing one; the settings are stored only after that.
 */
#include "app/gui/SessionDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <optional>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include "app/common/Connector.h"
#include "app/gui/GuiText.h"
#include "app/gui/Job.h"
#include "config/Qxdb.h"
#include "core/AppInfo.h"
#include "core/Log.h"
#include "core/Text.h"
#include "core/UserInterface.h"
#include "platform/PortList.h"

namespace tarvio::gui {

using namespace measure;

namespace {

// Kept for the program run: how the off-line device list is shown.
bool gGroupBySeries = false;
// Like gGroupBySeries, this outlives each dialog, so the next one opens with the same choice.
bool gOlderVersions = false;

// On port box items: the bare port name, while the shown text may carry a kind suffix.
constexpr int kPortRole = Qt::UserRole;
// On device tree items: the identification that ReadFields stores as offlineId.
constexpr int kIdRole = Qt::UserRole + 1;
// On channel list items: the channel's index in form_.tapping.channels.
constexpr int kChannelRole = Qt::UserRole + 2;
// The check timer restarts on every change, so the check runs this long after typing stops.
constexpr int kCheckDelayMs = 400;  // after the last key stroke

// Matches the port name stored under kPortRole, not the shown text; -1 when it is absent, and
// ShowForm then falls back to the edit text.
int IndexOfData(const QComboBox* box, const QString& data) {
  for (int i = 0; i < box->count(); ++i)
    if (box->itemData(i, kPortRole).toString() == data) return i;
  return -1;
}

// A port is shown with the text of a matching entry, the last match winning, or else by its bare
// name; the bare name is always the item data.
void FillPorts(QComboBox* box, const std::vector<TPortEntry>& entries, const std::vector<std::string>& ports) {
  box->clear();
  for (const auto& port : ports) {
    QString text = Q(port);
    for (const auto& e : entries)
      if (e.port == port) text = e.text;
    box->addItem(text, Q(port));
  }
}

// Example: item text "COM3 (USB)" with data "COM3" gives "COM3" while the box still shows that
// text; if the user typed " COM7 ", the result is "COM7".
std::string PortOf(const QComboBox* box) {
  const int i = box->currentIndex();
  // A typed port name (the box is editable) counts as given.
  if (i >= 0 && box->itemText(i) == box->currentText()) return S(box->itemData(i, kPortRole).toString());
  return S(box->currentText().trimmed());
}

// Recursive: with a null parent the nodes become top-level items of the tree; each item keeps its
// identification under kIdRole.
void AddDeviceNodes(QTreeWidgetItem* parent, QTreeWidget* tree, const std::vector<TDeviceNode>& nodes) {
  for (const auto& n : nodes) {
    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
    item->setText(0, Q(n.text));
    item->setData(0, kIdRole, Q(n.identification));
    AddDeviceNodes(item, tree, n.children);
  }
}

// Texts of the language file carry printf placeholders: "%s" takes the
// argument.
QString WithName(QString text, const QString& name) {
  // Only the first "%s" is replaced; with none the name is appended after a space. Example:
  // "Initializing session %s" with "A" gives "Initializing session A".
  const int at = text.indexOf("%s");
  return at < 0 ? text + " " + name : text.replace(at, 2, name);
}

// Joined with ", "; an empty list gives an empty string.
QString JoinNames(const std::vector<std::string>& names) {
  QStringList list;
  for (const auto& n : names) list << Q(n);
  return list.join(", ");
}

}  // namespace

// Real ports come first: only the available ones when the AvailablePortsOnly flag is set, with the
// kind name in parentheses for ports that are not ordinary.
std::vector<TPortEntry> SessionPortList() {
  std::vector<TPortEntry> out;
  const bool availableOnly = (core::App().Settings()->CommunicationFlags & core::CommFlag::AvailablePortsOnly) != 0;
  for (const auto& p : platform::ListPorts(availableOnly)) {
    QString text = Q(p.name);
    if (p.kind != platform::PortKind::Ordinary) text += " (" + Q(platform::PortKindName(p.kind)) + ")";
    out.push_back(TPortEntry{p.name, text});
  }
  // The simulated instruments shipped with the program.
  std::error_code ec;
  std::vector<std::string> sims;
  // With the error_code form, a profiles folder that cannot be opened sets ec and the loop lists
  // nothing, instead of throwing.
  for (const auto& f : std::filesystem::directory_iterator(core::App().AppFolder + "profiles", ec))
    if (f.path().extension() == ".prof") sims.push_back("sim:" + f.path().stem().string());
  std::sort(sims.begin(), sims.end());
  for (const auto& s : sims) out.push_back(TPortEntry{s, Q(s)});
  return out;
}

// On cancel it returns false and leaves name unchanged; on OK, name becomes the edit's text as
// typed, untrimmed.
bool AskSessionName(QWidget* parent, QString& name) {
  QDialog d(parent);
  d.setWindowTitle(Tx(0x8F00030, "Session name"));
  auto* layout = new QVBoxLayout(&d);
  layout->addWidget(new QLabel(Tx(0x8F00031, "Name of the new session:"), &d));
  auto* edit = new QLineEdit(name, &d);
  edit->setMaxLength(static_cast<int>(kMaxSessionNameChars));
  edit->selectAll();
  layout->addWidget(edit);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &d);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &d, &QDialog::reject);
  // OK is disabled while the text is blank and follows every edit.
  QObject::connect(edit, &QLineEdit::textChanged, [buttons](const QString& t) {
    buttons->button(QDialogButtonBox::Ok)->setEnabled(!t.trimmed().isEmpty());
  });
  layout->addWidget(buttons);
  if (d.exec() != QDialog::Accepted) return false;
  name = edit->text();
  return true;
}

// The dialog

TSessionDialog::TSessionDialog(TGuiContext& context, TSession* session, QWidget* parent,
                               std::vector<TPortEntry> ports)
    : QDialog(parent), context_(context), session_(session), portEntries_(std::move(ports)), form_([&] {
        // form_ is given only the port names of the entries, without their display texts.
        std::vector<std::string> names;
        for (const auto& e : portEntries_) names.push_back(e.port);
        return names;
      }()) {
  // ConfirmNew asks for the name through AskName, which defaults to AskSessionName.
  AskName = AskSessionName;
  // An edited session fills the form from itself; a new one starts from the stored settings.
  if (session_) form_.LoadSession(*session_);
  else form_.LoadSettings(TSessionSettings::Read());

  auto* layout = new QVBoxLayout(this);
  pages_ = new QTabWidget(this);
  // Tab titles are left empty here and set by the first text lambda in Retranslate.
  pages_->addTab(BuildOnline(), QString());
  pages_->addTab(BuildOffline(), QString());
  pages_->addTab(BuildComputed(), QString());
  pages_->addTab(BuildTapping(), QString());
  // KindCode 1 to 4 selects tab 0 to 3; the clamp puts an out-of-range code on a valid tab, so
  // code 0 gives tab 0 and code 7 gives tab 3.
  pages_->setCurrentIndex(std::clamp(KindCode(form_.kind) - 1, 0, 3));
  layout->addWidget(pages_);
  error_ = new QLabel(this);
  error_->setWordWrap(true);
  // Red and hidden until ShowError gets non-empty text.
  error_->setStyleSheet("color: #c00000");
  error_->hide();
  layout->addWidget(error_);
  buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  // OK goes to this class's accept, which keeps the dialog open whenever a confirmation step
  // fails.
  connect(buttons_, &QDialogButtonBox::accepted, this, &TSessionDialog::accept);
  connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons_);
  // A tab change changes form_.kind in ReadFields, so OK is re-evaluated.
  connect(pages_, &QTabWidget::currentChanged, this, [this] { UpdateEnabling(); });

  texts_.push_back([this] {
    setWindowTitle(session_ ? Tx(0x8F00001, "Edit session") : Tx(0x8F00000, "New session"));
    pages_->setTabText(0, Tx(0x8F00002, "Instrument"));
    pages_->setTabText(1, Tx(0x8F00003, "Off-line"));
    pages_->setTabText(2, Tx(0x8F00004, "Computed"));
    pages_->setTabText(3, Tx(0x8F00005, "Tapping"));
  });
  // A settings change reruns every text lambda, along with the expression check.
  connect(&context_.Events(), &TGuiEvents::SettingsChanged, this, &TSessionDialog::Retranslate);
  Retranslate();
  // Must follow Retranslate: the tapping text lambda fills the parity and stop-bit boxes, and
  // ShowForm sets their indexes.
  ShowForm();
  // A loaded expression gets its verdict at once; ShowForm's setPlainText runs under showing_ and
  // starts no timer.
  if (!form_.expression.empty()) CheckExpressionNow();
  if (session_)
    for (int i = 0; i < pages_->count(); ++i) pages_->setTabEnabled(i, i == KindCode(form_.kind) - 1);
  UpdateEnabling();
}

TSessionDialog::~TSessionDialog() = default;

void TSessionDialog::Retranslate() {
  for (const auto& f : texts_) f();
  // Rechecks so that the verdict shows in the new language; a blank expression is skipped.
  if (!expression_->toPlainText().trimmed().isEmpty()) CheckExpressionNow();
}

QPushButton* TSessionDialog::OkButton() const { return buttons_->button(QDialogButtonBox::Ok); }

QString TSessionDialog::ErrorText() const { return error_->text(); }

void TSessionDialog::ShowError(const QString& text) {
  error_->setText(text);
  // Empty text hides the label.
  error_->setVisible(!text.isEmpty());
}

QWidget* TSessionDialog::BuildOnline() {
  auto* page = new QWidget(this);
  auto* form = new QFormLayout(page);
  port_ = new QComboBox(page);
  // Editable, so that a port missing from the list can be typed; PortOf reads it.
  port_->setEditable(true);
  rate_ = new QComboBox(page);
  // The box index is the index into kOnlineRates, which ReadFields uses to map it back.
  for (uint32_t r : kOnlineRates) rate_->addItem(QString::number(r));
  modbus_ = new QCheckBox(page);
  auto* addressBox = new QWidget(page);
  auto* row = new QHBoxLayout(addressBox);
  row->setContentsMargins(0, 0, 0, 0);
  universal_ = new QRadioButton(addressBox);
  fixed_ = new QRadioButton(addressBox);
  address_ = new QSpinBox(addressBox);
  row->addWidget(universal_);
  row->addWidget(fixed_);
  row->addWidget(address_);
  row->addStretch();
  auto* portLabel = new QLabel(page);
  auto* rateLabel = new QLabel(page);
  auto* addressLabel = new QLabel(page);
  form->addRow(portLabel, port_);
  form->addRow(rateLabel, rate_);
  form->addRow(QString(), modbus_);
  form->addRow(addressLabel, addressBox);
  // The labels are captured by value; the member widgets are reached through this.
  texts_.push_back([=, this] {
    portLabel->setText(Tx(0x8F00010, "Port:"));
    rateLabel->setText(Tx(0x8F00011, "Baud rate:"));
    addressLabel->setText(Tx(0x8F00012, "Address:"));
    modbus_->setText(Tx(0x8F00013, "MODBUS"));
    universal_->setText(Tx(0x8F00014, "Universal (99)"));
    fixed_->setText(Tx(0x8F00015, "Fixed"));
  });
  connect(modbus_, &QCheckBox::toggled, this, [this](bool on) {
    // ShowForm's own setChecked must not re-enter here.
    if (showing_) return;
    ReadFields();
    // Fields are read first so that other unsaved edits survive; ShowForm then redisplays the
    // address range and buttons for the new mode.
    form_.online.SetModbus(on);
    ShowForm();
  });
  connect(universal_, &QRadioButton::toggled, this, [this] {
    // The address spin box is enabled only for a fixed address.
    address_->setEnabled(!universal_->isChecked());
    UpdateEnabling();
  });
  connect(port_, &QComboBox::currentTextChanged, this, [this] { UpdateEnabling(); });
  return page;
}

QWidget* TSessionDialog::BuildOffline() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  devices_ = new QTreeWidget(page);
  devices_->setHeaderHidden(true);
  bySeries_ = new QCheckBox(page);
  older_ = new QCheckBox(page);
  // The boxes start with the last choice made during this program run.
  bySeries_->setChecked(gGroupBySeries);
  older_->setChecked(gOlderVersions);
  layout->addWidget(devices_);
  layout->addWidget(bySeries_);
  layout->addWidget(older_);
  texts_.push_back([this] {
    bySeries_->setText(Tx(0x8F00020, "Group by series"));
    older_->setText(Tx(0x8F00021, "Offer older versions"));
  });
  // Stores the choices for later dialogs and rebuilds the tree with them.
  auto refill = [this] {
    gGroupBySeries = bySeries_->isChecked();
    gOlderVersions = older_->isChecked();
    FillDevices();
    UpdateEnabling();
  };
  connect(bySeries_, &QCheckBox::toggled, this, refill);
  connect(older_, &QCheckBox::toggled, this, refill);
  connect(devices_, &QTreeWidget::currentItemChanged, this, [this] { UpdateEnabling(); });
  // form_ is already loaded at this point, so FillDevices can select the session's device.
  FillDevices();
  return page;
}

void TSessionDialog::FillDevices() {
  std::vector<std::string> ids;
  {
    // The database is read under its mutex; the lock is released before the tree is built.
    std::lock_guard lock(config::QxdbMutex());
    ids = config::Qxdb().DevicesWithMenu();
  }
  devices_->clear();
  AddDeviceNodes(nullptr, devices_, OfflineDeviceTree(ids, gGroupBySeries, gOlderVersions));
  // After expanding, the item with the form's identification becomes current; if several match,
  // the last one wins, and an empty offlineId selects none.
  devices_->expandAll();
  // The chosen identification stays chosen.
  for (QTreeWidgetItemIterator it(devices_); *it; ++it)
    if (!form_.offlineId.empty() && (*it)->data(0, kIdRole).toString() == Q(form_.offlineId))
      devices_->setCurrentItem(*it);
}

QWidget* TSessionDialog::BuildComputed() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  auto* label = new QLabel(page);
  expression_ = new QPlainTextEdit(page);
  auto* row = new QHBoxLayout;
  verdictIcon_ = new QLabel(page);
  verdictText_ = new QLabel(page);
  verdictText_->setWordWrap(true);
  row->addWidget(verdictIcon_);
  row->addWidget(verdictText_, 1);
  functions_ = new QLabel(page);
  functions_->setWordWrap(true);
  layout->addWidget(label);
  layout->addWidget(expression_);
  layout->addLayout(row);
  layout->addWidget(functions_);
  texts_.push_back([label] { label->setText(Tx(0x8F00022, "Expression (value IDs as operands):")); });
  // Single-shot and restarted on every change, so only the last keystroke in a burst leads to a
  // check.
  checkTimer_ = new QTimer(this);
  checkTimer_->setSingleShot(true);
  checkTimer_->setInterval(kCheckDelayMs);
  connect(checkTimer_, &QTimer::timeout, this, &TSessionDialog::CheckExpressionNow);
  connect(expression_, &QPlainTextEdit::textChanged, this, [this] {
    // The error of the last confirmation was about the old expression.
    if (!showing_) ShowError({});
    if (!showing_) checkTimer_->start();
    UpdateEnabling();
  });
  return page;
}

void TSessionDialog::CheckExpressionNow() {
  // The result is kept in check_ for ConfirmExpression.
  check_ = CheckExpression(S(expression_->toPlainText()), context_.Sessions());
  QStyle* style = QApplication::style();
  QIcon icon;
  QString hint;
  switch (check_.verdict) {
    // None leaves both the icon and the hint empty, which clears the verdict display.
    case TExpressionVerdict::None: break;
    case TExpressionVerdict::Valid:
      icon = style->standardIcon(QStyle::SP_DialogApplyButton);
      hint = Tx(0x8010003, "The expression is valid.");
      break;
    case TExpressionVerdict::UnknownFunctions:
    case TExpressionVerdict::UnknownValues:
      icon = style->standardIcon(QStyle::SP_MessageBoxWarning);
      hint = Tx(0x8010000, "The expression uses functions or values that are not known.");
      // Unknown values are named in the hint; unknown functions are not listed here.
      if (!check_.unknownValues.empty())
        hint += " " + Tx(0x8F00023, "Unknown values: %1").arg(JoinNames(check_.unknownValues));
      break;
    case TExpressionVerdict::CompileError:
      icon = style->standardIcon(QStyle::SP_MessageBoxCritical);
      hint = Tx(0x8F00024, "Line %1, column %2: %3").arg(check_.line).arg(check_.column).arg(Q(check_.message));
      break;
  }
  // A null icon clears any pixmap left from an earlier check.
  verdictIcon_->setPixmap(icon.isNull() ? QPixmap() : icon.pixmap(16, 16));
  verdictIcon_->setToolTip(hint);
  verdictText_->setText(hint);
  QString used;
  // Functions and user functions go on separate lines; the label is empty when there are neither.
  if (!check_.functions.empty()) used += Tx(0x8F00025, "Functions: %1").arg(JoinNames(check_.functions));
  if (!check_.userFunctions.empty())
    used += (used.isEmpty() ? "" : "\n") + Tx(0x8F00026, "User functions: %1").arg(JoinNames(check_.userFunctions));
  functions_->setText(used);
}

QWidget* TSessionDialog::BuildTapping() {
  auto* page = new QWidget(this);
  auto* form = new QFormLayout(page);
  tapPort_ = new QComboBox(page);
  tapPort_->setEditable(true);
  tapRate_ = new QComboBox(page);
  for (uint32_t r : kTapRates) tapRate_->addItem(QString::number(r));
  parity_ = new QComboBox(page);
  stopBits_ = new QComboBox(page);
  channels_ = new QListWidget(page);
  channelText_ = new QLineEdit(page);
  auto* add = new QPushButton(page);
  auto* remove = new QPushButton(page);
  auto* row = new QHBoxLayout;
  row->addWidget(channelText_, 1);
  row->addWidget(add);
  row->addWidget(remove);
  auto* portLabel = new QLabel(page);
  auto* rateLabel = new QLabel(page);
  auto* parityLabel = new QLabel(page);
  auto* stopLabel = new QLabel(page);
  auto* channelLabel = new QLabel(page);
  form->addRow(portLabel, tapPort_);
  form->addRow(rateLabel, tapRate_);
  form->addRow(parityLabel, parity_);
  form->addRow(stopLabel, stopBits_);
  form->addRow(channelLabel, channels_);
  form->addRow(QString(), row);
  texts_.push_back([=, this] {
    portLabel->setText(Tx(0x8F00010, "Port:"));
    rateLabel->setText(Tx(0x8F00011, "Baud rate:"));
    parityLabel->setText(Tx(0x8F00016, "Parity:"));
    stopLabel->setText(Tx(0x8F00017, "Stop bits:"));
    channelLabel->setText(Tx(0x8F00018, "Channels:"));
    add->setText(Tx(0x8F00019, "Add"));
    remove->setText(Tx(0x8F0001A, "Remove"));
    // The placeholder shows the channel syntax that ParseTapChannelText takes.
    channelText_->setPlaceholderText(Tx(0x8F0001B, "NAME:start=#00\\r>,end=\\r"));
    // The indexes are saved before the boxes are refilled, so a language change keeps the choice;
    // on the first run the boxes are empty, and the -1 becomes 0.
    const int parity = parity_->currentIndex(), stop = stopBits_->currentIndex();
    parity_->clear();
    parity_->addItems({Tx(0x8000023, "None"), Tx(0x8000024, "Odd"), Tx(0x8000025, "Even"), Tx(0x8000026, "Mark"),
                       Tx(0x8000027, "Space")});
    stopBits_->clear();
    // One and a half with the user's decimal separator.
    stopBits_->addItems({"1", "1" + QLocale().decimalPoint() + "5", "2"});
    parity_->setCurrentIndex(std::max(parity, 0));
    stopBits_->setCurrentIndex(std::max(stop, 0));
  });
  connect(add, &QPushButton::clicked, this, &TSessionDialog::AddChannel);
  connect(channelText_, &QLineEdit::returnPressed, this, &TSessionDialog::AddChannel);
  connect(remove, &QPushButton::clicked, this, &TSessionDialog::RemoveChannel);
  connect(tapPort_, &QComboBox::currentTextChanged, this, [this] { UpdateEnabling(); });
  return page;
}

void TSessionDialog::AddChannel() {
  TTapChannel channel;
  std::string error;
  // Parse failure shows the error and changes nothing.
  if (!ParseTapChannelText(S(channelText_->text().trimmed()), channel, error)) {
    ShowError(Q(error));
    return;
  }
  ShowError({});
  // Reads the widgets before the push so that renames typed in the list survive the ShowForm that
  // follows.
  ReadFields();
  form_.tapping.channels.push_back(channel);
  channelText_->clear();
  ShowForm();
}

void TSessionDialog::RemoveChannel() {
  const int row = channels_->currentRow();
  // Nothing is selected: nothing is removed.
  if (row < 0) return;
  // Picks up renames before the row is used as the index into the channels.
  ReadFields();
  // Only channels the session does not have yet: a provider stays with its
  // recorders.
  if (session_ && session_->FindProvider(form_.tapping.channels[size_t(row)].Name)) return;
  // Rows map one to one to channels, because ShowForm lists them in order.
  form_.tapping.channels.erase(form_.tapping.channels.begin() + row);
  ShowForm();
}

void TSessionDialog::ShowForm() {
  // The guard stops the change handlers from calling ReadFields on half-filled widgets, which
  // would overwrite the form.
  showing_ = true;
  // Both port boxes get the same list from the form.
  FillPorts(port_, portEntries_, form_.Ports());
  FillPorts(tapPort_, portEntries_, form_.Ports());
  port_->setCurrentIndex(IndexOfData(port_, Q(form_.online.port)));
  // A port not in the list is shown as typed text.
  if (port_->currentIndex() < 0) port_->setEditText(Q(form_.online.port));
  // A rate not in the table selects the first entry.
  rate_->setCurrentIndex(std::max(TSessionForm::RateIndex(form_.online.rate, false), 0));
  modbus_->setChecked(form_.online.modbus);
  // The range is set before the value, so the value is limited to the range of the current mode.
  address_->setRange(MinAddress(form_.online.modbus), MaxAddress(form_.online.modbus));
  address_->setValue(form_.online.address);
  universal_->setEnabled(!form_.online.modbus);
  (form_.online.universal && !form_.online.modbus ? universal_ : fixed_)->setChecked(true);
  address_->setEnabled(!universal_->isChecked());

  expression_->setPlainText(Q(form_.expression));

  tapPort_->setCurrentIndex(IndexOfData(tapPort_, Q(form_.tapping.port)));
  if (tapPort_->currentIndex() < 0) tapPort_->setEditText(Q(form_.tapping.port));
  // When editing, the tap port cannot be changed; ConfirmEdit also keeps the old port.
  tapPort_->setEnabled(!session_);
  tapRate_->setCurrentIndex(std::max(TSessionForm::RateIndex(form_.tapping.rate, true), 0));
  parity_->setCurrentIndex(form_.tapping.parity);
  stopBits_->setCurrentIndex(form_.tapping.stopBits);
  channels_->clear();
  for (size_t i = 0; i < form_.tapping.channels.size(); ++i) {
    auto* item = new QListWidgetItem(Q(form_.tapping.channels[i].Name), channels_);
    // Editable items let channels be renamed in place; ReadFields copies the names back by row.
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    item->setData(kChannelRole, int(i));
  }
  showing_ = false;
  // Called after showing_ is reset, so it is not skipped.
  UpdateEnabling();
}

void TSessionDialog::ReadFields() {
  // Tab index plus one gives the kind code, the reverse of the mapping in the constructor.
  form_.kind = static_cast<TSessionKind>(pages_->currentIndex() + 1);
  form_.online.port = PortOf(port_);
  // With no selection the index -1 becomes the first rate.
  form_.online.rate = kOnlineRates[size_t(std::max(rate_->currentIndex(), 0))];
  form_.online.modbus = modbus_->isChecked();
  form_.online.universal = universal_->isChecked() && !form_.online.modbus;
  form_.online.address = address_->value();
  const QTreeWidgetItem* device = devices_->currentItem();
  // When editing, the device is not read, and offlineId stays as loaded.
  if (!session_) form_.offlineId = device ? S(device->data(0, kIdRole).toString()) : std::string();
  form_.expression = S(expression_->toPlainText());
  form_.tapping.port = PortOf(tapPort_);
  form_.tapping.rate = kTapRates[size_t(std::max(tapRate_->currentIndex(), 0))];
  form_.tapping.parity = std::max(parity_->currentIndex(), 0);
  form_.tapping.stopBits = std::max(stopBits_->currentIndex(), 0);
  // Names are copied by row, within the smaller of the two counts, trimmed.
  for (int i = 0; i < channels_->count() && size_t(i) < form_.tapping.channels.size(); ++i)
    form_.tapping.channels[size_t(i)].Name = S(channels_->item(i)->text().trimmed());
}

const TSessionForm& TSessionDialog::Form() {
  // Reads the widgets first, so callers see the current edits.
  ReadFields();
  return form_;
}

void TSessionDialog::UpdateEnabling() {
  // Skipped during ShowForm and while the tabs are built, when signals may fire before buttons_
  // exists.
  if (showing_ || !buttons_) return;
  ReadFields();
  OkButton()->setEnabled(form_.CanConfirm());
}

// Confirmation

void TSessionDialog::accept() {
  ReadFields();
  // Repeats the OK check, since accept can be reached while the form cannot be confirmed.
  if (!form_.CanConfirm()) return;
  ShowError({});
  // A computed expression is checked before any session is made.
  if (form_.kind == TSessionKind::Computed && !ConfirmExpression()) return;
  const bool done = session_ ? ConfirmEdit() : ConfirmNew();
  if (!done) return;
  // The settings are stored only after a successful create or edit.
  form_.SettingsToStore().Write();
  QDialog::accept();
}

bool TSessionDialog::ConfirmExpression() {
  // Rechecks now rather than relying on the timer, which may not have fired yet.
  CheckExpressionNow();
  switch (check_.verdict) {
    case TExpressionVerdict::CompileError: {
      // The log gets untranslated text; the dialog and the message box get the translated verdict.
      const std::string text = "Line " + std::to_string(check_.line) + ", column " + std::to_string(check_.column) +
                               ": " + check_.message;
      core::Log("The expression \"" + form_.expression + "\" does not compile: " + text, core::LogKind::Error);
      ShowError(Tx(0x8F00024, "Line %1, column %2: %3").arg(check_.line).arg(check_.column).arg(Q(check_.message)));
      core::UI().ShowError(S(verdictText_->text()));
      return false;
    }
    case TExpressionVerdict::UnknownFunctions:
      // Unknown functions refuse confirmation, and the message lists check_.functions.
      core::UI().ShowError(S(Tx(0x8010001, "The expression uses functions that are not defined.") + "\n" +
                             JoinNames(check_.functions)));
      return false;
    case TExpressionVerdict::UnknownValues:
      // Unknown values are left to the user: Yes accepts the expression.
      return core::UI().AskQuestion(S(JoinNames(check_.unknownValues) + "\n" +
                                      Tx(0x8010002, "The expression uses values that do not exist. Accept it anyway?")),
                                    core::TButtons::YesNo) == core::TAnswer::Yes;
    // Valid and None accept.
    default: return true;
  }
}

bool TSessionDialog::ConfirmNew() {
  const TSessionKind kind = form_.kind;
  TSessionNamer& namer = SessionNamer();
  std::unique_ptr<TInstrumentLink> link;
  std::string proposed, identity;
  if (kind == TSessionKind::Online || kind == TSessionKind::Tapping) {
    // Online and tapping sessions first connect in a job; error is filled when Connect returns
    // null.
    const TLinkParams params = kind == TSessionKind::Online ? form_.OnlineParams() : form_.TappingParams();
    std::string error;
    RunJob(this, Tx(0x8F00040, "Connecting"), [&](TJobControl& control) {
      control.SetText(S(Tx(0x8F00041, "Connecting to %1").arg(Q(params.port))));
      link = app::Connect(params, kind, error);
      return link != nullptr;
    });
    // A failed connection keeps the dialog open with the error.
    if (!link) {
      ShowError(Tx(0x8F00042, "The connection failed: %1").arg(Q(error)));
      return false;
    }
    if (kind == TSessionKind::Online) {
      identity = link->Identity();
      // The proposed online name is built from the identity, port, MODBUS mode and address.
      proposed = namer.Online(identity, params.port, form_.online.modbus, params.address);
    } else {
      proposed = namer.Tapping(params.port);
    }
  } else if (kind == TSessionKind::Offline) {
    identity = form_.offlineId;
    proposed = namer.Offline(identity);
  } else {
    proposed = namer.Computed();
  }

  QString name = Q(proposed);
  if (!AskName(this, name)) return false;  // the link closes with it
  auto session = std::make_unique<TSession>(context_.Sessions());
  session->SetKind(kind);
  session->SetLink(std::move(link));
  // The name typed by the user is passed through CleanSessionName.
  session->SetName(CleanSessionName(S(name)));
  if (kind == TSessionKind::Computed) session->Expression = core::Trimmed(form_.expression);
  TSession* raw = session.get();
  // The channels are copied before the job, and the job's lambda uses the copy.
  const auto channels = form_.tapping.channels;
  if (kind == TSessionKind::Online || kind == TSessionKind::Tapping) {
    // Init talks to the instrument (the value names): a job.
    const bool ok = RunJob(this, WithName(Tx(0x1050300, "Initializing session %s"), Q(raw->Name)), [&](TJobControl&) {
      raw->Init(identity, false);
      // Each tap channel gets a value provider named after it.
      for (const auto& c : channels) raw->AddValueProvider(c.Name, c.Operand, true);
      return true;
    });
    // A job that does not complete shows an error and keeps the dialog open.
    if (!ok) {
      ShowError(Tx(0x8F00043, "The session could not be initialized."));
      return false;
    }
  } else {
    // Nothing to wait for: what refuses the session is shown here.
    try {
      // For off-line sessions the identity is the chosen device's identification; for computed
      // ones it stays empty.
      raw->Init(identity, false);
    } catch (const std::exception& e) {
      ShowError(Q(e.what()));
      return false;
    }
  }
  // The namer is told only after the session is ready.
  namer.Created(kind);
  // The session list takes ownership; createdId_ keeps the id it returns.
  createdId_ = context_.Sessions().AddSession(std::move(session));
  return true;
}

bool TSessionDialog::ConfirmEdit() {
  TSession& s = *session_;
  if (s.Kind == TSessionKind::Computed) {
    try {
      // A compile exception keeps the dialog open with its message, and nothing else is changed.
      s.CompileExpression(core::Trimmed(form_.expression));
    } catch (const std::exception& e) {
      ShowError(Q(e.what()));
      return false;
    }
    return true;
  }
  if (s.Kind == TSessionKind::Online || s.Kind == TSessionKind::Tapping) {
    TLinkParams params = s.Kind == TSessionKind::Online ? form_.OnlineParams() : form_.TappingParams();
    // The old parameters exist only when the session has a link.
    const std::optional<TLinkParams> old =
        s.Link() ? std::optional<TLinkParams>(s.Link()->Params()) : std::nullopt;
    // A tapping session keeps its port even if the form holds another one.
    if (s.Kind == TSessionKind::Tapping && old) params.port = old->port;  // the port stays
    // Six fields are compared; any difference, or a missing link, leads to a reconnect.
    const bool same = old && old->port == params.port && old->baudRate == params.baudRate &&
                      old->deviceMode == params.deviceMode && old->address == params.address &&
                      old->parity == params.parity && old->stopBits == params.stopBits;
    if (!same || !s.Link()) {
      std::unique_ptr<TInstrumentLink> link;
      std::string error;
      const TSessionKind kind = s.Kind;
      bool restored = false;
      RunJob(this, Tx(0x8F00040, "Connecting"), [&](TJobControl&) {
        // The old connection goes first: a line is opened once, at one rate.
        s.SetLink(nullptr);
        link = app::Connect(params, kind, error);
        // When the new settings fail, the old ones are connected again; restored marks that the
        // session runs on the old settings.
        if (!link && old) {
          // The session keeps the connection it had.
          std::string ignored;
          link = app::Connect(*old, kind, ignored);
          restored = link != nullptr;
        }
        return link != nullptr;
      });
      if (link) s.SetLink(std::move(link));
      // Fails both when there is no link and when the old settings were restored, showing the
      // error from the new settings.
      if (!s.Link() || restored) {
        ShowError(Tx(0x8F00042, "The connection failed: %1").arg(Q(error)));
        return false;
      }
    }
    if (s.Kind == TSessionKind::Tapping) {
      // The channel list is edited in place: renamed channels rename their
      // providers, new ones get theirs.
      size_t i = 0;
      // Tap providers are matched to channels by order: the i-th TapChannel provider takes the
      // i-th channel's name, and an empty name renames nothing.
      for (const auto& p : s.Providers())
        if (p->Kind() == TProviderKind::TapChannel && i < form_.tapping.channels.size()) {
          const std::string& name = form_.tapping.channels[i++].Name;
          if (!name.empty() && name != p->Name()) p->Rename(name);
        }
      // Channels beyond the existing providers get new providers.
      for (; i < form_.tapping.channels.size(); ++i)
        s.AddValueProvider(form_.tapping.channels[i].Name, form_.tapping.channels[i].Operand, false);
    }
  }
  return true;
}

}  // namespace tarvio::gui
