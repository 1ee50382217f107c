// The line's and the instrument's side of the boot chip: bytes go to a
// running loader, and the instrument program's IAP switch and second flash
// phase reach the chip.
#include "sim/BootChip.h"
#include "sim/Instrument.h"
#include "sim/SimLine.h"

namespace tarvio::sim {

void TSimLine::SetBootChip(std::shared_ptr<TBootChip> chip) {
  bootChip_ = std::move(chip);
  if (!instruments_.empty()) instruments_.front()->SetBootChip(bootChip_);
}

bool TSimLine::ServeBootChip() {
  while (!rx_.empty()) {
    std::string reply;
    bool hold = false;
    const size_t used = bootChip_->Take(rx_, Line(), reply, hold);
    if (used == 0) return hold;
    const auto first = arrivals_.front();
    auto last = arrivals_[used - 1];
    const std::string frame = rx_.substr(0, used);
    Record(true, frame, options_.pace ? first - ByteTime() : first);
    rx_.erase(0, used);
    arrivals_.erase(arrivals_.begin(), arrivals_.begin() + static_cast<std::ptrdiff_t>(used));
    if (reply.empty()) continue;
    // Faults name a frame by the start of its text (":80" a program frame).
    if (const auto fault = faults_.Next(std::string(frame))) {
      if (fault->kind == TFaultKind::Silence) continue;
      if (fault->kind == TFaultKind::Corrupt) reply[reply.size() / 2] ^= 0x01;
      if (fault->kind == TFaultKind::Short) reply.resize(reply.size() / 2);
      if (fault->kind == TFaultKind::Delay) last += std::chrono::milliseconds(fault->ms);
    }
    Send(reply, 0, 0, last);
  }
  return false;
}

bool TInstrument::BootAnswer(const std::string& command, std::optional<std::string>& reply) {
  if (command.size() > 4 && (command.compare(0, 4, "~99@") == 0 || command.compare(0, 4, "~99&") == 0)) {
    reply = bootChip_->Iap(command, profile_.product);
    return true;
  }
  std::string text;
  if (bootChip_->Phase2Command(command, text)) {
    reply = text;
    return true;
  }
  return false;
}

}  // namespace tarvio::sim
