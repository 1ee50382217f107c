// Internal to the menu base and the menu reader: their log source, the
// error for invalid instrument data and the order of the function types.
#pragma once

#include <cstdint>
#include <string>

#include "core/Errors.h"

namespace tarvio::config::menu_detail {

// The source their log entries carry.
inline constexpr const char* kSource = "QXComm";

// Invalid data from the instrument.
[[noreturn]] inline void Garbage(const std::string& text) { throw core::EQXError(text, 1, -1); }

// The function types in the order their routine addresses are asked for and
// matched (the first type whose routine an item's address equals is the item's).
inline constexpr uint8_t kFunctionTypeOrder[] = {0x20, 0x21, 0x22, 0x31, 0x32, 0x23, 0x24, 0x25, 0x26, 0x27,
                                                 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30};

}  // namespace tarvio::config::menu_detail
