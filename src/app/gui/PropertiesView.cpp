/*
 * Shows an instrument's connection, identity, configuration and counters, with a service page of
 * commands. Two timers drive it. A fast watch follows the connection state without talking to the
 * instrument. The periodic Tick reads the counters, or everything after a reconnection or restart.
 * Every read and command goes through Talk, which runs the work as a job with measurement paused
 * and raises busy_, so that ticks and the watch stand aside meanwhile. Refresh gathers the values
 * into a copy of shown_, and ShowValues puts them into value labels found by their object names.
 */
#include "app/gui/PropertiesView.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/gui/GuiText.h"
#include "app/gui/Job.h"
#include "config/SessionConfig.h"
#include "core/UserInterface.h"
#include "firmware/EepromBackup.h"
#include "link/InstrumentCommands.h"
#include "link/MeasurementPause.h"
#include "link/QXComm.h"

namespace tarvio::gui {

namespace {

// Megabits by flash code 1 to 6: row 0 for ordinary instruments, row 1 for large flash. For
// example, code 3 gives 4 Mb, or 64 Mb with large flash.
const int kFlashMb[2][6] = {{1, 2, 4, 8, 16, 32}, {16, 32, 64, 128, 256, 512}};

QString YesNo(bool yes) { return yes ? Tx(0x1000000, "Yes") : Tx(0x1000001, "No"); }

// Only the low 16 bits are shown, as four upper-case hex digits: 255 gives "00FF", 0x1A2B3 gives
// "A2B3".
QString Hex4(int32_t v) { return QString("%1").arg(v & 0xFFFF, 4, 16, QChar('0')).toUpper(); }

}  // namespace

// A MODBUS address is padded to three digits (7 gives "007 (MODBUS)"), any other to two (7 gives
// "07"). 99 gets its own text only outside MODBUS.
QString AddressText(uint8_t address, bool modbus) {
  if (modbus) return QString("%1 (MODBUS)").arg(address, 3, 10, QChar('0'));
  if (address == 99) return Tx(0x100000A, "universal (99)");
  return QString("%1").arg(address, 2, 10, QChar('0'));
}

// The order matters: fast flash wins over any code, then 255 is none and 0 is the largest. Codes 1
// to 6 go through the table, and any other code is shown as its number.
QString FlashText(const link::TBasicConfig& config, bool largeFlash) {
  if (config.fastFlash) return "Fast flash";
  if (config.flashCode == 255) return Tx(0xE000017, "none");
  if (config.flashCode == 0) return Tx(0xE000018, "the largest");
  if (config.flashCode >= 1 && config.flashCode <= 6)
    return QString("%1 Mb (standard)").arg(kFlashMb[largeFlash ? 1 : 0][config.flashCode - 1]);
  return QString("code %1").arg(config.flashCode);
}

// With data output on, only kinds 1 and 2 are named; any other kind shows just Yes.
QString DataOutputText(const link::TBasicConfig& config) {
  if (!config.dataOutput) return YesNo(false);
  switch (config.dataOutputKind) {
    case 1: return "RS-485";
    case 2: return "RS-232";
    default: return YesNo(true);
  }
}

// The counter is in quarter hours: 10 shows as 2.5 in the user's locale. 'g' drops the trailing
// zeros.
QString OperatingHoursText(uint32_t quarters) { return QLocale().toString(quarters / 4.0, 'g', 12); }

// No connection at all counts as disconnected.
link::TStatus LineStatus(const link::TQXComm* comm) {
  if (!comm) return link::TStatus::Disconnected;
  // A port that went away keeps the connection's last state until it opens
  // again: the user sees it disconnected at once.
  if (comm->HasPort() && !comm->Provider()->IsOpen()) return link::TStatus::Disconnected;
  return comm->Status();
}

QString StatusText(link::TStatus status) {
  switch (status) {
    case link::TStatus::Connected: return Tx(0x10C0001, "Connected");
    case link::TStatus::NotResponding: return Tx(0x10C0002, "Not responding");
    default: return Tx(0x10C0000, "Disconnected");
  }
}

TPropertiesView::TPropertiesView(config::TSessionConfig& config, QWidget* parent) : QDialog(parent), config_(config) {
  setObjectName("PropertiesView");
  setWindowTitle(Tx(0xE000000, "Instrument properties") + " - " + Q(config.Identification()));
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  layout->addWidget(tabs_);

  // The properties page.
  auto* page = new QWidget;
  auto* columns = new QHBoxLayout(page);
  auto* left = new QVBoxLayout;
  auto* right = new QVBoxLayout;
  columns->addLayout(left, 1);
  columns->addLayout(right, 1);
  // The lambda hands the new group's form back through the reference, so the AddRow calls that
  // follow fill that group.
  auto group = [this](QVBoxLayout* into, uint32_t id, const char* english, QFormLayout*& form) {
    auto* box = new QGroupBox(Tx(id, english), this);
    form = new QFormLayout(box);
    into->addWidget(box);
    return box;
  };
  QFormLayout* form = nullptr;
  group(left, 0xE000001, "Connection", form);
  AddRow(form, "port", Tx(0xE000002, "Port:"));
  AddRow(form, "rate", Tx(0xE000003, "Baud rate:"));
  AddRow(form, "state", Tx(0xE000004, "State:"));
  AddRow(form, "address", Tx(0xE000005, "Address:"));
  group(left, 0xE000006, "Identity", form);
  AddRow(form, "identification", Tx(0xE000007, "Identification:"));
  AddRow(form, "secondChip", Tx(0xE000008, "Second processor:"));
  AddRow(form, "sign", Tx(0xE000009, "Sign:"));
  AddRow(form, "product", Tx(0xE00000A, "Product number:"));
  AddRow(form, "programCrc", Tx(0xE00000B, "Program checksum:"));
  AddRow(form, "dataCrc", Tx(0xE00000C, "Data checksum:"));
  AddRow(form, "accessCounter", Tx(0xE00000D, "Access counter:"));
  // The configuration and counters groups are kept so that ShowValues can disable each one whole
  // when its data is not valid.
  configBox_ = group(right, 0xE00000E, "Configuration", form);
  AddRow(form, "analogOutput", Tx(0xE00000F, "Analog output:"));
  AddRow(form, "dataOutput", Tx(0xE000010, "Data output:"));
  AddRow(form, "rtc", Tx(0xE000011, "Real-time clock:"));
  AddRow(form, "flash", Tx(0xE000012, "Flash memory:"));
  countersBox_ = group(right, 0xE000013, "Counters", countersForm_);
  AddRow(countersForm_, "switchOns", Tx(0xE000014, "Switch-ons:"));
  AddRow(countersForm_, "hours", Tx(0xE000015, "Operating hours:"));
  right->addStretch(1);
  auto* refresh = new QPushButton(Tx(0xE000016, "Refresh"), page);
  connect(refresh, &QPushButton::clicked, this, [this] { RefreshCommand(); });
  left->addStretch(1);
  left->addWidget(refresh, 0, Qt::AlignLeft);
  tabs_->addTab(page, Tx(0xE000019, "Properties"));

  // The service page.
  service_ = new QWidget;
  auto* commands = new QVBoxLayout(service_);
  // Each service button calls a member function through the pointer passed in. The button's object
  // name is its English text, whatever the language shown.
  auto command = [this, commands](uint32_t id, const char* english, void (TPropertiesView::*run)()) {
    auto* b = new QPushButton(Tx(id, english), service_);
    b->setObjectName(english);
    connect(b, &QPushButton::clicked, this, [this, run] { (this->*run)(); });
    commands->addWidget(b, 0, Qt::AlignLeft);
  };
  command(0xE00001B, "Restart the instrument", &TPropertiesView::Restart);
  command(0xE00001C, "Reset the counters", &TPropertiesView::ResetCounters);
  command(0xE00001D, "Calibrate the low range point", &TPropertiesView::CalibrateLow);
  command(0xE00001E, "Calibrate the high range point", &TPropertiesView::CalibrateHigh);
  commands->addStretch(1);
  tabs_->addTab(service_, Tx(0xE00001F, "Service"));

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);

