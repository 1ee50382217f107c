// The serial channel: one shared provider per port name that performs
// byte-exact exchanges (write a request, read a reply under a length, time
// and terminator rule), switches the rate, and keeps the threads and the
// instrument connections that share the port from colliding.
#pragma once

#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "link/Address.h"
#include "link/CommCodes.h"
#include "link/ExchangeFlags.h"
#include "platform/SerialPort.h"

namespace tarvio::link {

// Progress of a long read: param1 = tag (low 16 bits) | position << 16,
// param2 = ms left to the deadline. Answer 0 goes on, 1 stops the reading,
// 2 abandons the whole operation silently.
using TProgressFn = std::function<int(uint32_t param1, uint32_t param2)>;

// Time-outs and pauses of the channel.
namespace timing {
constexpr uint32_t kPortLockWaitMs = 20000;    // one exchange at a time per port
constexpr uint32_t kPortLockNoWaitMs = 2;      // with cf::NoWait
constexpr uint32_t kLockPollMs = 2;            // object lock and busy flag polling step
constexpr uint32_t kLockPolls = 10000;         // 20 s in 2 ms steps
constexpr uint32_t kReadIntervalMs = 200;      // gap between reply bytes
constexpr uint32_t kReadConstantMs = 200;      // allowance on top of the line time
constexpr uint32_t kLineTimeFactorMs = 15000;  // 1.5 x 10 bits per byte, in ms per Bd
constexpr uint32_t kCrReplyFirstBytesMs = 300; // CR-ended replies: wait for first bytes
constexpr uint32_t kSlowReplyMs = 3000;        // long time-out profile
constexpr uint32_t kWriteMultiplierMs = 50;
constexpr uint32_t kWriteConstantMs = 1000;
constexpr uint32_t kDefaultDeadlineMs = 3000;  // exchange deadline when none is given
constexpr uint32_t kModbusRestDeadlineMs = 1000;
constexpr uint32_t kReadLoopSleepMs = 10;
constexpr uint32_t kPause20Ms = 20;
constexpr uint32_t kPause50Ms = 50;
constexpr uint32_t kPauseAfterSend25Ms = 25;
constexpr uint32_t kPauseNoReplyMs = 10;
constexpr uint32_t kChunkPauseMs = 10;
constexpr size_t kChunkBytes = 32;
constexpr size_t kMaxReplyBytes = 8192;        // also the driver's input buffer
}  // namespace timing

// MODBUS RTU framing of the instruments: one function carries the command
// text. A request to station 99, the instruments' universal address, is
// answered by whichever instrument hears it, under its own address.
constexpr uint8_t kModbusFunction = 0x20;
constexpr uint8_t kModbusAnyStation = kUniversalAddress;

// Read time-out profiles of the port, chosen per exchange.
enum class TTimeoutProfile : uint8_t {
  None = 0,        // not set since the port opened
  ReplyLength = 1, // a reply of known length: its line time plus an allowance
  CrReply = 2,     // a reply ended by CR: return with the first bytes
  ModbusRest = 3,  // the rest of a MODBUS frame whose length is known
  SlowReply = 4,   // an instrument that takes its time (cf::LongTimeout)
  Available = 5,   // tapping: return at once with what is buffered
};

// Kinds of the object lock that keeps several exchanges of one instrument
// together.
// Whether a port is a real line (pauses around sending, waits for late
// bytes) or an in-process one that delivers everything at once.
enum class TLineTiming : uint8_t { Real, InProcess };

enum class TObjectLockKind : uint8_t {
  None = 0,             // nobody holds it
  Plain = 1,            // held for an object id, on any thread
  ThreadQualified = 2,  // held for an object id on the holder's thread kind
};

// The provider's own time-out record.
struct TCommTimeouts {
  uint32_t readInterval = timing::kReadIntervalMs;
  uint32_t readMultiplier = 0;
  uint32_t readConstant = timing::kReadConstantMs;
  uint32_t writeMultiplier = timing::kWriteMultiplierMs;
  uint32_t writeConstant = timing::kWriteConstantMs;
};

// The port's exchange lock: taken with a time limit, released by the owner.
class TTimedLock {
 public:
  bool TryLockFor(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!released_.wait_for(lock, wait, [this] { return !locked_; })) return false;
    locked_ = true;
    return true;
  }
  void Lock() { TryLockFor(std::chrono::hours(24 * 365)); }
  void Unlock() {
    {
      std::lock_guard lock(mutex_);
      locked_ = false;
    }
    released_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool locked_ = false;
};

// An atomic flag held as a lock: taken when clear, polled in 2 ms steps for
// up to 20 s when waiting is allowed. One atomic exchange decides, so there
// is no window between test and set. Released when the holder goes.
class TFlagLock {
 public:
  TFlagLock() = default;
  TFlagLock(std::atomic<bool>& flag, bool wait) { Take(flag, wait); }
  ~TFlagLock() { Release(); }
  TFlagLock(const TFlagLock&) = delete;
  TFlagLock& operator=(const TFlagLock&) = delete;
  bool Take(std::atomic<bool>& flag, bool wait);
  void Release() {
    if (flag_) flag_->store(false, std::memory_order_release);
    flag_ = nullptr;
  }
  explicit operator bool() const { return flag_ != nullptr; }

