// tarvio identify and tarvio values: connect to an instrument and show who
// it is, or what it measures.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "app/Commands.h"
#include "app/Interrupt.h"
#include "app/LinkOptions.h"
#include "core/AppInfo.h"
#include "core/Sleep.h"
#include "link/QXComm.h"

namespace tarvio::app {

namespace {

// Raised by the stop handler that TInterruptGuard installs for SIGINT and SIGTERM during tarvio
// values. It is atomic because the signal handler writes it while the sampling loop reads it. The
// loop clears it before its first sample, so an earlier request cannot end a new run.
std::atomic<bool> gStopWatch{false};
void OnWatchInterrupt(int) { gStopWatch = true; }

// Joins the names of the listed bits that are set in caps, in table order, with ", ". Set bits
// missing from the table are left out, and "none" stands for no listed bit. With only Simple and
// NoTurbo set, the text is "simple instrument, no turbo".
std::string CapabilityNames(uint32_t caps) {
  static const std::pair<uint32_t, const char*> names[] = {
      {link::cap::Simple, "simple instrument"},
      {link::cap::NoExtendedQueries, "no extended queries"},
      {link::cap::MenuBase, "menu base"},
      {link::cap::WideLinks, "16-bit menu links"},
      {link::cap::SecondGeneration, "second generation"},
      {link::cap::BlockReads, "block reads"},
      {link::cap::LinTables, "linearization tables"},
      {link::cap::Family640TK, "QX 640TK family"},
      {link::cap::ChecksumMode, "running checksum"},
      {link::cap::SlowPreFunction, "slow pre-function"},
      {link::cap::NoTurbo, "no turbo"},
  };
  std::string out;
  for (const auto& [bit, name] : names)
    if (caps & bit) out += (out.empty() ? "" : ", ") + std::string(name);
  return out.empty() ? "none" : out;
}

// Connects and runs the basic initialisation; prints the reason on failure.
bool ConnectFor(link::TQXComm& comm, const TLinkOptions& o, bool validated) {
  // The run flag is added before the connection is made, so Connect and InitBasicData already run
  // with it; with --validated, checkIdentity is passed as false.
  if (validated) core::App().AddRunFlags(core::CommFlag::Validated);
  if (!ConnectOrPrint(o, comm, !validated)) return false;
  comm.InitBasicData();
  return true;
}

}  // namespace

// Each subcommand binds its options to function-local statics because the callback only stores a
// lambda in action, which the caller runs after parsing; the lambdas capture nothing and read the
// statics at that time.
void RegisterInstrumentCommands(CLI::App& app, TAction& action) {
  {
    auto* cmd = app.add_subcommand("identify", "Connect to an instrument and show its identification");
    static TLinkOptions link;
    static bool validated = false, turbo = false;
    AddLinkOptions(cmd, link, false);
    cmd->add_flag("--validated", validated, "Also read the validated identification");
    cmd->add_flag("--turbo", turbo, "Switch the turbo rate on and off once");
    cmd->callback([&action] {
      action = [] {
        link::TQXComm comm;
        if (!ConnectFor(comm, link, validated)) return 1;
        std::string product;
        // The read's result is not checked; an empty product number prints as "-".
        comm.ReadProductNumber(product);
        std::printf("Identification: %s\n", comm.Identification().c_str());
        std::printf("Product number: %s\n", product.empty() ? "-" : product.c_str());
        std::printf("Address:        %s (%s)\n", comm.AddressText().c_str(),
                    comm.Mode() == link::TDeviceMode::Modbus ? "MODBUS" : "standard");
        std::printf("Capabilities:   0x%.8X: %s\n", comm.Capabilities(), CapabilityNames(comm.Capabilities()).c_str());
        const auto& model = comm.Model();
        // Only a valid configuration block is shown; dataOutputKind 1 means RS-485, and any other
        // value means RS-232.
        if (model.basic.config.valid)
          std::printf("Data output:    %s\n", model.basic.config.dataOutputKind == 1 ? "RS-485" : "RS-232");
        if (comm.TurboIndex() != link::TQXComm::kNoTurbo)
          std::printf("Turbo rate:     %u Bd\n", link::kRateSwitches[comm.TurboIndex()].rate);
        else
          std::printf("Turbo rate:     none\n");
        if (validated) {
          if (model.validatedIdAvailable)
            std::printf("Validated:      program CRC %.4X, data CRC %.4X, access counter %d\n", model.programCrc,
                        model.dataCrc, model.accessCounter);
          else
            std::printf("Validated:      not available\n");
        }
        // Switches on, identifies only if switching on returned 0, reads the port's rate while
        // turbo is still on, then switches off. Reading the rate between the two switches shows
        // the rate in use during the test.
        if (turbo) {
          if (comm.TurboIndex() == link::TQXComm::kNoTurbo) {
            std::printf("Turbo:          the instrument has no turbo rate\n");
          } else {
            const int32_t on = comm.SwitchTurboOn(true);
            const bool answered = on == 0 && comm.Identify();
            const uint32_t rate = comm.HasPort() ? comm.Provider()->Rate() : 0;
            const int32_t off = comm.SwitchTurboOff();
            std::printf("Turbo:          %s at %u Bd, switched %s\n", answered ? "answered" : "no answer", rate,
                        off == 0 ? "back" : "back failed");
            // Exit 1 when the instrument did not answer at the turbo rate or switching back
            // failed.
            if (!answered || off != 0) return 1;
          }
        }
        comm.Disconnect();
        return 0;
      };
    });
  }
  {
    auto* cmd = app.add_subcommand("values", "Show the values an instrument measures");
    static TLinkOptions link;
    static bool watch = false;
    static uint32_t intervalMs = 1000;
    AddLinkOptions(cmd, link, false);
    cmd->add_flag("--watch", watch, "Keep reading until Ctrl+C");
    // CLI::Range keeps the interval between 10 ms and one hour.
    cmd->add_option("--interval", intervalMs, "Time between samples in ms")->capture_default_str()->check(CLI::Range(10, 3600000));
    cmd->callback([&action] {
      action = [] {
        link::TQXComm comm;
        if (!ConnectFor(comm, link, false)) return 1;
        // "1X" comes first and is labelled "disp" in the output; the channels the instrument
        // reports follow it.
        std::vector<std::string> items = {"1X"};
        std::vector<std::string> channels;
        comm.Items().ReadChannels(channels);
        items.insert(items.end(), channels.begin(), channels.end());
        // Only a terminal gets the in-place redraw; with --watch into a pipe, each sample is one
        // line.
        const bool terminal = ::isatty(STDOUT_FILENO);
        gStopWatch = false;
        int rc = 0;
        {
          // The guard sends SIGINT and SIGTERM to OnWatchInterrupt for the loop only; the earlier
          // handlers come back when the block ends, before Disconnect.
          const TInterruptGuard interrupt(OnWatchInterrupt);
          for (int sample = 0; !gStopWatch; ++sample) {
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::pair<std::string, std::string>> row;
            for (const auto& code : items) {
              std::string text;
              const int32_t result = comm.Items().Read(code, text, false);
              // rc is never reset, so one failed read in any sample makes the whole run end with
              // kExitFailed.
              if (result != 0) rc = kExitFailed;  // shown in its place; the run failed
              row.emplace_back(code, result == 0 ? text : "(" + link::ErrorText(result) + ")");
            }
            const std::time_t now = std::time(nullptr);
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
            if (terminal && watch) {
              // From the second sample on, the cursor moves up over the previous block (one header
              // line plus one line per item), and each line is cleared before it is rewritten;
              // with 3 items the sequence is ESC[4A.
              if (sample > 0) std::printf("\x1b[%zuA", row.size() + 1);
              std::printf("\x1b[2K%s  %s\n", stamp, comm.Identification().c_str());
              for (const auto& [code, text] : row)
                std::printf("\x1b[2K  %-4s %s\n", code == "1X" ? "disp" : code.c_str(), text.c_str());
            } else if (watch) {
              std::printf("%s", stamp);
              // A sample reads as the stamp followed by ";code=text" for each item, with "1X" left
              // under its own code.
              for (const auto& [code, text] : row) std::printf(";%s=%s", code.c_str(), text.c_str());
              std::printf("\n");
            } else {
              for (const auto& [code, text] : row)
                std::printf("%-4s %s\n", code == "1X" ? "disp" : code.c_str(), text.c_str());
            }
            // Flushing after each sample makes it visible at once when stdout is a pipe or file.
            std::fflush(stdout);
            if (!watch) break;
            // The interval runs from the start of the sample, so read time counts toward it: with
            // 1000 ms and 300 ms of reading, the wait is about 700 ms. The wait is checked in 10
            // ms steps, so a stop request ends it quickly.
            while (!gStopWatch &&
                   std::chrono::steady_clock::now() - start < std::chrono::milliseconds(intervalMs))
              core::SleepMs(10);
          }
        }
        comm.Disconnect();
        return rc;
      };
    });
  }
}

}  // namespace tarvio::app
