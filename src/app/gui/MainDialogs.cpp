/*
 * Builds three modal dialogs of the main window: an error list, the options form for a generated
 * test recording, and the firmware upload of a hex file. The generator dialog takes its starting
 * values and limits from measure::TGeneratorOptions and stays open while CheckGeneratorOptions
 * reports an error. The firmware dialog fills its fields from the stored upload parameters or a
 * given instrument's link. Upload then loads the hex file, resolves the port and stops the
 * measurement thread. It runs the uploader as a job whose observer turns step marks into lines and
 * byte counts into a 0 to 1000 bar, then restarts the measurement and appends the collected lines
 * to the text box.
 */
#include "app/gui/MainDialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>
#include <mutex>

#include "app/common/FirmwareStart.h"
#include "app/gui/GuiText.h"
#include "app/gui/Job.h"
#include "app/gui/SessionDialog.h"
#include "core/AppInfo.h"
#include "core/UserInterface.h"
#include "firmware/HexImage.h"
#include "link/MeasurementPause.h"
#include "measure/SessionForm.h"
#include "sim/Embedded.h"

namespace tarvio::gui {

TErrorListDialog::TErrorListDialog(const QString& title, const QStringList& lines, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(title);
  auto* list = new QListWidget(this);
  list->addItems(lines);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  auto* layout = new QVBoxLayout(this);
  // The title is shown twice, in the window frame and as a label above the list.
  layout->addWidget(new QLabel(title, this));
  layout->addWidget(list);
  layout->addWidget(buttons);
  // The starting size is fixed; long lists scroll inside the list widget.
  resize(720, 320);
}

TGenerateDialog::TGenerateDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(Tx(0x2F00200, "Generate measurement file"));
  // A default-constructed options value supplies each field's starting value, so the dialog opens
  // with the generator's own defaults.
  const measure::TGeneratorOptions defaults;
  count_ = new QSpinBox(this);
  count_->setRange(1, measure::kMaxGeneratorCount);
  count_->setValue(defaults.Count);
  min_ = new QSpinBox(this);
  // Both period boxes share the same bounds: the generator's minimum up to 86400000 ms, which is
  // 24 hours. The boxes do not check that the minimum stays below the maximum; accept does that
  // through CheckGeneratorOptions.
  min_->setRange(measure::kMinGeneratorPeriodMs, 86400000);
  min_->setValue(defaults.MinPeriodMs);
  max_ = new QSpinBox(this);
  max_->setRange(measure::kMinGeneratorPeriodMs, 86400000);
  max_->setValue(defaults.MaxPeriodMs);
  curve_ = new QComboBox(this);
  curve_->addItem(Tx(0x2F00205, "Sine: 100 x sin(t x 1000)"));
  curve_->addItem(Tx(0x2F00206, "Random integer 0 to 99"));
  curve_->addItem(Tx(0x2F00207, "Constant 50"));
  auto* form = new QFormLayout;
  form->addRow(Tx(0x2F00201, "Samples"), count_);
  form->addRow(Tx(0x2F00202, "Shortest period (ms)"), min_);
  form->addRow(Tx(0x2F00203, "Longest period (ms)"), max_);
  form->addRow(Tx(0x2F00204, "Curve"), curve_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);
}

measure::TGeneratorOptions TGenerateDialog::Options() const {
  measure::TGeneratorOptions o;
  o.Count = count_->value();
  o.MinPeriodMs = min_->value();
  o.MaxPeriodMs = max_->value();
  // The curve follows the combo box's item order: index 1 gives Random, index 2 gives Constant,
  // and any other index, including -1 when nothing is selected, gives Sine. Reordering the items
  // in the constructor means changing this mapping too.
  o.Curve = curve_->currentIndex() == 1   ? measure::TCurve::Random
            : curve_->currentIndex() == 2 ? measure::TCurve::Constant
                                          : measure::TCurve::Sine;
  return o;
}

void TGenerateDialog::accept() {
  // Validation happens when OK is pressed. On an error the message is shown and the dialog stays
  // open with its values kept; only an empty error string lets QDialog::accept close it.
  if (const std::string error = measure::CheckGeneratorOptions(Options()); !error.empty()) {
    core::UI().ShowError(error);
    return;
  }
  QDialog::accept();
}

