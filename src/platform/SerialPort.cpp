// Termios port. Line settings go through termios2 (TCGETS2/TCSETS2), which
// takes any rate as a number, so 76800 needs no special case. This file must
// not include <termios.h>: the kernel's structures are used directly.
#include "platform/Sleep.h"
#include "platform/SerialPort.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/Folders.h"
#include "platform/PseudoTerminal.h"

namespace tarvio::platform {

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsLeft(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

thread_local const std::atomic<bool>* tReadStop = nullptr;

// Waits until fd is readable (or writable) or timeoutMs passes (-1 = no
// limit). Returns 1 when ready, 0 on a time-out (or a watched stop), -errno
// on failure.
int WaitFd(int fd, short events, int64_t timeoutMs) {
  pollfd p{fd, events, 0};
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  // Only reads watch a stop: a write is bounded by its own time-out.
  const std::atomic<bool>* stop = events == POLLIN ? tReadStop : nullptr;
  for (;;) {
    if (stop && stop->load(std::memory_order_relaxed)) return 0;
    int64_t wait = timeoutMs < 0 ? -1 : std::max<int64_t>(MsLeft(deadline), 0);
    // A watched stop is looked at between slices of the wait.
    const bool sliced = stop && (wait < 0 || wait > kStopPollMs);
    if (sliced) wait = kStopPollMs;
    const int r = ::poll(&p, 1, wait < 0 ? -1 : static_cast<int>(std::min<int64_t>(wait, 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -errno;
    if (r == 0 && sliced) continue;
    if (r == 0) return 0;
    if (p.revents & (POLLERR | POLLNVAL)) return -EIO;
    return 1;
  }
}

class TTermiosPort final : public ISerialPort {
 public:
  TTermiosPort(TPortAccess access, TPortPlaces places) : access_(access), places_(std::move(places)) {}
  ~TTermiosPort() override { Close(); }

  int Open(const std::string& devicePath) override {
    Close();
    holder_.reset();
    notes_.clear();
    simulated_ = false;
    const bool shared = access_ == TPortAccess::ReadOnlyShared;
    // A port another program holds is not opened at all.
    if (!shared) {
      if (auto other = FindPortHolder(devicePath, places_.lockFolder)) {
        holder_ = std::move(other);
        return EBUSY;
      }
    }
    const int mode = access_ == TPortAccess::ReadWrite ? O_RDWR : O_RDONLY;
    const int fd = ::open(devicePath.c_str(), mode | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      // EBUSY: another program's TIOCEXCL. With nobody holding the device,
      // the flag outlived a holder killed before it could clear it: on a
      // pseudo-terminal it stays until the other end is closed. OpenNotes()
      // then gives that cause for the log.
      if (e == EBUSY) {
        holder_ = FindPortHolder(devicePath, places_.lockFolder);
        if (!holder_) notes_ = LeftExclusiveText(devicePath);
      }
      return e;
    }
    simulated_ = IsMarkedSimulatedLine(fd);
    if (shared) {
      holder_ = FindPortHolder(devicePath, places_.lockFolder);
      fd_ = fd;
      return 0;
    }
    TPortHolder other;
    if (const int e = lock_.Take(fd, devicePath, places_.lockFolder, other)) {
      ::close(fd);
      if (e == EBUSY) holder_ = other;
      return e;
    }
    // No sharing: further opens of the device fail while we hold it (for
    // programs without CAP_SYS_ADMIN).
    ::ioctl(fd, TIOCEXCL);
    if (!lock_.Note().empty()) notes_ = "Port lock: " + lock_.Note();
    const std::string latency = RequestLowLatency(fd, devicePath, places_.sysRoot);
    if (!latency.empty()) notes_ += (notes_.empty() ? "" : "; ") + latency;
    fd_ = fd;
    return 0;
  }

  void Close() override {
    if (fd_ >= 0) {
      if (access_ != TPortAccess::ReadOnlyShared) ::ioctl(fd_, TIOCNXCL);
      lock_.Release();
      ::close(fd_);  // ends the flock
      fd_ = -1;
    }
  }

  std::optional<TPortHolder> Holder() const override { return holder_; }
  std::string OpenNotes() const override { return notes_; }
  bool SimulatedLine() const override { return simulated_; }

  bool IsOpen() const override { return fd_ >= 0; }

  int SetLine(const TLineSettings& line, bool& parityUnavailable) override {
    parityUnavailable = false;
    // Listening beside the program that holds the line: its settings stay.
    if (access_ == TPortAccess::ReadOnlyShared && holder_) return 0;
    termios2 t{};
    if (::ioctl(fd_, TCGETS2, &t) != 0) return errno;
    // Raw mode: what a serial line to an instrument needs; flow control
    // (CRTSCTS) and modem-line handling (HUPCL) stay as the driver has them
    // unless the line asks for its own flow control.
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CBAUD | (CBAUD << IBSHIFT));
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    const tcflag_t size = line.dataBits >= 5 && line.dataBits <= 8 ? kSizes[line.dataBits - 5] : CS8;
    t.c_cflag |= size | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    if (line.flow != TFlowControl::Driver) t.c_cflag &= ~CRTSCTS;
    if (line.flow == TFlowControl::RtsCts) t.c_cflag |= CRTSCTS;
    if (line.flow == TFlowControl::XonXoff) t.c_iflag |= IXON | IXOFF;
    t.c_ispeed = t.c_ospeed = line.rate;
    switch (line.parity) {
      case TParity::None: break;
      case TParity::Odd: t.c_cflag |= PARENB | PARODD; break;
      case TParity::Even: t.c_cflag |= PARENB; break;
      case TParity::Mark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
      case TParity::Space: t.c_cflag |= PARENB | CMSPAR; break;
    }
    // 1.5 stop bits exist only with 5 data bits; with 8 the line uses 2.
    if (line.stopBits == 1 || line.stopBits == 2) t.c_cflag |= CSTOPB;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    const int setError = ::ioctl(fd_, TCSETS2, &t) == 0 ? 0 : errno;
    rate_ = line.rate;
    // Some devices report an error although they applied what they can (a
    // pseudo-terminal clears the parity): judge by what the device holds.
    termios2 now{};
    if (::ioctl(fd_, TCGETS2, &now) != 0) return setError ? setError : errno;
    const tcflag_t keyBits = CSTOPB | CREAD;
    const bool sameRate = now.c_ospeed == line.rate;
    const bool sameBits = (now.c_cflag & keyBits) == (t.c_cflag & keyBits);
    const tcflag_t parityBits = PARENB | PARODD | CMSPAR;
    const bool sameParity = (now.c_cflag & parityBits) == (t.c_cflag & parityBits);
    const bool sameSize = (now.c_cflag & CSIZE) == (t.c_cflag & CSIZE);
    if (!sameRate || !sameBits) return setError ? setError : EINVAL;
    // A pseudo-terminal keeps 8 data bits and no parity whatever it is
    // asked: the line runs on, and parityUnavailable says so.
    const bool keptPlain = !(now.c_cflag & PARENB) && (now.c_cflag & CSIZE) == CS8;
    if (!sameParity || !sameSize) {
      if (keptPlain) {
        parityUnavailable = true;
        return 0;
      }
      return setError ? setError : EINVAL;
    }
    return 0;
  }

  int GetLine(TLineSettings& line) override { return ReadTerminalLine(fd_, line); }

  void SetTimeouts(const TReadTimeouts& read, const TWriteTimeouts& write) override {
    read_ = read;
    write_ = write;
  }

  int Read(uint8_t* buffer, size_t count, size_t& got, const TReplyComplete& complete) override {
    got = 0;
    if (fd_ < 0) return EBADF;
    if (count == 0) return 0;
    const auto start = Clock::now();
    // Return at once with what is buffered.
    if (read_.intervalMs == kNoLimit && read_.multiplierMs == 0 && read_.constantMs == 0)
      return ReadSome(buffer, count, got);
    // Return as soon as bytes are there, or empty after the constant.
    if (read_.intervalMs == kNoLimit && read_.multiplierMs == kNoLimit) {
      const int w = WaitFd(fd_, POLLIN, read_.constantMs == kNoLimit ? -1 : read_.constantMs);
      if (w < 0) return -w;
      if (w == 0) return 0;
      return ReadSome(buffer, count, got);
    }
    // Count, total time-out and inter-byte gap.
    const uint64_t total = static_cast<uint64_t>(read_.multiplierMs) * count + read_.constantMs;
    const bool hasTotal = total != 0;
    const auto deadline = start + std::chrono::milliseconds(hasTotal ? total : 0);
    const bool hasInterval = read_.intervalMs != 0 && read_.intervalMs != kNoLimit;
    while (got < count) {
      int64_t wait = hasTotal ? MsLeft(deadline) : -1;
      if (hasTotal && wait <= 0) {
        // The total time is over: take what has arrived meanwhile.
        size_t more = 0;
        const int e = ReadSome(buffer + got, count - got, more);
        got += more;
        return e;
      }
      if (got > 0 && hasInterval && (wait < 0 || wait > read_.intervalMs)) wait = read_.intervalMs;
      const int w = WaitFd(fd_, POLLIN, wait);
      if (w < 0) return -w;
      if (w == 0 && ReadStopRequested()) return 0;
      if (w == 0) {
        if (got > 0 && hasInterval && (!hasTotal || MsLeft(deadline) > 0)) return 0;  // gap
        continue;  // total deadline: the loop head takes the rest
      }
      size_t more = 0;
      const int e = ReadSome(buffer + got, count - got, more);
      got += more;
      if (e) return e;
      if (more > 0 && complete && complete(buffer, got)) return 0;
    }
    return 0;
  }

  int Write(const uint8_t* data, size_t count, size_t& written) override {
    written = 0;
    if (fd_ < 0) return EBADF;
    const uint64_t total = static_cast<uint64_t>(write_.multiplierMs) * count + write_.constantMs;
    const auto deadline = Clock::now() + std::chrono::milliseconds(total);
    while (written < count) {
      const ssize_t n = ::write(fd_, data + written, count - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return errno;
      const int64_t left = total ? MsLeft(deadline) : -1;
      if (total && left <= 0) return ETIMEDOUT;
      const int w = WaitFd(fd_, POLLOUT, left);
      if (w < 0) return -w;
    }
    return 0;
  }

  int Purge(bool output, bool input) override {
    if (fd_ < 0) return EBADF;
    const int which = output && input ? TCIOFLUSH : output ? TCOFLUSH : TCIFLUSH;
    return ::ioctl(fd_, TCFLSH, which) == 0 ? 0 : errno;
  }

  int Drain() override {
    if (fd_ < 0) return EBADF;
    // tcdrain has no time-out: with the flow control stuck it would wait for
    // ever, holding the port's exchange lock. The driver's queue is waited
    // for within the write time-out of what it holds; tcdrain then only
    // waits for the bytes already in the UART.
    const size_t queued = OutputWaiting();
    if (queued > 0) {
      const uint64_t limitMs = static_cast<uint64_t>(write_.multiplierMs) * queued + write_.constantMs;
      const int waited = WaitForOutputQueue([this] { return OutputWaiting(); }, rate_, limitMs);
      if (waited != 0) return waited;
    }
    // TCSBRK with a non-zero argument is tcdrain.
    for (;;) {
      if (::ioctl(fd_, TCSBRK, 1) == 0) return 0;
      if (errno != EINTR) return errno;
    }
  }

  size_t OutputWaiting() override {
    int n = 0;
    if (fd_ < 0 || ::ioctl(fd_, TIOCOUTQ, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
  }

  size_t InputWaiting() override {
    int n = 0;
    if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
  }

 private:
  int ReadSome(uint8_t* buffer, size_t count, size_t& got) {
    got = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, count);
      if (n >= 0) {
        got = static_cast<size_t>(n);
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return 0;
      return errno;
    }
  }

  const TPortAccess access_;
  const TPortPlaces places_;
  TPortLock lock_;
  std::optional<TPortHolder> holder_;  // who kept the last open out, or who we listen beside
  std::string notes_;                  // what the last open set up, for the log
  bool simulated_ = false;             // the device is a marked simulated line
  int fd_ = -1;
  uint32_t rate_ = 9600;  // Bd, for the drain's poll step
  TReadTimeouts read_;
  TWriteTimeouts write_;
};

}  // namespace

TReadStopScope::TReadStopScope(const std::atomic<bool>* stop) : previous_(tReadStop) { tReadStop = stop; }
TReadStopScope::~TReadStopScope() { tReadStop = previous_; }
bool ReadStopRequested() { return tReadStop && tReadStop->load(std::memory_order_relaxed); }
bool ReadStopWatched() { return tReadStop != nullptr; }

int WaitForOutputQueue(const std::function<size_t()>& outputWaiting, uint32_t rate, uint64_t limitMs) {
  // Bits of one byte on the line (start, 8 data, parity, 2 stop at most).
  constexpr uint64_t kBitsPerByte = 12;
  // Short steps: a step longer than the last bytes need stalls every
  // exchange of a fast line (200 us cost a first-generation menu read at
  // 115200 Bd a tenth of its rate).
  constexpr int64_t kMinStepUs = 50, kMaxStepUs = 10000;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    const size_t queued = outputWaiting();
    if (queued == 0) return 0;
    if (Clock::now() >= deadline) return ETIMEDOUT;
    // Sleep about as long as the queued bytes need on the line.
    const int64_t needUs = static_cast<int64_t>(queued * kBitsPerByte * 1000000 / (rate ? rate : 9600));
    SleepUntil(Clock::now() + std::chrono::microseconds(std::clamp(needUs, kMinStepUs, kMaxStepUs)));
  }
}

TPortPlaces TPortPlaces::FromEnvironment() { return {PortLockFolder(), SysfsRoot()}; }

std::unique_ptr<ISerialPort> MakeTermiosPort(TPortAccess access, TPortPlaces places) {
  return std::make_unique<TTermiosPort>(access, std::move(places));
}

namespace {

// A USB adapter's latency timer: the ms its chip waits for more bytes
// before it hands a short packet to the host (16 on FTDI chips). A short
// reply at 9600 Bd takes 6 ms on the wire and up to 22 ms to arrive.
constexpr int kLatencyTimerMs = 1;

std::string LatencyTimer(const std::string& devicePath, const std::string& sysRoot) {
  char real[PATH_MAX];
  const std::string path = ::realpath(devicePath.c_str(), real) ? std::string(real) : devicePath;
  const std::string name = path.substr(path.find_last_of('/') + 1);
  const std::string file = sysRoot + "/class/tty/" + name + "/device/latency_timer";
  auto read = [&file]() -> int {
    std::ifstream in(file);
    int ms = -1;
    return in >> ms ? ms : -1;
  };
  const int was = read();
  if (was < 0 || was == kLatencyTimerMs) return {};
  {
    std::ofstream out(file);
    out << kLatencyTimerMs << "\n";
  }
  const int now = read();
  if (now == kLatencyTimerMs)
    return "latency_timer " + std::to_string(was) + " ms -> " + std::to_string(now) + " ms";
  return "latency_timer stays at " + std::to_string(was) + " ms (" + file + " cannot be written)";
}

}  // namespace

std::string RequestLowLatency(int fd, const std::string& devicePath, const std::string& sysRoot) {
  std::string said;
  auto add = [&said](const std::string& s) {
    if (!s.empty()) said += (said.empty() ? "" : "; ") + s;
  };
  serial_struct serial{};
  if (::ioctl(fd, TIOCGSERIAL, &serial) == 0 && !(serial.flags & ASYNC_LOW_LATENCY)) {
    serial.flags |= ASYNC_LOW_LATENCY;
    add(::ioctl(fd, TIOCSSERIAL, &serial) == 0 ? "ASYNC_LOW_LATENCY set"
                                                : "ASYNC_LOW_LATENCY refused (" + std::string(std::strerror(errno)) + ")");
  }
  add(LatencyTimer(devicePath, sysRoot));
  return said.empty() ? said : "Low latency: " + said;
}

std::string PortDevicePath(const std::string& portName) {
  if (portName.find('/') != std::string::npos) return portName;
  return "/dev/" + portName;
}

int ReadTerminalLine(int fd, TLineSettings& line) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return errno;
  line.rate = t.c_ospeed;
  line.stopBits = (t.c_cflag & CSTOPB) ? 2 : 0;
  static constexpr uint8_t kBits[] = {5, 6, 7, 8};
  line.dataBits = kBits[(t.c_cflag & CSIZE) == CS5 ? 0 : (t.c_cflag & CSIZE) == CS6 ? 1 : (t.c_cflag & CSIZE) == CS7 ? 2 : 3];
  line.flow = (t.c_cflag & CRTSCTS) ? TFlowControl::RtsCts
              : (t.c_iflag & IXON)  ? TFlowControl::XonXoff
                                    : TFlowControl::None;
  if (!(t.c_cflag & PARENB))
    line.parity = TParity::None;
  else if (t.c_cflag & CMSPAR)
    line.parity = (t.c_cflag & PARODD) ? TParity::Mark : TParity::Space;
  else
    line.parity = (t.c_cflag & PARODD) ? TParity::Odd : TParity::Even;
  return 0;
}

int MakeTerminalRaw(int fd) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return errno;
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~(CSIZE | PARENB);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return ::ioctl(fd, TCSETS2, &t) == 0 ? 0 : errno;
}

const char* StopBitsName(uint8_t stopBits) {
  switch (stopBits) {
    case 1: return "1.5";
    case 2: return "2";
    default: return "1";
  }
}

const char* ParityName(TParity parity) {
  switch (parity) {
    case TParity::Odd: return "Odd";
    case TParity::Even: return "Even";
    case TParity::Mark: return "Mark";
    case TParity::Space: return "Space";
    default: return "No parity";
  }
}

const char* FlowControlName(TFlowControl flow) {
  switch (flow) {
    case TFlowControl::None: return "none";
    case TFlowControl::RtsCts: return "RTS/CTS";
    case TFlowControl::XonXoff: return "XON/XOFF";
    default: return "as the driver has it";
  }
}

}  // namespace tarvio::platform
