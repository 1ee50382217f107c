/*
 * Runs a firmware upload over a serial line as a sequence of steps, each reported to the observer
 * through Mark and progress through Tick. Run settles the chip kind, either given or detected, and
 * brings the chip into its loader. It then runs the actions the filter selects: erase, blank
 * check, program, verify and start. After that come the second phase, the EEPROM restore and a
 * restart, all over the instrument's command connection. Atmel-style records go through SendFrame,
 * and a native NEC 78K0/Kx2 chip gets NEC frames from NecCommand and NecData after NecConnect. One
 * port is shared: OpenPort, ReleasePort and Exchange keep its rate and stop bits, which most steps
 * change, and Fail stores the message and marks the current step failed.
 */
#include "firmware/Upload.h"

#include <algorithm>
#include <cstdio>

#include "core/Log.h"
#include "core/Sleep.h"
#include "core/UserInterface.h"
#include "firmware/AtmelFrame.h"
#include "firmware/NecFrame.h"
#include "link/ExchangeFlags.h"
#include "link/QXComm.h"

namespace tarvio::firmware {

namespace {

constexpr const char* kSource = "FWUpload";
constexpr uint32_t kFrameTimeoutMs = 5000;
constexpr uint32_t kEraseTimeoutMs = 60000;
constexpr uint32_t kIdentifyTimeoutMs = 700;
constexpr uint32_t kReadBackTimeoutMs = 2000;
constexpr uint32_t kUTestTimeoutMs = 1000;
constexpr uint32_t kIapTimeoutMs = 1000;
constexpr uint32_t kNecFrequencyTimeoutMs = 500;
constexpr uint32_t kCableRate = 300;
constexpr uint32_t kNecStartRate = 9600;
constexpr uint32_t kNecUploadRate = 115200;
constexpr uint32_t kBlankChipIapRate = 115200;
constexpr int32_t kReadBackExtra = 314;  // 8 lines "AAAA=" + 16 bytes + CR LF, and CR LF
constexpr int kReadBackAttempts = 3;
constexpr int kNecSends = 3;             // a frame with a checksum error goes again
constexpr char kCableOn = '\x80';
constexpr char kCableCancelSecond = '\xF0';
// Sent inverted in place of a product number that cannot be read, and stored with "~99U"; the
// blank-chip path sends it as it stands.
const std::string kAccessCode = "574130268";
constexpr size_t kFrame = atmel::kFrameBytes;

void LogLine(const std::string& text, uint32_t kinds = 0) { core::Log(text, kinds, kSource); }

std::string Format(const char* format, const std::string& arg) {
  std::string out = format;
  // Only the first "%s" is replaced, and a format without one comes back unchanged.
  const size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, arg);
  return out;
}

}  // namespace

const char* StepName(TStep step) {
  // The table is indexed by the enum value, so the names must stay in the order of TStep.
  static constexpr const char* kNames[] = {
      "Back up EEPROM", "Preparation", "Switch to IAP", "Switch to the upload rate", "Identify the chip",
      "Full chip erase", "Blank check", "Program", "Verify", "Start the program", "Program phase 2",
      "Restore EEPROM", "Restart the processor", "Done"};
  return kNames[static_cast<size_t>(step)];
}

TUploader::TUploader(TUploadParams params, TUploadImage image, TUploadOptions options)
    : params_(std::move(params)), image_(std::move(image)), options_(std::move(options)) {}

TUploader::~TUploader() { ReleasePort(); }

// ---- port ------------------------------------------------------------------

int32_t TUploader::OpenPort(uint32_t rate, uint8_t stopBits) {
  // With a port already open, only the line parameters change. The stored rate and stop bits
  // follow only when SetLineParams returns 0, and asking for the current values does nothing. A
  // new port that fails without a code reports code::None.
  if (port_) {
    if (portRate_ == rate && portStopBits_ == stopBits) return 0;
    const int32_t c = port_->SetLineParams(rate, stopBits, platform::TParity::None);
    if (c == 0) {
      portRate_ = rate;
      portStopBits_ = stopBits;
    }
    return c;
  }
  int32_t c = 0;
  port_ = link::TCommProvider::GetProvider(params_.port, rate, stopBits, c);
  if (!port_) return c ? c : code::None;
  // Kept so that Wait sleeps only on a line that needs its pauses.
  linePauses_ = port_->LinePauses();
  portRate_ = rate;
  portStopBits_ = stopBits;
  return 0;
}

void TUploader::Wait(uint32_t ms) const {
  // A simulated line's instrument is ready at once.
  if (linePauses_) core::SleepMs(ms);
}

void TUploader::ReleasePort() {
  if (port_) port_->Release();
  port_ = nullptr;
  // Forgetting the rate means the next OpenPort opens a fresh port instead of comparing against an
  // old rate.
  portRate_ = 0;
}

// data is sent and comes back holding the reply. Frames and bytes sent are counted only when
// something is sent, and received bytes after every call. Without a port the call returns the
// link's NotOpen code and leaves the statistics untouched.
int32_t TUploader::Exchange(std::string& data, int32_t expected, uint32_t timeoutMs, link::TFlags flags) {
  if (!port_) return static_cast<int32_t>(link::TCode::NotOpen);
  if (!data.empty()) {
    ++stats_.framesSent;
    stats_.bytesSent += data.size();
  }
  const int32_t c = port_->Exchange(data, expected, 0, nullptr, -1, timeoutMs, flags);
  stats_.bytesReceived += data.size();
  return c;
}

int32_t TUploader::SendRaw(const std::string& bytes) {
  std::string data = bytes;
  // Nothing is expected back, so success only means the link accepted the bytes.
  return Exchange(data, 0, 0, link::cf::NoWait | link::cf::QuietSend);
}

// ---- steps -----------------------------------------------------------------

void TUploader::Mark(TStep step, TStepMark mark) {
  // Running makes the step current, so later Fail and Tick calls refer to it. A step that fails
  // more than once appears in failed_ that many times.
  if (mark == TStepMark::Running) step_ = step;
  if (mark == TStepMark::Failed) failed_.push_back(step);
  if (options_.observer) options_.observer->StepMarked(step, mark);
}

