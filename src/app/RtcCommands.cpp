// tarvio rtc download (the instrument's own data log, as CSV) and tarvio
// rtc clock (read or set the instrument's real-time clock).
#include <atomic>
#include <cstdio>
#include <iostream>

#include "app/Commands.h"
#include "app/Interrupt.h"
#include "app/LinkOptions.h"
#include "app/Progress.h"
#include "core/DayTime.h"
#include "core/UserInterface.h"
#include "link/RtcData.h"
#include "measure/Measurement.h"
#include "platform/Files.h"

namespace tarvio::app {

namespace {

// Set from the interrupt handler and polled by the download's progress callback, hence atomic.
std::atomic<bool> gStopRtc{false};
void OnRtcInterrupt(int) { gStopRtc = true; }

// "yyyy-mm-dd hh:nn:ss" (or with 'T') as a day count, years 2000 to 2099 (the
// instrument's clock keeps two digits); false for anything else.
bool ParseTime(const std::string& text, double& days) {
  // Exactly 19 characters, the length of the full format, so only that form passes. The year range
  // is then checked on the parsed count.
  if (text.size() != 19) return false;
  const auto parsed = core::ParseDayCount(text);
  if (!parsed) return false;
  const core::TDayTime t = core::SplitDayCount(*parsed);
  if (t.Year < 2000 || t.Year > 2099) return false;
  days = *parsed;
  return true;
}

std::string ValueText(const link::TRtcSample& s) {
  if (s.status == link::kRtcStatusNaN) return "NaN";
  char text[32];
  // %.7g gives at most seven significant digits and drops trailing zeros.
  std::snprintf(text, sizeof text, "%.7g", static_cast<double>(s.value));
  return text;
}

// The samples as CSV: "time,channel,value", channel after channel, each by time.
std::string Csv(const link::TRtcResult& r) {
  // Lines end in CR LF, and channels are numbered from 1 in the output.
  std::string out = "time,channel,value\r\n";
  for (int ch = 0; ch < link::kRtcChannels; ++ch)
    for (const auto& s : r.channels[static_cast<size_t>(ch)].samples)
      out += core::FormatDayCount(s.time) + "," + std::to_string(ch + 1) + "," + ValueText(s) + "\r\n";
  return out;
}

void PrintSummary(const link::TRtcResult& r) {
  // The summary goes to stderr, so stdout holds only the CSV.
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

// The downloaded log as a measurement of recordings "RTC-N", saved as name;
// skipped counts the samples the recordings did not take.
bool SaveMeasurement(const link::TRtcResult& r, const std::string& port, const std::string& name,
                     int64_t& skipped) {
  measure::TMsrManager manager(measure::TMsrEnvironment::FromSettings());
  std::string error;
  // The import fills skipped with the samples it left out.
  measure::TMeasurement* m = manager.ImportRtcData(r, nullptr, port, nullptr, true, error, &skipped);
  if (!m || !m->SaveFile(name, error)) {
    std::cerr << "tarvio: the measurement " << name << " cannot be written: " << error << "\n";
    return false;
  }
  // Example: 100 samples with 3 skipped prints 97 samples.
  std::cerr << "measurement written: " << name << " (" << m->Meters().size() << " recordings, "
            << r.SampleCount() - static_cast<size_t>(skipped) << " samples)\n";
  if (skipped > 0)
    std::cerr << "tarvio: " << skipped << " samples were not taken into the measurement (out of time order)\n";
  return true;
}

}  // namespace

void RegisterRtcCommands(CLI::App& app, TAction& action) {
  auto* rtc = app.add_subcommand("rtc", "The instrument's own data log and real-time clock");
  rtc->require_subcommand(1);
  {
    auto* cmd = rtc->add_subcommand("download", "Download the data the instrument logged, as CSV");
    // These are static because the parser binds to them and the action runs only after parsing.
    // The action lambda captures nothing and reads them directly.
    static TLinkOptions link;
    static bool clear = false, noRestart = false;
    static std::string csv, out;
    AddLinkOptions(cmd, link, false);
    cmd->add_flag("--clear", clear, "Clear the instrument's log after a complete download without bad blocks, once what was read is stored");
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
        // The log is cleared only once what was read is stored.
        options.clearAfterRead = false;
        options.restartOnFailure = !noRestart;
        options.asker = &core::UI();
        gStopRtc = false;
        link::TRtcResult r;
        {
          // The interrupt guard and the progress line last only as long as the download. Ctrl+C
          // sets gStopRtc, and the callback then returns false, which asks Read to stop.
          const TInterruptGuard interrupt(OnRtcInterrupt);
          TProgress progress("RTC download", 0);
          r = download.Read(options, [&](int32_t done, int32_t total) {
            progress.SetTotal(static_cast<uint64_t>(total));
            progress.Update(static_cast<uint64_t>(done));
            return !gStopRtc;
          });
          progress.Finish(r.cancelled ? "stopped" : r.Success() ? "done" : "failed");
        }
        if (r.cancelled) {
          comm.Disconnect();
          // A stopped download gives no result.
          std::cerr << "tarvio: the download was stopped; nothing was written\n";
          return StoppedExitCode();
        }
        // No protocol means nothing could be read; r.error gives the reason.
        if (r.protocol == link::TRtcProtocol::None) {
          comm.Disconnect();
          std::cerr << "tarvio: " << r.error << "\n";
          return kExitFailed;
        }
        const std::string text = Csv(r);
        std::string refusal;
        // Without --csv the CSV goes to stdout; with it, the file is written atomically.
        if (csv.empty()) {
          std::cout << text << std::flush;
        } else if (std::string error; !platform::WriteFileAtomic(csv, text, &error)) {
          std::cerr << "tarvio: cannot write " << csv << ": " << error << "\n";
          refusal = "the CSV file could not be written";
        }
        int64_t skipped = 0;
        // The measurement is written only if the CSV output succeeded. Skipped samples also count
        // as a refusal, since those samples are not stored in the measurement.
        if (refusal.empty() && !out.empty()) {
          if (!SaveMeasurement(r, link.port, out, skipped)) refusal = "the measurement could not be written";
          else if (skipped > 0) refusal = std::to_string(skipped) + " samples were not taken into the measurement";
        }
        // ClearAfter receives the reason, if any, why what was read is not fully stored.
        if (clear) download.ClearAfter(r, refusal);
        comm.Disconnect();
        PrintSummary(r);
        if (!r.error.empty()) std::cerr << "tarvio: " << r.error << "\n";
        if (r.SampleCount() == 0 && r.Success()) std::cerr << "tarvio: the instrument's log holds no data\n";
        if (r.cleared) std::cerr << "the instrument's log was cleared\n";
        bool dropped = false;
        for (const auto& b : r.badBlocks) dropped = dropped || !b.kept;
        // A dropped block fails the command even when the download itself reports success.
        return r.Success() && !dropped && refusal.empty() ? kExitOk : kExitFailed;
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
        // --set is parsed before connecting, so a bad value is a usage error without reaching the
        // instrument.
        if (set == "now") days = core::NowDays();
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
        // The clock is read after any set, so the printed time is what the instrument now holds. A
        // reading of 0 is taken to mean the clock cannot be read.
        const double now = clock.ReadClock();
        comm.Disconnect();
        if (now == 0) {
          std::cerr << "tarvio: the instrument's clock cannot be read\n";
          return kExitFailed;
        }
        std::cout << core::FormatDayCountSeconds(now) << "\n";
        return kExitOk;
      };
    });
  }
}

}  // namespace tarvio::app
