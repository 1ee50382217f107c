// The compiled form of a script and the state of its runs: expression
// nodes with resolved variable slots, program items (statements), user
// function definitions and the interpreter state they work on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "script/Objects.h"
#include "script/RunContext.h"
#include "script/Statement.h"
#include "script/Program.h"
#include "script/Value.h"
#include "script/detail/Errors.h"
#include "script/detail/Memory.h"

namespace tarvio::script::detail {

class TMachine;
struct TPrgItem;
struct TItemFunction;
using TItemList = std::vector<std::unique_ptr<TPrgItem>>;

// ---- expressions ----

// How a node is evaluated; the listing kind (0..8) is kept beside it.
enum class EOp : uint8_t { Const, Global, Local, Result, Element, Name, Call, Binary, Cond, List, ArrayCtor, Empty };
// Where a variable lives.
enum class EScope : uint8_t { Global, Local, Result };

enum : uint8_t { kFlagNot = 1, kFlagNegate = 2 };

// Binary operation codes.
enum : uint8_t { OpEq = 0, OpNe, OpLt, OpGt, OpLe, OpGe, OpAdd, OpSub, OpMul, OpDiv, OpMod, OpAnd, OpOr, OpPow };

struct TExpr;
// Evaluates one node; chosen per node by its shape on first use.
using TEvalFn = void (*)(TMachine& m, const TExpr* e, TValue& out);
void SelectEval(TMachine& m, const TExpr* e, TValue& out);
// Evaluates a condition straight to its truth (raising "Expression must be
// boolean." for any other value); chosen per node on first use.
using TCondFn = bool (*)(TMachine& m, const TExpr* e);
bool SelectCond(TMachine& m, const TExpr* e);

struct TExpr {
  TExpr(uint8_t k, EOp o) : kind(k), op(o) {}
  virtual ~TExpr() = default;
  mutable TEvalFn fn = &SelectEval;
  mutable TCondFn cond = &SelectCond;
  uint8_t kind;       // 0 constant .. 8 array constructor
  EOp op;
  uint8_t flags = 0;  // kFlagNot, kFlagNegate
  // fn reads all it needs before it writes its result and calls nothing, so
  // it may write straight into a variable it reads (set with fn).
  mutable bool aliasSafe = false;
  uint16_t depth = 1; // height of the tree below; bounded so evaluation cannot exhaust the stack
};
using TExprPtr = std::unique_ptr<TExpr>;
using TExprArray = std::vector<TExprPtr>;  // argument slots; an empty slot is null

struct TConstExpr : TExpr {
  explicit TConstExpr(TValue v) : TExpr(0, EOp::Const), value(std::move(v)) {}
  TValue value;
};
struct TVarExpr : TExpr {
  TVarExpr(EScope s, int32_t i) : TExpr(1, s == EScope::Global ? EOp::Global : s == EScope::Local ? EOp::Local : EOp::Result), scope(s), slot(i) {}
  EScope scope;
  int32_t slot;
};
struct TElementExpr : TExpr {
  TElementExpr(EScope s, int32_t i) : TExpr(2, EOp::Element), scope(s), slot(i) {}
  EScope scope;
  int32_t slot;
  TExprArray indices;
};
struct TNameExpr : TExpr {
  explicit TNameExpr(std::string n) : TExpr(3, EOp::Name), name(std::move(n)) {}
  std::string name;
};
struct TCallExpr : TExpr {
  explicit TCallExpr(std::unique_ptr<TItemFunction> i);
  ~TCallExpr() override;
  std::unique_ptr<TItemFunction> item;
};
struct TBinaryExpr : TExpr {
  TBinaryExpr(uint8_t o, TExprPtr l, TExprPtr r) : TExpr(5, EOp::Binary), bop(o), left(std::move(l)), right(std::move(r)) {}
  uint8_t bop;
  TExprPtr left, right;
};
struct TCondExpr : TExpr {
  TCondExpr() : TExpr(6, EOp::Cond) {}
  TExprPtr cond, then, otherwise;
};
struct TListExpr : TExpr {
  explicit TListExpr(bool array) : TExpr(array ? 8 : 7, array ? EOp::ArrayCtor : EOp::List) {}
  TExprArray items;
};
// An unresolved function of expression mode: evaluates to unassigned.
struct TEmptyExpr : TExpr {
  TEmptyExpr() : TExpr(4, EOp::Empty) {}
};

// ---- items ----

// Runs one statement in a list. Most statements run through their virtual
// Execute; an assignment picks a function for its shape on its first run.
using TExecFn = void (*)(TPrgItem& item, TMachine& m);
void ExecVirtual(TPrgItem& item, TMachine& m);
void AssignFirstRun(TPrgItem& item, TMachine& m);
// The control statements, without the virtual call.
void RunIf(TPrgItem& item, TMachine& m);
void RunWhile(TPrgItem& item, TMachine& m);
void RunDoUntil(TPrgItem& item, TMachine& m);

struct TPrgItem {
  explicit TPrgItem(uint8_t k) : kind(k) {}
  virtual ~TPrgItem() = default;
  virtual void Execute(TMachine& m) = 0;
  TExecFn exec = &ExecVirtual;
  virtual std::string Description(const TMachine& m) const = 0;
  virtual bool IsFunction() const { return false; }
  uint8_t kind;
  uint16_t file = 0;  // index into the machine's file names
  int32_t line = 0;
  int32_t column = 0;
};

struct TItemFunction : TPrgItem {
  using TPrgItem::TPrgItem;
  bool IsFunction() const override { return true; }
  TValue result;  // the value the item gives in an expression
};

struct TFunctionDef {
  std::string name;
  uint8_t origin = 0;  // 0 script, 1 producer library, 2 user library
  int32_t paramCount = 0;
  std::vector<std::string> locals;             // parameters first
  std::unordered_map<std::string, int32_t> localIndex;  // upper-case name -> slot
  TItemList items;
  bool hasResult = false;
  TTextPosition position;
};

constexpr uint8_t kUserFunctionKind = 33;

struct TItemUserFunction : TItemFunction {
  explicit TItemUserFunction(TFunctionDef* d) : TItemFunction(kUserFunctionKind), def(d) {}
  void Execute(TMachine& m) override;
  std::string Description(const TMachine&) const override { return def->name; }
  // Makes the callee's locals above base and evaluates the arguments into them.
  [[gnu::always_inline]] inline void PassArguments(TMachine& m, size_t base);
  TFunctionDef* def;
  TExprArray args;  // one slot per parameter
  int8_t directArgs = -1;  // 1: no argument calls a user function (known after the first call)
};

struct TItemAssignment : TPrgItem {
  TItemAssignment() : TPrgItem(0) { exec = &AssignFirstRun; }
  void Execute(TMachine& m) override;
  [[gnu::noinline]] void ExecuteGeneral(TMachine& m);
  std::string Description(const TMachine& m) const override;
  EScope scope = EScope::Global;
  int32_t slot = 0;
  std::string name;
  TExprArray indices;  // empty: the whole variable
  TExprPtr expr;
  bool appendInPlace = false;  // "s = s + x" where x calls nothing
};

struct TItemIfThenElse : TPrgItem {
  TItemIfThenElse() : TPrgItem(1) { exec = &RunIf; }
  void Execute(TMachine& m) override;
  std::string Description(const TMachine&) const override { return "If..then..else"; }
  TExprPtr cond;
  TItemList thenItems, elseItems;
};

struct TItemCaseOf : TPrgItem {
  TItemCaseOf() : TPrgItem(2) {}
  void Execute(TMachine& m) override;
  std::string Description(const TMachine&) const override { return "Case..of"; }
  TExprPtr selector;
  std::vector<TExprArray> labels;  // each label: one or more expressions
  std::vector<TItemList> branches;
  TItemList elseItems;
};

struct TItemWhileDo : TPrgItem {
  TItemWhileDo() : TPrgItem(3) { exec = &RunWhile; }
  void Execute(TMachine& m) override;
  std::string Description(const TMachine&) const override { return "While..do"; }
  TExprPtr cond;
  TItemList items;
};

struct TItemDoUntil : TPrgItem {
  TItemDoUntil() : TPrgItem(4) { exec = &RunDoUntil; }
  void Execute(TMachine& m) override;
  std::string Description(const TMachine&) const override { return "Do..until"; }
  TItemList items;
  TExprPtr cond;
};

// ---- the machine ----

// The locals of the active calls, in one block that grows with realloc (a
// value holds no pointer into itself, so its bytes may move); a call takes
// and gives back its locals with a pointer bump.
class TValueStack {
 public:
  TValueStack() = default;
  TValueStack(const TValueStack&) = delete;
  TValueStack& operator=(const TValueStack&) = delete;
  ~TValueStack();
  size_t size() const { return top_; }
  TValue* data() { return data_; }
  TValue& operator[](size_t i) { return data_[i]; }
  // Adds n unassigned values.
  void Push(size_t n) {
    if (top_ + n > cap_) Grow(top_ + n);
    TValue* p = data_ + top_;
    TValue* const end = p + n;
    for (; p != end; ++p) new (p) TValue();
    top_ += n;
  }
  // Drops the values above the first n.
  void PopTo(size_t n) {
    if (top_ <= n) return;
    TValue* const keep = data_ + n;
    for (TValue* p = data_ + top_; p != keep;) (--p)->~TValue();
    top_ = n;
  }
  void clear() { PopTo(0); }
  void reserve(size_t n) {
    if (n > cap_) Grow(n);
  }

