// The state of a linearization table as table editing knows it; a table's
// Result byte doubles as it.
#pragma once

#include <cstdint>

namespace tarvio::config::table_state {
constexpr uint8_t Read = 0;
constexpr uint8_t NotRead = 3;  // the list was loaded, the table not read yet
constexpr uint8_t Edited = 4;   // edited and not stored
}  // namespace tarvio::config::table_state
