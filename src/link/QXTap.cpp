// Tapping: the connection listens on a line and keeps what passes, with the
// time each chunk arrived.
#include <ctime>

#include "core/AppInfo.h"
#include "core/Log.h"
#include "link/QXComm.h"

namespace tarvio::link {

namespace {

constexpr double kSecondsPerDay = 86400.0;
constexpr double kUnixEpochAsDays = 25569.0;  // 1970-01-01 counted from 1899-12-30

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

double NowAsDays() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  const double seconds = static_cast<double>(ts.tv_sec + local.tm_gmtoff) + ts.tv_nsec / 1e9;
  return kUnixEpochAsDays + seconds / kSecondsPerDay;
}

int32_t TQXComm::ConnectTap(const std::string& portName, uint32_t rate, uint8_t cableVersion,
                            platform::TParity parity, uint8_t stopBits) {
  if (Provider) Disconnect();
  core::Log("Establishing tapping connection; port: " + portName + "; rate: " + std::to_string(rate),
            core::LogKind::Comm | core::LogKind::Instrument, portName);
  int32_t code = 0;
  Provider = TCommProvider::GetProvider(portName, rate, stopBits, parity, cableVersion, code);
  TapBuffer.clear();
  NewData = false;
  Track.clear();
  Track.push_back({NowAsDays(), 0});
  if (!Provider) {
    LastError = FormatText(core::App().TextOr(text::PortFailed, "Cannot open the port %s: %s"),
                           {portName, ErrorText(code)});
    return code;
  }
  Rate = rate;
  Address = 1;
  Identification.clear();
  SetStatus(status::Connected);
  auto& app = core::App();
  app.WriteString("Tap_Port", portName);
  app.WriteInt("Tap_Rate", static_cast<int32_t>(rate));
  app.WriteInt("Tap_Parity", static_cast<int32_t>(parity));
  app.WriteInt("Tap_StopBits", stopBits);
  LogLink("Tapping connection established", 0);
  return 0;
}

int32_t TQXComm::ReadTap() {
  if (!Provider) {
    SetStatus(status::Disconnected);
    return ToInt(TCode::NoProvider);
  }
  std::string data;
  const int32_t code = Provider->ReadAvailable(data, false);
  const double now = NowAsDays();
  if (code == ToInt(TCode::NotOpen)) {
    SetStatus(status::Disconnected);
    return code;
  }
  SetStatus(status::Connected);
  if (code != 0) return code;
  // Foreign traffic may hold any byte: it goes to the log as hexadecimal.
  if (core::App().IsFlag(core::CommFlag::TraceAll))
    LogLink("Read to tap-buffer (" + std::to_string(data.size()) + " bytes): (0x)" + Hex(data),
            core::LogKind::Verbose);
  const int32_t length = static_cast<int32_t>(TapBuffer.size() + data.size());
  if (!data.empty()) {
    TapBuffer += data;
    Track.push_back({now, length});
  } else if (Track.size() >= 2 && Track[Track.size() - 2].position == length) {
    Track.back().time = now;  // the line is still quiet: move the quiet mark
  } else {
    // A quiet read leaves a mark, so bytes after a silence are timed from
    // its end and not from the last data before it.
    Track.push_back({now, length});
  }
  NewData = true;
  return 0;
}

double TQXComm::TimeOfPosition(int32_t p) const {
  if (Track.empty()) return NowAsDays();
  size_t i = 0;
  while (i < Track.size() && Track[i].position < p) ++i;
  if (i == Track.size()) return Track.back().time;
  if (i == 0) return Track[0].time;
  const auto& a = Track[i - 1];
  const auto& b = Track[i];
  return a.time + (b.time - a.time) * (p - a.position) / static_cast<double>(b.position - a.position);
}

bool TQXComm::ConsumeTap(int32_t p) {
  if (p < 2 || TapBuffer.size() < static_cast<size_t>(p)) return false;
  TapBuffer.erase(0, static_cast<size_t>(p - 1));
  // Entries below p go, except the last of them: it still times the bytes
  // that remain, which would otherwise change their times.
  size_t drop = 0;
  while (drop < Track.size() && Track[drop].position < p) ++drop;
  if (drop > 0) --drop;
  Track.erase(Track.begin(), Track.begin() + static_cast<std::ptrdiff_t>(drop));
  for (auto& t : Track) t.position -= p - 1;
  return true;
}

}  // namespace tarvio::link