int32_t TUploader::Fail(int32_t c, const std::string& text) {
  // A cancellation passes through without a message, log line or mark. An empty text takes the
  // code's standard text, and code 0 becomes code::None, so callers that test for nonzero always
  // see the failure.
  if (c == code::Cancelled) return c;
  message_ = text.empty() ? UploadCodeText(c) : text;
  LogLine(message_, core::LogKind::Error);
  Mark(step_, TStepMark::Failed);
  return c ? c : code::None;
}

bool TUploader::Tick(uint64_t done, uint64_t total) {
  // Once the observer answers false, the stop request sticks, and every later call returns false
  // without asking again.
  if (stopRequested_) return false;
  if (options_.observer && !options_.observer->Progress(step_, done, total)) stopRequested_ = true;
  return !stopRequested_;
}

std::string TUploader::Hex4(uint32_t address) const {
  char text[8];
  // The low 16 bits as four upper-case hex digits: 0x11A80 gives "1A80".
  std::snprintf(text, sizeof text, "%.4X", address & 0xFFFF);
  return text;
}

int32_t TUploader::SendFrame(uint8_t type, uint16_t address, const std::vector<uint8_t>& data, std::string* reply) {
  using namespace link;
  // The answer is expected to be the echoed frame plus three status bytes. A chip erase waits up
  // to 60 s and is sent once. Other records get up to three tries in the secondary form and one
  // otherwise, with Pause50 before each repeat. A hardware reset only waits for its own echo. An
  // identify record reads whatever arrives within 700 ms.
  const std::string frame = atmel::Frame(type, address, data);
  const bool erase = type == atmel::rec::Control && !data.empty() && data[0] == atmel::kEraseChip;
  const bool reset = type == atmel::rec::Control && !data.empty() && data[0] == atmel::kHardwareReset;
  int32_t expected = static_cast<int32_t>(frame.size()) + 3;
  uint32_t timeout = erase ? kEraseTimeoutMs : kFrameTimeoutMs;
  TFlags flags = cf::NoWait | cf::WaitFullTimeout | cf::PauseAfterSend25;
  if (type == atmel::rec::Data || type == atmel::rec::Verify) {
    // The loader echoes a program frame as it arrives and its answer is read
    // by its length: a pause after sending would only leave the line idle
    // (about 4 % of a 64 KiB upload at 115200 Bd).
    flags = (flags & ~cf::PauseAfterSend25) | cf::QuietSend | cf::QuietReply;
    if (kind_ == TChipKind::NecLoader && portRate_ > 9600) flags |= cf::ChunkedWrite;
  }
  if (reset) {
    expected = static_cast<int32_t>(frame.size());
    flags = cf::NoWait | cf::PauseAfterSend25;
  }
  if (type == atmel::rec::Identify) {
    expected = -1;
    timeout = kIdentifyTimeoutMs;
  }
  const int attempts = erase ? 1 : options_.secondary ? 3 : 1;
  int32_t result = code::NoAnswerFrame;
  std::string answer;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) ++stats_.framesRepeated;
    answer = frame;
    Exchange(answer, expected, timeout, flags | (attempt > 0 ? cf::Pause50 : 0));
    // For a reset, success means the answer begins with the frame itself, an empty answer means no
    // answer, and anything else is a frame error.
    if (reset)
      result = answer.size() >= frame.size() && answer.compare(0, frame.size(), frame) == 0 ? code::Ok
               : answer.empty()                                                           ? code::NoAnswerFrame
                                                                                          : code::Frame;
    else
      result = atmel::StatusCode(kind_, frame, answer);
    if (result == code::Ok) break;
  }
  // The reply holds the last answer, even when every attempt failed.
  if (reply) *reply = answer;
  return result;
}

int32_t TUploader::UTest(bool showError) {
  using namespace link;
  // One "U" must come back unchanged within a second, and anything else, including silence, fails.
  // With showError the failure goes through Fail; otherwise it is only logged, as Detect and
  // AlertLed use the test as a probe.
  std::string data = "U";
  Exchange(data, 1, kUTestTimeoutMs, cf::NoWait | cf::PauseAfterSend25 | cf::QuietSend | cf::QuietReply);
  if (data == "U") return code::Ok;
  if (showError) return Fail(code::UTestFailed, "");
  LogLine(UploadCodeText(code::UTestFailed), core::LogKind::Error);
  return code::UTestFailed;
}

int32_t TUploader::Backup() {
  Mark(TStep::Backup);
  if (!options_.eeprom.backup) return Fail(code::None, "The EEPROM backup is not available");
  // The backup starts from backupLocation_ as its file name. On error the name is cleared, so
  // Restore finds no backup of this run and asks the user instead.
  backupFile_ = backupLocation_;
  const std::string error =
      options_.eeprom.backup(params_.port, params_.currRate, params_.deviceId, params_.deviceMode, backupFile_);
  if (!error.empty()) {
    backupFile_.clear();
    return Fail(code::None, "EEPROM backup failed: " + error);
  }
  LogLine("The EEPROM is backed up in file: " + backupFile_);
  Mark(TStep::Backup, TStepMark::Done);
  return 0;
}

int32_t TUploader::CableIap() {
  ReleasePort();
  // The port is opened at 300 Bd for the single switch byte and released again. No answer is read,
  // so only a failure to open is reported.
  const int32_t c = OpenPort(kCableRate, 0);
  if (c != 0)
    return Fail(code::None, "Error switching to IAP - cannot open the connection; " + link::ErrorText(c));
  SendRaw(std::string(1, kCableOn));
  LogLine("Succesfully switched to IAP");
  ReleasePort();
  return 0;
}