 private:
  std::atomic<bool>* flag_ = nullptr;
};

class TCommProvider {
 public:
  // Finds or creates the provider of a port, opens it when closed and counts
  // the reference. A port open at other settings is not shared: code
  // 0x10006, 0x10007 or 0x10008 and no provider.
  // reason, when given, receives why the port could not be opened: the
  // system's text or the program that holds it (empty for the codes that
  // say it all).
  static TCommProvider* GetProvider(const std::string& portName, uint32_t rate, uint8_t stopBits,
                                    platform::TParity parity, uint8_t cableVersion, int32_t& code,
                                    std::string* reason = nullptr);
  static TCommProvider* GetProvider(const std::string& portName, uint32_t rate, uint8_t stopBits,
                                    int32_t& code) {
    return GetProvider(portName, rate, stopBits, platform::TParity::None, 0, code);
  }
  static TCommProvider* GetProvider(const std::string& portName, uint32_t rate, int32_t& code) {
    return GetProvider(portName, rate, 0, platform::TParity::None, 0, code);
  }
  // The same with the whole line: data bits and flow control too (a raw
  // line of a script). A port open with other data bits or flow control is
  // not shared either (code 0x10008, as for another parity).
  static TCommProvider* GetProvider(const std::string& portName, const platform::TLineSettings& line,
                                    uint8_t cableVersion, int32_t& code, std::string* reason = nullptr);

  explicit TCommProvider(std::string portName);
  // A provider over a port of the caller's (nullptr: the termios port).
  TCommProvider(std::string portName, std::unique_ptr<platform::ISerialPort> port);

  // Makes the serial port of each provider created from now on for a port
  // name (nullptr from it, or no factory: the termios port). An in-process
  // instrument, such as a fake port fed from a byte buffer, plugs in here;
  // providers are kept per name, so give each such port its own name.
  // With TLineTiming::InProcess its ports get no pauses around sending and
  // no waiting for bytes that did not come: an in-process port delivers at
  // once everything it will ever deliver.
  using TPortFactory = std::function<std::unique_ptr<platform::ISerialPort>(const std::string& portName)>;
  static void SetPortFactory(TPortFactory factory, TLineTiming timing = TLineTiming::Real);
  ~TCommProvider();
  TCommProvider(const TCommProvider&) = delete;
  TCommProvider& operator=(const TCommProvider&) = delete;

  // Drops one reference; the last closes the port (the object stays).
  void Release();

  // Opens the port and discards input that was waiting (unless keepInput,
  // used when a capture reopens its line).
  int32_t Open(uint32_t rate, uint8_t stopBits, platform::TParity parity, bool keepInput = false);
  // Data bits and flow control for the opens from now on (8 and the
  // driver's own flow control unless set).
  void SetFraming(uint8_t dataBits, platform::TFlowControl flow) {
    dataBits_ = dataBits;
    flow_ = flow;
  }
  uint8_t DataBits() const { return dataBits_; }
  platform::TFlowControl Flow() const { return flow_; }
  // Why the last Open could not open the device (the system's text or the
  // holder); empty after a good one. Read by the thread that opened it.
  const std::string& OpenError() const { return openError_; }
  void Close();
  // Opens a port that was lost (its device went away: an unplugged USB
  // adapter, a line whose far end closed) again with the settings of its
  // last open, at the base rate; 0 when it is open. Takes the exchange lock.
  int32_t Reopen();
  int32_t SetLineParams(uint32_t rate, uint8_t stopBits, platform::TParity parity);
  int32_t ChangeRate(uint32_t rate);
  int32_t RestoreRate();

  // The one request/reply operation. data holds the bytes to send and
  // receives the reply. expectedLength: 0 no reply, < 0 up to 8192 bytes.
  // timeoutMs 0 = the default deadline.
  int32_t Exchange(std::string& data, int32_t expectedLength, uint32_t progressTag,
                   const TProgressFn* progress, int32_t objectId, uint32_t timeoutMs, TFlags flags);

  // Raw reading of what arrived (tapping).
  int32_t ReadAvailable(std::string& data, bool waitIfBusy);

  // Keeps several exchanges of one instrument together.
  int32_t LockForObject(int32_t objectId, bool threadQualified);
  void UnlockObject();