  // The same timer is restarted early with kAfterRestartMs after a reconnection or restart, and
  // Tick sets it back to kPeriodMs.
  timer_ = new QTimer(this);
  timer_->setInterval(kPeriodMs);
  connect(timer_, &QTimer::timeout, this, [this] { Tick(); });
  timer_->start();
  // The connection's state is followed closely (nothing is read for it).
  auto* watch = new QTimer(this);
  watch->setObjectName("connectionWatch");
  watch->setInterval(kWatchMs);
  connect(watch, &QTimer::timeout, this, [this] { FollowConnection(); });
  watch->start();
  // Before the first read, the labels show the default, empty properties.
  ShowValues();
}

// Only a change of state is acted on, and only while no job runs. Nothing is read here; the labels
// just follow LineStatus.
void TPropertiesView::FollowConnection() {
  if (busy_) return;
  const link::TStatus now = LineStatus(config_.Comm());
  if (now == shown_.status) return;
  // Back again: the next tick reads everything, and soon.
  if (now == link::TStatus::Connected) {
    fullDue_ = true;
    timer_->start(kAfterRestartMs);
  }
  shown_.status = now;
  // lastStatus_ follows as well, so that Tick compares against the state now shown.
  lastStatus_ = now;
  ShowConnection();
}

// The object name given here is the key by which Value finds the label later, so names must be
// unique within the dialog.
QLabel* TPropertiesView::AddRow(QFormLayout* form, const char* name, const QString& label) {
  auto* value = new QLabel(this);
  value->setObjectName(name);
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  form->addRow(label, value);
  return value;
}

