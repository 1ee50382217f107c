// tarvio rtc download (the instrument's own data log, as CSV) and tarvio
// rtc clock (read or set the instrument's real-time clock).
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "app/Commands.h"
#include "app/Interrupt.h"
#include "app/LinkOptions.h"
#include "app/Progress.h"
#include "link/RtcData.h"
#include "measure/Measurement.h"
#include "platform/Files.h"

namespace tarvio::app {

namespace {

std::atomic<bool> gStopRtc{false};
void OnRtcInterrupt(int) { gStopRtc = true; }

constexpr double kSecondsPerDay = 86400.0;
constexpr double kUnixEpochDays = 25569.0;

// A day count (local wall time) as "yyyy-mm-dd hh:nn:ss", with ".zzz" when asked.
std::string DaysText(double days, bool milliseconds) {
  const double ms = std::round((days - kUnixEpochDays) * kSecondsPerDay * 1000.0);
  const auto totalMs = static_cast<long long>(ms);
  const std::time_t seconds = static_cast<std::time_t>(totalMs >= 0 ? totalMs / 1000 : (totalMs - 999) / 1000);
  std::tm wall{};
  gmtime_r(&seconds, &wall);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &wall);
  std::string out = text;
  if (milliseconds) {
    std::snprintf(text, sizeof text, ".%.3lld", totalMs - static_cast<long long>(seconds) * 1000);
    out += text;
  }
  return out;
}

// "yyyy-mm-dd hh:nn:ss" (or with 'T') as a day count; false for anything else.
bool ParseTime(const std::string& text, double& days) {
  int y, mo, d, h, mi, s;
  char sep = 0;
  int used = 0;
  if (text.size() != 19 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s, &used) != 7 ||
      used != 19 || (sep != ' ' && sep != 'T') || y < 2000 || y > 2099 || mo < 1 || mo > 12 || d < 1 || h > 23 ||
      mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0)
    return false;
  std::tm wall{};
  wall.tm_year = y - 1900;
  wall.tm_mon = mo - 1;
  wall.tm_mday = d;
  wall.tm_hour = h;
  wall.tm_min = mi;
  wall.tm_sec = s;
  const std::time_t t = timegm(&wall);
  std::tm back{};
  gmtime_r(&t, &back);
  if (back.tm_mday != d) return false;  // no such day in that month
  days = kUnixEpochDays + static_cast<double>(t) / kSecondsPerDay;
  return true;
}

std::string ValueText(const link::TRtcSample& s) {
  if (s.status == link::kRtcStatusNaN) return "NaN";
  char text[32];
  std::snprintf(text, sizeof text, "%.7g", static_cast<double>(s.value));
  return text;
}

// The samples as CSV: "time,channel,value", channel after channel, each by time.
std::string Csv(const link::TRtcResult& r) {
  std::string out = "time,channel,value\n";
  for (int ch = 0; ch < link::kRtcChannels; ++ch)
    for (const auto& s : r.channels[static_cast<size_t>(ch)].samples)
      out += DaysText(s.time, true) + "," + std::to_string(ch + 1) + "," + ValueText(s) + "\n";
  return out;
}

void PrintSummary(const link::TRtcResult& r) {
  std::cerr << "protocol: " << link::RtcProtocolName(r.protocol) << "; blocks read: " << r.blocksRead << " of "
            << r.blocks << "; samples: " << r.SampleCount() << "\n";
  for (int ch = 0; ch < link::kRtcChannels; ++ch) {
    const auto& c = r.channels[static_cast<size_t>(ch)];
    if (!c.samples.empty()) std::cerr << "  channel " << ch + 1 << ": " << c.samples.size() << " samples\n";
  }
  for (const auto& b : r.badBlocks)
    std::cerr << "tarvio: block " << b.block << " " << (b.kept ? "kept" : "dropped") << ": " << b.reason << "\n";
  for (const auto& w : r.warnings) std::cerr << "tarvio: " << w << "\n";
}

// The downloaded log as a measurement of recordings "RTC-N", saved as name.
bool SaveMeasurement(const link::TRtcResult& r, const std::string& port, const std::string& name) {
  measure::TMsrManager manager(measure::TMsrEnvironment::FromSettings());
  std::string error;
  measure::TMeasurement* m = manager.ImportRtcData(r, nullptr, port, nullptr, true, error);
  if (!m || !m->SaveFile(name, error)) {
    std::cerr << "tarvio: the measurement " << name << " cannot be written: " << error << "\n";
    return false;
  }
  std::cerr << "measurement written: " << name << " (" << m->Meters().size() << " recordings)\n";
  return true;
}

}  // namespace

