// After new pool tables were written the instrument takes them into use
// when one of its menu functions runs: the first Device Address item, or a
// number item from the seventh on that the PC may write, or else a restart.
#pragma once

#include <functional>

#include "config/MenuReader.h"

namespace tarvio::config {

struct TTablesApplied {
  bool Ok = false;
  int16_t Executed = kNone;  // the item executed; kNone: the instrument was restarted (or nothing worked)
};

// Walks the menu by index from 1 (reading items as needed): the first item
// of type 0x25 is executed; each number item (0x21) is counted, and one
// whose rights hold FCF and HCF is the candidate, executed at once when it
// is the seventh number or later. Past the last item the last candidate is
// executed, or, without one, restart() restarts the instrument.
TTablesApplied ApplyTableChanges(TMenuReader& reader, const std::function<bool()>& restart);

}  // namespace tarvio::config
