// One simulated instrument: answers commands from its profile and keeps the
// instrument's side of the running checksum.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/Profile.h"

namespace tarvio::sim {

class TInstrument {
 public:
  TInstrument(TProfile profile, uint8_t address) : profile_(std::move(profile)), address_(address) {}

  uint8_t Address() const { return address_; }
  const TProfile& Profile() const { return profile_; }

  // The reply text (without CR) to a command written with the address as
  // "99"; nullopt when the instrument stays silent.
  std::optional<std::string> Respond(const std::string& command);

  // Running checksum: every frame received and every reply sent count; the
  // query "#996S" returns the sum of the period that includes the query
  // frame and starts a new one.
  void CountBytes(const std::string& bytes);
  uint16_t CheckRun() const { return checkRun_; }

 private:
  TProfile profile_;
  uint8_t address_;
  std::string selectedItem_;
  uint16_t checkRun_ = 0;
};

}  // namespace tarvio::sim
