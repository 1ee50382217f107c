// Storing the instrument's rights tables: the PCCF table (which items may be
// configured from the PC, one bit per data index) and the SCF table (the
// access level of each item, two bits per field), as the storing passes
// left them in TMenuBase::Rights, and reading the SCF and HCF tables back.
#pragma once

#include "config/MenuBase.h"

namespace tarvio::config {

// Writes bytes 0..lastByte of base.Rights().Pccf (bytes past the table's end
// are not written) to the instrument, one "~99W" byte write each, at the
// table's address (second generation: the "~99a83" address; first
// generation: the address of the EEPROM variable it names). Runs the rights
// step first when it has not run. true when every byte was acknowledged or
// lastByte < 0; the first byte the instrument refuses ends the write and
// gives false (the bytes before it are stored). A failed transaction raises
// link::EQXCommError, as the other memory writes do.
bool StorePccf(TMenuBase& base, int lastByte);

// The same for base.Rights().Scf at the SCF table's address ("~99a87" on the
// second generation; first generation: from the variable "~99a82" names).
bool StoreScf(TMenuBase& base, int lastByte);

// Reads the SCF and HCF tables again (the rights step first when it has not
// run), so the items' levels and HCF rights follow what the instrument now
// holds; after storing and when the values are invalidated.
void RefreshScfHcf(TMenuBase& base);

}  // namespace tarvio::config
