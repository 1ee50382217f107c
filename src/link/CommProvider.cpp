#include "link/CommProvider.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/Sleep.h"
#include "core/Text.h"
#include "core/UserInterface.h"
#include "link/Crc16.h"

namespace tarvio::link {

namespace {

using Clock = std::chrono::steady_clock;
using platform::TParity;
// Owner bit of an object lock held on the measurement thread.
constexpr uint32_t kBackgroundOwner = 0x80000000u;

using core::SleepMs;

int64_t MsLeft(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

bool TraceOn() { return core::App().IsFlag(core::CommFlag::TraceAll); }

// Every provider ever created, until the end of the process.
struct TRegistry {
  std::mutex mutex;
  std::vector<std::unique_ptr<TCommProvider>> providers;
  TCommProvider::TPortFactory factory;  // none: the termios port
  TLineTiming factoryTiming = TLineTiming::Real;
};
TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

std::string SystemError(int error) { return std::to_string(error); }

}  // namespace

// Holds the port for one exchange: the mutex, then the busy flag that a tap
// reading also takes.
class TPortExchangeLock {
 public:
  TPortExchangeLock(TCommProvider& p, bool noWait) : p_(p) {
    if (p_.mutexOk_) {
      const uint32_t waitMs = noWait ? timing::kPortLockNoWaitMs : timing::kPortLockWaitMs;
      mutexHeld_ = p_.exchangeMutex_.TryLockFor(std::chrono::milliseconds(waitMs));
      if (!mutexHeld_) return;
    }
    busy_.Take(p_.busy_, !noWait || p_.mutexOk_);
    if (!busy_ && mutexHeld_) {
      p_.exchangeMutex_.Unlock();
      mutexHeld_ = false;
    }
  }
  ~TPortExchangeLock() {
    busy_.Release();
    if (mutexHeld_) p_.exchangeMutex_.Unlock();
  }
  explicit operator bool() const { return bool(busy_); }