// Found by object name among the dialog's descendants; each name asked for must have been given to
// AddRow.
QLabel* TPropertiesView::Value(const char* name) const { return findChild<QLabel*>(name); }

void TPropertiesView::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (firstShow_) {
    firstShow_ = false;
    // The zero-delay shot lets the show finish and the dialog appear before the first full read
    // blocks in its job.
    QTimer::singleShot(0, this, [this] { Refresh(TRefresh::Everything); });
  }
}

// With no connection nothing runs and the answer is false. busy_ is a count, lowered by TDone's
// destructor on every way out, including an exception from RunJob.
bool TPropertiesView::Talk(const QString& title, const std::function<bool(link::TQXComm&)>& work) {
  link::TQXComm* comm = config_.Comm();
  if (!comm) return false;
  ++busy_;
  struct TDone {
    int& n;
    ~TDone() { --n; }
  } done{busy_};
  return RunJob(this, title, [&](TJobControl&) { return work(*comm); }, TJobPause::Pause);
}

void TPropertiesView::Refresh(TRefresh kind) {
  // Starting from what is shown keeps the fields that this kind does not read, such as the
  // identity during a counters refresh.
  TInstrumentProperties p = shown_;
  Talk(Tx(0xE000020, "Reading the instrument's properties"), [&](link::TQXComm& comm) {
    p.port = givenPort_.empty() ? comm.PortName() : givenPort_;
    p.rate = comm.Rate();
    p.status = comm.Status();
    p.address = comm.Address();
    p.modbus = comm.Mode() == link::TDeviceMode::Modbus;
    p.identification = comm.Identification();
    // A counters refresh also reads the counters; any other partial kind reads only the connection
    // fields above.
    if (kind != TRefresh::Everything) {
      if (kind == TRefresh::Counters) p.countersOk = comm.Memory().ReadCounters(p.counters);
      return true;
    }
    try {
      // A failed second-processor read blanks only that field, and the rest is still read.
      p.secondChip = firmware::TEepromBackup(comm, core::UI()).ReadSecondChipId();
    } catch (const std::exception&) {
      p.secondChip.clear();
    }
    // The identification is reread only when the model no longer holds a validated one, as after
    // RefreshCommand. A failure is shown, and the read goes on.
    if (!comm.Model().validatedIdRead && !comm.RereadValidatedId()) core::UI().ShowError(comm.LastError());
    // The sign and the product number fail together: either exception blanks both.
    try {
      p.sign = comm.Memory().ReadSign();
      p.product.clear();
      comm.ReadProductNumber(p.product);
    } catch (const std::exception&) {
      p.sign.clear();
      p.product.clear();
    }
    const link::TInstrumentModel& model = comm.Model();
    p.programCrc = model.programCrc;
    p.dataCrc = model.dataCrc;
    p.accessCounter = model.accessCounter;
    p.config = model.basic.config;
    // Large flash is asked of the instrument only when the configuration is valid.
    p.largeFlash = p.config.valid && link::HasLargeFlash(comm);
    p.countersOk = comm.Memory().ReadCounters(p.counters);
    return true;
  });
  // The state as it is now, even when the job failed.
  p.status = LineStatus(config_.Comm());
  shown_ = p;
  lastStatus_ = p.status;
  ShowValues();
}