int32_t TUploader::InstrumentIap(bool secondaryForm, bool blankChip) {
  ReleasePort();
  link::TQXComm comm;
  // Device mode 1 selects Modbus, and any other value the standard protocol.
  const auto mode = params_.deviceMode == 1 ? link::TDeviceMode::Modbus : link::TDeviceMode::Standard;
  if (comm.Connect(params_.port, params_.currRate, true, 0, params_.deviceId, mode) != 0)
    return Fail(code::None, "Error switching to IAP - cannot connect to the instrument; " + comm.LastError());
  auto send = [&](const std::string& command) -> int32_t {
    std::string reply = command;
    if (comm.Transact(reply, 4, link::cf::NoTrim, kIapTimeoutMs) != 0)
      return Fail(code::None, "Error switching to IAP - no answer; " + comm.LastError());
    if (reply.empty() || reply[0] != '!') return Fail(code::None, "Error switching to IAP - error response");
    LogLine("Succesfully switched to IAP");
    return 0;
  };
  // This part runs unless only the blank chip is addressed. It reads the product number from the
  // ten-character reply after '>' (characters 1 to 9), inverts it and sends it after "~99&" in the
  // secondary form or "~99@" otherwise. The reply to that must start with '!'.
  if (secondaryForm || !blankChip) {
    std::string reply = "~99V";
    if (comm.Transact(reply, 11, link::cf::NoTrim) != 0 || reply.size() < 10 || reply[0] != '>')
      return Fail(code::None, "Error switching to IAP - cannot read the product number; " + comm.LastError());
    std::string number = reply.substr(1, 9);
    // A character below 32 or equal to 0xFF makes the number unreadable, so the access code is
    // used and stored instead.
    if (std::any_of(number.begin(), number.end(),
                    [](char ch) { return static_cast<uint8_t>(ch) < 32 || static_cast<uint8_t>(ch) == 255; })) {
      number = kAccessCode;
      std::string store = "~99U" + number;
      comm.Transact(store, 4);
    }
    // Each byte becomes 255 − c: '5' (0x35) becomes 0xCA.
    for (char& ch : number) ch = static_cast<char>(255 - static_cast<uint8_t>(ch));
    if (const int32_t c = send((secondaryForm ? "~99&" : "~99@") + number)) return c;
  }
  if (blankChip) {
    // The chip behind: its program takes the access code at 115200 Bd; the
    // answer does not count.
    comm.Provider()->ChangeRate(kBlankChipIapRate);
    std::string reply = "~99@" + kAccessCode;
    comm.Transact(reply, 4, link::cf::NoTrim, kIapTimeoutMs);
  }
  comm.Disconnect();
  return 0;
}

int32_t TUploader::Detect() {
  LogLine("Detecting chip type");
  // Probes in order. First, an empty Atmel chip answering the U test at the upload rate with two
  // stop bits. Second, a running instrument answering "~99V" with '>'. Last, the cable switch and
  // an identify record at 9600 Bd.
  if (OpenPort(params_.uploadRate, 2) == 0 && UTest(false) == 0) {
    kind_ = TChipKind::AtmelEmpty;
  } else {
    ReleasePort();
    link::TQXComm comm;
    const auto mode = params_.deviceMode == 1 ? link::TDeviceMode::Modbus : link::TDeviceMode::Standard;
    std::string number;
    if (comm.Connect(params_.port, params_.currRate, true, 0, params_.deviceId, mode) == 0) {
      std::string reply = "~99V";
      if (comm.Transact(reply, 11, link::cf::NoTrim) == 0 && !reply.empty() && reply[0] == '>')
        kind_ = TChipKind::AtmelLive;
    }
    // Disconnect is called whether or not Connect succeeded.
    comm.Disconnect();
    if (kind_ == TChipKind::Unknown) {
      if (const int32_t c = CableIap()) return c;
      if (const int32_t c = OpenPort(kNecStartRate, 0)) return Fail(c, "Error opening connection at 9600 Bd; " + link::ErrorText(c));
      std::string reply;
      const std::string frame = atmel::Frame(atmel::rec::Identify, 0);
      SendFrame(atmel::rec::Identify, 0, {}, &reply);
      const std::string id = atmel::Identification(frame, reply);
      // A "?" means a native NEC chip, which is reset through the cable. Any other non-empty
      // identification means the NEC loader, marked identified so Run skips the Identify step. An
      // empty one leaves the kind Unknown.
      if (id == "?") {
        kind_ = TChipKind::NecNative;
        NecHardwareReset();
      } else if (!id.empty()) {
        kind_ = TChipKind::NecLoader;
        identified_ = true;
        LogLine("Chip type: NEC; " + id);
      }
    }
  }
  if (kind_ == TChipKind::Unknown) return Fail(code::None, "Chip type was not recognized");
  // The NEC loader was already logged together with its identification.
  if (kind_ != TChipKind::NecLoader) LogLine(std::string("Chip type: ") + ChipKindName(kind_));
  return 0;
}

int32_t TUploader::SwitchToIap() {
  Mark(TStep::Iap);
  // The secondary form goes through the instrument even when the chip is not a live Atmel, and
  // addresses the blank chip behind it. A live Atmel passes options_.secondary as both the form
  // and the blank-chip flag, then waits afterIapMs. Every other kind switches through the cable.
  if (options_.secondary && kind_ != TChipKind::AtmelLive)
    return InstrumentIap(true, true);
  if (kind_ == TChipKind::AtmelLive) {
    if (const int32_t c = InstrumentIap(options_.secondary, options_.secondary)) return c;
    Wait(options_.timing.afterIapMs);
    return 0;
  }
  return CableIap();
}

int32_t TUploader::Identify() {
  Mark(TStep::Identify);
  const std::string frame = atmel::Frame(atmel::rec::Identify, 0);
  for (;;) {
    std::string reply;
    const int32_t c = SendFrame(atmel::rec::Identify, 0, {}, &reply);
    // The loop repeats only while the loader reports missing programming voltage and the user
    // answers OK. After a second the line is checked with the U test and the identify record goes
    // again. Cancel or any other error goes to Fail.
    if (c == code::NoVoltage &&
        Asker().AskQuestion("Missing programming voltage. \r\nPlease, check connection of power supply for Tarvio "
                               "cable. Green LED have to light permanently.",
                               core::TButtons::OkCancel) == core::TAnswer::Ok) {
      core::SleepMs(1000);
      if (UTest(true) != 0) return code::UTestFailed;
      continue;
    }
    if (c != 0) return Fail(c, "");
    LogLine("Chip type: NEC; " + atmel::Identification(frame, reply));
    identified_ = true;
    return 0;
  }
}

