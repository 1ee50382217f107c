/*
 * Registers every statement family into one host by calling each family's registration function in
 * turn, digital I/O last.
 */
#include "script/statements/DigitalIo.h"
#include "script/statements/Statements.h"

namespace tarvio::script::statements {

void RegisterAll(THost& host) {
  RegisterMessages(host);
  RegisterParams(host);
  RegisterFiles(host);
  RegisterSystem(host);
  RegisterPages(host);
  RegisterSql(host);
  RegisterInstruments(host);
  RegisterDigitalIo(host);
}

}  // namespace tarvio::script::statements
