// tarvio send: one command transaction with an instrument.
#include <charconv>
#include <cstdio>
#include <iostream>

#include "app/Commands.h"
#include "app/LinkOptions.h"
#include "core/AppInfo.h"
#include "core/Log.h"
#include "link/QXComm.h"

namespace tarvio::app {

namespace {

// Attaches a connection to the port of the options; prints the error and
// returns its code on failure.
int32_t Attach(link::TQXComm& comm, const TLinkOptions& o) {
  // ResolvePortOrPrint has already printed the reason when it returns empty, so only the
  // OpenFailed code is returned here.
  const std::string port = ResolvePortOrPrint(o.port);
  if (port.empty()) return link::ToInt(link::TCode::OpenFailed);
  const int32_t code = comm.AttachPort(port, o.baud, static_cast<uint8_t>(o.address),
                                       o.modbus ? link::TDeviceMode::Modbus : link::TDeviceMode::Standard,
                                       StopBitsOf(o.stopBits), ParityOf(o.parity));
  // The message names the port as the user gave it, not the resolved device path.
  if (code != 0) PrintLinkError(o.port, code, o.port + ": " + link::ErrorText(code));
  return code;
}

// A reply length: the whole text a decimal number 1 to 8192.
bool ParseReplyLength(const std::string& text, int32_t& length) {
  // from_chars must consume the whole text: "12" gives 12, while "12x", " 12", "+12", "0" and
  // "9000" are rejected.
  int32_t v = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end || v < 1 || v > 8192) return false;
  length = v;
  return true;
}

// Control bytes, bytes from 127 up, and the backslash itself become escapes, so an escape cannot
// be mistaken for typed text; the bytes a, backslash, b, CR print as a\x5Cb\r.
std::string Printable(const std::string& bytes) {
  std::string out;
  char b[8];
  for (unsigned char c : bytes) {
    if (c >= 32 && c < 127 && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      // Eight bytes hold the longest escape, \xNN, with its terminator.
      std::snprintf(b, sizeof b, c == '\r' ? "\\r" : "\\x%.2X", c);
      out += b;
    }
  }
  return out;
}

}  // namespace

void RegisterLinkCommands(CLI::App& app, TAction& action) {
  auto* cmd = app.add_subcommand("send", "Send one command to an instrument and print its reply");
  static TLinkOptions link;
  static std::string reply = "cr", command;
  static bool checked = false, verbose = false;
  static uint32_t timeoutMs = 0;
  AddLinkOptions(cmd, link, true);
  cmd->add_option("--reply", reply, "Expected reply: a length with the CR, cr (up to the CR) or none")
      ->capture_default_str();
  cmd->add_flag("--checked", checked, "Confirm the command with the running checksum");
  cmd->add_option("--timeout", timeoutMs, "Reply deadline in ms (0 = the channel's default)");
  cmd->add_flag("-v,--verbose", verbose, "Also print the bytes sent and received");
  cmd->add_option("COMMAND", command, "Command template, such as ~99I (99 becomes the address)")->required();
  cmd->callback([&action] {
    action = [] {
      // -1 reads the reply up to the CR, 0 expects no reply, and any other value is the parsed
      // length.
      int32_t expected = -1;
      if (reply == "none") expected = 0;
      else if (reply != "cr" && !ParseReplyLength(reply, expected)) {
        std::cerr << "tarvio: --reply must be a length 1 to 8192, cr or none, not \"" << reply << "\"\n";
        return kExitUsage;
      }
      link::TQXComm comm;
      if (Attach(comm, link) != 0) return kExitFailed;
      // Framing is tried before anything is sent, so a bad template is rejected with kExitUsage;
      // this frame is discarded, and one is built again for --verbose.
      if (std::string frame; !comm.BuildFrame(command, frame)) {
        std::cerr << "tarvio: the command \"" << Printable(command)
                  << "\" cannot be framed: it needs '~' or '#', the address and a command (and at most 255 "
                     "characters in MODBUS mode)\n";
        return kExitUsage;
      }
      if (verbose) {
        core::App().AddRunFlags(core::CommFlag::TraceAll);
        // Keeps only data-dump lines. The second field is read as up to eight hex digits of log
        // kinds, DumpSent picks the sent or received label, and line ends of the message are
        // stripped.
        core::EventLog().SetSink([](const std::string& line) {
          // "time;kinds;source;message": data dumps are shown.
          const size_t k = line.find(';'), s = line.find(';', k + 1), m = line.find(';', s + 1);
          if (k == std::string::npos || s == std::string::npos || m == std::string::npos) return;
          const uint32_t kinds = static_cast<uint32_t>(std::stoul(line.substr(k + 1, 8), nullptr, 16));
          if (!(kinds & core::LogKind::DataDump)) return;
          std::string message = line.substr(m + 1);
          while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
          std::cerr << ((kinds & core::LogKind::DumpSent) ? "sent:     " : "received: ") << message << "\n";
        });
        std::string frame;
        if (comm.BuildFrame(command, frame)) std::cerr << "frame:    " << Printable(frame) << "\n";
      }
      // text carries the command template in and the reply out.
      std::string text = command;
      int32_t code = 0;
      if (checked) {
        // The checksum mode is started before the checked transaction that relies on it.
        comm.StartChecksumMode();
        code = comm.TransactChecked(text, expected, 0, timeoutMs);
      } else {
        code = comm.Transact(text, expected, 0, timeoutMs);
      }
      // The sink is dropped right after the transaction, so later log lines are not printed as
      // dumps.
      core::EventLog().SetSink(nullptr);
      if (code != 0) {
        std::cerr << "tarvio: " << link::ErrorText(code) << "\n";
        // Whatever reply arrived is shown even on failure.
        if (!text.empty()) std::cerr << "reply: " << Printable(text) << "\n";
        return 1;
      }
      // With --reply none, there is no reply to print.
      if (expected != 0) std::cout << Printable(text) << "\n";
      return 0;
    };
  });
}

}  // namespace tarvio::app