int32_t TUploader::Erase() {
  Mark(TStep::Erase);
  for (;;) {
    int32_t c = 0;
    // A native NEC chip gets the chip-erase command, and every other kind an erase control record.
    // An erase failure repeats for as long as the user answers Yes.
    if (kind_ == TChipKind::NecNative) c = NecCommand(nec::cmd::ChipErase, {});
    else c = SendFrame(atmel::rec::Control, 0, {atmel::kEraseChip});
    if (c == code::EraseFailed &&
        Asker().AskQuestion("The erase operation failed. Do you want to try it again?", core::TButtons::YesNo) ==
            core::TAnswer::Yes)
      continue;
    if (c != 0) return Fail(c, "");
    return 0;
  }
}

int32_t TUploader::BlankCheck() {
  Mark(TStep::BlankCheck);
  // A native NEC chip checks from 0 to the end address read from its signature, and status 0x1B
  // reads as NotBlank. Other kinds get a display record over 0000 to FFFF ending in 1, and there a
  // Frame code is taken as a chip that is not blank.
  const int32_t c = kind_ == TChipKind::NecNative
                        ? NecCommand(nec::cmd::BlankCheck, nec::Range(necEnd_), nullptr, 0, true)
                        : SendFrame(atmel::rec::Display, 0, {0, 0, 0xFF, 0xFF, 1});
  if (c == code::Frame) return Fail(code::NotBlank, "");
  return c ? Fail(c, "") : 0;
}

int32_t TUploader::Program() {
  Mark(TStep::Program);
  if (kind_ == TChipKind::NecNative) return NecProgram(false);
  LogLine("Sending code");
  // Frames 0 to maxFrame are sent, each kFrame bytes at address n·kFrame, and the End record
  // follows. maxFrame 3 gives four frames at 0, kFrame, 2·kFrame and 3·kFrame, and progress
  // reports n + 1 of 4.
  const uint64_t total = image_.maxFrame + 1;
  for (uint32_t n = 0; n <= image_.maxFrame; ++n) {
    const std::vector<uint8_t> data(image_.bytes.begin() + n * kFrame, image_.bytes.begin() + (n + 1) * kFrame);
    if (const int32_t c = SendFrame(atmel::rec::Data, static_cast<uint16_t>(n * kFrame), data)) {
      std::string text = UploadCodeText(c);
      // The failing frame is named by its address, and above 9600 Bd the message also suggests a
      // lower rate.
      if (params_.uploadRate > 9600) text += "\nDecrease the uploading rate and try again.";
      return Fail(c, text + " (frame at address " + Hex4(n * kFrame) + ")");
    }
    if (!Tick(n + 1, total)) return code::Cancelled;
  }
  if (const int32_t c = SendFrame(atmel::rec::End, 0, {})) return Fail(c, "");
  LogLine(std::to_string(total) + " code frames sent");
  return 0;
}

int32_t TUploader::VerifyReadBack() {
  // Used for the Atmel kinds: each frame's range is read back with a display record and compared
  // with the image. The range is start and end, high byte first, then 0. The reply is expected to
  // be the frame plus kReadBackExtra bytes, and a frame that cannot be parsed is read up to three
  // times.
  const uint64_t total = image_.maxFrame + 1;
  for (uint32_t n = 0; n <= image_.maxFrame; ++n) {
    const uint32_t start = n * kFrame, end = start + kFrame - 1;
    const std::vector<uint8_t> range = {static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start),
                                        static_cast<uint8_t>(end >> 8), static_cast<uint8_t>(end), 0};
    const std::string frame = atmel::Frame(atmel::rec::Display, 0, range);
    std::vector<uint8_t> bytes;
    bool read = false;
    for (int attempt = 0; attempt < kReadBackAttempts && !read; ++attempt) {
      if (attempt > 0) ++stats_.framesRepeated;
      std::string reply = frame;
      Exchange(reply, static_cast<int32_t>(frame.size()) + kReadBackExtra, kReadBackTimeoutMs,
               link::cf::NoWait | link::cf::WaitFullTimeout | link::cf::PauseAfterSend25 | link::cf::QuietSend |
                   link::cf::QuietReply | (attempt > 0 ? link::cf::Pause50 : 0));
      read = atmel::ParseDisplay(frame, reply, static_cast<uint16_t>(start), kFrame, bytes);
    }
    if (!read) return Fail(code::VerifyRead, Format(UploadCodeText(code::VerifyRead), Hex4(start)));
    // The first differing byte names its own address in the message, not the frame's address.
    for (size_t i = 0; i < kFrame; ++i)
      if (bytes[i] != image_.bytes[start + i])
        return Fail(code::VerifyFailed, Format(UploadCodeText(code::VerifyFailed), Hex4(start + static_cast<uint32_t>(i))));
    if (!Tick(n + 1, total)) return code::Cancelled;
  }
  return 0;
}

int32_t TUploader::Verify() {
  Mark(TStep::Verify);
  LogLine("Verifying code");
  int32_t c = 0;
  // The check depends on the kind. A native NEC chip receives the image again under the verify
  // command. The NEC loader compares each frame itself. The Atmel kinds are read back and compared
  // here.
  if (kind_ == TChipKind::NecNative) {
    c = NecProgram(true);
  } else if (kind_ == TChipKind::NecLoader) {
    const uint64_t total = image_.maxFrame + 1;
    for (uint32_t n = 0; n <= image_.maxFrame && c == 0; ++n) {
      const std::vector<uint8_t> data(image_.bytes.begin() + n * kFrame, image_.bytes.begin() + (n + 1) * kFrame);
      std::string reply;
      c = SendFrame(atmel::rec::Verify, static_cast<uint16_t>(n * kFrame), data, &reply);
      // The loader's reply carries the failing address as four characters from offset 3.
      if (c == code::VerifyFailed) return Fail(c, Format(UploadCodeText(c), reply.substr(3, 4)));
      if (c != 0) return Fail(c, "");
      if (!Tick(n + 1, total)) return code::Cancelled;
    }
  } else {
    c = VerifyReadBack();
  }
  if (c == 0) LogLine(std::to_string(image_.maxFrame + 1) + " code frames verified");
  return c;
}

