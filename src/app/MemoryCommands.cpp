// tarvio mem: read or write an instrument's memory.
#include <charconv>
#include <cstdio>
#include <iostream>

#include "app/Commands.h"
#include "app/LinkOptions.h"
#include "app/NumberArg.h"
#include "core/Errors.h"
#include "link/QXComm.h"

namespace tarvio::app {

namespace {

// Memory type: 0 to 3, or the symbolic e and f.
bool ParseType(const std::string& text, int& type) {
  // "e" and "f" are passed on as their character codes, not mapped to 0 to 3; any other text, such
  // as "4" or "00", is rejected.
  if (text == "e" || text == "f") {
    type = text[0];
    return true;
  }
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '3') {
    type = text[0] - '0';
    return true;
  }
  return false;
}

}  // namespace

void RegisterMemoryCommands(CLI::App& app, TAction& action) {
  auto* cmd = app.add_subcommand("mem", "Read or write an instrument's memory");
  static TLinkOptions link;
  static std::string operation, typeText, addressText, countText = "1", valueText;
  AddLinkOptions(cmd, link, false);
  cmd->add_option("OPERATION", operation, "read or write")->required()->check(CLI::IsMember({"read", "write"}));
  cmd->add_option("--type", typeText, "Memory type: 0, 1, 2, 3, or e and f as menus name them")->required();
  cmd->add_option("--addr", addressText, "Address (0x100 or 256)")->required();
  cmd->add_option("--count", countText, "Bytes to read (1 to 4096)");
  cmd->add_option("--value", valueText, "Byte to write (0 to 255)");
  cmd->callback([&action] {
    action = [] {
      int type = 0;
      uint32_t address = 0, count = 0, value = 0;
      if (!ParseType(typeText, type)) {
        std::cerr << "tarvio: --type must be 0, 1, 2, 3, e or f\n";
        // Every argument is checked before connecting; a bad one exits 2 and nothing is sent.
        return 2;
      }
      if (!ParseNumber(addressText, 0xFFFF, address)) {
        std::cerr << "tarvio: --addr must be an address 0 to 0xFFFF (decimal, or hexadecimal after 0x)\n";
        return 2;
      }
      // A read may not pass 0xFFFF: from 0xFFF0, 16 bytes end at 0xFFFF and are accepted, but 17
      // are not. The sum cannot overflow, since the address is at most 0xFFFF and the count at
      // most 4096.
      if (operation == "read" && (!ParseNumber(countText, 4096, count) || count == 0 || address + count > 0x10000)) {
        std::cerr << "tarvio: --count must be 1 to 4096 and stay below address 0x10000\n";
        return 2;
      }
      // A write needs --value; --count is ignored for it.
      if (operation == "write" && (valueText.empty() || !ParseNumber(valueText, 255, value))) {
        std::cerr << "tarvio: write needs --value 0 to 255\n";
        return 2;
      }
      link::TQXComm comm;
      if (!ConnectOrPrint(link, comm)) return 1;
      try {
        comm.InitBasicData();
        if (operation == "write") {
          if (!comm.Memory().WriteByte(type, static_cast<uint16_t>(address), static_cast<uint8_t>(value))) {
            std::cerr << "tarvio: the instrument refused the write\n";
            return 1;
          }
          std::printf("written\n");
          return 0;
        }
        std::string cache;
        // The same cache string goes to every ReadMemByte call along with the base address,
        // perRead and the byte's offset i. perRead is the count itself below 256 and 0 from 256
        // up.
        const uint32_t perRead = count >= 256 ? 0 : count;
        for (uint32_t row = 0; row < count; row += 16) {
          std::string text;
          // Each row holds 16 bytes and is labelled with the address of its first byte.
          std::printf("%.4X:", address + row);
          for (uint32_t i = row; i < row + 16 && i < count; ++i) {
            const uint8_t b = comm.Memory().ReadMemByte(type, static_cast<uint16_t>(address), perRead, cache, i);
            std::printf(" %.2X", b);
            text.push_back(b >= 32 && b < 127 ? static_cast<char>(b) : '.');
          }
          // A short last row is padded by three columns per missing byte so the text column lines
          // up: 5 bytes get 33 spaces.
          std::printf("%*s |%s|\n", static_cast<int>(3 * (16 - text.size())), "", text.c_str());
        }
      } catch (const link::EQXCommError& e) {
        std::cerr << "tarvio: " << e.what() << "\n";
        return 1;
      }
      return 0;
    };
  });
}

}  // namespace tarvio::app
