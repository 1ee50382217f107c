// One call of a built-in statement as its family sees it: the arguments by
// slot, the result, the object variable, the stop flag, the program's
// objects and the run's context. The rows that register functions for
// keywords are TStatementReg (see Host.h). TCall is implemented with the
// host in Host.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "script/Objects.h"
#include "script/RunContext.h"
#include "script/Value.h"

namespace tarvio::core {
class IUserInterface;
}

namespace tarvio::script {

namespace detail {
class TMachine;
struct TItemBuiltin;
}  // namespace detail

class TCall;

// Runs one call of a statement: reads its arguments through the call and
// leaves its value in Result(). Errors: Fail (a run-time error of the script).
using TStatementFn = void (*)(TCall& call);

// One registration row: the keyword and what runs it.
struct TStatementReg {
  const char* name;
  TStatementFn run;
};

class TCall {
 public:
  TCall(detail::TItemBuiltin& item, detail::TMachine& m) : item_(item), m_(m) {}

  const char* Keyword() const;
  size_t ArgCount() const;
  bool HasArg(size_t slot) const;
  // Arguments by slot, checked against their kinds, with their defaults
  // for an empty slot. attr names the argument in messages.
  std::string Str(size_t slot, const char* attr, const std::string& def);
  int32_t Int(size_t slot, const char* attr, int32_t def);
  bool Bool(size_t slot, const char* attr, bool def);
  // Evaluated as it is: an empty slot gives unassigned.
  TValue Any(size_t slot);
  // The display text (an empty slot gives "").
  std::string Text(size_t slot);

  TValue& Result();

  // The object of "name.KEYWORD": its name and its variable.
  const std::string& ObjectName() const;
  bool HasObjectVariable() const;
  // Raises the unassigned-variable error when it holds nothing.
  TValue ReadObjectVariable();
  // What it holds; unassigned when there is no variable.
  TValue PeekObjectVariable() const;
  // Stores into the variable: a local inside a user function, else the global.
  void StoreObjectVariable(TValue v);

  bool Stopped() const;
  const std::atomic<bool>& StopFlag() const;
  TObjectTable& Objects();
  TRunContext& Context();
  core::IUserInterface& UI();
  // A script parameter or constant of the latest compilation, else a variable.
  bool LookupName(const std::string& name, TValue& value);
  // The folder of the file holding this statement, with a trailing '/'; the
  // context's script folder for a script given as text.
  std::string ScriptFolder() const;
  // A run-time error of the script (the line suffix is added).
  [[noreturn]] static void Fail(const std::string& message);

  detail::TItemBuiltin& Item() { return item_; }
  detail::TMachine& Machine() { return m_; }

 private:
  detail::TItemBuiltin& item_;
  detail::TMachine& m_;
};

}  // namespace tarvio::script