int32_t TUploader::StartProgram() {
  Mark(TStep::Start);
  // A native NEC chip gets the cable's hardware reset. The other kinds get the BSB and BLJB
  // records and then a reset. In the secondary form the cancel byte then goes at 300 Bd on the
  // same port before its rate is restored. Run also calls this after a failed identify, erase or
  // blank check.
  if (kind_ == TChipKind::NecNative) return NecHardwareReset();
  LogLine("Sending BSB");
  if (const int32_t c = SendFrame(atmel::rec::Control, 0, {atmel::kWriteBsb, 0, 0})) return Fail(c, "");
  LogLine("Sending BLJB");
  if (const int32_t c = SendFrame(atmel::rec::Control, 0, {atmel::kWriteBljb, 4, 0})) return Fail(c, "");
  LogLine("Hardware reset");
  if (const int32_t c = SendFrame(atmel::rec::Control, 0, {atmel::kHardwareReset, 0})) return Fail(c, "");
  if (options_.secondary) {
    LogLine("Cancelling secondary IAP");
    port_->ChangeRate(kCableRate);
    SendRaw(std::string(1, kCableCancelSecond));
    LogLine("Tarvio cable switched on");
    Wait(options_.timing.afterIapMs);
    port_->RestoreRate();
  }
  Mark(TStep::Start, TStepMark::Done);
  return 0;
}

void TUploader::AlertLed(bool on) {
  // The cable takes the byte 0x80 at 300 Bd, then the record at 9600 Bd;
  // the records' answers do not count.
  ledOn_ = on;  // switched off at the end of the run even when this fails midway
  if (!on) LogLine("Switching the alert LED off...");
  // An empty Atmel chip is reached at the upload rate with the U test before the port drops to 300
  // Bd, and the other kinds open a fresh port at 300 Bd. After the switch byte and the afterIapMs
  // pause, the LED record goes at 9600 Bd. A port that cannot be opened ends the call silently.
  if (on && kind_ == TChipKind::AtmelEmpty) {
    if (OpenPort(params_.uploadRate, 2) != 0) return;
    UTest(false);
    port_->ChangeRate(kCableRate);
  } else {
    ReleasePort();
    if (OpenPort(kCableRate, 0) != 0) return;
  }
  SendRaw(std::string(1, kCableOn));
  if (on) LogLine("Tarvio cable switched on");
  Wait(options_.timing.afterIapMs);
  ReleasePort();
  if (OpenPort(kNecStartRate, 0) != 0) return;
  SendFrame(on ? atmel::rec::LedOn : atmel::rec::LedOff, 0, {});
  ReleasePort();
}

link::TDeviceMode TUploader::Mode() const {
  return params_.deviceMode == 1 ? link::TDeviceMode::Modbus : link::TDeviceMode::Standard;
}

int32_t TUploader::Phase2() {
  Mark(TStep::Phase2);
  link::TQXComm comm;
  if (comm.Connect(params_.port, params_.currRate, true, 0, params_.deviceId, Mode()) != 0) {
    // A second phase that could not run leaves the instrument without its
    // texts: a failure of the run.
    return Fail(code::None, "Phase of FLASH programming: Cannot reinitialize connection with the target!");
  }
  // Each second-phase command needs a reply starting with '!', and the first refused one ends the
  // sending.
  auto send = [&](const std::string& command) {
    std::string reply = command;
    return comm.Transact(reply, 3, link::cf::NoTrim) == 0 && !reply.empty() && reply[0] == '!';
  };
  // At the upload rates from 38400 Bd the texts go at a turbo rate the line
  // carries: never above the chosen upload rate.
  const int rateIndex = RateIndex(params_.uploadRate);
  // Maps the upload-rate index to a turbo switch: indexes 0 to 4 have none, 5 and 6 use switch 1,
  // and 7 to 9 use switches 3, 4 and 5. The switch is set only when its rate is above the current
  // rate.
  static constexpr int kTurboOfUploadRate[] = {-1, -1, -1, -1, -1, 1, 1, 3, 4, 5};
  const int turbo = rateIndex >= 0 && rateIndex < 10 ? kTurboOfUploadRate[rateIndex] : -1;
  if (turbo >= 0 && link::kRateSwitches[static_cast<size_t>(turbo)].rate > params_.currRate) {
    char command[16];
    // Turbo 3 gives "~99t03". No reply is read, and the switch's own flag goes with the command.
    std::snprintf(command, sizeof command, "~99t%.2X", turbo);
    std::string frame = command;
    if (comm.Transact(frame, 0, link::kRateSwitches[static_cast<size_t>(turbo)].flag) == 0)
      LogLine("Turbo mode set ON");
  }
  bool ok = send("#999dUPLOAD ");
  bool stopped = false;
  for (size_t i = 0; ok && i < image_.phase2.size(); ++i) {
    ok = send(image_.phase2[i]);
    // A stop request takes precedence over a command that failed in the same pass, so the result
    // is Cancelled rather than a failure.
    if (!Tick(i + 1, image_.phase2.size())) {
      stopped = true;
      break;
    }
  }
  int32_t result = 0;
  if (stopped) {
    // The instrument leaves the text upload with its restart; the run can
    // be repeated.
    std::string restart = "~99S";
    comm.Transact(restart, 3);
    result = code::Cancelled;
  } else if (!ok) {
    result = Fail(code::None,
                  "Phase of FLASH programming: An error occured during programming!\r\n2nd phase of FLASH "
                  "programming will be terminated!");
  } else {
    send("#999dFINISH");
    std::string restart = "~99S";
    comm.Transact(restart, 3);
    Mark(TStep::Phase2, TStepMark::Done);
  }
  comm.Disconnect();
  // The closing pause is skipped on a cancel, so a stop returns at once.
  if (result != code::Cancelled) Wait(options_.timing.phase2EndMs);
  return result;
}

