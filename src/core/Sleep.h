// The one way the program waits for time to pass. It lives in platform,
// the lowest layer, whose serial port waits with it too.
#pragma once

#include "platform/Sleep.h"

namespace tarvio::core {

using platform::SleepMs;
using platform::SleepUntil;

}  // namespace tarvio::core
