// `tarvio gpib`: GPIB instruments from the command line, for bench work:
// the listeners on board 0 (or the connector sockets of this computer) and
// one message to an instrument with its answer.
#include <sys/stat.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/Commands.h"
#include "core/Errors.h"
#include "devices/Gpib.h"

namespace tarvio::app {

namespace {

// The time between two reads while an answer is awaited.
constexpr int kPollMs = 50;

// The library's load result as an error text; empty when it is loaded.
std::string LibraryProblem() { return devices::GpibLibraryProblem(); }

// The answer of a query within the time; empty when none came.
std::string Answer(devices::TGpibDevice& device, int timeoutMs) {
  // Reads every kPollMs until a reply comes or the next wait would pass the timeout. With 1000 ms
  // it reads at 0, 50, …, 1000 ms, 21 reads in all; with 0 it reads once.
  for (int elapsed = 0;; elapsed += kPollMs) {
    std::string reply = device.Read();
    if (!reply.empty() || elapsed + kPollMs > timeoutMs) return reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

// A silent instrument shows "-" after 500 ms. An exception's text is shown in parentheses, so the
// listing goes on to the next address.
std::string Identify(devices::TGpibDevice& device) {
  try {
    device.Send("*IDN?");
    const std::string idn = Answer(device, 500);
    return idn.empty() ? "-" : idn;
  } catch (const std::exception& e) {
    return std::string("(") + e.what() + ")";
  }
}

int ListDirect() {
  if (const std::string problem = LibraryProblem(); !problem.empty()) {
    std::cerr << "tarvio: " << problem << "\n";
    return kExitFailed;
  }
  // The listeners come from the bus's single instance; each is opened and asked for *IDN? in turn.
  const auto& listeners = devices::TGpibBus::Instance().Listeners();
  if (listeners.empty()) std::cout << "No listeners on GPIB board 0.\n";
  for (int address : listeners) {
    devices::TGpibDevice device(address, false);
    // An Open failure is not caught here. If it is an EQXError, the list action's handler prints
    // it and the listing ends.
    device.Open(false);
    std::cout << address << "  " << Identify(device) << "\n";
  }
  return kExitOk;
}

int ListConnectors() {
  const std::string folder = devices::ConnectorFolder();
  DIR* dir = ::opendir(folder.c_str());
  std::vector<int> indexes;
  if (dir) {
    while (const dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      // Only entries whose whole name is a decimal 0 to 99 and which are sockets count. ".", ".."
      // and names such as "3a" fail the end check.
      const long index = std::strtol(e->d_name, &end, 10);
      struct stat st {};
      if (e->d_name[0] && *end == 0 && index >= 0 && index < 100 &&
          ::stat((folder + e->d_name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        indexes.push_back(int(index));
    }
    ::closedir(dir);
  }
  // readdir returns entries in no set order, so the indexes are sorted before they are listed.
  std::sort(indexes.begin(), indexes.end());
  if (indexes.empty()) std::cout << "No device-connector sockets in " << folder << "\n";
  for (int index : indexes) {
    // The connector flag is set and the site is default-built, so the index is taken as one at
    // this computer's service.
    devices::TGpibDevice device(index, true, devices::TGpibSite{});
    try {
      device.Open(false);
      std::cout << index << "  " << Identify(device) << "\n";
    } catch (const std::exception& e) {
      std::cout << index << "  (" << e.what() << ")\n";
    }
  }
  return kExitOk;
}

}  // namespace

void RegisterGpibCommands(CLI::App& app, TAction& action) {
  auto* gpib = app.add_subcommand("gpib", "GPIB instruments: on board 0 through linux-gpib (TARVIO_LIBGPIB names "
                                          "the library) or through a device-connector service");
  gpib->require_subcommand(1);

  static bool listConnector = false;
  auto* list = gpib->add_subcommand("list", "List the listeners on board 0 with their *IDN? answers");
  list->add_flag("--connector", listConnector, "List the device-connector sockets of this computer instead");
  list->callback([&action] {
    action = [] {
      try {
        return listConnector ? ListConnectors() : ListDirect();
      } catch (const core::EQXError& e) {
        std::cerr << "tarvio: " << e.what() << "\n";
        return kExitFailed;
      }
    };
  });

  // Static because the send action reads them after parsing.
  static int address = 0, timeoutMs = 1000;
  static bool connector = false;
  static std::string text;
  auto* send = gpib->add_subcommand(
      "send", "Send TEXT to an instrument; a query (TEXT holds '?') prints the answer. The instrument is not reset");
  send->add_option("--address", address,
                   "Address: 0-30 on board 0; with --connector the index at this computer's service; above 100 "
                   "the workstation (Address div 100) and index (Address mod 100) of a remote service")
      ->required()
      ->check(CLI::Range(0, 9999));
  send->add_flag("--connector", connector, "Through this computer's device-connector service");
  send->add_option("--timeout", timeoutMs, "How long a query waits for its answer (ms)")
      ->capture_default_str()
      ->check(CLI::Range(0, 600000));
  send->add_option("TEXT", text, "The message, e.g. \"MEAS:VOLT?\"")->required();
  send->callback([&action] {
    action = [] {
      // The linux-gpib library is needed only on the direct path: no --connector and an address of
      // 100 or less. Other addresses skip this check.
      const bool direct = !connector && address <= 100;
      if (direct) {
        if (const std::string problem = LibraryProblem(); !problem.empty()) {
          std::cerr << "tarvio: " << problem << "\n";
          return kExitFailed;
        }
      }
      try {
        devices::TGpibDevice device(address, connector);
        device.Open(false);
        device.Send(text);
        // Any '?' in the text makes it a query; otherwise nothing is read back and the command
        // ends after the send.
        if (text.find('?') == std::string::npos) return kExitOk;
        const std::string reply = Answer(device, timeoutMs);
        if (reply.empty()) {
          std::cerr << "tarvio: no answer from the GPIB device at address " << address << " within " << timeoutMs
                    << " ms\n";
          return kExitFailed;
        }
        std::cout << reply << "\n";
        return kExitOk;
      } catch (const core::EQXError& e) {
        std::cerr << "tarvio: " << e.what() << "\n";
        return kExitFailed;
      }
    };
  });
}

}  // namespace tarvio::app