int32_t TUploader::Restore(bool& restored) {
  Mark(TStep::Restore);
  // restored is set only after the restore callback succeeds. A declined restore, or one with no
  // file chosen, marks the step NotDone and still returns 0, so the run goes on.
  if (!options_.eeprom.restore) return Fail(code::None, "The EEPROM restore is not available");
  std::string file = backupFile_;
  if (file.empty()) {
    // No backup of this run: a backup from the backup location, or one the
    // user chooses, and only after the warning.
    const auto answer = Asker().AskQuestion(
        "Restore will erase the current EEPROM content!!! It should be used only in emergency cases! Do you really "
        "want to continue?",
        core::TButtons::YesNo);
    if (answer == core::TAnswer::Yes && options_.eeprom.chooseRestore) file = options_.eeprom.chooseRestore(backupLocation_);
    if (file.empty()) {
      LogLine(answer == core::TAnswer::Yes ? "EEPROM not restored: no backup file was chosen"
                                           : "EEPROM not restored: the restore was not confirmed",
              core::LogKind::Warning);
      Mark(TStep::Restore, TStepMark::NotDone);
      return 0;
    }
  }
  LogLine("Restoring EEPROM");
  const std::string error =
      options_.eeprom.restore(params_.port, params_.currRate, params_.deviceId, params_.deviceMode, file);
  if (!error.empty()) return Fail(code::None, "EEPROM restore failed: " + error);
  LogLine("EEPROM restored successfuly");
  Mark(TStep::Restore, TStepMark::Done);
  restored = true;
  return 0;
}

int32_t TUploader::Restart() {
  Mark(TStep::Restart);
  LogLine("Restarting processor");
  // The instrument may still be restarting after the second phase or the
  // restore: up to three attempts to reach it.
  link::TQXComm comm;
  bool connected = false;
  // Attempts two and three wait reconnectMs first.
  for (int attempt = 0; attempt < 3 && !connected; ++attempt) {
    if (attempt > 0) Wait(options_.timing.reconnectMs);
    connected = comm.Connect(params_.port, params_.currRate, true, 0, params_.deviceId, Mode()) == 0;
  }
  if (!connected)
    return Fail(code::None, "Restarting processor: cannot connect to the instrument; " + comm.LastError());
  // A restarting instrument goes silent: its answer does not count.
  std::string restart = "~99S";
  comm.Transact(restart, 3);
  comm.Disconnect();
  Mark(TStep::Restart, TStepMark::Done);
  return 0;
}

int32_t TUploader::Phase2AndRestore() {
  // The second phase runs only when the filter asks for it and the image has data. A failing
  // second phase returns before the restore. The restart follows only when the second phase ran or
  // the EEPROM was restored.
  const bool phase2 = (params_.actionFilter & action::Phase2) && !image_.phase2.empty();
  const bool restore = (params_.actionFilter & action::Restore) != 0;
  if (!phase2 && !restore) return 0;
  Wait(options_.timing.newProgramMs);
  ReleasePort();
  bool phase2Done = false, restored = false;
  if (phase2) {
    if (const int32_t c = Phase2()) return c;
    phase2Done = true;
  }
  if (restore) {
    if (const int32_t c = Restore(restored)) return c;
  }
  if (phase2Done || restored) return Restart();
  return 0;
}

// ---- the run ---------------------------------------------------------------

