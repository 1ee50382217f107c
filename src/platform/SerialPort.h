// The serial-port seam: one port device opened by path, with the line
// settings the instruments use and read time-outs in the classic
// interval/multiplier/constant form, reproduced with poll().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/PortLock.h"

namespace tarvio::platform {

enum class TParity : uint8_t { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };

// Flow control of a line: Driver leaves it as the driver has it (the
// instruments' lines); the others set it.
enum class TFlowControl : uint8_t { Driver = 0, None = 1, RtsCts = 2, XonXoff = 3 };

struct TLineSettings {
  uint32_t rate = 9600;  // Bd
  uint8_t stopBits = 0;  // 0 = 1 stop bit, 1 = 1.5, 2 = 2
  TParity parity = TParity::None;
  uint8_t dataBits = 8;  // 5 to 8
  TFlowControl flow = TFlowControl::Driver;
};

// A time-out value meaning "infinite" in the read profile below.
inline constexpr uint32_t kNoLimit = 0xFFFFFFFF;

// Read time-outs, all in ms:
// - interval kNoLimit, multiplier 0, constant 0: return at once with what is
//   buffered;
// - interval and multiplier kNoLimit, constant c: return at once when bytes
//   are buffered, else as soon as the first bytes arrive, or empty after c;
// - otherwise: read the requested count within multiplier * count + constant
//   (0 = no total limit), returning early when the gap after a received byte
//   exceeds interval (0 = no gap limit).
struct TReadTimeouts {
  uint32_t intervalMs = 200;
  uint32_t multiplierMs = 0;
  uint32_t constantMs = 200;
};

// Write time-out: multiplier * count + constant ms for the whole write.
struct TWriteTimeouts {
  uint32_t multiplierMs = 50;
  uint32_t constantMs = 1000;
};

class ISerialPort {
 public:
  virtual ~ISerialPort() = default;

  // Opens the device as the port's access says; 0 or an errno. EBUSY: the
  // port is held by another program (Holder() names it).
  virtual int Open(const std::string& devicePath) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;

  // Applies rate, data bits, parity and stop bits in raw mode, and the flow
  // control unless it is Driver (left as the driver has it). 0 or an errno.
  // parityUnavailable is set when the device took everything but the
  // parity or the data bits (a pseudo-terminal keeps 8 bits and no parity).
  virtual int SetLine(const TLineSettings& line, bool& parityUnavailable) = 0;
  virtual int GetLine(TLineSettings& line) = 0;

  virtual void SetTimeouts(const TReadTimeouts& read, const TWriteTimeouts& write) = 0;
  // Says, after each arrival, whether the bytes read so far are a whole
  // reply (a terminator came), so the read need not wait for more.
  using TReplyComplete = std::function<bool(const uint8_t* data, size_t have)>;

  // Reads up to count bytes under the read time-outs; got holds the number
  // read (0 on a time-out is not an error). 0 or an errno.
  virtual int Read(uint8_t* buffer, size_t count, size_t& got, const TReplyComplete& complete = nullptr) = 0;
  // Writes all bytes within the write time-out; written is what went out.
  // 0, an errno, or ETIMEDOUT when not everything could be written.
  virtual int Write(const uint8_t* data, size_t count, size_t& written) = 0;
  // Discards buffered output and/or input.
  virtual int Purge(bool output, bool input) = 0;
  // Waits until every written byte has left the driver; ETIMEDOUT when the
  // output does not move within the write time-out of what is queued (the
  // flow control is stuck).
  virtual int Drain() = 0;
  // Number of received bytes waiting to be read (0 when unknown).
  virtual size_t InputWaiting() = 0;
  // Number of bytes written but not yet sent (0 when unknown).
  virtual size_t OutputWaiting() = 0;

  // The program that kept the last Open out (EBUSY), or beside which a
  // shared port listens; empty when none.
  virtual std::optional<TPortHolder> Holder() const { return std::nullopt; }
  // What the last Open set up beyond the line (low latency, the lock), for
  // the log; empty when there is nothing to say.
  virtual std::string OpenNotes() const { return {}; }
  // The device opened last is a simulated line that declared it needs no
  // pauses around sending (a pseudo-terminal with the simulator's mark).
  virtual bool SimulatedLine() const { return false; }
};

// A stop request that the port reads of one thread watch. While a scope
// holds a flag, a read waiting for bytes looks at it every kStopPollMs and,
// once it is set, ends as a time-out with what it has. A script's stop
// reaches the waits of a transaction (and its retries) this way without a
// parameter through every layer between them. Scopes nest.
inline constexpr int kStopPollMs = 50;
class TReadStopScope {
 public:
  explicit TReadStopScope(const std::atomic<bool>* stop);
  ~TReadStopScope();
  TReadStopScope(const TReadStopScope&) = delete;
  TReadStopScope& operator=(const TReadStopScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};
// The watched flag of this thread is set.
bool ReadStopRequested();
// Whether this thread watches a flag at all (its waits then run in slices).
bool ReadStopWatched();

// How a termios port opens its device.
enum class TPortAccess : uint8_t {
  ReadWrite,       // exclusive: flock, UUCP lock file and TIOCEXCL
  ReadOnly,        // exclusive as above; nothing can be sent
  ReadOnlyShared,  // no lock: listens beside a program that holds the port,
                   // leaving its line settings alone
};

// Where a termios port keeps its lock file and finds the driver settings.
struct TPortPlaces {
  std::string lockFolder;  // UUCP lock files
  std::string sysRoot;     // sysfs root, for the USB adapters' latency timer
  // PortLockFolder() and SysfsRoot(): the system's, or the overrides.
  static TPortPlaces FromEnvironment();
};

// Polls outputWaiting until it reports 0 (returns 0) or limitMs passed
// (returns ETIMEDOUT); the poll step follows the time the queued bytes need
// at the rate. The bounded part of a port's drain.
int WaitForOutputQueue(const std::function<size_t()>& outputWaiting, uint32_t rate, uint64_t limitMs);

// A termios port. On open it asks the driver for low latency
// (ASYNC_LOW_LATENCY) and sets a USB adapter's latency_timer to 1 ms where
// sysfs has it writable; OpenNotes() says what was set.
std::unique_ptr<ISerialPort> MakeTermiosPort(TPortAccess access = TPortAccess::ReadWrite,
                                             TPortPlaces places = TPortPlaces::FromEnvironment());

// The lowest latency the device allows: ASYNC_LOW_LATENCY through
// TIOCSSERIAL, and latency_timer (a USB adapter's, below
// sysRoot/class/tty/NAME/device/) at 1 ms. What was set or could not be,
// for the log; empty when the device has neither.
std::string RequestLowLatency(int fd, const std::string& devicePath, const std::string& sysRoot);

// The device path of a port name: names with a '/' are paths, others are
// looked up under /dev ("ttyUSB0" -> "/dev/ttyUSB0").
std::string PortDevicePath(const std::string& portName);

// The line settings a file descriptor of a terminal holds; on the master side
// of a pseudo-terminal they are those the slave's user applied. 0 or errno.
int ReadTerminalLine(int fd, TLineSettings& line);
// Puts a terminal into raw mode (no echo, no line editing, 8 bits).
int MakeTerminalRaw(int fd);

// Display names used in log texts.
const char* StopBitsName(uint8_t stopBits);
const char* ParityName(TParity parity);
const char* FlowControlName(TFlowControl flow);

}  // namespace tarvio::platform
