// tarvio-sim: serves simulated instruments on a pseudo-terminal until
// stopped, for trying the program and its tests without hardware.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "sim/Conversation.h"
#include "sim/RtcLog.h"
#include "sim/SimLine.h"
#include "sim/gpib/Service.h"
#include "sim/StopSignals.h"

namespace {

// --gpib: the bench behind the connector sockets until stopped. Prints the
// socket folder (and the TCP port) on stdout once it serves.
int ServeGpib(const std::string& folder, int tcpPort) {
  using namespace tarvio::sim;
  // Declared before the bench and the service, so it is destroyed after them, and it exists before
  // the service starts.
  const TStopSignals stopSignals;
  gpib::TBench bench;
  gpib::TConnectorService service(bench);
  // Start returns 0 on success and otherwise an errno value, which strerror turns into the
  // message.
  if (const int e = service.Start(folder, tcpPort)) {
    std::cerr << "tarvio-sim: cannot serve the GPIB connector in " << service.Folder() << ": " << std::strerror(e)
              << "\n";
    return 1;
  }
  std::cout << service.Folder() << std::endl;
  // A negative port means TCP serving was not asked for; with --gpib-tcp 0 this prints the port
  // the service reports.
  if (service.TcpPort() >= 0) std::cout << "tcp 127.0.0.1:" << service.TcpPort() << std::endl;
  // Every address other than kMeterAddress is reported as the source.
  for (int a : bench.Addresses())
    std::cerr << "address " << a << ": " << (a == gpib::kMeterAddress ? "meter" : "source") << "\n";
  // With -1 the wait has no timeout, so Stop runs only after a stop signal.
  stopSignals.Wait(std::chrono::milliseconds(-1));
  service.Stop();
  return 0;
}

}  // namespace