 private:
  void Grow(size_t n);
  TValue* data_ = nullptr;
  size_t top_ = 0;
  size_t cap_ = 0;
};

// One active user-function call. Frames live on the C++ stack of the
// calls that made them and are chained to their callers, so a call costs
// no allocation.
struct TFrame {
  TItemUserFunction* call;
  size_t base;     // first local in the value stack
  TFrame* caller;  // null for a call from the program body
};

class TMachine {
 public:
  // Program contents.
  uint8_t mode = 0;
  int32_t libraryGeneration = 0;
  bool pollingMode = false;
  TItemList items;
  TExprPtr expression;
  TValue result;
  std::vector<std::string> varNames;
  std::unordered_map<std::string, int32_t> varIndex;  // upper-case name -> global slot
  std::vector<std::string> declaredGlobals;
  std::map<std::string, std::unique_ptr<TFunctionDef>> functions;  // upper-case name
  std::vector<std::string> usedUserFunctions, unresolvedFunctions, names;
  std::vector<std::string> files;  // file names of the items' positions
  std::string errorText;
  TTextPosition errorPos;

  // Run state.
  std::vector<TValue> globals;
  TValueStack stack;            // locals of the active calls
  TFrame* frame = nullptr;      // the innermost active user-function call
  TValue* locals = nullptr;     // locals of the current frame
  TValue* resultSlot = &result; // the current frame's result variable
  std::atomic<bool> stopped{false};
  bool pauseRequested = false;
  bool debugStop = false;
  int32_t callDepth = 0;
  int32_t savedDepth = 0;
  int32_t stopLine = 0;
  int32_t currentLine = 0;
  int32_t functionLine = 0;
  std::string currentFile;
  TQXProgram* owner = nullptr;
  bool hooks = false;  // a host installed OnStep: checked once per statement
  uintptr_t stackLimit = 0;  // user calls below this stack address raise
  int64_t memoryLimit = 0;   // bytes the values of a run may take; 0: the ScriptMemoryLimit setting
  TMemoryMeter meter;        // what the run in progress holds

