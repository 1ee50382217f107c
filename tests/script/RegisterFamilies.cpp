// The script tests run with every statement family registered, as the
// programs of the command line and the desktop program do.
#include "script/Host.h"
#include "script/statements/Statements.h"

namespace {
const bool kRegistered = [] {
  tarvio::script::statements::RegisterAll(tarvio::script::DefaultHost());
  return true;
}();
}  // namespace
