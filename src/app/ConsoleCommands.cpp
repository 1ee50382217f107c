// tarvio console (raw commands with a history) and tarvio tap (passive
// capture of a line).
#include <editline/readline.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <vector>

#include "app/Commands.h"
#include "app/Interrupt.h"
#include "app/LinkOptions.h"
#include "app/TapChannels.h"
#include "core/AppInfo.h"
#include "core/Sleep.h"
#include "core/UserInterface.h"
#include "link/CommProvider.h"
#include "link/CommandConsole.h"
#include "link/QXComm.h"
#include "platform/Folders.h"
#include "platform/PortLock.h"

namespace tarvio::app {

namespace {

// Registers two subcommands whose actions run later through the shared action slot. The console
// action connects to an instrument, loads its saved command history into the line editor, sends
// each typed line and prints the escaped reply. The tap action opens a port read-only and prints
// either timestamped raw bytes or decoded channel values until a duration elapses or a signal sets
// its stop flag. Each atomic flag is set only by its interrupt handler and polled by its loop, so
// a command or read under way finishes first.
std::atomic<bool> gStopTap{false};
void OnTapInterrupt(int) { gStopTap = true; }
std::atomic<bool> gStopConsole{false};
void OnConsoleInterrupt(int) { gStopConsole = true; }

// Makes bytes printable on one line: CR, LF, tab and backslash become two-character escapes,
// printable ASCII passes, and any other byte becomes \xHH; e.g. 'O','K',0x0D,0x06 gives OK\r\x06.
std::string Escaped(const std::string& bytes) {
  std::string out;
  char b[8];
  for (unsigned char c : bytes) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\\') out += "\\\\";
    else if (c >= 32 && c < 127) out.push_back(static_cast<char>(c));
    else {
      // The escape is four characters plus the terminator, which fits the eight-byte buffer.
      std::snprintf(b, sizeof b, "\\x%.2X", c);
      out += b;
    }
  }
  return out;
}

// The line editor's history mirrors the console's, oldest first, so the
// arrow keys recall what was typed in earlier runs.
void FillEditorHistory(const std::vector<std::string>& history) {
  clear_history();
  // The reversed walk means the console keeps its history newest first, while add_history appends,
  // so the oldest line goes in first.
  for (auto it = history.rbegin(); it != history.rend(); ++it) add_history(it->c_str());
}

// The next typed line; false at the end of the input.
bool NextLine(bool terminal, std::string& line) {
  // Piped or redirected input is read as plain lines, without a prompt or editor history.
  if (!terminal) return static_cast<bool>(std::getline(std::cin, line));
  char* text = readline("> ");
  if (!text) return false;
  line = text;
  // The copy is taken before the buffer readline allocated is freed.
  std::free(text);
  // Empty lines stay out of the editor history, so the arrow keys never recall a blank.
  if (!line.empty()) add_history(line.c_str());
  return true;
}

}  // namespace