void TPropertiesView::ShowValues() {
  const TInstrumentProperties& p = shown_;
  Value("port")->setText(Q(p.port));
  Value("rate")->setText(QString::number(p.rate));
  Value("address")->setText(AddressText(p.address, p.modbus));
  Value("identification")->setText(Q(p.identification));
  Value("secondChip")->setText(Q(p.secondChip));
  Value("secondChip")->setEnabled(!p.secondChip.empty());
  Value("sign")->setText(Q(p.sign));
  Value("product")->setText(Q(p.product));
  // A negative value, such as the -1 that RefreshCommand sets, means unknown.
  const std::pair<const char*, int32_t> checks[] = {
      {"programCrc", p.programCrc}, {"dataCrc", p.dataCrc}, {"accessCounter", p.accessCounter}};
  for (const auto& [name, value] : checks) {
    QLabel* label = Value(name);
    label->setText(value < 0 ? QString() : Hex4(value));
    // Unknown values are not shown at all.
    if (auto* form = qobject_cast<QFormLayout*>(label->parentWidget()->layout())) form->setRowVisible(label, value >= 0);
  }
  configBox_->setEnabled(p.config.valid);
  const std::pair<const char*, QString> config[] = {{"analogOutput", YesNo(p.config.analogOutput)},
                                                    {"dataOutput", DataOutputText(p.config)},
                                                    {"rtc", YesNo(p.config.rtcClock)},
                                                    {"flash", FlashText(p.config, p.largeFlash)}};
  // With an invalid configuration the texts are blanked and the group disabled, rather than
  // showing defaults.
  for (const auto& [name, text] : config) Value(name)->setText(p.config.valid ? text : QString());
  ShowCounters();
  ShowConnection();
}

void TPropertiesView::ShowCounters() {
  const TInstrumentProperties& p = shown_;
  countersBox_->setEnabled(p.countersOk);
  // Counter 0 is the switch-ons and counter 1 the operating hours in quarters; each is blank when
  // missing.
  Value("switchOns")->setText(p.countersOk && !p.counters.empty() ? QString::number(p.counters[0]) : QString());
  Value("hours")->setText(p.countersOk && p.counters.size() > 1 ? OperatingHoursText(p.counters[1]) : QString());
  // Further counters get rows of their own, made on first need.
  const size_t extra = p.countersOk && p.counters.size() > 2 ? p.counters.size() - 2 : 0;
  while (extraCounters_.size() < extra) {
    const int i = static_cast<int>(extraCounters_.size()) + 2;
    const QString name = QString("counter%1").arg(i);
    extraCounters_.push_back(
        AddRow(countersForm_, name.toLatin1().constData(), Tx(0xE00001A, "Counter") + QString(" %1:").arg(i - 1)));
  }
  for (size_t i = 0; i < extraCounters_.size(); ++i)
    extraCounters_[i]->setText(i < extra ? QString::number(p.counters[i + 2]) : QString());
}