  TQXProgram::TGetName onGetName;
  TQXProgram::TStep onStep;

  // The host's statement functions by table row, the run's context and the
  // objects the statements made.
  const TStatementFn* statements = nullptr;  // set by the program's constructor
  TRunContext ownContext;
  TRunContext* context = &ownContext;
  TObjectTable objects;

  int32_t AddGlobal(const std::string& name);
  int32_t FindGlobal(const std::string& upperName) const;
  TFunctionDef* FindFunction(const std::string& name) const;
  std::string VariableName(EScope scope, int32_t slot) const;

  // Execution.
  inline void ExecList(const TItemList& list);
  // ExecList with the host's OnStep hook before each statement.
  [[gnu::noinline]] void ExecListHooked(const TItemList& list);
  void Step(const TPrgItem& item);
  inline void Eval(const TExpr* e, TValue& out);
  void EvalSlow(const TExpr* e, TValue& out);
  void ApplyFlags(uint8_t flags, TValue& v);
  void Binary(uint8_t op, TValue& l, TValue& r);
  inline const TValue* Peek(const TExpr* e) const;
  static inline bool IntBinary(uint8_t op, int64_t a, int64_t b, TValue& out);
  TValue& VarRef(EScope scope, int32_t slot);
  void ReadElement(const TElementExpr* e, TValue& out, bool allowUnassigned = false);
  void StoreIndexed(EScope scope, int32_t slot, const TExprArray& indices, TValue value);
  void EvalArg(const TExpr* e, const char* attribute, TValue& out, uint8_t mask, const TValue& def);
  bool CheckCond(const TExpr* e) { return e->cond(*this, e); }