void RegisterConsoleCommands(CLI::App& app, TAction& action) {
  {
    auto* cmd = app.add_subcommand("console", "Type raw commands for an instrument and see its replies");
    // Options are static so they outlive this function and can be read by the capture-less action
    // lambdas after parsing.
    static TLinkOptions link;
    static bool crc = false, hex = false;
    AddLinkOptions(cmd, link, false);
    cmd->add_flag("--crc", crc, "Append the CRC-16 of each command as typed (before the address goes in)");
    cmd->add_flag("--hex", hex, "Log the exchanges in hexadecimal");
    cmd->callback([&action] {
      action = [] {
        link::TQXComm comm;
        if (!ConnectOrPrint(link, comm)) return 1;
        link::TCommandConsole console(comm, core::App().DataFolder + link::TCommandConsole::kHistoryFile,
                                      core::UI());
        console.LoadHistory();
        // Whether stdin is a terminal decides the greeting, the prompt and whether an empty line
        // ends the session.
        const bool terminal = ::isatty(STDIN_FILENO);
        if (terminal)
          std::cout << "Connected to " << comm.Identification() << " on " << link.port
                    << ". Commands such as I or ~99V; an empty line or Ctrl+D ends.\n";
        if (terminal) {
          using_history();
          FillEditorHistory(console.History());
        }
        std::string line;
        // Ctrl+C or SIGTERM ends the session as the end of the input does,
        // also while waiting for a line; a command under way is finished.
        gStopConsole = false;
        const TInterruptGuard interrupt(OnConsoleInterrupt, true);
        for (;;) {
          // The flag is tested again after the wait, so a line that arrives after an interrupt is
          // not sent.
          if (gStopConsole || !NextLine(terminal, line) || gStopConsole) break;
          if (terminal && line.empty()) break;
          // From a pipe, blank lines are skipped rather than ending the input.
          if (line.empty()) continue;
          // The reply is escaped, so control bytes in it stay visible and cannot break the output
          // line.
          std::cout << Escaped(console.Send(line, crc, hex)) << std::endl;
          // Kept after every command, so an interrupted session loses none.
          if (!console.SaveHistory())
            std::cerr << "tarvio: cannot write the history in " << core::App().DataFolder << "\n";
        }
        if (terminal && gStopConsole) std::cout << "\n";  // off the prompt's line
        comm.Disconnect();
        return 0;
      };
    });
  }
  {
    auto* cmd = app.add_subcommand("tap", "Capture what passes on a serial line without sending anything");
    static TLinkOptions link;
    static bool hex = false;
    static double duration = 0;
    static std::vector<std::string> channelTexts;
    AddLinkOptions(cmd, link, true);
    cmd->add_flag("--hex", hex, "Print the bytes in hexadecimal");
    cmd->add_option("--channel", channelTexts,
                    "Print the values of a tap channel instead of the bytes: \"NAME:KEY=VALUE,...\" with start=, "
                    "end= (escaped: \\r \\n \\t \\xHH), format=decimal|locale|display|hex|binary, "
                    "type=unsigned|signed|float, order=lsb|msb, min=, max=, data-start=, data-len=, index=, sep=, "
                    "include, crc. A message ends with CR unless end= says otherwise: a fixed-length channel "
                    "needs an empty end= (\"end=,min=4,max=4\"), and an empty end= without equal min= and max= "
                    "ends a message where the next one starts; repeat for more channels");
    cmd->add_option("--duration", duration, "Seconds to capture (0 = until Ctrl+C)")->check(CLI::Range(0.0, 1e6));
    static bool shared = false;
    cmd->add_flag("--shared", shared,
                  "Listen beside a program that holds the port: its line settings stay, and the bytes read here "
                  "no longer reach it");
    cmd->callback([&action] {
      action = [] {
        std::vector<measure::TTapChannel> channels;
        // Channel text that does not parse exits with the usage status before any port is touched.
        if (!ParseTapChannelsOrPrint(channelTexts, channels)) return kExitUsage;
        const std::string port = ResolvePortOrPrint(link.port);
        if (port.empty()) return 1;
        // Tapping never sends: the port opens read-only.
        link::TCommProvider::SetPortFactory([](const std::string&) {
          return platform::MakeTermiosPort(shared ? platform::TPortAccess::ReadOnlyShared
                                                  : platform::TPortAccess::ReadOnly);
        });
        const std::string path = platform::PortDevicePath(port);
        link::TQXComm comm;
        if (const int32_t code = comm.ConnectTap(port, link.baud, 0, ParityOf(link.parity), StopBitsOf(link.stopBits))) {
          PrintLinkError(link.port, code, comm.LastError());
          // Only when the open failed without --shared and another program holds the port lock is
          // the hint printed.
          if (!shared && platform::FindPortHolder(path, platform::PortLockFolder()))
            std::cerr << "tarvio: tap --shared listens beside it\n";
          return 1;
        }
        if (shared) {
          if (const auto holder = platform::FindPortHolder(path, platform::PortLockFolder()))
            std::cerr << "tarvio: listening beside " << (holder->program.empty() ? "another program" : holder->program)
                      << " (PID " << holder->pid << ") on " << path
                      << " (--shared): nothing is sent, the line keeps that program's settings, and the bytes read "
                         "here no longer reach it\n";
          else
            std::cerr << "tarvio: listening on " << path << " without holding it (--shared)\n";
        }
        // Parameters are remembered only after a successful connection.
        RememberTapParameters(port, link);
        gStopTap = false;
        int rc = 0;
        if (!channels.empty()) {
          const TInterruptGuard interrupt(OnTapInterrupt);
          rc = PrintTapValues(comm, channels, duration, gStopTap);
        } else {
          const TInterruptGuard interrupt(OnTapInterrupt);
          const auto start = std::chrono::steady_clock::now();
          // A duration of zero means no limit; e.g. --duration 2.5 stops after 2.5 s of
          // steady-clock time, unaffected by changes to the wall clock.
          while (!gStopTap && (duration <= 0 || std::chrono::steady_clock::now() - start <
                                                     std::chrono::duration<double>(duration))) {
            const int32_t code = comm.ReadTap();
            // Busy counts as no data yet and the loop goes on; any other nonzero code ends the
            // capture with status 1.
            if (code != 0 && code != link::ToInt(link::TCode::Busy)) {
              std::cerr << "tarvio: " << link::ErrorText(code) << "\n";
              rc = 1;
              break;
            }
            if (!comm.Tap().Data().empty()) {
              // The time is read before TakeAll takes the data.
              const double days = comm.Tap().TimeOfPosition(1);
              const std::string data = comm.Tap().TakeAll();
              // Only the fraction of the day is kept; e.g. 0.6 day gives 51840 s, so h=14,
              // m=864%60=24 and s=0, printed as 14:24:00.000.
              const double secondsOfDay = (days - static_cast<int64_t>(days)) * 86400.0;
              const int h = static_cast<int>(secondsOfDay / 3600), m = static_cast<int>(secondsOfDay / 60) % 60;
              const double s = secondsOfDay - h * 3600 - m * 60;
              std::string text;
              if (hex) {
                // "XX " plus the terminator fills the four bytes.
                char b[4];
                for (unsigned char c : data) {
                  std::snprintf(b, sizeof b, "%.2X ", c);
                  text += b;
                }
              } else {
                text = Escaped(data);
              }
              // %06.3f pads the seconds to two digits before the point, e.g. 05.250.
              std::printf("%.2d:%.2d:%06.3f  %s\n", h, m, s, text.c_str());
              // Flushed at once, so a pipe reader sees each chunk as it is captured.
              std::fflush(stdout);
            }
            // The 20 ms pause keeps the loop from polling the port without rest.
            core::SleepMs(20);
          }
        }
        // Reached after both the channel and the byte capture, including an error break.
        comm.Disconnect();
        return rc;
      };
    });
  }
}

}  // namespace tarvio::app