  const std::string& PortName() const { return portName_; }
  uint32_t Rate() const { return rate_; }
  uint8_t StopBits() const { return stopBits_; }
  platform::TParity Parity() const { return parity_; }
  uint8_t CableVersion() const { return cableVersion_; }
  int32_t LastObject() const { return lastObject_; }
  // The pauses the exchanges of this port have waited so far, in ms: the
  // ones the line needs around sending (not waits for replies or locks).
  uint64_t PausedMs() const { return pausedMs_.load(std::memory_order_relaxed); }
  // Whether the pauses are waited for: a real line; not an in-process port
  // or a simulated line that declared it needs none.
  bool LinePauses() const { return timing_ == TLineTiming::Real && !port_->SimulatedLine(); }
  int32_t RefCount() const;
  bool IsOpen() const { return port_->IsOpen(); }
  TTimeoutProfile TimeoutProfile() const { return timeoutProfile_; }
  const TCommTimeouts& Timeouts() const { return timeouts_; }

 private:
  friend class TPortExchangeLock;

  int32_t ApplyTimeouts(TTimeoutProfile profile, uint32_t length);
  void PushTimeouts(const TCommTimeouts& t);
  bool WaitObjectLock(int32_t objectId);
  int32_t WriteData(const std::string& data, TFlags flags);
  int32_t WriteOnce(const std::string& data, TFlags flags, int& error);
  int32_t ReadData(uint8_t* buffer, size_t count, size_t& got,
                   const platform::ISerialPort::TReplyComplete& complete = nullptr);
  int32_t ReopenAfterError();
  int32_t ReadPlain(std::string& reply, int32_t expectedLength, uint32_t progressTag,
                    const TProgressFn* progress, uint32_t timeoutMs, TFlags flags);
  // station: the address the request went to (-1 = no request, any reply).
  int32_t ReadModbus(std::string& reply, int32_t station, uint32_t progressTag, const TProgressFn* progress,
                     uint32_t timeoutMs);
  bool Progress(const TProgressFn* progress, uint32_t tag, size_t position, int64_t msLeft);
  void LogData(const std::string& data, bool sent, TFlags flags);
  void LogComm(const std::string& message, uint32_t kinds = 0);

  const std::string portName_;
  std::unique_ptr<platform::ISerialPort> port_;
  uint32_t rate_ = 0;       // 0 when closed
  uint32_t savedRate_ = 0;  // rate to return to after a temporary switch
  // The settings the port was last opened with: kept when it is lost, so it
  // can be opened again as it was.
  uint32_t lineRate_ = 0;
  uint8_t lineStopBits_ = 0;
  platform::TParity lineParity_ = platform::TParity::None;
  uint8_t stopBits_ = 0;
  platform::TParity parity_ = platform::TParity::None;
  uint8_t dataBits_ = 8;                                        // of every open
  platform::TFlowControl flow_ = platform::TFlowControl::Driver;  // of every open
  TTimedLock exchangeMutex_;  // one exchange at a time
  bool mutexOk_ = true;
  std::atomic<bool> busy_{false};   // an exchange or a tap reading is running
  int32_t refCount_ = 0;            // guarded by the registry lock
  uint8_t cableVersion_ = 0;
  TTimeoutProfile timeoutProfile_ = TTimeoutProfile::None;
  uint32_t timeoutLength_ = 0;
  TCommTimeouts timeouts_;
  std::atomic<int32_t> lastObject_{-1};
  std::atomic<uint64_t> pausedMs_{0};
  // Line: the instrument's and the line's needs around sending. Handover:
  // after a request that gets no reply, for the far end to take it.
  enum class TPauseKind : uint8_t { Line, Handover };
  void Pause(uint32_t ms, TPauseKind kind = TPauseKind::Line);
  // Waits a little for more bytes of a reply; false when none can come.
  bool WaitForMore() const;
  TLineTiming timing_ = TLineTiming::Real;  // set once, when the factory makes the port
  bool parityNoticeLogged_ = false;
  std::string openError_;  // why the last Open failed at the device (the opening thread's)
  // Nothing of ours is left in the output queue: the last exchange drained
  // it or read a reply to it. Guarded by the exchange lock.
  bool outputIdle_ = false;

  // Object lock, guarded by objectMutex_.
  std::mutex objectMutex_;
  std::condition_variable objectReleased_;
  TObjectLockKind lockKind_ = TObjectLockKind::None;
  uint32_t lockOwner_ = 0;
};

// Holds a provider's object lock for an instrument; released on scope exit.
class TObjectLock {
 public:
  TObjectLock(TCommProvider& provider, int32_t objectId, bool threadQualified)
      : provider_(provider), code_(provider.LockForObject(objectId, threadQualified)) {}
  ~TObjectLock() {
    if (code_ == 0) provider_.UnlockObject();
  }
  TObjectLock(const TObjectLock&) = delete;
  TObjectLock& operator=(const TObjectLock&) = delete;
  int32_t Code() const { return code_; }

 private:
  TCommProvider& provider_;
  int32_t code_;
};

}  // namespace tarvio::link
