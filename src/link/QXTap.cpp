// Tapping: the connection listens on a line and keeps what passes, with the
// time each chunk arrived.
#include "core/AppInfo.h"
#include "core/DayTime.h"
#include "core/Log.h"
#include "core/TextIds.h"
#include "link/QXComm.h"

namespace tarvio::link {

namespace {

std::string Hex(const std::string& data) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : data) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace

void TTapBuffer::Clear() {
  data_.clear();
  news_ = false;
  track_.clear();
  track_.push_back({core::NowDays(), 0});
}

void TTapBuffer::Add(const std::string& data, double now) {
  const int32_t length = static_cast<int32_t>(data_.size() + data.size());
  if (!data.empty()) {
    data_ += data;
    track_.push_back({now, length});
  } else if (track_.size() >= 2 && track_[track_.size() - 2].position == length) {
    track_.back().time = now;  // the line is still quiet: move the quiet mark
  } else {
    // A quiet read leaves a mark, so bytes after a silence are timed from
    // its end and not from the last data before it.
    track_.push_back({now, length});
  }
  news_ = true;
}

double TTapBuffer::TimeOfPosition(int32_t p) const {
  if (track_.empty()) return core::NowDays();
  size_t i = 0;
  while (i < track_.size() && track_[i].position < p) ++i;
  if (i == track_.size()) return track_.back().time;
  if (i == 0) return track_[0].time;
  const auto& a = track_[i - 1];
  const auto& b = track_[i];
  return a.time + (b.time - a.time) * (p - a.position) / static_cast<double>(b.position - a.position);
}

bool TTapBuffer::Consume(int32_t p) {
  if (p < 2 || data_.size() < static_cast<size_t>(p)) return false;
  data_.erase(0, static_cast<size_t>(p - 1));
  // Entries below p go, except the last of them: it still times the bytes
  // that remain, which would otherwise change their times.
  size_t drop = 0;
  while (drop < track_.size() && track_[drop].position < p) ++drop;
  if (drop > 0) --drop;
  track_.erase(track_.begin(), track_.begin() + static_cast<std::ptrdiff_t>(drop));
  for (auto& t : track_) t.position -= p - 1;
  return true;
}

std::string TTapBuffer::TakeAll() {
  track_.clear();
  return std::exchange(data_, std::string());
}

int32_t TQXComm::ConnectTap(const std::string& portName, uint32_t rate, uint8_t cableVersion,
                            platform::TParity parity, uint8_t stopBits) {
  if (HasPort()) Disconnect();
  core::Log("Establishing tapping connection; port: " + portName + "; rate: " + std::to_string(rate),
            core::LogKind::Comm | core::LogKind::Instrument, portName);
  tap_.Clear();
  SetAddressAndMode(1, TDeviceMode::Standard);
  const int32_t code = TakePort(portName, rate, stopBits, parity, cableVersion);
  if (code != 0) {
    SetLastError(FormatText(core::App().TextOr(core::text::PortFailed, "Cannot open the port %s: %s"),
                            {portName, ErrorText(code)}));
    return code;
  }
  model_.identification.clear();
  SetStatus(TStatus::Connected);
  LogLink("Tapping connection established", 0);
  return 0;
}

int32_t TQXComm::ReadTap() {
  if (!HasPort()) {
    SetStatus(TStatus::Disconnected);
    return ToInt(TCode::NoProvider);
  }
  std::string data;
  const int32_t code = Provider()->ReadAvailable(data, false);
  const double now = core::NowDays();
  if (code == ToInt(TCode::NotOpen)) {
    SetStatus(TStatus::Disconnected);
    return code;
  }
  SetStatus(TStatus::Connected);
  if (code != 0) return code;
  // Foreign traffic may hold any byte: it goes to the log as hexadecimal.
  if (core::App().IsFlag(core::CommFlag::TraceAll))
    LogLink("Read to tap-buffer (" + std::to_string(data.size()) + " bytes): (0x)" + Hex(data),
            core::LogKind::Verbose);
  tap_.Add(data, now);
  return 0;
}

}  // namespace tarvio::link
