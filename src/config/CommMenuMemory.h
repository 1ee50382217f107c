// The menu memory of a connected instrument: every operation the menu
// reader needs goes to the one operation of the instrument connection that
// sends its command.
#pragma once

#include "config/MenuMemory.h"
#include "config/MenuReader.h"
#include "link/QXComm.h"

namespace tarvio::config {

class TCommMenuMemory : public TMenuMemory {
 public:
  explicit TCommMenuMemory(link::TQXComm& comm) : comm_(comm) {}
  link::TQXComm& Comm() { return comm_; }

  uint32_t Capabilities() const override { return comm_.Capabilities(); }
  void SetCapabilities(uint32_t caps) override { comm_.SetCapabilities(caps); }
  uint32_t FamilyCapabilities() const override { return link::TQXComm::FamilyCapabilities(comm_.Identification()); }
  // The connection runs the basic-data step and keeps what it learnt.
  link::TInstrumentModel& Model() override { return comm_.LentModel(); }
  void RunBasicDataStep() override { comm_.InitBasicData(); }

  bool Query(uint8_t code, uint16_t& value) override;
  int32_t ReadBasicConfigText(std::string& reply) override { return comm_.Items().Read("1Z", reply, false); }
  void StartChecksumMode() override { comm_.StartChecksumMode(); }
  void ProbeTurbo() override { comm_.ProbeTurbo(); }

  uint8_t BlockByte(std::string& cache, int offset, int countPerRead, int type, uint16_t base) override;
  uint8_t ReadByte0(uint16_t address) override { return comm_.Memory().ReadByte0(address); }
  uint8_t ReadByteE(uint16_t address) override { return comm_.Memory().ReadByteE(address); }
  uint8_t ReadByteF(uint16_t address) override { return comm_.Memory().ReadByteF(address); }
  bool WriteByteE(uint16_t address, uint8_t value) override { return comm_.Memory().WriteByte('e', address, value); }
  bool WriteByteF(uint16_t address, uint8_t value) override { return comm_.Memory().WriteByteF(address, value); }

  void PreFunction(int itemIndex, bool longWait) override;
  bool PostFunction(int itemIndex, int mode, bool raiseOnFail) override;
  bool ItemAvailable(uint8_t condition) override { return comm_.Memory().ItemAvailable(condition); }
  void ForgetConditions(int highest) override { comm_.Memory().ForgetConditions(highest); }
  void HoldTurbo(bool on) override { comm_.HoldTurbo(on); }
  // After a restore the instrument starts afresh: connects again at its
  // reconnection address and base rate (raises when it does not answer).
  void Reconnect() override;

 private:
  link::TQXComm& comm_;
};

// After connecting: the reader takes the identification, forgets what it
// knew and runs the basic step.
void StartMenuReading(TMenuReader& reader, TCommMenuMemory& memory);

}  // namespace tarvio::config
