/*
 * Answers the command strings a simulated instrument receives, keeping its memory banks, selected
 * item, rate and silence state between calls. Respond takes the instrument's mutex and calls
 * Answer, which offers the command to a chain of handler methods in a fixed order. Some handlers
 * are tried only when bootChip_, menu_ or rtc_ is set, and the first to claim the command wins.
 * After the chain come the profile's canned replies, the built-in turbo, memory, identification,
 * parameter and item commands, and "?" for anything else.
 */
#include "sim/Instrument.h"

#include <algorithm>
#include <cstdio>

#include "core/Text.h"
#include "link/Hex.h"

namespace tarvio::sim {

namespace {

// Exactly two hexadecimal digits.
bool HexByte(std::string_view s, uint8_t& value) {
  int32_t v = 0;
  // The size check rejects extra characters, so "1A2" fails even though its first two digits are
  // hex.
  if (!link::HexField(s, 0, 2, v) || s.size() != 2) return false;
  value = static_cast<uint8_t>(v);
  return true;
}

}  // namespace

void TInstrument::CountBytes(const std::string& bytes) {
  // checkRun_ keeps an XOR of all bytes in its high byte and their sum mod 256 in its low byte,
  // carried across calls. "AB" from 0 gives 0x41^0x42 = 0x03 and 0x41+0x42 = 0x83, so 0x0383.
  uint8_t x = static_cast<uint8_t>(checkRun_ >> 8), s = static_cast<uint8_t>(checkRun_ & 0xFF);
  for (unsigned char b : bytes) {
    x ^= b;
    s = static_cast<uint8_t>(s + b);
  }
  checkRun_ = static_cast<uint16_t>(x << 8 | s);
}

TInstrument::TInstrument(TProfile profile, uint8_t address)
    : profile_(std::move(profile)), address_(address), start_(Clock::now()) {
  // Each bank is zeroed to 64 KiB first. The profile's bytes are written after LoadMenu and
  // LoadRtc, so they overwrite anything those put at the same address, and type & 3 keeps the bank
  // index within 0 to 3.
  for (auto& m : memory_) m.assign(0x10000, 0);
  LoadMenu();
  LoadRtc();
  for (const auto& [type, bytes] : profile_.memory)
    for (const auto& [a, b] : bytes) memory_[type & 3][a] = b;
  InitStore();
}

bool TInstrument::Hears(uint32_t lineRate) const {
  // While silent after a restart nothing is heard. Once turbo is set, only that exact rate is
  // heard; a base rate of 0 accepts any rate.
  if (Clock::now() < silentUntil_) return false;
  if (turboRate_ != 0) return lineRate == turboRate_;
  return baseRate_ == 0 || lineRate == baseRate_;
}

bool TInstrument::HasItem(const std::string& code) const {
  return profile_.items.count(code) || profile_.waves.count(code);
}

std::string TInstrument::ItemText(const std::string& code) const {
  if (const auto it = profile_.waves.find(code); it != profile_.waves.end()) {
    const double t = std::chrono::duration<double>(Clock::now() - start_).count();
    char buffer[64];
    // A wave is sampled at the seconds since construction, and only item "1X" has tare_
    // subtracted. A value of 12.5, tare 0.25, two decimals and unit "kg" give "0 12.25 kg".
    std::snprintf(buffer, sizeof buffer, "%.*f", it->second.decimals, it->second.At(t) - (code == "1X" ? tare_ : 0));
    std::string value = buffer;
    if (!it->second.unit.empty()) value += " " + it->second.unit;
    // The displayed value carries its status characters in front.
    return code == "1X" ? "0 " + value : value;
  }
  const auto it = profile_.items.find(code);
  // Waves take priority over fixed items with the same code; an unknown code gives an empty
  // string.
  return it == profile_.items.end() ? std::string() : it->second;
}

std::optional<std::string> TInstrument::Respond(const std::string& command) {
  std::lock_guard lock(mutex_);
  auto reply = Answer(command);
  // Only a bare "?" reply is turned into silence, so the other error replies still reach the line.
  if (reply && *reply == "?" && profile_.silentOnUnknown) return std::nullopt;
  return reply;
}

std::optional<std::string> TInstrument::Answer(const std::string& command) {
  // With a processor of its own the switch goes to its boot loaders.
  if (std::optional<std::string> reply; bootChip_ && BootAnswer(command, reply)) return reply;
  if (std::optional<std::string> reply; IapAnswer(command, reply)) return reply;
  if (std::optional<std::string> reply; PidAnswer(command, reply)) return reply;
  if (std::optional<std::string> reply; AccessAnswer(command, reply)) return reply;
  if (std::optional<std::string> reply; TableAccessAnswer(command, reply)) return reply;
  if (std::optional<std::string> reply; menu_ && StoreAnswer(command, reply)) return reply;
  if (auto it = profile_.replies.find(command); it != profile_.replies.end()) return it->second;
  if (std::optional<std::string> reply; menu_ && MenuAnswer(command, reply)) return reply;
  if (std::optional<std::string> reply; LinTableAnswer(command, reply)) return reply;
  if (std::optional<std::string> reply; rtc_ && RtcAnswer(command, reply)) return reply;
  if (std::optional<std::string> reply; TareAnswer(command, reply)) return reply;
  if (std::optional<std::string> reply; CalibrationAnswer(command, reply)) return reply;
  char buffer[64];
  // Turbo: "~99tXX" switches (no reply), "~99t8X" asks whether index X works.
  if (command.size() == 6 && command.compare(0, 4, "~99t") == 0) {
    uint8_t index = 0;
    if (!HexByte(command.substr(4), index)) return "?";
    // Index 2 maps to 0, so switching to it clears turboRate_ and Hears falls back to the base
    // rate. A query (bit 0x80) for index 2 answers "?". "~99t83" asks whether 115200 works, and a
    // switch to an unknown index is ignored without a reply.
    static constexpr uint32_t kRates[] = {76800, 38400, 0, 115200, 230400, 460800};
    const bool query = index & 0x80;
    index &= 0x7F;
    const bool known = index <= 5 && (index == 2 || std::find(profile_.turbo.begin(), profile_.turbo.end(),
                                                              index) != profile_.turbo.end());
    if (query) return known && index != 2 ? "!" + command.substr(4) : "?";
    if (known) turboRate_ = kRates[index];
    return std::nullopt;
  }
  // Memory: "~99R" AAAA TT [NN] reads, "~99W" AAAA VV TT writes.
  if (command.compare(0, 4, "~99R") == 0 && (command.size() == 10 || command.size() == 12)) {
    uint8_t hi = 0, lo = 0, type = 0, count = 1;
    if (!HexByte(command.substr(4, 2), hi) || !HexByte(command.substr(6, 2), lo) ||
        !HexByte(command.substr(8, 2), type) || type > 3 ||
        (command.size() == 12 && !HexByte(command.substr(10, 2), count)))
      return "?";
    // Without a count field one byte is read, and a count of 00 means 256. "~99R01000010" returns
    // '>' and 32 hex digits for bytes 0x0100 to 0x010F of type 0.
    const uint32_t n = command.size() == 12 && count == 0 ? 256 : count;
    const uint32_t address = static_cast<uint32_t>(hi) << 8 | lo;
    if (address + n > 0x10000) return "?";
    return ">" + core::HexBytes({reinterpret_cast<const char*>(memory_[type].data()) + address, n});
  }
  if (command.compare(0, 4, "~99W") == 0 && command.size() == 12) {
    uint8_t hi = 0, lo = 0, value = 0, type = 0;
    if (!HexByte(command.substr(4, 2), hi) || !HexByte(command.substr(6, 2), lo) ||
        !HexByte(command.substr(8, 2), value) || !HexByte(command.substr(10, 2), type) || type > 3)
      return "?";
    const uint16_t address = static_cast<uint16_t>(hi << 8 | lo);
    // Read-only ranges include both ends, and the reply echoes the written value.
    for (const auto& r : profile_.readOnly)
      if (r.type == type && address >= r.from && address <= r.to) return "?";
    memory_[type][address] = value;
    return "!" + command.substr(8, 2);
  }
  // Menu pre- and post-functions.
  if ((command.compare(0, 4, "~99p") == 0 || command.compare(0, 4, "~99o") == 0) &&
      (command.size() == 6 || command.size() == 8))
    return "!" + command.substr(command.size() - 2);  // 4 bytes with the CR, also for 16-bit items
  if (command == "~99S") {
    // Restart: silent for a while, then back at the base rate.
    silentUntil_ = Clock::now() + std::chrono::milliseconds(profile_.restartMs);
    grantedLevel_ = -1;  // a restarted instrument has its menu locked
    turboRate_ = 0;
    selectedItem_.clear();
    checkRun_ = 0;
    return std::nullopt;
  }
  if (command == "#992Y") {
    if (!profile_.validated) return "?";
    // Identification (20), product number at 22, the CRCs and the counter.
    std::snprintf(buffer, sizeof buffer, " %.4X %.4X %.4X", profile_.programCrc, profile_.dataCrc,
                  profile_.accessCounter);
    // Identification is cut to 20 characters but not padded, and the product is padded or cut to
    // exactly 9, before the three 4-digit hex fields.
    return ">" + profile_.identification.substr(0, 20) + (profile_.product + "         ").substr(0, 9) + buffer;
  }
  if (command == "#996X") {
    std::snprintf(buffer, sizeof buffer, ">%.2X", profile_.displayStatus);
    return std::string(buffer);
  }
  if (command == "#997W" || command == "#999W") {
    uint32_t channels = 0;
    const std::string config = ItemText("4X");
    // The channel count is the low byte of item "4X" read as hex, and at most 8 items are listed.
    // With "4X" = "3", the texts of "1x", "2x" and "3x" are joined by ';'.
    if (config.empty() || std::sscanf(config.c_str(), "%x", &channels) != 1 || (channels & 0xFF) == 0) return "?";
    std::string list;
    for (uint32_t i = 1; i <= std::min<uint32_t>(channels & 0xFF, 8); ++i)
      list += (i > 1 ? ";" : "") + ItemText(std::to_string(i) + "x");
    if (command == "#999W") {
      if (!profile_.validated) return "?";
      list += ";" + (profile_.product + "         ").substr(0, 9);
    }
    return ">" + list;
  }
  if (command == "~99I") return std::string(1, profile_.identAck) + profile_.identification;
  if (command == "~99V") return profile_.product.empty() ? "?" : ">" + profile_.product;
  if (command == "#996S") {
    // Reports the check value built up by CountBytes and starts a new run.
    std::snprintf(buffer, sizeof buffer, ">%.4X", checkRun_);
    checkRun_ = 0;
    return std::string(buffer);
  }
  if (command.size() == 6 && command.compare(0, 4, "~99a") == 0) {
    uint8_t index = 0;
    if (!HexByte(command.substr(4), index)) return "?";
    const auto it = profile_.params.find(index);
    if (it == profile_.params.end()) return "?";
    std::snprintf(buffer, sizeof buffer, ">%.4X", it->second);
    return std::string(buffer);
  }
  if (command == "#99") {
    if (!HasItem(selectedItem_)) return "?";
    return ">" + ItemText(selectedItem_);
  }
  // "#99CODE" selects and acknowledges an item; an unknown code answers "?" and keeps the previous
  // selection for "#99".
  if (command.size() > 3 && command.compare(0, 3, "#99") == 0) {
    const std::string code = command.substr(3);
    if (!HasItem(code)) return "?";
    selectedItem_ = code;
    return "!" + code;
  }
  return "?";
}

}  // namespace tarvio::sim