void TPropertiesView::ShowConnection() {
  Value("state")->setText(StatusText(shown_.status));
  // Service commands are offered only while the instrument is connected.
  service_->setEnabled(shown_.status == link::TStatus::Connected);
}

void TPropertiesView::RefreshCommand() {
  // The validated identification is read afresh.
  if (link::TQXComm* comm = config_.Comm()) {
    // The pollers read the model: they rest while it changes.
    const link::TMeasurementPause pause;
    link::TInstrumentModel& model = comm->LentModel();
    model.validatedIdRead = false;
    // -1 hides these rows in ShowValues until the read that follows fills them again.
    model.programCrc = model.dataCrc = model.accessCounter = -1;
  }
  Refresh(TRefresh::Everything);
}

void TPropertiesView::Tick() {
  // Never beside a command of the view: the next tick catches up.
  if (busy_) return;
  // Any early start is turned back into the normal period here.
  timer_->setInterval(kPeriodMs);
  link::TQXComm* comm = config_.Comm();
  const link::TStatus now = LineStatus(comm);
  // A connection that has just come back is read in full, even if the watch missed the change.
  if (now == link::TStatus::Connected && lastStatus_ != link::TStatus::Connected) fullDue_ = true;
  if (fullDue_) {
    fullDue_ = false;
    Refresh(TRefresh::Everything);
  } else {
    Refresh(TRefresh::Counters);
  }
}

void TPropertiesView::Restart() {
  if (core::UI().AskQuestion(S(Tx(0x5160002, "Restart the instrument?")), core::TButtons::YesNo) != core::TAnswer::Yes)
    return;
  // Stopped so that no tick is queued while the restart job runs.
  timer_->stop();
  Talk(Tx(0xE000021, "Restarting the instrument"), [](link::TQXComm& comm) { return comm.RestartDevice(core::UI()); });
  // Everything is read again soon after.
  fullDue_ = true;
  timer_->start(kAfterRestartMs);
  shown_.status = LineStatus(config_.Comm());
  ShowConnection();
}

void TPropertiesView::ResetCounters() {
  if (core::UI().AskQuestion(S(Tx(0xE020000, "Reset the instrument's counters?")), core::TButtons::YesNo) !=
      core::TAnswer::Yes)
    return;
  Talk(Tx(0xE000022, "Resetting the counters"), [](link::TQXComm& comm) {
    // Throwing makes a refused reset a failed job. The counters are read again afterwards either
    // way.
    if (!comm.Memory().ResetCounters()) throw core::EQXError("the instrument did not reset its counters");
    return true;
  });
  Refresh(TRefresh::Counters);
}

void TPropertiesView::Calibrate(bool high) {
  // No refresh follows a calibration.
  Talk(Tx(0xE000023, "Calibrating"), [high](link::TQXComm& comm) {
    // What the instrument answers is not judged.
    if (high) link::CalibrateHighPoint(comm);
    else link::CalibrateLowPoint(comm);
    return true;
  });
}

// The instrument takes its present input as the range point: asked first.
void TPropertiesView::CalibrateLow() {
  if (core::UI().AskQuestion(S(Tx(0xE020001, "Calibrate the low range point? The instrument takes its present "
                                             "input as the low point of its range.")),
                             core::TButtons::YesNo) == core::TAnswer::Yes)
    Calibrate(false);
}

void TPropertiesView::CalibrateHigh() {
  if (core::UI().AskQuestion(S(Tx(0xE020002, "Calibrate the high range point? The instrument takes its present "
                                             "input as the high point of its range.")),
                             core::TButtons::YesNo) == core::TAnswer::Yes)
    Calibrate(true);
}

}  // namespace tarvio::gui
