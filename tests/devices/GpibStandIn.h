// The tests reach board 0 through the stand-in libgpib.so.0 built beside
// them, unless the environment names another library.
#pragma once

#include <cstdlib>

namespace tarvio::devices::test {
inline const bool kStandInNamed = [] {
  ::setenv("TARVIO_LIBGPIB", TARVIO_GPIB_STANDIN, 0);
  return true;
}();
}  // namespace tarvio::devices::test
