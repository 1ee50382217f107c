// tarvio dio: read and set the ports of a digital I/O card from the command
// line (the bench's relays and inputs), through the same adapter and
// backends as the scripts' card statements.
#include <bitset>
#include <charconv>
#include <cstdio>
#include <iostream>

#include "app/Commands.h"
#include "app/NumberArg.h"
#include "devices/DigitalIo.h"
#include "sim/DioCard.h"

namespace tarvio::app {

namespace {

// The parsed options of one dio subcommand. Each subcommand keeps a static instance, because its
// action runs after parsing and reads the options then.
struct TDioOptions {
  int32_t device = 0;
  std::string portText = "0";
  std::string card;  // the card name; empty: TARVIO_DIO<N>, else comedi
};

// The port option is left out for info, which reads no port.
void AddDioOptions(CLI::App* cmd, TDioOptions& o, bool port = true) {
  cmd->add_option("--device", o.device, "Device number of the card (comedi: /dev/comediN)")->capture_default_str();
  if (port) cmd->add_option("--port", o.portText, "8-bit port (decimal, or hexadecimal after 0x)")->capture_default_str();
  cmd->add_option("--card", o.card,
                  "The card's backend: comedi, comedi:/dev/FILE or sim:card[,loopback][,state=FILE] (default: the "
                  "environment's TARVIO_DIO<N> for device N, else comedi)");
}

// Accepts 0 to max through ParseNumber. On failure it prints the usage message with the option
// named by what, and the callers then end with kExitUsage.
bool UsageNumber(const std::string& text, uint32_t max, uint32_t& value, const char* what) {
  if (ParseNumber(text, max, value)) return true;
  std::cerr << "tarvio: " << what << " must be 0 to " << max << " (decimal, or hexadecimal after 0x), not \"" << text
            << "\"\n";
  return false;
}

// Prints the byte three ways; for example, 5 on port 1 gives "port 1: 0x05 (5, bits 00000101)".
void PrintByte(uint32_t port, uint8_t value) {
  std::printf("port %u: 0x%02X (%u, bits %s)\n", port, value, value, std::bitset<8>(value).to_string().c_str());
}

// The card of the options, opened; a message and nullptr when it cannot be had.
std::unique_ptr<devices::TDioCard> OpenOrPrint(const TDioOptions& o) {
  try {
    // An empty --card falls back to the name DioCardName gives for the device number. Only
    // EDioError is turned into a message here; other exceptions pass on.
    return devices::OpenDioCard(o.device, o.card.empty() ? devices::DioCardName(o.device) : o.card);
  } catch (const devices::EDioError& e) {
    std::cerr << "tarvio: " << e.what() << "\n";
    return nullptr;
  }
}

}  // namespace

void RegisterDioCommands(CLI::App& app, TAction& action) {
  // "sim:card" card names name the simulated card, for every command and script.
  sim::RegisterSimDio();
  auto* dio = app.add_subcommand("dio", "Read and set the ports of a digital I/O card");
  // One subcommand must follow: "dio" alone is refused by the parser.
  dio->require_subcommand(1);

  auto* info = dio->add_subcommand("info", "Print the card's backend, board and ports");
  // Static so it outlives this function: the callback only stores an action that captures nothing,
  // and the card is opened when that action runs.
  static TDioOptions infoOptions;
  AddDioOptions(info, infoOptions, false);
  info->callback([&action] {
    action = [] {
      auto card = OpenOrPrint(infoOptions);
      if (!card) return kExitFailed;
      const auto& f = card->Features();
      std::printf("device:       %d\nbackend:      %s\nboard:        %s\ninput ports:  %u\noutput ports: %u\n",
                  infoOptions.device,
                  (infoOptions.card.empty() ? devices::DioCardName(infoOptions.device) : infoOptions.card).c_str(),
                  f.board.c_str(), unsigned(f.inputPorts), unsigned(f.outputPorts));
      return kExitOk;
    };
  });

  auto* read = dio->add_subcommand("read", "Print a port's byte: its inputs, or with --outputs what its outputs hold");
  static TDioOptions readOptions;
  static bool outputs = false;
  AddDioOptions(read, readOptions);
  read->add_flag("--outputs", outputs, "Read what the output port holds (ports 0 and 1) instead of the inputs");
  read->callback([&action] {
    action = [] {
      uint32_t port = 0;
      // The port's upper bound comes from the card class's constants, before any card is opened:
      // the output limit with --outputs, else the input limit. A bad port ends with kExitUsage
      // without touching the card.
      if (!UsageNumber(readOptions.portText, outputs ? devices::TDioCard::kOutputPorts - 1 : devices::TDioCard::kInputPorts - 1,
                       port, "--port"))
        return kExitUsage;
      auto card = OpenOrPrint(readOptions);
      if (!card) return kExitFailed;
      try {
        if (outputs) {
          // The class limit can exceed what this card has, so the card's own output count is
          // checked as well.
          if (port >= card->Features().outputPorts) {
            std::cerr << "tarvio: the card has no output port " << port << "\n";
            return kExitFailed;
          }
          // The card's current outputs are taken first, so Shadow reports them rather than a
          // shadow this process never wrote.
          card->AdoptOutputs();
          PrintByte(port, card->Shadow(uint8_t(port)));
        } else {
          // Only the low eight bits of the read value are printed.
          PrintByte(port, uint8_t(card->ReadPortByte(int32_t(port))));
        }
      } catch (const devices::EDioError& e) {
        std::cerr << "tarvio: " << e.what() << "\n";
        return kExitFailed;
      }
      return kExitOk;
    };
  });

  auto* write = dio->add_subcommand(
      "write", "Set the bits of --mask of an output port to those of VALUE; the port's other bits keep what they hold");
  static TDioOptions writeOptions;
  static std::string maskText = "0xFF", valueText;
  AddDioOptions(write, writeOptions);
  write->add_option("--mask", maskText, "The bits to set (decimal, or hexadecimal after 0x)")->capture_default_str();
  write->add_option("VALUE", valueText, "The byte (decimal, or hexadecimal after 0x)")->required();
  write->callback([&action] {
    action = [] {
      uint32_t port = 0, mask = 0, value = 0;
      // The checks short-circuit, so only the first bad number is reported. Port, mask and value
      // must each fit a byte, and the port must also be below the output-port count.
      if (!UsageNumber(writeOptions.portText, devices::TDioCard::kOutputPorts - 1, port, "--port (an output port)") ||
          !UsageNumber(maskText, 255, mask, "--mask") || !UsageNumber(valueText, 255, value, "VALUE"))
        return kExitUsage;
      auto card = OpenOrPrint(writeOptions);
      if (!card) return kExitFailed;
      try {
        // This program starts with no shadow of its own: the card's outputs
        // are taken first, so the bits outside the mask keep their state.
        if (mask != 0xFF) card->AdoptOutputs();
        card->WritePortByte(int32_t(port), uint8_t(mask), uint8_t(value));
      } catch (const devices::EDioError& e) {
        std::cerr << "tarvio: " << e.what() << "\n";
        return kExitFailed;
      }
      // The byte printed is the card's shadow for the port after the write.
      PrintByte(port, card->Shadow(uint8_t(port)));
      return kExitOk;
    };
  });
}

}  // namespace tarvio::app