void RegisterRtcCommands(CLI::App& app, TAction& action) {
  auto* rtc = app.add_subcommand("rtc", "The instrument's own data log and real-time clock");
  rtc->require_subcommand(1);
  {
    auto* cmd = rtc->add_subcommand("download", "Download the data the instrument logged, as CSV");
    static TLinkOptions link;
    static bool clear = false, noRestart = false;
    static std::string csv, out;
    AddLinkOptions(cmd, link, false);
    cmd->add_flag("--clear", clear, "Clear the instrument's log after a download without bad blocks");
    cmd->add_option("--csv", csv, "Write the samples to this CSV file (time,channel,value); default: standard output");
    cmd->add_option("--out", out,
                    "Also write the samples into a measurement: NAME.msf in the measurement folder (or a path), "
                    "one recording per channel");
    cmd->add_flag("--no-restart", noRestart, "Do not restart the instrument after a failed download");
    cmd->callback([&action] {
      action = [] {
        link::TQXComm comm;
        if (!ConnectOrPrint(link, comm)) return kExitFailed;
        comm.InitBasicData();
        link::TRtcDownload download(comm);
        link::TRtcOptions options;
        options.clearAfterRead = clear;
        options.restartOnFailure = !noRestart;
        gStopRtc = false;
        link::TRtcResult r;
        {
          const TInterruptGuard interrupt(OnRtcInterrupt);
          TProgress progress("RTC download", 0);
          r = download.Read(options, [&](int32_t done, int32_t total) {
            progress.SetTotal(static_cast<uint64_t>(total));
            progress.Update(static_cast<uint64_t>(done));
            return !gStopRtc;
          });
          progress.Finish(r.cancelled ? "stopped" : r.Success() ? "done" : "failed");
        }
        comm.Disconnect();
        if (r.cancelled) {
          // A stopped download gives no result.
          std::cerr << "tarvio: the download was stopped; nothing was written\n";
          return StoppedExitCode();
        }
        if (r.protocol == link::TRtcProtocol::None) {
          std::cerr << "tarvio: " << r.error << "\n";
          return kExitFailed;
        }
        PrintSummary(r);
        if (!r.error.empty()) std::cerr << "tarvio: " << r.error << "\n";
        if (r.SampleCount() == 0 && r.Success()) std::cerr << "tarvio: the instrument's log holds no data\n";
        if (r.cleared) std::cerr << "the instrument's log was cleared\n";
        const std::string text = Csv(r);
        if (csv.empty()) {
          std::cout << text << std::flush;
        } else if (std::string error; !platform::WriteFileAtomic(csv, text, &error)) {
          std::cerr << "tarvio: cannot write " << csv << ": " << error << "\n";
          return kExitFailed;
        }
        if (!out.empty() && !SaveMeasurement(r, link.port, out)) return kExitFailed;
        bool dropped = false;
        for (const auto& b : r.badBlocks) dropped = dropped || !b.kept;
        return r.Success() && !dropped ? kExitOk : kExitFailed;
      };
    });
  }
  {
    auto* cmd = rtc->add_subcommand("clock", "Read or set the instrument's real-time clock");
    static TLinkOptions link;
    static std::string set;
    AddLinkOptions(cmd, link, false);
    cmd->add_option("--set", set, "Set the clock: now (this computer's local time) or \"yyyy-mm-dd hh:nn:ss\"");
    cmd->callback([&action] {
      action = [] {
        double days = 0;
        if (set == "now") days = link::NowAsDays();
        else if (!set.empty() && !ParseTime(set, days)) {
          std::cerr << "tarvio: --set needs now or a time \"yyyy-mm-dd hh:nn:ss\" (2000 to 2099), not \"" << set
                    << "\"\n";
          return kExitUsage;
        }
        link::TQXComm comm;
        if (!ConnectOrPrint(link, comm)) return kExitFailed;
        link::TRtcDownload clock(comm);
        if (!set.empty() && !clock.SetClock(days)) {
          std::cerr << "tarvio: the instrument did not accept the time\n";
          comm.Disconnect();
          return kExitFailed;
        }
        const double now = clock.ReadClock();
        comm.Disconnect();
        if (now == 0) {
          std::cerr << "tarvio: the instrument's clock cannot be read\n";
          return kExitFailed;
        }
        std::cout << DaysText(now, false) << "\n";
        return kExitOk;
      };
    });
  }
}

}  // namespace tarvio::app
