// Connecting, identifying and classifying an instrument, the validated
// identification, the turbo rate and restarting.
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/AppInfo.h"
#include "core/Log.h"
#include "core/UserInterface.h"
#include "link/Hex.h"
#include "link/MeasurementPause.h"
#include "link/QXComm.h"

namespace tarvio::link {

namespace {

constexpr uint32_t kLinkKinds = core::LogKind::Comm | core::LogKind::Instrument;

// True when text holds what at the 0-based position.
bool HasAt(const std::string& text, size_t pos, const char* what) {
  const size_t n = std::strlen(what);
  return pos + n <= text.size() && text.compare(pos, n, what) == 0;
}

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Turbo rate indexes in the order they are probed.
constexpr int kTurboProbeOrder[] = {5, 4, 3, 0, 1};
constexpr int kTurboOffIndex = 2;

}  // namespace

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

TBasicConfig TBasicConfig::FromNumber(uint32_t value) {
  TBasicConfig c;
  c.valid = true;
  c.analogOutput = (value >> 8) & 1;
  c.dataOutput = (value >> 9) & 1;
  c.dataOutputKind = ((value >> 9) & 1) && !((value >> 10) & 1) ? 1 : 2;
  const uint32_t flash = (value >> 11) & 7;
  c.flashCode = flash == 0 ? 255 : flash == 7 ? 0 : static_cast<uint8_t>(flash);
  c.rtcClock = (value >> 14) & 1;
  c.fastFlash = (value >> 15) & 1;
  c.limitMask = static_cast<uint8_t>((value >> 16) & 0xFF);
  return c;
}

std::string TQXComm::AddressText() const {
  char address[8];
  if (DeviceMode == TDeviceMode::Modbus) std::snprintf(address, sizeof address, "%.3d", Address);
  else if (Address == kUniversalAddress) std::snprintf(address, sizeof address, "UNI");
  else std::snprintf(address, sizeof address, "%.2d", Address);
  return address;
}

uint8_t TQXComm::GetReconnectAddress() const {
  if (DeviceMode == TDeviceMode::Modbus) return 1;
  return Address == kUniversalAddress ? kUniversalAddress : 0;
}

uint32_t TQXComm::FamilyCapabilities(const std::string& id) {
  if (HasAt(id, 0, "QX 640TK")) return cap::Family640TK;
  if (HasAt(id, 6, "PELO")) return cap::SlowPreFunction;
  if (HasAt(id, 0, "QXRV") || HasAt(id, 0, "VELTRA")) return cap::NoTurbo;
  for (size_t pos = 0; pos < 4; ++pos)
    if (HasAt(id, pos, "846")) return cap::Simple;
  return 0;
}

int32_t TQXComm::Connect(const std::string& portName, uint32_t baudRate, bool skipValidated, uint8_t cableVersion,
                         uint8_t address, TDeviceMode mode) {
  TMeasurementPause pause;
  if (Provider) Disconnect();
  DeviceMode = mode;
  Address = address;
  char message[256];
  std::snprintf(message, sizeof message, "Establishing connection; port: %s; rate: %u; address: %s",
                portName.c_str(), baudRate, AddressText().c_str());
  core::Log(message, kLinkKinds, portName + ":" + AddressText());
  // Another instrument may answer at this port now: nothing learnt from the
  // previous one is kept.
  ProductNumber.clear();
  ValidatedIdRead = ValidatedIdAvailable = false;
  ProgramCrc = DataCrc = AccessCounter = -1;
  Identification.clear();
  int32_t code = 0;
  Provider = TCommProvider::GetProvider(portName, baudRate, 0, platform::TParity::None, cableVersion, code);
  if (!Provider) {
    LastError = FormatText(core::App().TextOr(text::PortFailed, "Cannot open the port %s: %s"),
                           {portName, ErrorText(code)});
    Address = kNoAddress;
    return code;
  }
  Rate = baudRate;
  CheckPrev = CheckRun = 0;
  Capabilities = 0;
  TurboOn = false;
  ForgetItem();
  if (!Identify()) {
    code = ToInt(TCode::DeviceTestFailed);
    LastError = core::App().TextOr(text::DeviceTestFailed, "The instrument does not answer.");
  } else {
    ValidatedIdOn = core::App().IsFlag(core::CommFlag::Validated);
    if (ValidatedIdOn && !skipValidated) code = ReadValidatedId(true);
  }
  if (code != 0) {
    Disconnect();
    return code;
  }
  auto& app = core::App();
  app.WriteString("Port", portName);
  app.WriteInt("BaudRate", static_cast<int32_t>(baudRate));
  app.WriteInt("DeviceMode", static_cast<int32_t>(mode));
  app.WriteInt("DeviceID", address);
  LogLink("Connection established", 0);
  return 0;
}

void TQXComm::Disconnect() {
  if (!Provider) return;
  if (TurboOn) SwitchTurboOff();
  const std::string source = LogSource();
  Provider->Release();
  Provider = nullptr;
  SetStatus(status::Disconnected);
  core::Log("Device disconnected", kLinkKinds, source);
  Address = kNoAddress;
}

bool TQXComm::Identify() {
  identifyCode_ = 0;
  try {
    std::string previous;
    for (int attempt = 1; attempt <= kIdentifyAttempts; ++attempt) {
      std::string reply = "~99I";
      if ((identifyCode_ = Transact(reply, 28, attempt > 1 ? cf::Pause50 : 0)) != 0) break;
      if (reply.empty()) break;
      bool valid = false;
      if (reply[0] != '>' && reply[0] != '=') {
        if (attempt < kIdentifyAttempts) LogLink("Device identification wrong - trying again", core::LogKind::Error);
        previous = reply;
        continue;
      }
      if (HasAt(reply, 1, "QX") || HasAt(reply, 1, "VELTRA")) valid = true;
      for (size_t pos = 1; pos <= 4 && !valid; ++pos) valid = HasAt(reply, pos, "846");
      if (!valid && reply == previous) valid = true;
      if (!valid) {
        if (attempt < kIdentifyAttempts)
          LogLink("Device identification suspicious - trying again", core::LogKind::Error);
        previous = reply;
        continue;
      }
      Identification = reply.substr(1, 26);
      for (char& c : Identification)
        if (c == '/' || c == '\\') c = '_';
      LogLink("Device identification: " + Identification, 0);
      Capabilities |= FamilyCapabilities(Identification);
      return true;
    }
  } catch (const EQXCommError& e) {
    SetStatus(status::NotResponding);
    core::UI().ShowError(e.what());
    return false;
  }
  LogLink("Device identification failed", core::LogKind::Error);
  return false;
}

int32_t TQXComm::ReadValidatedId(bool withWaitWindow) {
  auto& ui = core::UI();
  if (withWaitWindow)
    ui.ShowWait(core::App().TextOr(text::ReadingValidatedId, "Reading validated identification..."), 0, false);
  struct THide {
    bool shown;
    ~THide() {
      if (shown) core::UI().HideWait();
    }
  } hide{withWaitWindow};
  LogLink("Reading validated identification", 0);
  ValidatedIdRead = false;
  std::string reply = "#992Y";
  const int32_t code = Transact(reply, 46, 0, kValidatedIdTimeoutMs);
  const std::string failed = core::App().TextOr(text::ValidatedIdFailed, "Reading the validated identification failed.");
  if (code != 0) {
    LastError = failed;
    return code;
  }
  if (!reply.empty() && reply[0] == '>') {
    ValidatedIdAvailable = true;
    if (!HexField(reply, 31, 4, ProgramCrc) || !HexField(reply, 36, 4, DataCrc) ||
        !HexField(reply, 41, 4, AccessCounter)) {
      LastError = failed;
      return ToInt(TCode::ValidatedIdFailed);
    }
    ProductNumber = reply.substr(21, 9);
    ValidatedIdRead = true;
    return 0;
  }
  ProductNumber.clear();
  ProgramCrc = DataCrc = AccessCounter = -1;
  ValidatedIdRead = true;
  LogLink("Validated identification is not available", 0);
  return 0;
}

bool TQXComm::RereadValidatedId() {
  if (ReadValidatedId(true) == 0) return true;
  const std::string message = core::App().TextOr(text::ValidatedIdFailed, "Reading the validated identification failed.") +
                              " " + core::App().Text(text::UnexpectedTextSuffix);
  LogLink(message, core::LogKind::Error);
  core::UI().ShowError(message);
  return false;
}

int32_t TQXComm::ReadProductNumber(std::string& number) {
  if (!ProductNumber.empty()) {
    number = ProductNumber;
    return 0;
  }
  std::string reply = "~99V";
  int32_t code = Transact(reply, 11);
  if (code == 0 && (reply.empty() || reply[0] != '>')) code = ToInt(TCode::InvalidResponse);
  if (code != 0) {
    number.clear();
    return code;
  }
  number = reply.substr(1, 9);
  if (!number.empty()) ProductNumber = number;
  return 0;
}

void TQXComm::RememberProductNumber() {
  std::string number;
  ReadProductNumber(number);
  ReferenceProduct = ProductNumber;
}

bool TQXComm::IsSameProduct() {
  // A fresh read: the cached number belongs to whatever answered before.
  const std::string cached = ProductNumber;
  ProductNumber.clear();
  std::string number;
  const bool same = ReadProductNumber(number) == 0 && number == ReferenceProduct;
  if (ProductNumber.empty()) ProductNumber = cached;
  return same;
}

int32_t TQXComm::SwitchTurboOn(bool force) {
  if (!Provider || TurboIndex >= kRateSwitches.size() || TurboIndex == kTurboOffIndex) return 0;
  const auto& turbo = kRateSwitches[TurboIndex];
  if (!force && (TurboOn || !core::App().IsFlag(core::CommFlag::TurboMenu) || Provider->Rate() >= turbo.rate))
    return 0;
  char command[16];
  std::snprintf(command, sizeof command, "~99t%.2X", TurboIndex);
  std::string frame = command;
  const int32_t code = Transact(frame, 0, turbo.flag);
  if (code == 0) {
    TurboOn = true;
    LogLink("Turbo set on", 0);
  }
  ForgetItem();
  return code;
}

int32_t TQXComm::SwitchTurboOff() {
  if (!TurboOn || !Provider) return 0;
  std::string frame = "~99t02";
  const int32_t code = Transact(frame, 0, cf::RestoreRate);
  if (code == 0) {
    TurboOn = false;
    LogLink("Turbo set off", 0);
  }
  ForgetItem();
  return code;
}

void TQXComm::CycleTurbo() {
  SwitchTurboOff();
  SwitchTurboOn(true);
}

void TQXComm::ProbeTurbo() {
  TurboIndex = 255;
  if (!core::App().IsFlag(core::CommFlag::TurboMenu) || (Capabilities & cap::NoTurbo)) return;
  for (int index : kTurboProbeOrder) {
    if (kRateSwitches[static_cast<size_t>(index)].rate > core::App().MaxTurboRate) continue;
    char command[16];
    std::snprintf(command, sizeof command, "~99t%.2X", index + 0x80);
    std::string reply = command;
    if (Transact(reply, 4) == 0 && !reply.empty() && reply[0] == '!') {
      TurboIndex = static_cast<uint8_t>(index);
      return;
    }
  }
}

bool TQXComm::RestartDevice() {
  LogLink("Restarting the device", 0);
  TMeasurementPause pause;
  // Without a port nothing can answer: waiting for it would only repeat the
  // failure.
  auto lineGone = [](int32_t code) { return code == ToInt(TCode::NoProvider) || code == ToInt(TCode::NotOpen); };
  std::string restart = "~99S";
  bool gone = lineGone(Transact(restart, 0));
  // The instrument runs at its base rate again after the restart.
  if (TurboOn && Provider) {
    Provider->RestoreRate();
    TurboOn = false;
  }
  bool answered = false;
  while (!gone) {
    SleepMs(kRestartFirstWaitMs);
    const auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(kRestartFirstWaitMs);
    while (!(answered = Identify()) && !(gone = lineGone(identifyCode_)) &&
           std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kRestartAnswerWithinMs)) {
    }
    if (answered || gone) break;
    if (core::UI().AskQuestion(core::App().TextOr(text::KeepWaitingAfterRestart,
                                                  "The instrument does not answer after the restart. Keep waiting?"),
                               core::TButtons::YesNo) != core::TAnswer::Yes)
      break;
  }
  Capabilities &= ~cap::DisplayStatus;
  ForgetItem();
  SwitchTurboOff();
  if (answered) StartChecksumMode();
  LogLink(answered ? "Device restarted" : "Reconnection failed after device restart",
          answered ? 0 : core::LogKind::Error);
  return answered;
}