namespace {

// The steps as lines of the dialog and the frames as the job's bar.
class TUploadSteps : public firmware::IUploadObserver {
 public:
  // The observer holds a reference to the job's control, so it must not outlive the job callback;
  // Upload creates it inside that callback.
  explicit TUploadSteps(TJobControl& control) : control_(control) {}
  void StepMarked(firmware::TStep step, firmware::TStepMark mark) override {
    using firmware::TStepMark;
    // Done produces no line, because Upload writes its own closing line after the job.
    if (step == firmware::TStep::Done) return;
    // Running adds the bare step name, while Failed and Cancelled add a suffix. Any other mark
    // yields nullptr and is dropped.
    const char* what = mark == TStepMark::Running  ? ""
                       : mark == TStepMark::Failed ? " failed"
                       : mark == TStepMark::Cancelled ? " cancelled"
                                                      : nullptr;
    if (!what) return;
    const std::string line = std::string(firmware::StepName(step)) + what;
    control_.SetText(line);
    // Each marked step turns the bar back to busy (range 0) until Progress reports a total.
    control_.SetRange(0);
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  bool Progress(firmware::TStep, uint64_t done, uint64_t total) override {
    control_.SetRange(total > 0 ? 1000 : 0);
    // Progress is scaled to per mille so that 64-bit byte counts fit an int bar. For example, 3000
    // of 12000 bytes gives position 250. A total of 0 leaves the bar busy and sets no position.
    if (total > 0) control_.SetPosition(static_cast<int>(done * 1000 / total));
    // Returning false once the job is cancelled is how the cancel button reaches the uploader.
    return !control_.Cancelled();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  TJobControl& control_;
  std::mutex mutex_;  // guards lines_ (written by the job, read after it)
  std::vector<std::string> lines_;
};

}  // namespace

TFirmwareDialog::TFirmwareDialog(const std::string& file, bool run, QWidget* parent,
                                 const measure::TLinkParams* instrument)
    : QDialog(parent), file_(file) {
  setWindowTitle(Tx(0x2F00210, "Firmware upload"));
  // Starts from the stored parameters. A given instrument overrides only the port, the instrument
  // rate, the mode and the address; the upload rate and the folders stay as stored.
  auto p = app::LoadUploadParams();
  if (instrument) {
    p.port = instrument->port;
    p.currRate = instrument->baudRate;
    p.deviceMode = instrument->deviceMode;
    p.deviceId = instrument->address;
  }
  port_ = new QComboBox(this);
  port_->setEditable(true);
  for (const TPortEntry& e : SessionPortList()) port_->addItem(e.text, Q(e.port));
  // A stored port that matches an item's data selects that item. Otherwise it is shown as edit
  // text, so a port that is not listed now is kept.
  const int at = port_->findData(Q(p.port));
  if (at >= 0) port_->setCurrentIndex(at);
  else port_->setEditText(Q(p.port));
  // Builds one rate box from kOnlineRates with each rate as item data. An unlisted stored rate
  // falls back to 9600; if 9600 is not listed either, findData gives -1 and no item is selected.
  auto rates = [this](uint32_t chosen) {
    auto* box = new QComboBox(this);
    for (uint32_t r : measure::kOnlineRates) box->addItem(QString::number(r), r);
    const int i = box->findData(chosen);
    box->setCurrentIndex(i >= 0 ? i : box->findData(9600u));
    return box;
  };
  rate_ = rates(p.currRate);
  uploadRate_ = rates(p.uploadRate);
  address_ = new QSpinBox(this);
  // The spin box allows addresses 0 to 247. The empty special-value text shows the minimum, 0, as
  // a blank box.
  address_->setRange(0, 247);
  address_->setValue(p.deviceId);
  address_->setSpecialValueText(QString());
  modbus_ = new QCheckBox("MODBUS", this);
  // Mode 1 is MODBUS. Any other stored mode leaves the box unchecked, and Params writes it back as
  // 0.
  modbus_->setChecked(p.deviceMode == 1);
  auto* form = new QFormLayout;
  form->addRow(Tx(0x2F00211, "File"), new QLabel(Q(file), this));
  form->addRow(Tx(0x2F00212, "Port"), port_);
  form->addRow(Tx(0x2F0021A, "Instrument rate (Bd)"), rate_);
  form->addRow(Tx(0x2F00213, "Upload rate (Bd)"), uploadRate_);
  form->addRow(Tx(0x2F00214, "Instrument address"), address_);
  form->addRow(QString(), modbus_);
  steps_ = new QPlainTextEdit(this);
  steps_->setReadOnly(true);
  upload_ = new QPushButton(Tx(0x2F00215, "Upload"), this);
  auto* close = new QPushButton(Tx(0x1000008, "Close"), this);
  connect(upload_, &QPushButton::clicked, this, [this] { Upload(); });
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(upload_);
  buttons->addWidget(close);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(steps_);
  layout->addLayout(buttons);
  resize(560, 360);
  // With run set, the upload starts from the event loop after the constructor has returned, so it
  // runs once exec is showing the dialog.
  if (run) QTimer::singleShot(0, this, [this] { Upload(); });
}

void TFirmwareDialog::Say(const QString& line) { steps_->appendPlainText(line); }

firmware::TUploadParams TFirmwareDialog::Params() const {
  // Fields that are not on the form, such as the folders, the action filter and the backup folder,
  // come from the stored parameters.
  auto p = app::LoadUploadParams();
  // A port typed in is taken as typed; one chosen from the list by its name.
  const int at = port_->findText(port_->currentText());
  // When the text matches an item, the item's data is stored, which may differ from its visible
  // text. A name that is not in the list is stored as typed, with leading and trailing spaces
  // trimmed.
  p.port = at >= 0 ? S(port_->itemData(at).toString()) : S(port_->currentText().trimmed());
  p.currRate = rate_->currentData().toUInt();
  p.uploadRate = uploadRate_->currentData().toUInt();
  // The spin box's range of 0 to 247 keeps the uint8_t cast lossless.
  p.deviceId = static_cast<uint8_t>(address_->value());
  p.deviceMode = modbus_->isChecked() ? 1 : 0;
  return p;
}

int TFirmwareDialog::Upload() {
  // The button stays disabled for the whole call. The TEnable guard's destructor enables it again
  // on every return path, including the early error returns.
  upload_->setEnabled(false);
  struct TEnable {
    QPushButton* b;
    ~TEnable() { b->setEnabled(true); }
  } enable{upload_};
  firmware::THexImage hex;
  std::string message;
  // The loader's own message is preferred; an empty one falls back to the image's error text.
  if (!firmware::LoadHexFile(hex, file_, true, core::App().DataFolder, &message)) {
    core::UI().ShowError(file_ + ": " + (message.empty() ? hex.ErrorText() : message));
    // Each early failure stores -1 in result_ as well as returning it, so Result reports the same
    // value.
    return result_ = -1;
  }
  auto params = Params();
  // The hex path is made absolute before it is saved, so the remembered file and folder do not
  // depend on the working directory.
  params.hexFile = std::filesystem::absolute(file_).string();
  params.hexDir = std::filesystem::path(params.hexFile).parent_path().string();
  std::string device;
  try {
    // The chosen port name is resolved to the device that is actually opened. A throw is shown as
    // an error and nothing is started or saved.
    device = sim::ResolvePort(params.port);
  } catch (const std::exception& e) {
    core::UI().ShowError(e.what());
    return result_ = -1;
  }
  firmware::TUploadImage image;
  image.bytes.assign(hex.Bytes().begin(), hex.Bytes().end());
  image.maxFrame = hex.MaxFrame();
  image.phase2 = hex.Phase2Commands();
  // The parameters are saved before the run, so they are kept even when the upload fails. The
  // saved port is the name from the form, not the resolved device.
  app::SaveUploadParams(params);
  app::RememberHexFile(params.hexFile);
  Say(Q(file_ + ": frames 0 to " + std::to_string(hex.MaxFrame())));

  // The run owns the port: the measurement thread stays stopped for it.
  link::Measurement().Stop(false);
  // rc keeps -1 unless the uploader's Run inside the job sets it.
  int32_t rc = -1;
  std::string backup, failure;
  std::vector<std::string> lines;
  // The job writes only the locals captured by reference. Their lines are appended to steps_ after
  // RunJob has returned.
  RunJob(this, Tx(0x2F00210, "Firmware upload"), [&](TJobControl& control) {
    TUploadSteps steps(control);
    firmware::TUploadOptions options;
    options.observer = &steps;
    options.asker = &core::UI();
    options.eeprom = app::UploadEepromHooks();
    options.tarvioCable = app::IsTarvioCable(device);
    auto run = params;
    // The uploader gets the resolved device, while params keeps the user's port name for the later
    // save.
    run.port = device;
    firmware::TUploader uploader(run, std::move(image), options);
    uploader.SetBackupFile(params.eeBackupDir);
    rc = uploader.Run();
    lines = steps.Lines();
    failure = uploader.Message();
    // A backup is reported only when the action filter asked for one and the uploader's backup
    // file exists as a regular file.
    if ((params.actionFilter & firmware::action::Backup) && std::filesystem::is_regular_file(uploader.BackupFile()))
      backup = uploader.BackupFile();
    return rc == 0;
  });
  // The measurement is started again whatever rc is.
  link::Measurement().Start();
  for (const auto& l : lines) Say(Q(l));
  if (!backup.empty()) {
    Say(Q("The EEPROM is backed up in file: " + backup));
    // The new backup's folder becomes the next backup folder, so the parameters are saved a second
    // time.
    params.eeBackupDir = std::filesystem::absolute(backup).parent_path().string();
    app::SaveUploadParams(params);
  }
  // Success prints a fixed line; a failure prints the uploader's message.
  Say(rc == 0 ? Tx(0x2F00216, "Firmware uploaded") : Q(failure));
  return result_ = rc;
}

}  // namespace tarvio::gui
