// The shared text helpers (trimming, hex dumps, hex digits, names compared
// without case). They live in platform, the lowest layer, which reads
// device names and settings with them; the rest of the program takes them
// from here.
#pragma once

#include "platform/Text.h"

namespace tarvio::core {

using platform::HexBytes;
using platform::HexDigit;
using platform::IsTrimmedByte;
using platform::SameText;
using platform::Trimmed;
using platform::TrimmedRight;

}  // namespace tarvio::core
