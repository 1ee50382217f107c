#include "sim/SimLine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "core/Sleep.h"
#include "core/Text.h"
#include "link/Crc16.h"

namespace tarvio::sim {

namespace {

constexpr uint8_t kModbusFunction = 0x20;
constexpr size_t kMaxStandardFrame = 300;
// How long before its time the last byte of a paced reply stops sleeping.
constexpr std::chrono::microseconds kFinalSpin{150};

using core::SleepUntil;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Describe(const std::string& bytes) {
  std::string text;
  for (unsigned char c : bytes) text.push_back(c >= 32 && c < 127 ? static_cast<char>(c) : '.');
  return core::HexBytes(bytes, " ") + (bytes.empty() ? "" : " ") + "|" + text + "|";
}

}  // namespace

TSimLine::~TSimLine() { Stop(); }

void TSimLine::AddInstrument(TProfile profile, int address) {
  const uint8_t a = address < 0 ? profile.address : static_cast<uint8_t>(address);
  instruments_.push_back(std::make_unique<TInstrument>(std::move(profile), a));
}

int TSimLine::Start(const TSimOptions& options) {
  options_ = options;
  if (!options_.transcriptFile.empty()) {
    errno = 0;
    transcriptFile_.open(options_.transcriptFile, std::ios::trunc);
    if (!transcriptFile_) return errno ? errno : EIO;
  }
  if (const int e = pty_.Open(options.linkPath)) return e;
  if (!options_.pace)
    if (const int e = pty_.MarkSimulatedLine()) return e;
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  start_ = Clock::now();
  thread_ = std::thread([this] { Run(); });
  return 0;
}

void TSimLine::Stop() {
  if (thread_.joinable()) {
    const char c = 1;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
  }
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  pty_.Close();
  std::lock_guard lock(mutex_);
  if (transcriptFile_.is_open()) transcriptFile_.close();
}

std::vector<TTranscriptEntry> TSimLine::Transcript() const {
  std::lock_guard lock(mutex_);
  return transcript_;
}

void TSimLine::ClearTranscript() {
  std::lock_guard lock(mutex_);
  transcript_.clear();
  commands_.clear();
}

size_t TSimLine::CountRequests(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& c : commands_) n += c.rfind(prefix, 0) == 0;
  return n;
}

platform::TLineSettings TSimLine::Line() const {
  std::lock_guard lock(mutex_);
  return line_;
}

std::chrono::nanoseconds TSimLine::ByteTime() const {
  const auto line = Line();
  if (line.rate == 0) return std::chrono::nanoseconds(0);
  // Start bit, 8 data bits and the stop bits.
  const int bits = line.stopBits == 2 ? 11 : 10;
  return std::chrono::nanoseconds(static_cast<int64_t>(bits) * 1000000000LL / line.rate);
}

void TSimLine::Record(bool toInstrument, const std::string& bytes, Clock::time_point when, std::string* fileLine) {
  TTranscriptEntry e;
  e.time = std::chrono::duration<double>(when - start_).count();
  e.toInstrument = toInstrument;
  e.bytes = bytes;
  std::unique_lock lock(mutex_);
  e.rate = line_.rate;
  std::string text;
  if (transcriptFile_.is_open()) {
    char head[64];
    std::snprintf(head, sizeof head, "%11.6f %s %6u ", e.time, toInstrument ? "->" : "<-", e.rate);
    text = head + Describe(bytes) + "\n";
  }
  if (transcript_.size() >= kTranscriptEntries)
    transcript_.erase(transcript_.begin(), transcript_.begin() + kTranscriptEntries / 2);
  transcript_.push_back(std::move(e));
  lock.unlock();
  if (fileLine) *fileLine = std::move(text);
  else WriteTranscriptLine(text);
}

