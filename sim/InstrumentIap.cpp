// The instrument's side of the switch into the in-application programming
// (IAP) boot mode. The instrument accepts "~99@" (its own chip) or "~99&"
// (the chip behind it) followed by its product number with every byte
// complemented (255 - b), and "~99@" followed by the access code itself (the
// form sent to a chip in its factory state). "~99U" followed by nine
// characters stores a new product number. Once switched, the application no
// longer answers: the instrument waits in the named IAP state for its boot
// loader to take the line.
#include "sim/Instrument.h"

namespace tarvio::sim {

namespace {

constexpr const char* kIapAccessCode = "574130268";
constexpr size_t kProductChars = 9;

}  // namespace

TInstrument::TIapState TInstrument::IapState() const {
  std::lock_guard lock(mutex_);
  return iap_;
}

void TInstrument::SetIapState(TIapState state) {
  std::lock_guard lock(mutex_);
  iap_ = state;
}

bool TInstrument::IapAnswer(const std::string& command, std::optional<std::string>& reply) {
  if (iap_ != TIapState::Running) {
    reply.reset();  // the application is stopped; only a boot loader could answer
    return true;
  }
  // A fixed reply of the profile (a refusing instrument) wins.
  if (command.size() != 4 + kProductChars || profile_.replies.count(command)) return false;
  if (command.compare(0, 4, "~99U") == 0) {
    profile_.product = command.substr(4);
    reply = "!" + command.substr(command.size() - 2);
    return true;
  }
  const bool main = command.compare(0, 4, "~99@") == 0, secondary = command.compare(0, 4, "~99&") == 0;
  if (!main && !secondary) return false;
  const std::string code = command.substr(4);
  if (main && code == kIapAccessCode) {
    iap_ = TIapState::BlankForm;
    reply = "!00";
    return true;
  }
  std::string expected = (profile_.product + std::string(kProductChars, ' ')).substr(0, kProductChars);
  for (char& c : expected) c = static_cast<char>(255 - static_cast<unsigned char>(c));
  if (code != expected) {
    reply = "?00";
    return true;
  }
  iap_ = main ? TIapState::MainChip : TIapState::SecondChip;
  reply = "!00";
  return true;
}

}  // namespace tarvio::sim