// Parses the options, then either hands off entirely to the GPIB service or builds a simulated
// line of instruments, starts it, keeps it busy or idle until a stop signal, and stops it. Exit
// status 2 marks bad usage or input that cannot be loaded, 1 a line that cannot be opened.
int main(int argc, char** argv) {
  using namespace tarvio::sim;
  CLI::App cli{"tarvio-sim: simulated QX instruments on a pseudo-terminal"};
  std::vector<std::string> profiles;
  std::vector<int> addresses;
  std::vector<std::string> states;
  std::string link, fault, transcript;
  bool pace = false;
  std::string traffic;
  // The range check on --every keeps the period at 1 ms or more, so the traffic loop below always
  // waits.
  uint32_t everyMs = 1000;
  cli.add_option("--profile", profiles, "Instrument profile (name or .prof file); repeat for a multi-drop line");
  cli.add_option("--traffic", traffic,
                 "Foreign traffic to put on the line (escaped: \\r \\n \\t \\\\ \\xHH), for tapping");
  cli.add_option("--every", everyMs, "Traffic period in ms")->check(CLI::Range(1, 3600000));
  cli.add_option("--address", addresses, "Address of each instrument (default: the profile's)")
      ->check(CLI::Range(0, 98));
  cli.add_option("--state", states,
                 "Keep what is stored in the instrument in this file (one per --profile, in order); "
                 "the next run reads it back");
  cli.add_option("--link", link, "Make this path a symbolic link to the line");
  cli.add_flag("--pace", pace, "Deliver every byte at the rate the program set (10 or 11 bits per byte), and let the program pause around sending as on a real line (an unpaced line tells it that no pauses are needed)");
  cli.add_option("--fault", fault,
                 "Faults: KIND[=MS][@COMMAND][*COUNT],... with KIND silence, question, wrong-first, short, "
                 "corrupt, garble, delay, gap, bad-crc; or random=SEED[/PERCENT]");
  cli.add_option("--transcript", transcript, "Write the bytes on the wire with their times to this file");
  std::string rtcCsv, conversation;
  cli.add_option("--conversation", conversation,
                 "Play a scripted conversation of two other devices (name or .conv file), for tapping");
  cli.add_option("--rtc-csv", rtcCsv, "Write the first instrument's RTC data log (profile line rtc) as CSV to this file");
  std::string chip, flash;
  bool secondChip = false;
  cli.add_option("--chip", chip, "The first instrument's processor and its boot loaders: atmel, nec, nec-native; "
                                 "with -empty (atmel-empty) in its factory state")
      ->check(CLI::IsMember({"atmel", "atmel-empty", "nec", "nec-empty", "nec-native", "nec-native-empty"}));
  cli.add_option("--flash", flash, "Keep the processor's flash image in this file (raw bytes; FILE.state beside it)");
  cli.add_flag("--second-chip", secondChip, "An ATMEL chip behind the main one (the secondary IAP switch)");
  bool gpib = false;
  std::string gpibDir;
  int gpibTcp = -1;
  cli.add_flag("--gpib", gpib,
               "Serve a GPIB bench through the device-connector protocol instead: a voltage source at "
               "address 5 and a meter at 7, a socket each in $XDG_RUNTIME_DIR/tarvio/DeviceConnector/Gpib0/");
  cli.add_option("--gpib-dir", gpibDir, "With --gpib: the folder of the sockets");
  cli.add_option("--gpib-tcp", gpibTcp, "With --gpib: also serve as a remote workstation on this loopback TCP port "
                                        "(0: any free port)")
      ->check(CLI::Range(0, 65535));
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // As the program: 0 after --help, 2 for any usage error.
    return cli.exit(e) == 0 ? 0 : 2;
  }
  // With --gpib every other option is ignored.
  if (gpib) return ServeGpib(gpibDir, gpibTcp);
  // Without an instrument or foreign traffic the line would carry nothing.
  if (profiles.empty() && traffic.empty() && conversation.empty()) {
    std::cerr << "tarvio-sim: give --profile (an instrument), --traffic or --conversation (foreign traffic)\n";
    return 2;
  }
  // Blocked before the line's thread starts, so only the loop below takes
  // them.
  const TStopSignals stopSignals;
  TSimLine line;
  std::optional<TConversation> script;
  try {
    for (size_t i = 0; i < profiles.size(); ++i)
      line.AddInstrument(LoadProfile(ProfileFileName(profiles[i])), i < addresses.size() ? addresses[i] : -1);
    // Checked after the instruments are added, so each state file has an instrument at its index.
    if (states.size() > profiles.size()) throw std::runtime_error("more --state files than --profile instruments");
    for (size_t i = 0; i < states.size(); ++i) line.Instruments()[i]->SetStateFile(states[i]);
    // Any exception while loading or parsing in this block ends the run with status 2 before the
    // line starts.
    if (!fault.empty()) line.Faults() = TFaultPlan::Parse(fault);
    if (!rtcCsv.empty()) WriteRtcCsv(line, rtcCsv);
    if (!conversation.empty()) script = TConversation::Load(ConversationFileName(conversation));
    // --chip applies only when there is a profile, and --flash and --second-chip only together
    // with --chip.
    if (!chip.empty() && !profiles.empty()) {
      TBootOptions boot = BootOptionsOf(chip);
      boot.flashFile = flash;
      boot.secondChip = secondChip;
      line.SetBootChip(std::make_shared<TBootChip>(boot));
    }
  } catch (const std::exception& e) {
    std::cerr << "tarvio-sim: " << e.what() << "\n";
    return 2;
  }
  if (const int e = line.Start({pace, transcript, link})) {
    // EEXIST from Start means the --link path is taken by something that is not a symbolic link.
    if (e == EEXIST) {
      std::cerr << "tarvio-sim: " << link << " exists and is not a symbolic link; it is left as it is\n";
      return 1;
    }
    std::cerr << "tarvio-sim: cannot open a pseudo-terminal: " << std::strerror(e) << "\n";
    return 1;
  }
  // One line on stdout with the path to open, so a test can read it; the instrument list goes to
  // stderr.
  std::cout << (link.empty() ? line.Path() : link) << std::endl;
  for (const auto& i : line.Instruments())
    std::cerr << "address " << int(i->Address()) << ": " << i->Profile().name << "\n";
  // Unescaped once; every round writes the same bytes.
  const std::string bytes = Unescape(traffic);
  if (script) {
    // The pause callback gives true once a stop signal arrived during the pause.
    script->Play(line, [&](std::chrono::milliseconds pause) { return stopSignals.Wait(pause) != 0; });
  } else if (bytes.empty()) {
    stopSignals.Wait(std::chrono::milliseconds(-1));
  } else {
    // Rounds keep a fixed period from start to start.
    const auto period = std::chrono::milliseconds(everyMs);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      line.WriteRaw(bytes);
      next += period;
      const auto now = std::chrono::steady_clock::now();
      // A round that overran its period does not cause catch-up rounds: writing 1500 ms with a
      // 1000 ms period sets next to now, so the next round starts at once.
      if (next < now) next = now;
      if (stopSignals.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(next - now))) break;
    }
  }
  line.Stop();
  // The flash image is saved only on a normal stop, after the line has stopped.
  if (line.BootChip()) line.BootChip()->Save();
  return 0;
}
