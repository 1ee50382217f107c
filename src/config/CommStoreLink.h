// Storing over an instrument connection: the acknowledged work-area
// writes, table commands, fast-save and following a new address or rate.
#pragma once

#include "config/Storing.h"
#include "link/QXComm.h"

namespace tarvio::config {

class TCommStoreLink : public TStoreLink {
 public:
  explicit TCommStoreLink(link::TQXComm& comm) : comm_(comm) {}

  bool WriteWorkByte(uint16_t address, uint8_t value) override;
  void ResyncWork(uint16_t address) override;
  bool SendCommand(const std::string& command, std::string& reply) override;
  bool SetFastSave(bool on) override { return comm_.Memory().SetFastSave(on, !on); }
  uint8_t Address() const override { return comm_.Address(); }
  uint32_t Rate() const override { return comm_.Rate(); }
  bool FollowAddress(uint8_t address) override;
  bool FollowRate(uint32_t rate) override;
  void HoldTurbo(bool on) override { comm_.HoldTurbo(on); }

 private:
  // Connects again with one parameter changed and runs the basic-data step.
  bool Reconnect(uint32_t rate, uint8_t address);

  link::TQXComm& comm_;
};

}  // namespace tarvio::config