void TQXComm::ProbeMenuTextLength() {
  // Item 1's record follows item 0's and starts with its parent link 0xFF:
  // the first byte below 0x20 or equal to 0xFF after item 0's text ends it.
  auto ends = [](uint8_t b) { return b < 0x20 || b == 0xFF; };
  MenuTabCache.clear();
  MenuTextLength = 0;
  constexpr uint32_t kProbeLimit = 256;
  try {
    for (uint32_t k = MenuHeaderLength + 1u; k < MenuHeaderLength + kProbeLimit; ++k) {
      if (ends(BlockByte(MenuTabCache, k, 0, 0, static_cast<uint16_t>(MenuTabBase)))) {
        MenuTextLength = k - MenuHeaderLength;
        Capabilities |= cap::BlockReads;
        return;
      }
    }
  } catch (const EQXCommError&) {
    MenuTabCache.clear();
    if (Capabilities & cap::SecondGeneration) throw;
  }
  if (Capabilities & cap::BlockReads) return;
  for (uint32_t offset = 5; offset < 5 + kProbeLimit; ++offset) {
    if (ends(ReadByte0(static_cast<uint16_t>(MenuTabBase + offset)))) {
      MenuTextLength = offset - 4;
      return;
    }
  }
}

void TQXComm::InitBasicData() {
  LogLink("Initializing basic QX data", 0);
  Capabilities = FamilyCapabilities(Identification);
  MenuHeaderLength = 0;
  MenuTextLength = 0;
  MenuTabCache.clear();
  CounterRefs.clear();
  CountersRead = false;
  FastSaveChecked = false;
  TurboIndex = 255;
  std::string reply;
  const int32_t code = ReadItem("1Z", reply, false);
  if (code != 0) {
    BasicConfig = TBasicConfig();
    if (code == ToInt(TCode::NoAnswer) && (Capabilities & cap::Simple)) Capabilities |= cap::NoExtendedQueries;
  } else {
    int32_t value = 0;
    std::string digits = reply;
    while (!digits.empty() && digits.back() == ' ') digits.pop_back();
    while (!digits.empty() && digits.front() == ' ') digits.erase(digits.begin());
    BasicConfig = ParseHexDigits(digits, value)
                      ? TBasicConfig::FromNumber(static_cast<uint32_t>(value))
                      : TBasicConfig();
  }
  DataOutputKind = BasicConfig.dataOutputKind;
  StartChecksumMode();
  if (!(Capabilities & cap::NoExtendedQueries)) {
    int32_t value = 0;
    if (QueryOrRefused("~99a02", value)) {
      Capabilities |= cap::MenuBase;
      MenuTabBase = static_cast<uint32_t>(value);
      MenuHeaderLength = 4;
    } else if (QueryOrRefused("~99a10", value)) {
      Capabilities |= cap::MenuBase | cap::WideLinks;
      MenuTabBase = static_cast<uint32_t>(value);
      MenuHeaderLength = 5;
    }
  }
  if (Capabilities & cap::MenuBase) {
    int32_t value = 0;
    if (QueryOrRefused("~99a01", value)) EeTabBase = static_cast<uint32_t>(value);
    else Capabilities |= cap::SecondGeneration | cap::BlockReads;
    if (QueryOrRefused("~99aA1", value)) {
      Capabilities |= cap::LinTables;
      LinTabRef = static_cast<uint32_t>(value);
    }
    ProbeMenuTextLength();
    ProbeTurbo();
  }
  LogLink("Basic QX data initialized", 0);
}

}  // namespace tarvio::link