  // The line suffix of run-time messages for the statement running now.
  std::string LineSuffix() const;
  // Turns an interpreter error into the error the host sees.
  [[noreturn]] void RaiseRuntime(const ERuntime& e) const;
  void ResetRunState();
  // Installs nothing: sets the meter up for a run (stop: whether a stop
  // request ends it) and gives it to install with TMeterScope.
  TMemoryMeter* StartMeter(bool stoppable);
};

// An integer result; one that leaves the 32-bit range becomes a float.
[[gnu::always_inline]] inline void SetInt64(TValue& out, int64_t v) {
  if (v >= INT32_MIN && v <= INT32_MAX) out.SetInt(int32_t(v));
  else out.SetFloat(double(v));
}

// The value of a constant or an assigned variable without flags, read in
// place; null when the node needs evaluating.
inline const TValue* TMachine::Peek(const TExpr* e) const {
  if (e->flags) return nullptr;
  const TValue* v;
  switch (e->op) {
    case EOp::Const: return &static_cast<const TConstExpr*>(e)->value;
    case EOp::Global: v = &globals[size_t(static_cast<const TVarExpr*>(e)->slot)]; break;
    case EOp::Local: v = &locals[static_cast<const TVarExpr*>(e)->slot]; break;
    default: return nullptr;
  }
  return v->IsUnassigned() ? nullptr : v;
}

// Arithmetic and comparisons of two numbers of which one is a float;
// false for the operations that need the general path.
[[gnu::always_inline]] inline bool FloatBinary(uint8_t op, double a, double b, TValue& out) {
  switch (op) {
    case OpEq: out.SetBool(a == b); return true;
    case OpNe: out.SetBool(a != b); return true;
    case OpLt: out.SetBool(a < b); return true;
    case OpGt: out.SetBool(a > b); return true;
    case OpLe: out.SetBool(a <= b); return true;
    case OpGe: out.SetBool(a >= b); return true;
    case OpAdd: out.SetFloat(a + b); break;
    case OpSub: out.SetFloat(a - b); break;
    case OpMul: out.SetFloat(a * b); break;
    default: return false;
  }
  Normalise(out);
  return true;
}

// Integer operations that cannot fail; false for those that may.
[[gnu::always_inline]] inline bool TMachine::IntBinary(uint8_t op, int64_t a, int64_t b, TValue& out) {
  switch (op) {
    case OpEq: out.SetBool(a == b); return true;
    case OpNe: out.SetBool(a != b); return true;
    case OpLt: out.SetBool(a < b); return true;
    case OpGt: out.SetBool(a > b); return true;
    case OpLe: out.SetBool(a <= b); return true;
    case OpGe: out.SetBool(a >= b); return true;
    case OpAdd: SetInt64(out, a + b); return true;
    case OpSub: SetInt64(out, a - b); return true;
    case OpMul: SetInt64(out, a * b); return true;
    case OpMod:
      if (b == 0 || (a == INT32_MIN && b == -1)) return false;
      // Both are 32-bit values: the narrower division is several times faster.
      out.SetInt(int32_t(a) % int32_t(b));
      return true;
    case OpAnd: out.SetInt(int32_t(a & b)); return true;
    case OpOr: out.SetInt(int32_t(a | b)); return true;
    default: return false;
  }
}

inline void TMachine::Eval(const TExpr* e, TValue& out) { e->fn(*this, e, out); }

// Inline in the statements that run lists: without a host hook a statement
// costs one flag test and its line.
inline void TMachine::ExecList(const TItemList& list) {
  if (hooks) return ExecListHooked(list);
  if (frame) {
    for (const auto& it : list) {
      if (stopped.load(std::memory_order_relaxed)) return;
      functionLine = it->line;
      it->exec(*it, *this);
    }
  } else {
    for (const auto& it : list) {
      if (stopped.load(std::memory_order_relaxed)) return;
      currentLine = it->line;
      functionLine = 0;
      it->exec(*it, *this);
    }
  }
}

// Whether evaluating e may run a user function or the host's name callback
// (either may change variables); with builtins, any call at all counts.
// The built-in value functions change no variables.
bool MayCall(const TExpr* e, bool builtins);

// Brings two operands to one kind or raises "Incompatible operand type(s).".
uint8_t ReconcileOperands(TValue& l, TValue& r, uint8_t mask);

std::string Upper(std::string_view s);

}  // namespace tarvio::script::detail
