#include "config/CommMenuMemory.h"

#include <cstdio>
#include <cstdlib>

#include "core/Errors.h"

namespace tarvio::config {

bool TCommMenuMemory::Query(uint8_t code, uint16_t& value) {
  // A refusal is an answer; a failed transaction raises.
  return comm_.QueryParameter(code, value);
}

uint8_t TCommMenuMemory::BlockByte(std::string& cache, int offset, int countPerRead, int type, uint16_t base) {
  // A negative offset comes from a bad table entry: the connection reports
  // it as out of range like any other offset it cannot read.
  const uint32_t at = offset < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(offset);
  return comm_.Memory().BlockByte(cache, at, static_cast<uint32_t>(countPerRead < 0 ? 0 : countPerRead), type, base);
}

void TCommMenuMemory::PreFunction(int itemIndex, bool longWait) {
  comm_.Memory().PreFunction(static_cast<uint32_t>(itemIndex), longWait);
}

bool TCommMenuMemory::PostFunction(int itemIndex, int mode, bool raiseOnFail) {
  return comm_.Memory().PostFunction(static_cast<uint32_t>(itemIndex), mode, raiseOnFail);
}

void TCommMenuMemory::Reconnect() {
  if (!comm_.HasPort()) return;
  const std::string port = comm_.PortName();
  const uint8_t cable = comm_.CableVersion();
  const bool noTurbo = link::TQXComm::FamilyCapabilities(comm_.Identification()) & link::cap::NoTurbo;
  const auto mode = noTurbo ? link::TDeviceMode::Standard : comm_.Mode();
  const uint8_t address = noTurbo ? link::TQXComm::kUniversalAddress : comm_.GetReconnectAddress();
  if (comm_.Connect(port, noTurbo ? 115200 : 9600, true, cable, address, mode) != 0)
    throw core::EQXError(comm_.LastError(), 1, -1);
}

void StartMenuReading(TMenuReader& reader, TCommMenuMemory& memory) {
  reader.SetIdentification(memory.Comm().Identification());
  reader.Connected();
}

}  // namespace tarvio::config