int32_t TUploader::Run() {
  LogLine("Firmware upload process started");
  // finish releases the port and switches off an LED that was turned on. On a cancel it rewrites
  // message_ with the step reached. It returns r unchanged.
  auto finish = [&](int32_t r) {
    ReleasePort();
    if (ledOn_) AlertLed(false);
    if (r == code::Cancelled) {
      Mark(step_, TStepMark::Cancelled);
      message_ = std::string("The upload was stopped at step \"") + StepName(step_) + "\"; " +
                 (step_ >= TStep::Phase2 ? "the new program runs, its second phase is incomplete."
                                         : "the processor waits in its boot loader.") +
                 " Run the upload again to finish it.";
      LogLine("Firmware upload process was cancelled");
    } else {
      LogLine(r == 0 ? "Firmware upload process finished successfuly"
                     : "Firmware upload process finished with error(s)");
    }
    return r;
  };
  // The image must be 64 KiB, and maxFrame must stay below 0x10000 / kFrame so that its last frame
  // ends inside the image.
  if (image_.bytes.size() != 0x10000 || image_.maxFrame >= 0x10000 / kFrame)
    return finish(Fail(code::None, "The firmware image is not loaded"));
  const int32_t a = params_.actionFilter;
  // The backup runs before anything else. A filter with none of the run actions ends right after
  // it, marked Done.
  if (a & action::Backup) {
    if (const int32_t c = Backup()) return finish(c);
  }
  constexpr int32_t kRunActions =
      action::Erase | action::BlankCheck | action::Program | action::Verify | action::Restore | action::Phase2;
  if (!(a & kRunActions)) {
    Mark(TStep::Done);
    return finish(0);
  }
  Mark(TStep::Prepare);
  // The low byte of chipType selects the kind, and for Atmel the Empty flag tells an empty chip
  // from a live one. Any other value is detected.
  switch (params_.chipType & 0xFF) {
    case chiptype::Atmel:
      kind_ = (params_.chipType & chiptype::Empty) ? TChipKind::AtmelEmpty : TChipKind::AtmelLive;
      break;
    case chiptype::Nec: kind_ = TChipKind::NecLoader; break;
    case chiptype::NecNative: kind_ = TChipKind::NecNative; break;
    default:
      if (const int32_t c = Detect()) return finish(c);
      break;
  }
  // The LED is used only with the cable and the Atmel kinds, and finish switches it off again.
  if (options_.tarvioCable && (kind_ == TChipKind::AtmelEmpty || kind_ == TChipKind::AtmelLive)) AlertLed(true);
  // An empty Atmel chip already answers in its loader, and an identified NEC loader already went
  // through the cable during detection, so neither is switched to IAP.
  if (kind_ != TChipKind::AtmelEmpty && !identified_ && kind_ != TChipKind::Unknown) {
    // Detection of an NEC 78K0/Kx2 already went through the cable.
    if (!((params_.chipType & 0xFF) == chiptype::Detect && kind_ == TChipKind::NecNative))
      if (const int32_t c = SwitchToIap()) return finish(c);
  }
  const int rateIndex = RateIndex(params_.uploadRate);
  // The rate index is needed by the NEC loader's Rate record and by the second phase's turbo. An
  // unknown rate is refused before anything is erased.
  if (rateIndex < 0) return finish(Fail(code::None, "The upload rate is not one of the offered rates"));
  // The NEC loader always starts at 9600 Bd. Its Rate record carries the rate index in its address
  // field, and the loader is given afterRateMs to switch.
  if (kind_ == TChipKind::NecLoader) {
    Mark(TStep::Rate);
    if (const int32_t c = OpenPort(kNecStartRate, 0)) return finish(Fail(c, "Error opening connection at 9600 Bd; " + link::ErrorText(c)));
    if (const int32_t c = UTest(true)) return finish(c);
    if (const int32_t c = SendFrame(atmel::rec::Rate, static_cast<uint16_t>(rateIndex), {})) return finish(Fail(c, ""));
    Wait(options_.timing.afterRateMs);
  }
  {
    // The port is reopened at the upload rate, or at 9600 Bd for a native NEC chip, which changes
    // its rate later in NecConnect. The Atmel kinds use two stop bits. An open port only changes
    // its parameters.
    const uint32_t rate = kind_ == TChipKind::NecNative ? kNecStartRate : params_.uploadRate;
    const uint8_t stop = kind_ == TChipKind::AtmelEmpty || kind_ == TChipKind::AtmelLive ? 2 : 0;
    if (const int32_t c = OpenPort(rate, stop))
      return finish(Fail(c, "Error opening connection at " + std::to_string(rate) + " Bd; " + link::ErrorText(c)));
  }
  if (kind_ == TChipKind::AtmelEmpty || kind_ == TChipKind::AtmelLive) {
    Mark(TStep::Rate);
    if (const int32_t c = UTest(true)) return finish(c);
  } else if (kind_ == TChipKind::NecNative) {
    if (const int32_t c = NecConnect()) return finish(c);
  } else if (!identified_) {
    // A failed identify still sends the start records before the run ends.
    if (const int32_t c = Identify()) {
      StartProgram();
      return finish(c);
    }
  }
  // Nothing is erased before the image is valid and the chip identified
  // (both are settled above).
  if (a & action::Erase) {
    if (const int32_t c = Erase()) {
      // A cancelled erase returns without starting the program, while a failed one starts it.
      if (c != code::Cancelled) StartProgram();
      return finish(c);
    }
  }
  if (a & action::BlankCheck) {
    if (const int32_t c = BlankCheck()) {
      StartProgram();
      return finish(c);
    }
  }
  if (a & action::Program) {
    if (const int32_t c = Program()) return finish(c);
  }
  int32_t verifyResult = 0;
  if (a & action::Verify) {
    // A verification that fails is a failure of the run; the program is
    // still started, as the chip holds what was written.
    verifyResult = Verify();
    if (verifyResult == code::Cancelled) return finish(verifyResult);
    if (verifyResult == 0) Mark(TStep::Verify, TStepMark::Done);
  }
  if (const int32_t c = StartProgram()) return finish(c);
  const int32_t after = Phase2AndRestore();
  if (after != 0) return finish(after);
  Mark(TStep::Done);
  // With every later step passing, the result is the verify result, so a failed verification still
  // fails the run.
  return finish(verifyResult);
}

// ---- NEC 78K0/Kx2 ----------------------------------------------------------

int32_t TUploader::NecCommand(uint8_t command, const std::vector<uint8_t>& data, std::string* extra,
                              size_t extraBytes, bool blankCheck) {
  using namespace link;
  // An NEC command is sent up to three times while the status reports a frame checksum error. The
  // reply is read as the five-byte status followed by extraBytes more, such as the signature or
  // version frame, which go to extra. A short extra turns success into NoAnswer when empty and
  // InvalidAnswer when partial. The frequency command only needs five bytes back within 500 ms,
  // and its status is not read.
  const std::string frame = nec::CommandFrame(command, data);
  const bool frequency = command == nec::cmd::Frequency;
  const TFlags flags = cf::NoWait | cf::WaitFullTimeout | cf::PauseAfterSend25 | cf::LogHex;
  int32_t result = code::NoAnswerFrame;
  for (int send = 0; send < kNecSends; ++send) {
    if (send > 0) ++stats_.framesRepeated;
    std::string reply = frame;
    Exchange(reply, static_cast<int32_t>(nec::kCommandStatusBytes + extraBytes),
             frequency ? kNecFrequencyTimeoutMs : 0, flags);
    if (frequency) return reply.size() >= nec::kCommandStatusBytes ? code::Ok : code::NoAnswerFrame;
    result = nec::StatusCode(reply.substr(0, nec::kCommandStatusBytes), blankCheck);
    if (result == code::Ok && extra) {
      *extra = reply.size() > nec::kCommandStatusBytes ? reply.substr(nec::kCommandStatusBytes) : std::string();
      if (extra->size() < extraBytes) result = extra->empty() ? code::NoAnswer : code::InvalidAnswer;
    }
    if (result != code::FrameChecksum) break;
  }
  return result;
}

int32_t TUploader::NecData(const uint8_t* data, size_t count, bool last, uint32_t address) {
  using namespace link;
  // A data frame goes up to three times while the status reports a checksum error. Its six-byte
  // status carries ST2, and a verify failure names the frame's start address.
  const std::string frame = nec::DataFrame(data, count, last);
  // A data frame's status is read by its length: no pause after sending.
  const TFlags flags = cf::NoWait | cf::WaitFullTimeout | cf::QuietSend | cf::QuietReply;
  int32_t result = code::NoAnswerFrame;
  for (int send = 0; send < kNecSends; ++send) {
    if (send > 0) ++stats_.framesRepeated;
    std::string reply = frame;
    Exchange(reply, static_cast<int32_t>(nec::kDataStatusBytes), 0, flags);
    result = nec::StatusCode(reply);
    if (result != code::FrameChecksum) break;
  }
  if (result == code::VerifyFailed) return Fail(result, Format(UploadCodeText(result), Hex4(address)));
  if (result != 0) return Fail(result, "");
  return 0;
}

