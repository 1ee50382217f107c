// The table of built-in statements: how each is written (object, argument
// list, parentheses), whether it gives a value, its argument names, its item
// kind and listing text, and whether this build can run it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

struct TBuiltin {
  int code;             // keyword token code
  EObject object;
  EArgs args;
  bool parenRequired;   // a missing "(" raises 4; otherwise the call may stand without
  bool value;           // gives a value: may stand in an expression
  const char* slots;    // argument names: slots separated by ';', names of one slot by '|'
  uint8_t kind;         // item kind
  const char* listing;  // listing text; "%s" is the object name
  bool available;       // runs in this build (instrument, file, database... come later)
};

const std::vector<TBuiltin>& Builtins();
const TBuiltin* FindBuiltin(int code);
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
  // State of the sequential functions, kept across runs until recompiled.
  int32_t state = 0;
  double memory[4] = {0, 0, 0, 0};
};

std::unique_ptr<TItemBuiltin> CreateBuiltinItem(const TBuiltin* b);

}  // namespace tarvio::script::detail