 private:
  TCommProvider& p_;
  bool mutexHeld_ = false;
  TFlagLock busy_;
};

int32_t TCommProvider::Reopen() {
  TPortExchangeLock lock(*this, false);
  if (!lock) return ToInt(TCode::Busy);
  if (IsOpen()) return 0;
  if (lineRate_ == 0) return ToInt(TCode::NotOpen);
  // The instrument of a line that came back runs at its base rate.
  const int32_t code = Open(savedRate_ != 0 ? savedRate_ : lineRate_, lineStopBits_, lineParity_);
  if (code == 0) savedRate_ = 0;
  return code;
}

bool TFlagLock::Take(std::atomic<bool>& flag, bool wait) {
  Release();
  for (uint32_t i = 0;; ++i) {
    bool expected = false;
    if (flag.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      flag_ = &flag;
      return true;
    }
    if (!wait || i >= timing::kLockPolls) return false;
    SleepMs(timing::kLockPollMs);
  }
}

TCommProvider* TCommProvider::GetProvider(const std::string& portName, uint32_t rate, uint8_t stopBits,
                                          TParity parity, uint8_t cableVersion, int32_t& code,
                                          std::string* reason) {
  return GetProvider(portName, platform::TLineSettings{rate, stopBits, parity}, cableVersion, code, reason);
}

TCommProvider* TCommProvider::GetProvider(const std::string& portName, const platform::TLineSettings& line,
                                          uint8_t cableVersion, int32_t& code, std::string* reason) {
  if (reason) reason->clear();
  const uint32_t rate = line.rate;
  const TParity parity = line.parity;
  uint8_t stopBits = line.stopBits;
  if (stopBits > 2) stopBits = 0;
  auto& registry = Registry();
  std::lock_guard lock(registry.mutex);
  TCommProvider* provider = nullptr;
  for (auto& p : registry.providers)
    if (p->portName_ == portName) provider = p.get();
  if (provider && provider->IsOpen()) {
    if (provider->rate_ != rate) code = ToInt(TCode::OtherRate);
    else if (provider->stopBits_ != stopBits) code = ToInt(TCode::OtherStopBits);
    else if (provider->parity_ != parity || provider->dataBits_ != line.dataBits || provider->flow_ != line.flow)
      code = ToInt(TCode::OtherParity);
    else code = 0;
  } else {
    if (!provider) {
      registry.providers.push_back(std::make_unique<TCommProvider>(
          portName, registry.factory ? registry.factory(portName) : platform::MakeTermiosPort()));
      provider = registry.providers.back().get();
      provider->cableVersion_ = cableVersion;
      if (registry.factory) provider->timing_ = registry.factoryTiming;
    }
    provider->SetFraming(line.dataBits, line.flow);
    code = provider->Open(rate, stopBits, parity);
    if (code != 0 && reason) *reason = provider->openError_;
  }
  if (code != 0) return nullptr;
  ++provider->refCount_;
  return provider;
}

TCommProvider::TCommProvider(std::string portName)
    : TCommProvider(std::move(portName), platform::MakeTermiosPort()) {}

TCommProvider::TCommProvider(std::string portName, std::unique_ptr<platform::ISerialPort> port)
    : portName_(std::move(portName)), port_(port ? std::move(port) : platform::MakeTermiosPort()) {}

void TCommProvider::SetPortFactory(TPortFactory factory, TLineTiming timing) {
  auto& registry = Registry();
  std::lock_guard lock(registry.mutex);
  registry.factory = std::move(factory);
  registry.factoryTiming = timing;
}

TCommProvider::~TCommProvider() { Close(); }

int32_t TCommProvider::RefCount() const {
  std::lock_guard lock(Registry().mutex);
  return refCount_;
}

void TCommProvider::Release() {
  std::lock_guard lock(Registry().mutex);
  if (refCount_ > 0) --refCount_;
  if (refCount_ == 0) {
    exchangeMutex_.Lock();
    Close();
    exchangeMutex_.Unlock();
  }
}

void TCommProvider::LogComm(const std::string& message, uint32_t kinds) {
  core::Log(message, kinds | core::LogKind::Comm, portName_);
}

int32_t TCommProvider::Open(uint32_t rate, uint8_t stopBits, TParity parity, bool keepInput) {
  if (IsOpen()) Close();
  if (rate != 0) {
    lineRate_ = rate;
    lineStopBits_ = stopBits;
    lineParity_ = parity;
  }
  LogComm("Opening port");
  int32_t code = 0;
  const std::string devicePath = platform::PortDevicePath(portName_);
  openError_.clear();
  if (const int e = port_->Open(devicePath)) {
    code = ToInt(TCode::OpenFailed);
    // Another program holds the port: name it, as the user will want to
    // know whom to ask.
    const auto holder = e == EBUSY ? port_->Holder() : std::nullopt;
    const std::string cause = port_->OpenNotes();
    openError_ = holder ? platform::InUseText(devicePath, *holder) : !cause.empty() ? cause : std::strerror(e);
    LogComm(ErrorText(code) + ": " + openError_, core::LogKind::Error);
  } else {
    if (const std::string notes = port_->OpenNotes(); !notes.empty()) LogComm(notes);
    if (port_->SimulatedLine()) LogComm("Simulated line: no pauses around sending");
    // Driver buffer sizes are the kernel's on this platform.
    code = SetLineParams(rate, stopBits, parity);
    if (code != 0) {
      port_->Close();
    } else if (!keepInput) {
      // A pseudo-terminal (and some USB adapters) deliver bytes that were
      // written before the open: start clean.
      port_->Purge(false, true);
    }
    // Output pending from before the open is not known to be gone.
    outputIdle_ = false;
  }
  if (code != 0) {
    rate_ = 0;
    LogComm(ErrorText(code), core::LogKind::Error);
  } else {
    LogComm("Port open successfuly");
  }
  return code;
}

void TCommProvider::Close() {
  if (!port_->IsOpen()) return;
  LogComm("Closing port");
  port_->Close();
  rate_ = 0;
  timeoutProfile_ = TTimeoutProfile::None;
  LogComm("Port closed");
}

int32_t TCommProvider::SetLineParams(uint32_t rate, uint8_t stopBits, TParity parity) {
  if (stopBits > 2) stopBits = 0;
  platform::TLineSettings current;
  if (port_->GetLine(current) != 0) return ToInt(TCode::GetStateFailed);
  char text[160];
  std::snprintf(text, sizeof text, "Setting baud rate %u, stop bits: %s, parity: %s", rate,
                platform::StopBitsName(stopBits), platform::ParityName(parity));
  LogComm(text);
  if (dataBits_ != 8 || flow_ != platform::TFlowControl::Driver) {
    std::snprintf(text, sizeof text, "Data bits: %u, flow control: %s", unsigned(dataBits_),
                  platform::FlowControlName(flow_));
    LogComm(text);
  }
  bool parityUnavailable = false;
  if (port_->SetLine({rate, stopBits, parity, dataBits_, flow_}, parityUnavailable) != 0)
    return ToInt(TCode::SetStateFailed);
  if (parityUnavailable && !parityNoticeLogged_) {
    parityNoticeLogged_ = true;
    LogComm("Parity is not available on this device (nor data bits other than 8); the line runs with 8 data bits "
            "without parity",
            core::LogKind::Warning);
  }
  rate_ = rate;
  stopBits_ = stopBits;
  parity_ = parity;
  return 0;
}

int32_t TCommProvider::ChangeRate(uint32_t rate) {
  if (!IsOpen()) {
    const int32_t code = Open(rate, 0, TParity::None);
    if (code == 0) savedRate_ = rate;
    return code;
  }
  savedRate_ = rate_;
  return SetLineParams(rate, stopBits_, parity_);
}

int32_t TCommProvider::RestoreRate() {
  if (savedRate_ == 0) return ToInt(TCode::RestoreNotOpen);
  return SetLineParams(savedRate_, stopBits_, parity_);
}

void TCommProvider::PushTimeouts(const TCommTimeouts& t) {
  port_->SetTimeouts({t.readInterval, t.readMultiplier, t.readConstant}, {t.writeMultiplier, t.writeConstant});
}

int32_t TCommProvider::ApplyTimeouts(TTimeoutProfile profile, uint32_t length) {
  if (profile == timeoutProfile_ && (length == timeoutLength_ || length == 0)) return 0;
  switch (profile) {
    case TTimeoutProfile::ReplyLength:
    case TTimeoutProfile::ModbusRest:
      timeouts_.readConstant =
          length == 0 || rate_ == 0 ? timing::kReadConstantMs
                                    : length * timing::kLineTimeFactorMs / rate_ + timing::kReadConstantMs;
      PushTimeouts(timeouts_);
      break;
    case TTimeoutProfile::SlowReply:
      timeouts_.readConstant = timing::kSlowReplyMs;
      PushTimeouts(timeouts_);
      break;
    case TTimeoutProfile::CrReply:
      PushTimeouts({platform::kNoLimit, platform::kNoLimit, timing::kCrReplyFirstBytesMs,
                    timing::kWriteMultiplierMs, timing::kWriteConstantMs});
      break;
    case TTimeoutProfile::Available:
      PushTimeouts({platform::kNoLimit, 0, 0, timing::kWriteMultiplierMs, timing::kWriteConstantMs});
      break;
    case TTimeoutProfile::None:
      return ToInt(TCode::SetTimeoutsFailed);
  }
  timeoutProfile_ = profile;
  timeoutLength_ = length;
  return 0;
}

bool TCommProvider::WaitObjectLock(int32_t objectId) {
  std::unique_lock lock(objectMutex_);
  const bool background = core::IsBackgroundThread();
  for (uint32_t i = 0;; ++i) {
    if (lockKind_ == TObjectLockKind::None) return true;
    uint32_t effective = static_cast<uint32_t>(objectId) & 0xFFFFFF;
    if (lockKind_ == TObjectLockKind::ThreadQualified && background) effective |= kBackgroundOwner;
    if (effective == lockOwner_) return true;
    if (i >= timing::kLockPolls) return false;
    if (TraceOn())
      core::Log("Waiting for COM unlock; object ID: " + std::to_string(objectId),
                core::LogKind::Verbose | core::LogKind::Comm, portName_);
    objectReleased_.wait_for(lock, std::chrono::milliseconds(timing::kLockPollMs));
  }
}

int32_t TCommProvider::LockForObject(int32_t objectId, bool threadQualified) {
  if (!IsOpen()) return ToInt(TCode::NotOpen);
  std::unique_lock lock(objectMutex_);
  // Wait until nobody holds the lock, then take it under the same lock: no
  // other thread can slip in between.
  for (uint32_t i = 0; lockKind_ != TObjectLockKind::None; ++i) {
    if (i >= timing::kLockPolls) return ToInt(TCode::Busy);
    if (TraceOn())
      core::Log("Waiting for COM unlock; object ID: " + std::to_string(objectId),
                core::LogKind::Verbose | core::LogKind::Comm, portName_);
    objectReleased_.wait_for(lock, std::chrono::milliseconds(timing::kLockPollMs));
  }
  lockOwner_ = static_cast<uint32_t>(objectId) & 0xFFFF;
  if (threadQualified) {
    lockKind_ = TObjectLockKind::ThreadQualified;
    if (core::IsBackgroundThread()) lockOwner_ |= kBackgroundOwner;
  } else {
    lockKind_ = TObjectLockKind::Plain;
  }
  return 0;
}

void TCommProvider::UnlockObject() {
  {
    std::lock_guard lock(objectMutex_);
    lockKind_ = TObjectLockKind::None;
  }
  objectReleased_.notify_all();
  if (core::IsBackgroundThread()) SleepMs(timing::kLockPollMs);
}

void TCommProvider::LogData(const std::string& data, bool sent, TFlags flags) {
  const TFlags quiet = sent ? cf::QuietSend : cf::QuietReply;
  if ((flags & quiet) && !TraceOn()) return;
  if (!core::EventLog().Active()) return;
  std::string text;
  if ((flags & cf::ModbusFrame) && data.size() >= 5) {
    text = core::TrimmedRight(data.substr(3, data.size() - 5)) + " = (0x)" + core::HexBytes(data);
  } else if (flags & cf::LogHex) {
    text = "(0x)" + core::HexBytes(data);
  } else {
    text = std::to_string(data.size()) + ";" + core::TrimmedRight(data);
  }
  const uint32_t kinds = core::LogKind::Comm | core::LogKind::DataDump |
                         (sent ? core::LogKind::DumpSent : core::LogKind::DumpReceived);
  core::Log(text, kinds, portName_);
}

int32_t TCommProvider::ReopenAfterError() {
  // A port whose last open failed has no rate of its own: it opens as it
  // was opened before.
  const bool open = rate_ != 0;
  const uint32_t rate = open ? rate_ : lineRate_;
  const uint8_t stopBits = open ? stopBits_ : lineStopBits_;
  // Reopen with the line's own parity: a line reopened without it would
  // garble every byte the instrument sends.
  const TParity parity = open ? parity_ : lineParity_;
  const TTimeoutProfile profile = timeoutProfile_;
  const uint32_t length = timeoutLength_;
  const int32_t code = Open(rate, stopBits, parity);
  if (code != 0) return code;
  return profile != TTimeoutProfile::None ? ApplyTimeouts(profile, length) : 0;
}

int32_t TCommProvider::WriteOnce(const std::string& data, TFlags flags, int& error) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  size_t written = 0;
  if (!(flags & cf::ChunkedWrite)) {
    error = port_->Write(bytes, data.size(), written);
    return error ? ToInt(TCode::WriteFailed) : 0;
  }
  for (size_t pos = 0; pos < data.size(); pos += timing::kChunkBytes) {
    const size_t n = std::min(timing::kChunkBytes, data.size() - pos);
    error = port_->Write(bytes + pos, n, written);
    if (error) return ToInt(TCode::WriteFailed);
    port_->Drain();
    if (LinePauses()) SleepMs(timing::kChunkPauseMs);
  }
  return 0;
}

int32_t TCommProvider::WriteData(const std::string& data, TFlags flags) {
  int error = 0;
  if (WriteOnce(data, flags, error) == 0) return 0;
  LogComm("1st WriteFile error: " + SystemError(error), core::LogKind::Error);
  if (const int32_t code = ReopenAfterError()) return code;
  if (WriteOnce(data, flags, error) == 0) return 0;
  LogComm("2nd (after Open) WriteFile error: " + SystemError(error), core::LogKind::Error);
  return ToInt(TCode::WriteFailed);
}

int32_t TCommProvider::ReadData(uint8_t* buffer, size_t count, size_t& got,
                                const platform::ISerialPort::TReplyComplete& complete) {
  int error = port_->Read(buffer, count, got, complete);
  if (error == 0) return 0;
  LogComm("1st ReadFile error: " + SystemError(error), core::LogKind::Error);
  if (const int32_t code = ReopenAfterError()) return code;
  error = port_->Read(buffer, count, got, complete);
  if (error == 0) return 0;
  LogComm("2nd ReadFile error: " + SystemError(error), core::LogKind::Error);
  return ToInt(TCode::ReadFailed);
}

bool TCommProvider::Progress(const TProgressFn* progress, uint32_t tag, size_t position, int64_t msLeft) {
  if (!progress || !*progress) return false;
  const uint32_t p1 = (tag & 0xFFFF) | (static_cast<uint32_t>(position) << 16);
  const int answer = (*progress)(p1, static_cast<uint32_t>(std::max<int64_t>(msLeft, 0)));
  if (answer == 2) throw core::ESilentAbort();
  return answer == 1;
}

int32_t TCommProvider::ReadPlain(std::string& reply, int32_t expectedLength, uint32_t progressTag,
                                 const TProgressFn* progress, uint32_t timeoutMs, TFlags flags) {
  const size_t wanted = expectedLength < 0 ? timing::kMaxReplyBytes : static_cast<size_t>(expectedLength);
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(timeoutMs ? timeoutMs : timing::kDefaultDeadlineMs);
  // The reply is read straight into its string, cut to what arrived.
  reply.resize(wanted);
  auto* base = reinterpret_cast<uint8_t*>(reply.data());
  // A '?' or a CR ends the reply the moment it arrives, not at the end of
  // the read's time-out. A '?' still takes the byte after it (its CR), which
  // would otherwise arrive after the next command's purge and begin its reply.
  struct TStopRule {
    const uint8_t* base;
    size_t have;
    size_t wanted;
    bool onQuestion, onCr;
  } rule{base, 0, wanted, (flags & cf::StopOnQuestion) != 0, (flags & cf::StopOnCR) != 0};
  size_t& have = rule.have;
  platform::ISerialPort::TReplyComplete complete;
  // One pointer in the capture: the function object needs no allocation.
  if (rule.onQuestion || rule.onCr)
    complete = [r = &rule](const uint8_t*, size_t n) {
      const size_t total = r->have + n;
      return (r->onQuestion && r->base[0] == '?' && (total >= 2 || r->wanted < 2)) ||
             (r->onCr && r->base[total - 1] == '\r');
    };
  int32_t code = 0;
  for (;;) {
    size_t got = 0;
    // A read runs for its own time-out even when that ends after the
    // deadline; the deadline is judged between reads.
    code = ReadData(base + have, wanted - have, got, complete);
    have += got;
    if (code != 0) break;
    // The caller's run was stopped: what arrived is all there is.
    if (platform::ReadStopRequested()) break;
    if (have >= wanted || MsLeft(deadline) <= 0) break;
    // Nothing more comes from an in-process port once a read found none.
    if (got == 0 && timing_ == TLineTiming::InProcess) break;
    if (got == 0 && !((flags & cf::WaitFullTimeout) ||
                      (timeoutMs != 0 && have == 0 && !(flags & cf::LongTimeout))))
      break;
    if (rule.onQuestion && have > 0 && base[0] == '?') break;
    if (rule.onCr && have > 0 && base[have - 1] == '\r') break;
    if (Progress(progress, progressTag, have, MsLeft(deadline))) break;
  }
  reply.resize(have);
  return code;
}

int32_t TCommProvider::ReadModbus(std::string& reply, int32_t station, uint32_t progressTag,
                                  const TProgressFn* progress, uint32_t timeoutMs) {
  uint8_t buffer[3 + 255 + 2];
  size_t have = 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Reads up to total bytes of the frame into the buffer until the deadline.
  auto readUpTo = [&](size_t total, bool withProgress, int32_t& code) {
    while (have < total) {
      size_t got = 0;
      if ((code = ReadData(buffer + have, total - have, got)) != 0) return;
      have += got;
      if (have >= total || MsLeft(deadline) <= 0) break;
      if (got == 0 && have > 3 && timeoutMs == 0) break;
      if (withProgress && Progress(progress, progressTag, have, MsLeft(deadline))) break;
      if (got == 0 && !WaitForMore()) break;
    }
  };
  bool foreignSeen = false;
  // Other stations' frames are skipped for no longer than this, however
  // busy the line.
  const auto skipUntil =
      Clock::now() + std::chrono::milliseconds(timeoutMs ? timeoutMs : timing::kDefaultDeadlineMs);
  for (;;) {
    // Header: address, function, byte count.
    for (;;) {
      size_t got = 0;
      if (const int32_t code = ReadData(buffer + have, 3 - have, got)) return code;
      have += got;
      if (have >= 3 || MsLeft(deadline) <= 0 || platform::ReadStopRequested() || (got == 0 && !WaitForMore())) break;
    }
    if (have < 3) break;
    const bool exception = (buffer[1] & 0x80) != 0;
    if (station >= 0 && station != kModbusAnyStation && buffer[0] != station) {
      // Another station's frame. Only the addressed station may answer in
      // the reply window, so this one is a late reply to an earlier request
      // or another master's traffic, never ours: it is skipped whole and the
      // wait for our station goes on until the same deadline. Failing at
      // once would leave the real reply to arrive after the next request's
      // purge, and the line would stay one reply out of step.
      const uint8_t function = static_cast<uint8_t>(buffer[1] & 0x7F);
      if (function != kModbusFunction) break;  // no length to skip by
      const size_t foreign = exception ? 5 : 3 + static_cast<size_t>(buffer[2]) + 2;
      deadline = std::min(skipUntil, Clock::now() + std::chrono::milliseconds(timing::kModbusRestDeadlineMs));
      int32_t code = 0;
      readUpTo(foreign, false, code);
      if (code != 0) return code;
      char text[80];
      std::snprintf(text, sizeof text, "Reply of station %u skipped; waiting for station %d", buffer[0],
                    static_cast<int>(station));
      LogComm(text, core::LogKind::Error);
      foreignSeen = true;
      if (have < foreign || MsLeft(skipUntil) <= 0) break;
      have = 0;
      // Without a deadline of the caller's, our station gets the same one
      // read for its header as it had before the foreign frame.
      deadline = timeoutMs ? skipUntil : Clock::now();
      continue;
    }
    if (exception || buffer[1] != kModbusFunction) {
      // An exception reply (function | 0x80, exception code, CRC) or a
      // function we did not ask for: its third byte is no length. Take the
      // exception's CRC if it follows at once; the purge before the next
      // request drops anything else.
      if (exception) {
        size_t got = 0;
        ReadData(buffer + have, 5 - have, got);
        have += got;
      }
      reply.assign(reinterpret_cast<const char*>(buffer), have);
      return ToInt(TCode::InvalidResponse);
    }
    const size_t total = 3 + static_cast<size_t>(buffer[2]) + 2;
    ApplyTimeouts(TTimeoutProfile::ModbusRest, static_cast<uint32_t>(total - 3));
    deadline = Clock::now() + std::chrono::milliseconds(timeoutMs ? timeoutMs : timing::kModbusRestDeadlineMs);
    int32_t code = 0;
    readUpTo(total, true, code);
    if (code != 0) return code;
    // Whatever follows a complete frame is not part of it; left-overs are
    // purged before the next request.
    break;
  }
  reply.assign(reinterpret_cast<const char*>(buffer), have);
  if (have == 0) return ToInt(foreignSeen ? TCode::InvalidResponse : TCode::NoAnswer);
  if (have < 5 || have != static_cast<size_t>(buffer[2]) + 5 || !CrcMatches(reply))
    return ToInt(TCode::InvalidResponse);
  return 0;
}

bool TCommProvider::WaitForMore() const {
  if (timing_ == TLineTiming::InProcess) return false;
  SleepMs(timing::kReadLoopSleepMs);
  return true;
}

void TCommProvider::Pause(uint32_t ms, TPauseKind kind) {
  // An in-process port has no line to give time to, a simulated line only
  // the time its far end needs to take a request that gets no reply before
  // the line changes its rate or goes on (the simulator judges a request
  // at the rate the line has when it reads it); the pause counts anyway.
  if (LinePauses() || (kind == TPauseKind::Handover && timing_ == TLineTiming::Real)) SleepMs(ms);
  pausedMs_.fetch_add(ms, std::memory_order_relaxed);
}

int32_t TCommProvider::Exchange(std::string& data, int32_t expectedLength, uint32_t progressTag,
                                const TProgressFn* progress, int32_t objectId, uint32_t timeoutMs,
                                TFlags flags) {
  int32_t code = 0;
  auto fail = [&](int32_t c) {
    if (flags & cf::LogError) core::Log(ErrorText(c), core::LogKind::Error, portName_);
    return c;
  };
  if (!IsOpen()) return fail(ToInt(TCode::NotOpen));
  if (!WaitObjectLock(objectId)) return fail(ToInt(TCode::Busy));
  TPortExchangeLock lock(*this, (flags & cf::NoWait) != 0);
  if (!lock) return fail(ToInt(TCode::Busy));
  if (!IsOpen()) return fail(ToInt(TCode::NotOpen));

  if (flags & cf::Pause50) Pause(timing::kPause50Ms);
  else if (flags & cf::Pause20) Pause(timing::kPause20Ms);

  if ((flags & cf::StopOnCR) && !(flags & cf::ModbusFrame)) code = ApplyTimeouts(TTimeoutProfile::CrReply, 0);
  else if (expectedLength <= 0) code = ApplyTimeouts(TTimeoutProfile::ReplyLength, 0);
  else if (flags & cf::LongTimeout) code = ApplyTimeouts(TTimeoutProfile::SlowReply, 0);
  else code = ApplyTimeouts(TTimeoutProfile::ReplyLength, static_cast<uint32_t>(expectedLength));
  if (code != 0) {
    core::Log(ErrorText(code), core::LogKind::Error | core::LogKind::Comm, portName_);
    return fail(code);
  }

  if (flags & cf::ClaimLastObject) lastObject_ = objectId;
  else if (lastObject_ != objectId) lastObject_ = -1;

  const bool sent = !data.empty();
  if (sent) {
    // Purging empty buffers changes nothing, but on some drivers (a pty
    // among them) it wakes the other side: ask first. Stale input (a late
    // reply, another station's traffic) can arrive at any time and is always
    // asked for; our own output can only be pending when the last exchange
    // did not end with its bytes known to be gone.
    if (!(flags & cf::NoPurge) &&
        (port_->InputWaiting() > 0 || (!outputIdle_ && port_->OutputWaiting() > 0)))
      port_->Purge(true, true);
    LogData(data, true, flags);
    outputIdle_ = false;
    code = WriteData(data, flags);
    if (code != 0) return fail(code);
    // Timed pauses and rate switches count from the moment the last byte
    // left, not from when the driver took it.
    if (flags & kRateSwitchMask) {
      outputIdle_ = port_->Drain() == 0;
      Pause(core::App().Settings()->TurboModeDelay, TPauseKind::Handover);
    } else if (flags & cf::PauseAfterSend25) {
      outputIdle_ = port_->Drain() == 0;
      Pause(timing::kPauseAfterSend25Ms);
    } else if (expectedLength == 0) {
      outputIdle_ = port_->Drain() == 0;
      Pause(timing::kPauseNoReplyMs, TPauseKind::Handover);
    }
  }

  if (expectedLength != 0) {
    // data still holds the request; the reply replaces it.
    if (flags & cf::ModbusFrame) {
      // The request's first byte is the station that must answer.
      const int32_t station = sent ? static_cast<uint8_t>(data[0]) : -1;
      data.clear();
      code = ReadModbus(data, station, progressTag, progress, timeoutMs);
    } else {
      code = ReadPlain(data, expectedLength, progressTag, progress, timeoutMs, flags);
    }
    // The instrument answers only after the whole request has reached it.
    if (code == 0 && sent && !data.empty()) outputIdle_ = true;
    if (!data.empty()) LogData(data, false, flags);
  } else {
    data.clear();
    if (flags & cf::RestoreRate) {
      code = RestoreRate();
    } else {
      for (const auto& s : kRateSwitches) {
        if (s.rate != 0 && (flags & s.flag)) {
          code = ChangeRate(s.rate);
          break;
        }
      }
    }
  }

  if (flags & cf::PauseAfter50) Pause(timing::kPause50Ms);
  return code ? fail(code) : 0;
}

int32_t TCommProvider::ReadAvailable(std::string& data, bool waitIfBusy) {
  data.clear();
  if (!IsOpen()) return ToInt(TCode::NotOpen);
  const TFlagLock busy(busy_, waitIfBusy);
  if (!busy) return ToInt(TCode::Busy);
  if (timeoutProfile_ != TTimeoutProfile::Available) {
    // Reopen with the line's stored settings, parity included.
    if (const int32_t code = Open(rate_, stopBits_, parity_, true)) return code;
    ApplyTimeouts(TTimeoutProfile::Available, 0);
  }
  std::string buffer(timing::kMaxReplyBytes, '\0');
  size_t got = 0;
  if (const int e = port_->Read(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size(), got)) {
    LogComm("ReadFile error: " + SystemError(e), core::LogKind::Error);
    timeoutProfile_ = TTimeoutProfile::None;
    return ToInt(TCode::ReadFailed);
  }
  data.assign(buffer.data(), got);
  return 0;
}

}  // namespace tarvio::link
