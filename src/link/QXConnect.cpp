// Connecting, identifying and classifying an instrument, the validated
// identification, the basic-data step, the turbo probing and restarting.
#include <cstdio>
#include <cstring>
#include <optional>

#include "core/AppInfo.h"
#include "core/Log.h"
#include "core/Sleep.h"
#include "core/TextIds.h"
#include "core/UserInterface.h"
#include "link/BasicData.h"
#include "link/Hex.h"
#include "link/MeasurementPause.h"
#include "link/QXComm.h"
#include "platform/Folders.h"
#include "platform/PortLock.h"
#include "platform/SerialPort.h"

namespace tarvio::link {

namespace {

// Messages about the link go to both the communication log and the instrument log.
constexpr uint32_t kLinkKinds = core::LogKind::Comm | core::LogKind::Instrument;

// True when text holds what at the 0-based position.
bool HasAt(const std::string& text, size_t pos, const char* what) {
  // The length check comes first, so a text too short for what gives false instead of reaching
  // compare; for example, "QX" at 1 in ">Q" fails because 1 + 2 > 2.
  const size_t n = std::strlen(what);
  return pos + n <= text.size() && text.compare(pos, n, what) == 0;
}

// Turbo rate indexes in the order they are probed.
constexpr int kTurboProbeOrder[] = {5, 4, 3, 0, 1};
// Index 5, for example, is sent as "~99t85" (5 + 0x80 = 0x85 in two hexadecimal digits).
constexpr int kTurboProbeFlag = 0x80;  // "~99t" + index + 0x80 asks without switching

// The basic-data step over this connection.
class TCommAccess final : public TInstrumentAccess {
 public:
  explicit TCommAccess(TQXComm& comm) : comm_(comm) {}
  uint32_t Capabilities() const override { return comm_.Capabilities(); }
  void SetCapabilities(uint32_t caps) override { comm_.SetCapabilities(caps); }
  uint32_t FamilyCapabilities() const override { return TQXComm::FamilyCapabilities(comm_.Identification()); }
  bool Query(uint8_t code, uint16_t& value) override { return comm_.QueryParameter(code, value); }
  int32_t ReadBasicConfigText(std::string& reply) override { return comm_.Items().Read("1Z", reply, false); }
  void UseBasicConfig(const TBasicConfig& config) override { comm_.SetDataOutputKind(config.dataOutputKind); }
  void StartChecksumMode() override { comm_.StartChecksumMode(); }
  void ProbeTurbo() override { comm_.ProbeTurbo(); }
  uint8_t BlockByte(std::string& cache, int offset, int countPerRead, int type, uint16_t base) override {
    // A negative offset comes from a bad table entry: reported as out of range.
    const uint32_t at = offset < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(offset);
    // A negative count per read is passed on as 0.
    return comm_.Memory().BlockByte(cache, at, static_cast<uint32_t>(countPerRead < 0 ? 0 : countPerRead), type, base);
  }
  uint8_t ReadByte0(uint16_t address) override { return comm_.Memory().ReadByte0(address); }

