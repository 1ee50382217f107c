// The table of built-in statements: how each is written (object, argument
// list, parentheses), whether it gives a value, its argument names, its item
// kind and listing text. What runs each is registered into the host.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "script/Statement.h"
#include "script/detail/Machine.h"

namespace tarvio::script::detail {

// The object before the keyword ("name.KEYWORD").
enum class EObject : uint8_t {
  None,      // no object
  Created,   // a name that need not exist yet; declared as a variable
  Variable,  // must be a variable in scope (else error 15)
  LookedUp,  // looked up without error
};
// What follows the keyword.
enum class EArgs : uint8_t {
  List,        // named argument list with slots
  Exprs,       // expressions separated by ","
  One,         // one expression
  Empty,       // nothing inside the parentheses
  NoParens,    // no parentheses at all
  Positional,  // any number of positional arguments
  NamedOnly,   // name = expression only (CONNECTQX)
};

// Item kind of the one-argument mathematical functions (their listing adds "(Expr)").
constexpr uint8_t kSimpleFuncKind = 31;

// One row of the table, found by its keyword (as Lua's luaL_Reg rows).
struct TBuiltin {
  const char* name;     // the keyword
  int code;             // its token code (Tok::...)
  EObject object;
  EArgs args;
  bool parenRequired;   // a missing "(" raises 4; otherwise the call may stand without
  bool value;           // gives a value: may stand in an expression
  const char* slots;    // argument names: slots separated by ';', names of one slot by '|'
  uint8_t kind;         // item kind
  const char* listing;  // listing text; "%s" is the object name
};

// Constant data: usable during static initialisation.
std::span<const TBuiltin> Builtins();
const TBuiltin* FindBuiltin(int code);
// What runs each keyword, by table row (null: no family registered one);
// starts with the value functions and control statements.
class TStatementTable {
 public:
  TStatementTable();
  // Unknown keywords raise std::invalid_argument.
  void Register(std::span<const TStatementReg> rows);
  bool IsRegistered(std::string_view keyword) const;
  const TStatementFn* Data() const { return fns_.data(); }

 private:
  std::vector<TStatementFn> fns_;
};
// The table of the process's default host (constant-initialised rows make
// it safe to use during static initialisation).
TStatementTable& ProcessStatements();
// The slots of a built-in: for each slot its accepted names.
std::vector<std::vector<std::string>> SlotNames(const TBuiltin& b);

// The item of a built-in call, executed by its code.
struct TItemBuiltin : TItemFunction {
  explicit TItemBuiltin(const TBuiltin* b) : TItemFunction(b->kind), info(b) {}
  void Execute(TMachine& m) override;
  std::string Description(const TMachine& m) const override;
  bool IsFunction() const override { return info->value; }
  const TBuiltin* info;
  TExprArray args;         // argument slots (a list expression for Exprs forms)
  std::string objectName;  // for object forms
  EScope objectScope = EScope::Global;  // its variable; objectSlot -2: no variable of that name
  int32_t objectSlot = -2;
  // State of the sequential functions, kept across runs until recompiled.
  int32_t state = 0;
  double memory[4] = {0, 0, 0, 0};
};

std::unique_ptr<TItemBuiltin> CreateBuiltinItem(const TBuiltin* b);

}  // namespace tarvio::script::detail
