// Texts the SQL client reads: a procedure's parameter list (typed by the
// user, stored in an SQLite file) and a database's date and time values as
// DBRESULT shows them (what a server sends).
#include "FuzzSupport.h"
#include "services/Database.h"
#include "services/DbStatements.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvio::services;
  tarvio::fuzz::TMemoryBudget budget(tarvio::fuzz::kDefaultBudget);
  const std::string text = tarvio::fuzz::Text(data, size);
  try {
    for (const auto& p : ParseProcedureParams(text)) ParamTypeOf(p.TypeName);
  } catch (const TDbError&) {
  }
  for (auto type : {TParamType::Date, TParamType::Time, TParamType::DateTime, TParamType::Other}) {
    TDbParam p;
    p.Type = type;
    p.Value = TDbValue::String(text);
    DbParamText(p);
  }
  TDbValue::String(text).AsFloat();
  return 0;
}
