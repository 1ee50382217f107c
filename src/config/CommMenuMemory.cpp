#include "config/CommMenuMemory.h"

#include <cstdio>

namespace tarvio::config {

bool TCommMenuMemory::Query(uint8_t code, uint16_t& value) {
  char command[8];
  std::snprintf(command, sizeof command, "~99a%.2X", code);
  int32_t answer = 0;
  if (!comm_.Query(command, answer)) return false;
  value = static_cast<uint16_t>(answer & 0xFFFF);
  return true;
}

int32_t TCommMenuMemory::ReadBasicConfigText(std::string& reply) { return comm_.ReadItem("1Z", reply, false); }

uint8_t TCommMenuMemory::BlockByte(std::string& cache, int offset, int countPerRead, int type, uint16_t base) {
  // A negative offset comes from a bad table entry: the connection reports
  // it as out of range like any other offset it cannot read.
  const uint32_t at = offset < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(offset);
  return comm_.BlockByte(cache, at, static_cast<uint32_t>(countPerRead < 0 ? 0 : countPerRead), type, base);
}

void TCommMenuMemory::PreFunction(int itemIndex, bool longWait) {
  comm_.PreFunction(static_cast<uint32_t>(itemIndex), longWait);
}

bool TCommMenuMemory::PostFunction(int itemIndex, int mode, bool raiseOnFail) {
  return comm_.PostFunction(static_cast<uint32_t>(itemIndex), mode, raiseOnFail);
}

void TCommMenuMemory::ForgetConditions(int highest) {
  for (int i = 0; i <= highest && i < 255; ++i) comm_.Conditions[i] = {false, false};
}

void StartMenuReading(TMenuReader& reader, TCommMenuMemory& memory) {
  reader.Identification = memory.Comm().Identification;
  reader.Connected();
  if (reader.Base.BasicConfig.ConfigValid) memory.Comm().DataOutputKind = reader.Base.BasicConfig.DataOutputKind;
}

}  // namespace tarvio::config
