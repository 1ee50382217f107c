/*
 * Writes the rights tables held in TMenuBase to the instrument byte by byte through one shared
 * loop, which differs per table only in how each byte's address is found. PCCF bytes go to
 * consecutive addresses from one base, and SCF bytes to ScfAddress(i). Both stores first make sure
 * the rights step has run; RefreshScfHcf forwards to the base.
 */
#include "config/RightsTables.h"

#include <string>
#include <vector>

#include "config/MenuShared.h"
#include "core/Log.h"

namespace tarvio::config {

namespace {

// Writes bytes 0..lastByte of table through address(i); stops at the first
// refused byte.
template <class Address>
bool StoreTable(TMenuBase& base, const std::vector<uint8_t>& table, int lastByte, const char* name,
                Address&& address) {
  // Both lastByte and the table size bound the loop, so lastByte 10 with a 4-byte table writes
  // bytes 0..3 and returns true.
  for (int i = 0; i <= lastByte && i < static_cast<int>(table.size()); ++i) {
    const uint16_t a = address(i);
    if (!base.Memory().WriteByteF(a, table[static_cast<size_t>(i)])) {
      core::Log(std::string("The instrument refused byte ") + std::to_string(i) + " of the " + name + " table",
                core::LogKind::Error, menu_detail::kSource);
      return false;
    }
  }
  return true;
}

}  // namespace

bool StorePccf(TMenuBase& base, int lastByte) {
  if (lastByte < 0) return true;
  base.EnsureInit(init::Rights);
  core::Log("Storing PCCF", core::LogKind::Instrument, menu_detail::kSource);
  const uint16_t a = base.PccfAddress();
  // The base address is read once and captured by value; a+i is truncated to 16 bits.
  return StoreTable(base, base.Rights().Pccf, lastByte, "PCCF", [a](int i) { return static_cast<uint16_t>(a + i); });
}

bool StoreScf(TMenuBase& base, int lastByte) {
  if (lastByte < 0) return true;
  base.EnsureInit(init::Rights);
  core::Log("Storing SCF", core::LogKind::Instrument, menu_detail::kSource);
  return StoreTable(base, base.Rights().Scf, lastByte, "SCF", [&base](int i) { return base.ScfAddress(i); });
}

void RefreshScfHcf(TMenuBase& base) { base.RefreshScfHcf(); }

}  // namespace tarvio::config
