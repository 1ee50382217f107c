/*
 * Carries out the store link's operations over one instrument connection; following a new address
 * or rate connects again on the same port, cable and mode, then reruns the basic-data step.
 */
#include "config/CommStoreLink.h"

#include "core/Log.h"

namespace tarvio::config {

bool TCommStoreLink::WriteWorkByte(uint16_t address, uint8_t value) {
  return comm_.Memory().WriteWorkByte(address, value);
}

void TCommStoreLink::ResyncWork(uint16_t address) {
  comm_.Memory().ResyncWorkArea(address);
}

bool TCommStoreLink::SendCommand(const std::string& command, std::string& reply) {
  // The buffer goes in holding the command and comes back holding the answer; success is a zero
  // result.
  reply = command;
  return comm_.Transact(reply, 3) == 0;
}

bool TCommStoreLink::Reconnect(uint32_t rate, uint8_t address) {
  if (!comm_.HasPort()) return false;
  const std::string port = comm_.PortName();
  const uint8_t cable = comm_.CableVersion();
  const link::TDeviceMode mode = comm_.Mode();
  if (comm_.Connect(port, rate, true, cable, address, mode) != 0) return false;
  comm_.InitBasicData();
  return true;
}

bool TCommStoreLink::FollowAddress(uint8_t address) {
  comm_.LogLink("Following the new device address " + std::to_string(address), 0);
  return Reconnect(comm_.Rate(), address);
}

bool TCommStoreLink::FollowRate(uint32_t rate) {
  comm_.LogLink("Following the new baud rate " + std::to_string(rate), 0);
  return Reconnect(rate, comm_.Address());
}

}  // namespace tarvio::config
