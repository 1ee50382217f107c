// How the last exchange of a program with equipment ended, for LASTRESULT:
// SENDCOMMAND, RECEIVE and the value reads note their code here, so a
// script can tell a silent instrument from a closed line or a refusal when
// the reply is empty. The codes are the link's (0 good, 0x1000A the line
// is not open, 0x20002 not connected, 0x20003 no answer in time, 0x20007
// refused, 0x20008 a reply of the wrong form, 0x20009 a checksum or CRC
// mismatch); the texts are theirs.
#pragma once

#include <cstdint>
#include <string>

#include "script/Statement.h"

namespace tarvio::script::statements {

// Notes the end of an exchange; text empty: the code's own text.
void NoteResult(TCall& call, int32_t code, const std::string& text = {});
// LASTRESULT (AsText): the code of the last noted exchange (0 before any),
// or with AsText its text ("OK" for 0).
void LastResult(TCall& call);

}  // namespace tarvio::script::statements