 private:
  TQXComm& comm_;
};

}  // namespace

// Each argument fills the next "%s" after the text already inserted, so "%s" inside an argument
// stays. Surplus arguments are dropped, and surplus "%s" stay. For example, "Cannot open the port
// %s: %s" with {"COM3", "busy"} gives "Cannot open the port COM3: busy".
std::string FormatText(std::string format, const std::vector<std::string>& args) {
  size_t pos = 0;
  for (const auto& a : args) {
    pos = format.find("%s", pos);
    if (pos == std::string::npos) break;
    format.replace(pos, 2, a);
    pos += a.size();
  }
  return format;
}

TQXComm::~TQXComm() = default;

uint8_t TQXComm::GetReconnectAddress() const {
  // A Modbus instrument is reconnected at address 1; otherwise the universal address is kept and
  // any other address becomes 0.
  if (Mode() == TDeviceMode::Modbus) return 1;
  return Address() == kUniversalAddress ? kUniversalAddress : 0;
}

// The first match decides, so an identification that matches several tests gets only the first
// one's capability. "PELO" is looked for at position 6 only, and "846" at positions 0 to 3.
uint32_t TQXComm::FamilyCapabilities(const std::string& id) {
  if (HasAt(id, 0, "QX 640TK")) return cap::Family640TK;
  if (HasAt(id, 6, "PELO")) return cap::SlowPreFunction;
  if (HasAt(id, 0, "QXRV") || HasAt(id, 0, "VELTRA")) return cap::NoTurbo;
  for (size_t pos = 0; pos < 4; ++pos)
    if (HasAt(id, pos, "846")) return cap::Simple;
  return 0;
}

void TQXComm::ForgetInstrument() {
  // The reference product outlives a reconnection: it tells whether the
  // same instrument answers again.
  const std::string reference = model_.referenceProduct;
  // The model is rebuilt from scratch, then the saved reference product is put back.
  model_ = TInstrumentModel();
  model_.referenceProduct = reference;
  SetTurboIndex(kNoTurbo);
  SetCapabilities(0);
  SetDataOutputKind(0);
  memory_.ForgetConditions();
}

int32_t TQXComm::Connect(const std::string& portName, uint32_t baudRate, bool skipValidated, uint8_t cableVersion,
                         uint8_t address, TDeviceMode mode) {
  // The measurement thread stays paused for the whole connect, since the model and the port change
  // under it.
  TMeasurementPause pause;
  // An existing connection is closed first, so its turbo rate is switched off and its port
  // released before the new port is taken.
  if (HasPort()) Disconnect();
  SetAddressAndMode(address, mode);
  char message[256];
  std::snprintf(message, sizeof message, "Establishing connection; port: %s; rate: %u; address: %s",
                portName.c_str(), baudRate, AddressText().c_str());
  core::Log(message, kLinkKinds, portName + ":" + AddressText());
  // Another instrument may answer at this port now: nothing learnt from the
  // previous one is kept.
  ForgetInstrument();
  // A connection always starts with 0 stop bits passed and no parity.
  int32_t code = TakePort(portName, baudRate, 0, platform::TParity::None, cableVersion);
  if (code != 0) {
    // A port another program holds is named with its holder, in every front end.
    std::string reason = ErrorText(code);
    if (code == ToInt(TCode::OpenFailed)) {
      const std::string device = platform::PortDevicePath(portName);
      if (const auto holder = platform::FindPortHolder(device, platform::PortLockFolder()))
        reason = platform::InUseText(device, *holder);
    }
    SetLastError(FormatText(core::App().TextOr(core::text::PortFailed, "Cannot open the port %s: %s"),
                            {portName, reason}));
    // On failure the address goes back to none, but the mode given is kept.
    SetAddressAndMode(kNoAddress, mode);
    return code;
  }
  items_.Forget();
  if (!Identify()) {
    code = ToInt(TCode::DeviceTestFailed);
    const std::string text = core::App().TextOr(core::text::DeviceTestFailed, "The instrument does not answer.");
    // The reason Identify caught, if any, is appended to the translated message.
    SetLastError(identifyError_.empty() ? text : text + " " + identifyError_);
  } else {
    // The flag is recorded even when skipValidated skips the read, so ValidatedIdOn still reflects
    // the setting.
    validatedIdOn_ = core::App().IsFlag(core::CommFlag::Validated);
    if (validatedIdOn_ && !skipValidated) code = ReadValidatedId();
  }
  if (code != 0) {
    // The error is kept across Disconnect and set again, so the caller sees why the connect
    // failed.
    const std::string error = LastError();
    Disconnect();
    SetLastError(error);
    return code;
  }
  LogLink("Connection established", 0);
  return 0;
}

void TQXComm::Disconnect() {
  if (!HasPort()) return;
  // The turbo rate is switched off while the port is still there to send on.
  if (TurboOn()) SwitchTurboOff();
  // The source is taken before ReleasePort and SetAddressAndMode change the connection, so the log
  // line names the connection being closed.
  const std::string source = LogSource();
  ReleasePort();
  SetStatus(TStatus::Disconnected);
  core::Log("Device disconnected", kLinkKinds, source);
  SetAddressAndMode(kNoAddress, Mode());
}

bool TQXComm::Identify() {
  identifyCode_ = 0;
  identifyError_.clear();
  try {
    std::string previous;
    for (int attempt = 1; attempt <= kIdentifyAttempts; ++attempt) {
      std::string reply = "~99I";
      // A failed transaction ends all attempts and leaves its code in identifyCode_, which
      // RestartDevice checks for a lost line; later attempts add the Pause50 flag.
      if ((identifyCode_ = Transact(reply, 28, attempt > 1 ? cf::Pause50 : 0)) != 0) break;
      if (reply.empty()) break;
      bool valid = false;
      // A reply must begin with '>' or '=' to be considered at all.
      if (reply[0] != '>' && reply[0] != '=') {
        if (attempt < kIdentifyAttempts) LogLink("Device identification wrong - trying again", core::LogKind::Error);
        previous = reply;
        continue;
      }
      if (HasAt(reply, 1, "QX") || HasAt(reply, 1, "VELTRA")) valid = true;
      for (size_t pos = 1; pos <= 4 && !valid; ++pos) valid = HasAt(reply, pos, "846");
      // An unknown family is accepted when two attempts in a row give the same reply: ">XYZ" on
      // attempts 1 and 2 is taken on attempt 2.
      if (!valid && reply == previous) valid = true;
      if (!valid) {
        if (attempt < kIdentifyAttempts)
          LogLink("Device identification suspicious - trying again", core::LogKind::Error);
        previous = reply;
        continue;
      }
      // Up to 26 characters after the lead character form the identification; slashes and
      // backslashes become underscores.
      std::string id = reply.substr(1, 26);
      for (char& c : id)
        if (c == '/' || c == '\\') c = '_';
      model_.identification = id;
      LogLink("Device identification: " + id, 0);
      ChangeCapabilities(FamilyCapabilities(id), 0);
      return true;
    }
  } catch (const EQXCommError& e) {
    // The caller tells the user: Connect puts the reason in LastError.
    SetStatus(TStatus::NotResponding);
    identifyError_ = e.what();
    LogLink("Device identification failed: " + identifyError_, core::LogKind::Error);
    return false;
  }
  LogLink("Device identification failed", core::LogKind::Error);
  return false;
}

int32_t TQXComm::ReadValidatedId() {
  LogLink("Reading validated identification", 0);
  // Cleared first, so any failure below leaves the model marked as not read.
  model_.validatedIdRead = false;
  std::string reply = "#992Y";
  // 46 characters are expected, within a 10 s timeout.
  const int32_t code = Transact(reply, 46, 0, kValidatedIdTimeoutMs);
  const std::string failed = core::App().TextOr(core::text::ValidatedIdFailed, "Reading the validated identification failed.");
  if (code != 0) {
    SetLastError(failed);
    return code;
  }
  if (!reply.empty() && reply[0] == '>') {
    model_.validatedIdAvailable = true;
    // A '>' reply carries three 4-digit hexadecimal fields at 31, 36 and 41 and a 9-character
    // product number at 21; a malformed field fails the read.
    if (!HexField(reply, 31, 4, model_.programCrc) || !HexField(reply, 36, 4, model_.dataCrc) ||
        !HexField(reply, 41, 4, model_.accessCounter)) {
      SetLastError(failed);
      return ToInt(TCode::ValidatedIdFailed);
    }
    model_.productNumber = reply.substr(21, 9);
    model_.validatedIdRead = true;
    return 0;
  }
  // Any other reply means the instrument has no validated identification: the number is cleared,
  // the three values become -1, and the read still counts as done.
  model_.productNumber.clear();
  model_.programCrc = model_.dataCrc = model_.accessCounter = -1;
  model_.validatedIdRead = true;
  LogLink("Validated identification is not available", 0);
  return 0;
}

bool TQXComm::RereadValidatedId() {
  // The validated identification goes to the model, which the measurement
  // thread reads.
  TMeasurementPause pause;
  if (ReadValidatedId() == 0) return true;
  // This message replaces the one ReadValidatedId set.
  const std::string message = core::App().TextOr(core::text::ValidatedIdFailed, "Reading the validated identification failed.") +
                              " " + core::App().Text(core::text::UnexpectedTextSuffix);
  LogLink(message, core::LogKind::Error);
  SetLastError(message);
  return false;
}

int32_t TQXComm::ReadProductNumberFresh(std::string& number) {
  number.clear();
  std::string reply = "~99V";
  int32_t code = Transact(reply, 11);
  // A reply not starting with '>' turns a successful transaction into InvalidResponse, and number
  // stays empty.
  if (code == 0 && (reply.empty() || reply[0] != '>')) code = ToInt(TCode::InvalidResponse);
  if (code == 0) number = reply.substr(1, 9);
  return code;
}

int32_t TQXComm::ReadProductNumber(std::string& number) {
  if (!model_.productNumber.empty()) {
    number = model_.productNumber;
    return 0;
  }
  const int32_t code = ReadProductNumberFresh(number);
  // Only a non-empty number is kept, and the pause is taken just for the store into the model.
  if (code == 0 && !number.empty()) {
    // Validated transactions on the measurement thread read the number.
    TMeasurementPause pause;
    model_.productNumber = number;
  }
  return code;
}

void TQXComm::RememberProductNumber() {
  std::string number;
  // The result is not checked; after a failed read the reference becomes the kept number, or empty
  // when there was none.
  ReadProductNumber(number);
  model_.referenceProduct = model_.productNumber;
}

bool TQXComm::IsSameProduct() {
  // A fresh read: the kept number belongs to whatever answered before, and
  // stays in place for the validated transactions meanwhile.
  std::string number;
  // Any failed read means not the same product.
  return ReadProductNumberFresh(number) == 0 && number == model_.referenceProduct;
}

bool TQXComm::QueryValidated(const std::string& command, int32_t& value) {
  return QueryCode(command, value, &model_.productNumber) == 0;
}

void TQXComm::ProbeTurbo() {
  // Reset first, so when no rate is confirmed the connection is left without turbo.
  SetTurboIndex(kNoTurbo);
  if (!core::App().IsFlag(core::CommFlag::TurboMenu) || HasCaps(cap::NoTurbo)) return;
  for (int index : kTurboProbeOrder) {
    // Rates above the configured maximum are skipped; the first index answered with '!' is kept
    // and probing stops.
    if (kRateSwitches[static_cast<size_t>(index)].rate > core::App().Settings()->MaxTurboRate) continue;
    char command[16];
    std::snprintf(command, sizeof command, "~99t%.2X", index + kTurboProbeFlag);
    std::string reply = command;
    if (Transact(reply, 4) == 0 && !reply.empty() && reply[0] == '!') {
      SetTurboIndex(static_cast<uint8_t>(index));
      return;
    }
  }
}

bool TQXComm::RestartDevice(core::IAsker& asker) {
  LogLink("Restarting the device", 0);
  // The pause is held in an optional so it can be released while the user is asked and taken again
  // afterwards.
  std::optional<TMeasurementPause> pause(std::in_place);
  // Without a port nothing can answer: waiting for it would only repeat the
  // failure.
  auto lineGone = [](int32_t code) { return code == ToInt(TCode::NoProvider) || code == ToInt(TCode::NotOpen); };
  std::string restart = "~99S";
  // The restart expects no reply; only a missing or closed port stops the waiting before it
  // begins.
  bool gone = lineGone(Transact(restart, 0));
  // The instrument runs at its base rate again after the restart.
  if (TurboOn() && HasPort()) {
    // The provider goes back to its base rate, and the turbo state is forgotten to match the
    // instrument.
    Provider()->RestoreRate();
    ForgetTurbo();
  }
  bool answered = false;
  while (!gone) {
    core::SleepMs(restartFirstWaitMs_);
    // The start is dated back by the first wait, so the answer window counts from before the
    // sleep: with 3000 and 20000 ms, identification is retried for about 17 s after the sleep.
    const auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(restartFirstWaitMs_);
    while (!(answered = Identify()) && !(gone = lineGone(identifyCode_)) &&
           std::chrono::steady_clock::now() - start < std::chrono::milliseconds(restartAnswerWithinMs_)) {
    }
    if (answered || gone) break;
    // Nothing is sent while the user decides: the other instruments are
    // polled meanwhile.
    pause.reset();
    const bool wait = asker.AskQuestion(core::App().TextOr(core::text::KeepWaitingAfterRestart,
                                                           "The instrument does not answer after the restart. Keep waiting?"),
                                        core::TButtons::YesNo) == core::TAnswer::Yes;
    pause.emplace();
    // A Yes begins another round: a fresh first wait, then a fresh answer window.
    if (!wait) break;
  }
  // These steps run whether or not the instrument answered; checksum mode is started again only on
  // an answer.
  ChangeCapabilities(0, cap::DisplayStatus);
  items_.Forget();
  SwitchTurboOff();
  if (answered) StartChecksumMode();
  LogLink(answered ? "Device restarted" : "Reconnection failed after device restart",
          answered ? 0 : core::LogKind::Error);
  return answered;
}

bool TQXComm::IdentifyReopening() {
  // Without a port, or with the port still open, this is a plain Identify.
  if (!HasPort() || Provider()->IsOpen()) return Identify();
  if (Provider()->Reopen() != 0) return false;
  LogLink("Port open again", 0);
  // A reopened port means the instrument may have restarted, so turbo, display status and text
  // items are dropped before identifying.
  ForgetTurbo();
  ChangeCapabilities(0, cap::DisplayStatus);
  items_.Forget();
  if (!Identify()) return false;
  StartChecksumMode();
  return true;
}

void TQXComm::StatusChanged(TStatus status) {
  // The text items are told before the base connection handles the status.
  items_.StatusChanged(status);
  TConnection::StatusChanged(status);
}

// After any rate switch the text items are dropped.
void TQXComm::RateSwitched() { items_.Forget(); }

void TQXComm::InitBasicData() {
  // What the previous steps learnt goes: the tables and the fast-save
  // check belong to the instrument as it is now.
  model_.ForgetSteps();
  SetTurboIndex(kNoTurbo);
  TCommAccess access(*this);
  model_.basic = RunBasicDataStep(access);
}

}  // namespace tarvio::link