void TSimLine::WriteTranscriptLine(const std::string& fileLine) {
  if (fileLine.empty()) return;
  std::lock_guard lock(mutex_);
  if (!transcriptFile_.is_open()) return;
  // Flushed entry by entry: the file is complete whenever it is read.
  transcriptFile_ << fileLine;
  transcriptFile_.flush();
}

TInstrument* TSimLine::Find(int address) {
  if (instruments_.empty()) return nullptr;
  // The universal address: on a shared line only the first instrument
  // answers it, as two answering at once would collide.
  if (address == 99) return instruments_.front().get();
  for (auto& i : instruments_)
    if (i->Address() == address) return i.get();
  return nullptr;
}

void TSimLine::Run() {
  // Pacing sleeps to absolute times: the default 50 us timer slack would be
  // more than half a byte at 115200 Bd.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const int master = pty_.MasterFd();
  uint8_t buffer[4096];
  Clock::time_point lastArrival{};
  for (;;) {
    pollfd fds[2] = {{master, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int r = ::poll(fds, 2, rx_.empty() ? 200 : 50);
    if (r < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    const auto now = Clock::now();
    if (r > 0 && (fds[0].revents & POLLIN)) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) {
        platform::TLineSettings line;
        if (platform::ReadTerminalLine(master, line) == 0) {
          std::lock_guard lock(mutex_);
          line_ = line;
        }
        const auto byteTime = options_.pace ? ByteTime() : std::chrono::nanoseconds(0);
        for (ssize_t i = 0; i < n; ++i) {
          // A byte is in once its last bit has crossed the line.
          lastArrival = std::max(lastArrival, now) + byteTime;
          arrivals_.push_back(lastArrival);
        }
        rx_.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
        lastRead_ = now;
      }
    } else if (r > 0 && (fds[0].revents & (POLLHUP | POLLERR))) {
      // Nobody holds the slave (cannot happen while we keep it open).
      core::SleepMs(10);
    }
    if (!rx_.empty() && now - lastRead_ > kStaleFrame) {
      Record(true, rx_, arrivals_.front());
      rx_.clear();
      arrivals_.clear();
    }
    if (bootChip_ && ServeBootChip()) continue;
    std::string frame;
    Clock::time_point first, last;
    while (ExtractFrame(frame, first, last)) HandleFrame(std::move(frame), first, last);
  }
}

bool TSimLine::ExtractFrame(std::string& frame, Clock::time_point& firstArrival, Clock::time_point& lastArrival) {
  for (;;) {
    if (rx_.empty()) return false;
    size_t length = 0;
    if (rx_.size() >= 2 && static_cast<uint8_t>(rx_[1]) == kModbusFunction) {
      if (rx_.size() < 3) return false;
      length = static_cast<uint8_t>(rx_[2]) + 5u;
      if (rx_.size() < length) return false;
    } else if (rx_[0] == '~' || rx_[0] == '#') {
      const size_t cr = rx_.find('\r');
      if (cr == std::string::npos) {
        if (rx_.size() <= kMaxStandardFrame) return false;
        length = rx_.size();  // runaway: drop as noise
      } else {
        length = cr + 1;
      }
    } else if (rx_.size() < 2) {
      return false;  // maybe the address byte of a MODBUS frame
    } else {
      // Noise: drop up to the next byte that could start a frame.
      size_t next = 1;
      while (next < rx_.size() && rx_[next] != '~' && rx_[next] != '#' &&
             !(next + 1 < rx_.size() && static_cast<uint8_t>(rx_[next + 1]) == kModbusFunction))
        ++next;
      Record(true, rx_.substr(0, next), arrivals_.front());
      rx_.erase(0, next);
      arrivals_.erase(arrivals_.begin(), arrivals_.begin() + static_cast<std::ptrdiff_t>(next));
      continue;
    }
    frame = rx_.substr(0, length);
    firstArrival = arrivals_.front();
    lastArrival = arrivals_[length - 1];
    rx_.erase(0, length);
    arrivals_.erase(arrivals_.begin(), arrivals_.begin() + static_cast<std::ptrdiff_t>(length));
    // A paced frame is handled before its last byte is due: the reply is
    // timed from that arrival, and a sleep until then would add this
    // thread's wake-up latency to every answer.
    return true;
  }
}

void TSimLine::HandleFrame(std::string frame, Clock::time_point firstArrival, Clock::time_point lastArrival) {
  const bool modbus = frame.size() >= 2 && static_cast<uint8_t>(frame[1]) == kModbusFunction;
  // The transcript gives the time the first byte started on the line.
  Record(true, frame, options_.pace ? firstArrival - ByteTime() : firstArrival);
  int address = -1;
  std::string command;
  if (modbus) {
    if (!link::CrcMatches(frame)) return;  // a damaged frame is ignored
    address = static_cast<uint8_t>(frame[0]);
    command = frame.substr(3, frame.size() - 5);
  } else {
    if (frame.size() < 4 || frame.back() != '\r' || !IsDigit(frame[1]) || !IsDigit(frame[2])) return;
    address = (frame[1] - '0') * 10 + (frame[2] - '0');
    command = frame.substr(0, frame.size() - 1);
  }
  // A command may carry the CRC of its text as four hexadecimal digits
  // (the console's option): a matching one is taken off. The CRC covers the
  // text as the operator typed it, before the link put the address in place
  // of a "99" (or "00" in a MODBUS frame): the address digits it was taken
  // over are the ones received, "99", or the frame's address.
  if (command.size() > 7) {
    std::string text = command.substr(0, command.size() - 4);
    std::vector<std::string> typed = {text};
    text[1] = text[2] = '9';
    typed.push_back(text);
    if (modbus && address < 100) {
      text[1] = static_cast<char>('0' + address / 10);
      text[2] = static_cast<char>('0' + address % 10);
      typed.push_back(text);
    }
    for (const auto& t : typed) {
      char crc[8];
      std::snprintf(crc, sizeof crc, "%.4X", link::Crc16Modbus(t));
      if (command.compare(command.size() - 4, 4, crc) == 0) {
        command.resize(command.size() - 4);
        break;
      }
    }
  }
  if (command.size() >= 3) command[1] = command[2] = '9';
  {
    std::lock_guard lock(mutex_);
    if (commands_.size() >= kTranscriptEntries)
      commands_.erase(commands_.begin(), commands_.begin() + kTranscriptEntries / 2);
    commands_.push_back(command);
  }
  const auto fault = faults_.Next(command);
  const auto kind = fault ? fault->kind : TFaultKind::Silence;
  if (fault && kind == TFaultKind::Silence) return;
  if (fault && kind == TFaultKind::Garble) {
    // One bit flipped in the last character before the terminator: the
    // instrument takes a different command (or value) than was sent.
    if (modbus) return;  // its CRC would no longer match
    frame[frame.size() - 2] ^= 0x01;
    command = frame.substr(0, frame.size() - 1);
    command[1] = command[2] = '9';
  }
  TInstrument* instrument = Find(address);
  if (!instrument || !instrument->Hears(Line().rate)) return;
  if (!modbus) instrument->CountBytes(frame);
  auto reply = instrument->Respond(command);
  if (!reply) return;
  if (fault && kind == TFaultKind::Question) *reply = "?";
  std::string wire;
  if (modbus) {
    wire.push_back(static_cast<char>(instrument->Address()));
    wire.push_back(static_cast<char>(kModbusFunction));
    wire.push_back(static_cast<char>(std::min<size_t>(reply->size(), 255)));
    wire += reply->substr(0, 255);
    link::AppendCrc16(wire);
  } else {
    wire = *reply + "\r";
    instrument->CountBytes(wire);
  }
  // Damage on the way back.
  const size_t payloadAt = modbus ? 3 : 0;
  if (fault) {
    switch (kind) {
      case TFaultKind::WrongFirst: wire[payloadAt] = 'X'; break;
      case TFaultKind::Short: wire.resize(std::max<size_t>(1, wire.size() / 2)); break;
      case TFaultKind::Corrupt: {
        const size_t at = modbus ? 3 + (wire.size() - 5) / 2 : std::max<size_t>(1, (wire.size() - 1) / 2);
        wire[std::min(at, wire.size() - 1)] ^= 0x01;
        break;
      }
      case TFaultKind::BadCrc:
        if (modbus) wire.back() ^= 0xFF;
        break;
      case TFaultKind::Delay: SleepUntil(lastArrival + std::chrono::milliseconds(fault->ms)); break;
      default: break;
    }
  }
  const bool gap = fault && kind == TFaultKind::Gap;
  // A paced reply starts when the request is in (the instrument answers at
  // once), not when this thread got round to it.
  const auto notBefore =
      fault && kind == TFaultKind::Delay ? lastArrival + std::chrono::milliseconds(fault->ms) : lastArrival;
  Send(wire, gap ? fault->ms : 0, gap ? std::max<size_t>(1, wire.size() / 2) : 0, notBefore);
  instrument->ReplySent();
}

void TSimLine::WriteRaw(const std::string& bytes) { Send(bytes, 0, 0, Clock::now(), true); }

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char c = text[++i];
    if (c == 'r') out.push_back('\r');
    else if (c == 'n') out.push_back('\n');
    else if (c == 't') out.push_back('\t');
    else if (c == 'x' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
             std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void TSimLine::Send(const std::string& bytes, uint32_t gapMs, size_t gapAt, Clock::time_point notBefore,
                    bool dropWhenFull) {
  const int master = pty_.MasterFd();
  auto writeAll = [&](const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(master, p, n);
      if (w > 0) {
        p += w;
        n -= static_cast<size_t>(w);
      } else if (w < 0 && errno == EAGAIN) {
        if (dropWhenFull) return;
        // Nobody reads the line: wait for room, but not past Stop (the
        // wake pipe stays readable once Stop wrote to it).
        pollfd f[2] = {{master, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(f, 2, 100) > 0 && f[1].revents) return;
      } else if (w < 0 && errno != EINTR) {
        return;
      }
    }
  };
  const auto byteTime = options_.pace ? ByteTime() : std::chrono::nanoseconds(0);
  auto start = byteTime.count() ? std::max(notBefore, Clock::now() - byteTime) : Clock::now();
  // The entry is kept before the first byte goes (a program that has the
  // reply finds it in the transcript); its file line is written once the
  // last byte is out, so file output never delays a byte.
  std::string fileLine;
  Record(false, bytes, start, &fileLine);
  struct TWriteLine {
    TSimLine& line;
    const std::string& text;
    ~TWriteLine() { line.WriteTranscriptLine(text); }
  } writeLine{*this, fileLine};
  if (byteTime.count() == 0) {
    if (gapMs == 0) {
      writeAll(bytes.data(), bytes.size());
      return;
    }
    writeAll(bytes.data(), gapAt);
    core::SleepMs(static_cast<uint32_t>(gapMs));
    writeAll(bytes.data() + gapAt, bytes.size() - gapAt);
    return;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (gapMs && i == gapAt) start += std::chrono::milliseconds(gapMs);
    const auto due = start + byteTime * static_cast<int64_t>(i + 1);
    // The last byte ends the reply: waking late from a sleep would hold the
    // program back for nothing, so its final stretch is waited for awake.
    // Earlier bytes keep to their absolute times without that cost.
    if (i + 1 == bytes.size()) {
      SleepUntil(due - kFinalSpin);
      while (Clock::now() < due) {
      }
    } else {
      SleepUntil(due);
    }
    writeAll(bytes.data() + i, 1);
  }
}

}  // namespace tarvio::sim
