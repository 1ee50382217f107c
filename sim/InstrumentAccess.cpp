// The menu access control of a simulated instrument ("~99a7F" + four hex
// digits). The reply is four hex digits: the high byte the wrong codes
// counted so far, the low byte the verdict: 0..3 the level granted, 253
// blocked, 254 a code is needed (or the one given was wrong), 255 refused.
//   FFFF      asks and locks the menu: 254 (253 when blocked)
//   FFFE      the user menu, which needs no code: its level (255 when the
//             profile has none; 253 when blocked)
//   the code  grants the profile's level and clears the count
//   any other counts one wrong code; the third blocks the menu for good
//             (kept in the state file: delete it to unblock)
// A grant is answered with a count of 0. With "access-guard" the stores
// are refused while the menu is locked, and a grant lapses that many
// seconds after the last access query.
#include <cstdio>

#include "sim/Instrument.h"

namespace tarvio::sim {

namespace {

constexpr uint8_t kBlocked = 253;
constexpr uint8_t kCodeNeeded = 254;
constexpr uint8_t kRefused = 255;
constexpr int kTriesToBlock = 3;

bool HexWord(const std::string& text, uint16_t& value) {
  if (text.size() != 4) return false;
  unsigned v = 0;
  for (char c : text) {
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<unsigned>(d);
  }
  value = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

bool TInstrument::AccessAnswer(const std::string& command, std::optional<std::string>& reply) {
  if (profile_.accessCode < 0 || command.size() != 10 || command.compare(0, 6, "~99a7F") != 0) return false;
  uint16_t code = 0;
  if (!HexWord(command.substr(6), code)) {
    reply = "?";
    return true;
  }
  lastAccess_ = Clock::now();
  const bool blocked = wrongCodes_ >= kTriesToBlock;
  uint8_t verdict = kCodeNeeded;
  if (code == 0xFFFF) {
    grantedLevel_ = -1;
    verdict = blocked ? kBlocked : kCodeNeeded;
  } else if (blocked) {
    grantedLevel_ = -1;
    verdict = kBlocked;
  } else if (code == 0xFFFE) {
    grantedLevel_ = profile_.userMenuLevel;
    verdict = profile_.userMenuLevel < 0 ? kRefused : static_cast<uint8_t>(profile_.userMenuLevel);
  } else if (code == profile_.accessCode) {
    const bool counted = wrongCodes_ != 0;
    wrongCodes_ = 0;
    if (counted) SaveState();
    grantedLevel_ = profile_.accessLevel;
    verdict = profile_.accessLevel;
  } else {
    ++wrongCodes_;
    SaveState();
    grantedLevel_ = -1;
    verdict = wrongCodes_ >= kTriesToBlock ? kBlocked : kCodeNeeded;
  }
  const unsigned count = verdict <= 3 ? 0u : wrongCodes_;
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, ">%.2X%.2X", count & 0xFF, verdict);
  reply = buffer;
  return true;
}

// "~99a7EFF" answers the tables' protection; "~99a7E0N" (N 0..7) sets it
// and answers the new value; anything else is refused. Kept for the run.
bool TInstrument::TableAccessAnswer(const std::string& command, std::optional<std::string>& reply) {
  if (profile_.tableAccess < 0 || command.size() != 8 || command.compare(0, 6, "~99a7E") != 0) return false;
  uint16_t code = 0;
  if (!HexWord("00" + command.substr(6), code) || (code > 7 && code != 0xFF)) {
    reply = "?";
    return true;
  }
  if (tableAccess_ < 0) tableAccess_ = profile_.tableAccess;
  if (code != 0xFF) tableAccess_ = code;
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, ">%.4X", static_cast<unsigned>(tableAccess_));
  reply = buffer;
  return true;
}

bool TInstrument::MenuLocked() const {
  if (profile_.accessCode < 0 || profile_.accessGuardS < 0) return false;
  if (grantedLevel_ < 0) return true;
  return profile_.accessGuardS > 0 && Clock::now() - lastAccess_ > std::chrono::seconds(profile_.accessGuardS);
}

}  // namespace tarvio::sim