int32_t TUploader::NecProgram(bool verify) {
  if (!verify) LogLine("Sending code");
  // The programming or verify command covers 0 to the end address from the signature. Every frame
  // then follows as a data frame, and the frame numbered maxFrame is sent as the last, with ETX.
  if (const int32_t c = NecCommand(verify ? nec::cmd::Verify : nec::cmd::Programming, nec::Range(necEnd_)))
    return Fail(c, "");
  const uint64_t total = image_.maxFrame + 1;
  for (uint32_t n = 0; n <= image_.maxFrame; ++n) {
    if (const int32_t c = NecData(image_.bytes.data() + n * kFrame, kFrame, n == image_.maxFrame, n * kFrame))
      return c;
    // The last frame ends the transfer whatever is asked meanwhile.
    if (n == image_.maxFrame) Tick(total, total);
    else if (!Tick(n + 1, total)) return code::Cancelled;
  }
  if (!verify) {
    LogLine(std::to_string(total) + " code frames sent");
    // After programming, one more five-byte status frame is read and checked. After a verify it is
    // not.
    std::string status;
    Exchange(status, static_cast<int32_t>(nec::kCommandStatusBytes), 0, link::cf::NoWait | link::cf::WaitFullTimeout);
    if (const int32_t c = nec::StatusCode(status)) return Fail(c, "");
  }
  return 0;
}

int32_t TUploader::NecHardwareReset() {
  ReleasePort();
  Wait(options_.timing.necSyncMs);
  if (const int32_t c = CableIap()) return c;
  if (const int32_t c = OpenPort(kNecStartRate, 0))
    return Fail(c, "Error opening connection at 9600 Bd; " + link::ErrorText(c));
  LogLine("Hardware reset");
  // The answers to these records are not checked, so only a failed cable switch or a port that
  // cannot be opened is reported.
  for (uint8_t record : {20, 28, 22, 19}) SendFrame(record, 0, {});
  return 0;
}

int32_t TUploader::NecConnect(uint32_t frequency) {
  // A failure is reported first, and the chip is then reset through the cable.
  auto fail = [&](int32_t c, const std::string& text) {
    const int32_t r = Fail(c, text);
    NecHardwareReset();
    return r;
  };
  // The sequence runs in order: the cable records, two zero bytes with necSyncMs pauses around
  // them, the reset command, and the signature read as a 23-byte frame after the status.
  for (uint8_t record : {25, 28, 20, 27, 21, 34})
    if (const int32_t c = SendFrame(record, 0, {})) return fail(c, "");
  const uint32_t pause = options_.timing.necSyncMs;
  Wait(pause);
  SendRaw(std::string(1, '\0'));
  Wait(pause);
  SendRaw(std::string(1, '\0'));
  Wait(pause);
  if (const int32_t c = NecCommand(nec::cmd::Reset, {})) return fail(c, "");
  std::string signature;
  if (const int32_t c = NecCommand(nec::cmd::Signature, {}, &signature, nec::kSignatureBytes)) return fail(c, "");
  nec::TSignature sig;
  if (!nec::ParseSignature(signature, sig)) return fail(code::InvalidAnswer, "");
  necEnd_ = sig.endAddress;
  LogLine("NEC device name: " + sig.deviceName);
  // This is the last byte of frame maxFrame, maxFrame·kFrame + kFrame − 1, and the chip's flash
  // must reach at least that far.
  const uint32_t programEnd = image_.maxFrame * kFrame + kFrame - 1;
  if (necEnd_ < programEnd) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "The flash memory is too small for the selected program.\r\nMemory end address: %.8X; program end "
                  "address: %.8X",
                  necEnd_, programEnd);
    return fail(code::None, text);
  }
  Mark(TStep::Rate);
  LogLine("Switching to uploading rate");
  // Frequency 0 means the value is chosen from the device name.
  const auto f = nec::FrequencyBytes(frequency ? frequency : nec::FrequencyFor(sig.deviceName));
  if (const int32_t c = NecCommand(nec::cmd::Frequency, {f[0], f[1], f[2], f[3]})) return fail(c, "");
  port_->ChangeRate(kNecUploadRate);
  // portRate_ follows ChangeRate, so a later OpenPort compares against the rate actually in use.
  portRate_ = kNecUploadRate;
  Wait(options_.timing.necRateMs);
  std::string version;
  if (const int32_t c = NecCommand(nec::cmd::Version, {}, &version, nec::kVersionBytes)) {
    const bool silent = c == code::NoAnswerFrame || c == code::NoAnswer;
    // This retry happens at most once, because the recursive call passes a frequency and so can
    // never take this branch again.
    if (silent && frequency == 0 && sig.deviceName == "D78F0485") {
      // Some of these chips run at 10 MHz, not 9.22: start again at 10.
      LogLine("Error in communication on 9.216 Mhz; retrying on 10 MHz.", core::LogKind::Error);
      NecHardwareReset();
      ReleasePort();
      if (const int32_t r = CableIap()) return r;
      if (const int32_t r = OpenPort(kNecStartRate, 0))
        return Fail(r, "Error opening connection at 9600 Bd; " + link::ErrorText(r));
      if (const int32_t r = UTest(true)) return r;
      return NecConnect(10000000);
    }
    return fail(silent ? code::NoAnswer : c, "");
  }
  std::string payload;
  // Each version is three digits read as hundredths: bytes 1, 0, 3 give 1.03. A version that
  // cannot be parsed is only left out of the log.
  if (nec::ParseFrame(version, payload) && payload.size() >= 6) {
    auto d = [&](size_t i) { return static_cast<uint8_t>(payload[i]); };
    char text[96];
    std::snprintf(text, sizeof text, "NEC device version: %.2f; NEC firmware version: %.2f",
                  (d(0) * 100 + d(1) * 10 + d(2)) / 100.0, (d(3) * 100 + d(4) * 10 + d(5)) / 100.0);
    LogLine(text);
  }
  return 0;
}

}  // namespace tarvio::firmware
