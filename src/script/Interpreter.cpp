// Evaluation of expressions and execution of the control statements.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <array>
#include <limits>

#include "core/Errors.h"
#include "script/detail/Builtins.h"
#include "script/detail/Machine.h"

namespace tarvio::script::detail {

namespace {

constexpr size_t kMaxCallFrames = 100000;

[[noreturn]] void Fail(const char* msg) { throw ERuntime(msg); }

// Allowed operand kinds of each binary operation.
constexpr uint8_t kOpMask[] = {
    QXVT_INTEGER | QXVT_FLOAT | QXVT_BOOLEAN | QXVT_STRING | QXVT_SPECIAL | QXVT_OBJECT,  // =
    QXVT_INTEGER | QXVT_FLOAT | QXVT_BOOLEAN | QXVT_STRING | QXVT_SPECIAL | QXVT_OBJECT,  // <>
    QXVT_INTEGER | QXVT_FLOAT | QXVT_STRING, QXVT_INTEGER | QXVT_FLOAT | QXVT_STRING,
    QXVT_INTEGER | QXVT_FLOAT | QXVT_STRING, QXVT_INTEGER | QXVT_FLOAT | QXVT_STRING,
    QXVT_INTEGER | QXVT_FLOAT | QXVT_STRING,  // +
    QXVT_NUMERIC, QXVT_NUMERIC, QXVT_NUMERIC,  // - * /
    QXVT_INTEGER,                              // %
    QXVT_INTEGER | QXVT_BOOLEAN, QXVT_INTEGER | QXVT_BOOLEAN,
    QXVT_NUMERIC,  // ^
};


// Single-precision power; an integral exponent by squaring (logarithmic time).
float PowSingle(float base, float exp) {
  if (std::floor(exp) == exp && std::fabs(exp) <= 2147483647.0f) {
    int64_t n = int64_t(exp);
    const bool neg = n < 0;
    uint64_t k = uint64_t(neg ? -n : n);
    float r = 1.0f, b = base;
    while (k) {
      if (k & 1) r *= b;
      b *= b;
      k >>= 1;
    }
    return neg ? 1.0f / r : r;
  }
  if (base <= 0.0f) Fail(kMsgInvalidFloat);
  return std::exp(exp * std::log(base));
}

int Compare(const TValue& l, const TValue& r) {
  if (l.Kind() == QXVT_STRING) return l.AsString().compare(r.AsString());
  const double a = l.Number(), b = r.Number();
  return a < b ? -1 : a > b ? 1 : 0;
}

bool Equal(const TValue& l, const TValue& r) {
  switch (l.Kind()) {
    case QXVT_INTEGER:
      return r.Kind() == QXVT_INTEGER ? l.AsInt() == r.AsInt() : l.Number() == r.Number();
    case QXVT_FLOAT: return l.Number() == r.Number();
    case QXVT_BOOLEAN: return l.AsBool() == r.AsBool();
    case QXVT_STRING: return l.AsString() == r.AsString();
    default: return l.AsRef() == r.AsRef();
  }
}

// The value a called function gives. A built-in sets its result on every
// call, so the value moves out; a user function's result variable is copied,
// as its body reads and writes it like any variable.
inline void TakeResult(TItemFunction& item, TValue& out) {
  if (item.kind == kUserFunctionKind) out = item.result;
  else out = std::move(item.result);
}

}  // namespace

TValueStack::~TValueStack() {
  clear();
  std::free(data_);
}

void TValueStack::Grow(size_t n) {
  const size_t cap = std::max(n, 2 * cap_);
  void* p = std::realloc(static_cast<void*>(data_), cap * sizeof(TValue));
  if (!p) throw std::bad_alloc();
  data_ = static_cast<TValue*>(p);
  cap_ = cap;
}

std::string Upper(std::string_view s) {
  std::string u(s);
  for (auto& c : u)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return u;
}

uint8_t ReconcileOperands(TValue& l, TValue& r, uint8_t mask) {
  auto fill = [](TValue& side, uint8_t other) {
    if (other == QXVT_INTEGER || other == QXVT_FLOAT) side.SetInt(0);
    else if (other == QXVT_BOOLEAN) side.SetBool(false);
    else if (other == QXVT_STRING) side.SetString("");
    else Fail(kMsgIncompatible);
  };
  if (l.IsUnassigned()) fill(l, r.Kind());
  else if (r.IsUnassigned()) fill(r, l.Kind());
  const uint8_t kl = l.Kind(), kr = r.Kind();
  if (!(kl & mask) || !(kr & mask)) Fail(kMsgIncompatible);
  if (kl == kr) return kl;
  if ((kl | kr) == QXVT_NUMERIC) return QXVT_FLOAT;
  Fail(kMsgIncompatible);
}

std::string TMachine::LineSuffix() const { return RuntimeLineSuffix(currentLine, functionLine); }

void TMachine::RaiseRuntime(const ERuntime& e) const {
  throw core::EQXError(e.message + LineSuffix() + e.tail, 2, -1);
}

int32_t TMachine::AddGlobal(const std::string& name) {
  const int32_t i = int32_t(varNames.size());
  varNames.push_back(name);
  varIndex.emplace(Upper(name), i);
  return i;
}

int32_t TMachine::FindGlobal(const std::string& upperName) const {
  auto it = varIndex.find(upperName);
  return it == varIndex.end() ? -1 : it->second;
}

TFunctionDef* TMachine::FindFunction(const std::string& name) const {
  auto it = functions.find(Upper(name));
  return it == functions.end() ? nullptr : it->second.get();
}

std::string TMachine::VariableName(EScope scope, int32_t slot) const {
  if (scope == EScope::Result) return "Result";
  if (scope == EScope::Local && frame) {
    const auto& l = frame->call->def->locals;
    return size_t(slot) < l.size() ? l[size_t(slot)] : std::string();
  }
  return size_t(slot) < varNames.size() ? varNames[size_t(slot)] : std::string();
}

TValue& TMachine::VarRef(EScope scope, int32_t slot) {
  if (scope == EScope::Global) return globals[size_t(slot)];
  if (scope == EScope::Local) return locals[slot];
  return *resultSlot;
}

void TMachine::ResetRunState() {
  result.Clear();
  currentLine = functionLine = 0;
  globals.clear();
  globals.resize(varNames.size());
  frame = nullptr;
  stack.clear();
  stack.reserve(1024);
  locals = nullptr;
  resultSlot = &result;
  callDepth = 0;
}

void TMachine::Step(const TPrgItem& item) {
  currentFile = item.file < files.size() ? files[item.file] : std::string();
  if (onStep) onStep(*owner);
}

void TMachine::ExecListHooked(const TItemList& list) {
  const bool inFunction = frame != nullptr;
  for (const auto& it : list) {
    if (stopped.load(std::memory_order_relaxed)) return;
    if (inFunction) {
      functionLine = it->line;
    } else {
      currentLine = it->line;
      functionLine = 0;
    }
    Step(*it);
    if (stopped.load(std::memory_order_relaxed)) return;
    it->Execute(*this);
  }
}

void TMachine::ApplyFlags(uint8_t flags, TValue& v) {
  if (flags & kFlagNot) {
    switch (v.Kind()) {
      case QXVT_INTEGER: v.SetInt(~v.AsInt()); break;
      case QXVT_BOOLEAN: v.SetBool(!v.AsBool()); break;
      case QXVT_SPECIAL: v = TValue::Special(uint16_t(~v.AsRef())); break;
      default: Fail(kMsgCannotEvaluate);
    }
  }
  if (flags & kFlagNegate) {
    if (v.Kind() == QXVT_INTEGER) SetInt64(v, -int64_t(v.AsInt()));
    else if (v.Kind() == QXVT_FLOAT) v.SetFloat(-v.AsFloat());
    else Fail(kMsgCannotEvaluate);
  }
}

void TMachine::Binary(uint8_t op, TValue& l, TValue& r) {
  if (l.Kind() == QXVT_INTEGER && r.Kind() == QXVT_INTEGER) {
    const int64_t a = l.AsInt(), b = r.AsInt();
    if (IntBinary(op, a, b, l)) return;
    // What the fast path leaves: division, always a float, and the
    // remainder's two errors.
    if (op == OpDiv) {
      if (b == 0) Fail(kMsgDivisionByZero);
      l.SetFloat(double(a) / double(b));
      return;
    }
    if (op == OpMod) Fail(b == 0 ? kMsgDivisionByZero : kMsgIntegerOverflow);
  }
  const uint8_t kind = ReconcileOperands(l, r, kOpMask[op]);
  switch (op) {
    case OpEq: l.SetBool(Equal(l, r)); return;
    case OpNe: l.SetBool(!Equal(l, r)); return;
    case OpLt: l.SetBool(Compare(l, r) < 0); return;
    case OpGt: l.SetBool(Compare(l, r) > 0); return;
    case OpLe: l.SetBool(Compare(l, r) <= 0); return;
    case OpGe: l.SetBool(Compare(l, r) >= 0); return;
    case OpAdd:
      if (kind == QXVT_STRING) l.AppendString(r.AsString());
      else if (kind == QXVT_INTEGER) SetInt64(l, int64_t(l.AsInt()) + r.AsInt());
      else l.SetFloat(l.Number() + r.Number());
      return;
    case OpSub:
      if (kind == QXVT_INTEGER) SetInt64(l, int64_t(l.AsInt()) - r.AsInt());
      else l.SetFloat(l.Number() - r.Number());
      return;
    case OpMul:
      if (kind == QXVT_INTEGER) SetInt64(l, int64_t(l.AsInt()) * r.AsInt());
      else l.SetFloat(l.Number() * r.Number());
      return;
    case OpDiv:
      if (r.Number() == 0) Fail(kMsgDivisionByZero);
      l.SetFloat(l.Number() / r.Number());
      return;
    case OpMod: {
      const int32_t a = l.AsInt(), b = r.AsInt();
      if (b == 0) Fail(kMsgDivisionByZero);
      if (a == INT32_MIN && b == -1) Fail(kMsgIntegerOverflow);
      l.SetInt(a % b);
      return;
    }
    case OpAnd:
      if (kind == QXVT_BOOLEAN) l.SetBool(l.AsBool() && r.AsBool());
      else l.SetInt(l.AsInt() & r.AsInt());
      return;
    case OpOr:
      if (kind == QXVT_BOOLEAN) l.SetBool(l.AsBool() || r.AsBool());
      else l.SetInt(l.AsInt() | r.AsInt());
      return;
    case OpPow:
    {
      const float x = ToSingle(l.Number()), y = ToSingle(r.Number());
      const float p = PowSingle(x, y);
      if (std::isinf(p) && std::isfinite(l.Number()) && std::isfinite(r.Number())) Fail(kMsgFloatOverflow);
      l.SetFloat(double(p));
    }
      return;
    default: Fail(kMsgCannotEvaluate);
  }
}

namespace {
// Evaluates index expressions before any variable is touched, so a call
// inside an index cannot leave a reference to moved storage behind.
struct TIndexList {
  int64_t small[4];
  std::vector<int64_t> big;
  int64_t* data = small;
  size_t count = 0;
};

void EvalIndices(TMachine& m, const TExprArray& indices, TIndexList& out) {
  out.count = indices.size();
  if (out.count > 4) {
    out.big.resize(out.count);
    out.data = out.big.data();
  }
  TValue v;
  for (size_t k = 0; k < indices.size(); ++k) {
    m.Eval(indices[k].get(), v);
    if (v.Kind() != QXVT_INTEGER) Fail(kMsgNegativeIndex);
    out.data[k] = v.AsInt();
  }
}
}  // namespace

// element -> variable [ index {, index} ]: at each level the value must be
// an array (checked before its index is evaluated), the index an integer,
// and the element within Low..High (a negative index is out of range).
// An index may call a user function that changes the variable, so the
// walk restarts from the variable after each index.
void TMachine::ReadElement(const TElementExpr* e, TValue& out, bool allowUnassigned) {
  TIndexList idx;
  idx.count = e->indices.size();
  if (idx.count > 4) {
    idx.big.resize(idx.count);
    idx.data = idx.big.data();
  }
  auto walk = [&](size_t levels) {
    const TValue* v = &VarRef(e->scope, e->slot);
    for (size_t k = 0; k < levels; ++k) {
      if (v->Kind() != QXVT_ARRAY) Fail(kMsgUnavailableItem);
      v = &v->AsArray()->GetItem(idx.data[k]);
    }
    return v;
  };
  TValue iv;
  for (size_t k = 0; k < idx.count; ++k) {
    if (walk(k)->Kind() != QXVT_ARRAY) Fail(kMsgUnavailableItem);
    Eval(e->indices[k].get(), iv);
    if (iv.Kind() != QXVT_INTEGER) Fail(kMsgNegativeIndex);
    idx.data[k] = iv.AsInt();
  }
  const TValue* v = walk(idx.count);
  if (v->IsUnassigned() && !allowUnassigned)
    throw ERuntime(FormatMsg(kMsgUnassigned, VariableName(e->scope, e->slot)));
  out = *v;
}

void TMachine::StoreIndexed(EScope scope, int32_t slot, const TExprArray& indices, TValue value) {
  TIndexList idx;
  EvalIndices(*this, indices, idx);
  if (idx.count > size_t(kMaxArrayNesting)) Fail(kMsgArrayTooDeep);
  std::vector<TQXArray*> path;  // the arrays walked through, outermost first
  // The variable is looked up only now: an index may have called a user
  // function, which moves the locals of the active calls.
  TValue* v = &VarRef(scope, slot);
  for (size_t k = 0; k < idx.count; ++k) {
    if (v->Kind() != QXVT_ARRAY) *v = TValue::Array(TQXArray::CreateEmpty());
    if (idx.data[k] < 0) Fail(kMsgNegativeIndex);
    TQXArray* a = v->AsArray();
    path.push_back(a);
    if (k + 1 == idx.count) {
      a->SetItem(idx.data[k], std::move(value));
      // The levels below may have grown: carry the bound up the path.
      for (size_t j = path.size() - 1; j > 0; --j) path[j - 1]->NoteNested(path[j]->Nesting());
      return;
    }
    TValue* item = a->ItemPtr(idx.data[k]);
    if (!item || item->Kind() != QXVT_ARRAY) {
      a->SetItem(idx.data[k], TValue::Array(TQXArray::CreateEmpty()));
      item = a->ItemPtr(idx.data[k]);
    }
    v = item;
  }
}

namespace {

void EvConst(TMachine&, const TExpr* e, TValue& out) { out = static_cast<const TConstExpr*>(e)->value; }

void EvLocal(TMachine& m, const TExpr* e, TValue& out) {
  const TValue& v = m.locals[static_cast<const TVarExpr*>(e)->slot];
  if (v.IsUnassigned()) return m.EvalSlow(e, out);  // raises with the name
  out = v;
  Normalise(out);
}

void EvGlobal(TMachine& m, const TExpr* e, TValue& out) {
  const TValue& v = m.globals[size_t(static_cast<const TVarExpr*>(e)->slot)];
  if (v.IsUnassigned()) return m.EvalSlow(e, out);
  out = v;
  Normalise(out);
}

// Operations on two constants or variables, one function per operation
// and operand places: integers are computed without copying the operands;
// anything else (floats, strings, unassigned variables, faults) takes the
// general path through a temporary, so the result may be the operand's own
// variable.
struct TFromConst {
  static const TValue& Get(TMachine&, const TExpr* e) { return static_cast<const TConstExpr*>(e)->value; }
};
struct TFromLocal {
  static const TValue& Get(TMachine& m, const TExpr* e) { return m.locals[static_cast<const TVarExpr*>(e)->slot]; }
};
struct TFromGlobal {
  static const TValue& Get(TMachine& m, const TExpr* e) {
    return m.globals[size_t(static_cast<const TVarExpr*>(e)->slot)];
  }
};

// The general path through a temporary, so out may be a variable the
// operands read. Kept out of line: the fast paths that end here then need
// no stack frame of their own.
[[gnu::noinline]] void EvalAside(TMachine& m, const TExpr* e, TValue& out) {
  TValue tmp;
  m.EvalSlow(e, tmp);
  out = std::move(tmp);
}

template <uint8_t Op, class L, class R>
void EvBin(TMachine& m, const TExpr* e, TValue& out) {
  const auto* b = static_cast<const TBinaryExpr*>(e);
  const TValue& l = L::Get(m, b->left.get());
  const TValue& r = R::Get(m, b->right.get());
  if (l.Kind() == QXVT_INTEGER && r.Kind() == QXVT_INTEGER && TMachine::IntBinary(Op, l.AsInt(), r.AsInt(), out))
    return;
  if ((l.Kind() & QXVT_NUMERIC) && (r.Kind() & QXVT_NUMERIC) && FloatBinary(Op, l.Number(), r.Number(), out)) return;
  EvalAside(m, e, out);
}

template <uint8_t Op>
constexpr std::array<TEvalFn, 9> BinRow() {
  return {&EvBin<Op, TFromConst, TFromConst>,  &EvBin<Op, TFromConst, TFromLocal>,  &EvBin<Op, TFromConst, TFromGlobal>,
          &EvBin<Op, TFromLocal, TFromConst>,  &EvBin<Op, TFromLocal, TFromLocal>,  &EvBin<Op, TFromLocal, TFromGlobal>,
          &EvBin<Op, TFromGlobal, TFromConst>, &EvBin<Op, TFromGlobal, TFromLocal>, &EvBin<Op, TFromGlobal, TFromGlobal>};
}

const std::array<std::array<TEvalFn, 9>, 14> kBinTable = {
    BinRow<0>(), BinRow<1>(), BinRow<2>(),  BinRow<3>(),  BinRow<4>(),  BinRow<5>(),  BinRow<6>(),
    BinRow<7>(), BinRow<8>(), BinRow<9>(), BinRow<10>(), BinRow<11>(), BinRow<12>(), BinRow<13>()};

bool Simple(const TExpr* e) {
  return !e->flags && (e->op == EOp::Const || e->op == EOp::Local || e->op == EOp::Global);
}

int Place(const TExpr* e) { return e->op == EOp::Const ? 0 : e->op == EOp::Local ? 1 : 2; }

void EvBinary(TMachine& m, const TExpr* e, TValue& out) {
  const auto* b = static_cast<const TBinaryExpr*>(e);
  m.Eval(b->left.get(), out);
  TValue r;
  m.Eval(b->right.get(), r);
  if (out.Kind() == QXVT_INTEGER && r.Kind() == QXVT_INTEGER && TMachine::IntBinary(b->bop, out.AsInt(), r.AsInt(), out))
    return;
  m.Binary(b->bop, out, r);
  Normalise(out);
}

// Any two operands: evaluated into temporaries, so out may be a variable
// the operands read (when nothing below calls a function).
template <uint8_t Op>
void EvBinAny(TMachine& m, const TExpr* e, TValue& out) {
  const auto* b = static_cast<const TBinaryExpr*>(e);
  TValue l, r;
  m.Eval(b->left.get(), l);
  m.Eval(b->right.get(), r);
  if (l.Kind() == QXVT_INTEGER && r.Kind() == QXVT_INTEGER && TMachine::IntBinary(Op, l.AsInt(), r.AsInt(), out))
    return;
  if ((l.Kind() & QXVT_NUMERIC) && (r.Kind() & QXVT_NUMERIC) && FloatBinary(Op, l.Number(), r.Number(), out)) return;
  m.Binary(Op, l, r);
  Normalise(l);
  out = std::move(l);
}

// A constant or variable on the left and, on the right, an expression that
// calls nothing (so reading the left after the right changes nothing).
template <uint8_t Op, class L>
void EvBinSimpleLeft(TMachine& m, const TExpr* e, TValue& out) {
  const auto* b = static_cast<const TBinaryExpr*>(e);
  TValue r;
  m.Eval(b->right.get(), r);
  const TValue& l = L::Get(m, b->left.get());
  if (l.Kind() == QXVT_INTEGER && r.Kind() == QXVT_INTEGER && TMachine::IntBinary(Op, l.AsInt(), r.AsInt(), out))
    return;
  if ((l.Kind() & QXVT_NUMERIC) && (r.Kind() & QXVT_NUMERIC) && FloatBinary(Op, l.Number(), r.Number(), out)) return;
  TValue lv;
  m.Eval(b->left.get(), lv);  // raises for an unassigned variable
  m.Binary(Op, lv, r);
  Normalise(lv);
  out = std::move(lv);
}

template <uint8_t Op>
constexpr std::array<TEvalFn, 3> SimpleLeftRow() {
  return {&EvBinSimpleLeft<Op, TFromConst>, &EvBinSimpleLeft<Op, TFromLocal>, &EvBinSimpleLeft<Op, TFromGlobal>};
}

const std::array<std::array<TEvalFn, 3>, 14> kBinSimpleLeft = {
    SimpleLeftRow<0>(), SimpleLeftRow<1>(), SimpleLeftRow<2>(),  SimpleLeftRow<3>(),  SimpleLeftRow<4>(),
    SimpleLeftRow<5>(), SimpleLeftRow<6>(), SimpleLeftRow<7>(),  SimpleLeftRow<8>(),  SimpleLeftRow<9>(),
    SimpleLeftRow<10>(), SimpleLeftRow<11>(), SimpleLeftRow<12>(), SimpleLeftRow<13>()};

const std::array<TEvalFn, 14> kBinAny = {&EvBinAny<0>, &EvBinAny<1>, &EvBinAny<2>,  &EvBinAny<3>,  &EvBinAny<4>,
                                         &EvBinAny<5>, &EvBinAny<6>, &EvBinAny<7>,  &EvBinAny<8>,  &EvBinAny<9>,
                                         &EvBinAny<10>, &EvBinAny<11>, &EvBinAny<12>, &EvBinAny<13>};

void EvSlow(TMachine& m, const TExpr* e, TValue& out) { m.EvalSlow(e, out); }

// One index into a variable holding an array.
void EvElement1(TMachine& m, const TExpr* e, TValue& out) {
  const auto* el = static_cast<const TElementExpr*>(e);
  const TValue* ip = m.Peek(el->indices[0].get());
  if (ip && ip->Kind() == QXVT_INTEGER) {  // an index that needs no evaluation
    const TValue& arr = m.VarRef(el->scope, el->slot);
    if (arr.Kind() == QXVT_ARRAY) {
      const TValue* item = arr.AsArray()->ItemPtr(ip->AsInt());
      if (item && !item->IsUnassigned()) {
        out = *item;
        Normalise(out);
        return;
      }
    }
  }
  if (m.VarRef(el->scope, el->slot).Kind() != QXVT_ARRAY) Fail(kMsgUnavailableItem);
  TValue iv;
  if (!ip) {
    m.Eval(el->indices[0].get(), iv);
    ip = &iv;
  }
  if (ip->Kind() != QXVT_INTEGER) Fail(kMsgNegativeIndex);
  // Looked up again: the index may have called a function that changed it.
  const TValue& arr = m.VarRef(el->scope, el->slot);
  if (arr.Kind() != QXVT_ARRAY) Fail(kMsgUnavailableItem);
  const TValue& item = arr.AsArray()->GetItem(ip->AsInt());
  if (item.IsUnassigned()) throw ERuntime(FormatMsg(kMsgUnassigned, m.VariableName(el->scope, el->slot)));
  out = item;
  Normalise(out);
}

// An array variable read at an index that is a constant or a variable: the
// element is copied without any evaluation; anything else (no array, an
// index out of range, unassigned values) takes the general path, which
// raises the error.
struct TArrayLocal {
  static const TValue& Get(TMachine& m, const TElementExpr* e) { return m.locals[e->slot]; }
};
struct TArrayGlobal {
  static const TValue& Get(TMachine& m, const TElementExpr* e) { return m.globals[size_t(e->slot)]; }
};

template <class A, class I>
void EvElementAt(TMachine& m, const TExpr* e, TValue& out) {
  const auto* el = static_cast<const TElementExpr*>(e);
  const TValue& arr = A::Get(m, el);
  const TValue& index = I::Get(m, el->indices[0].get());
  if (arr.Kind() == QXVT_ARRAY && index.Kind() == QXVT_INTEGER) {
    const TValue* item = arr.AsArray()->ItemPtr(index.AsInt());
    if (item && !item->IsUnassigned()) {
      out = *item;
      Normalise(out);
      return;
    }
  }
  EvElement1(m, e, out);
}

const std::array<std::array<TEvalFn, 3>, 2> kElementAt = {{
    {&EvElementAt<TArrayLocal, TFromConst>, &EvElementAt<TArrayLocal, TFromLocal>, &EvElementAt<TArrayLocal, TFromGlobal>},
    {&EvElementAt<TArrayGlobal, TFromConst>, &EvElementAt<TArrayGlobal, TFromLocal>,
     &EvElementAt<TArrayGlobal, TFromGlobal>},
}};

// Several indices that call nothing: one walk from the variable, each
// index read in place or evaluated when its level is reached (after the
// check that the level holds an array, as the general path does).
void EvElementWalk(TMachine& m, const TExpr* e, TValue& out) {
  const auto* el = static_cast<const TElementExpr*>(e);
  const TValue* v = &m.VarRef(el->scope, el->slot);
  TValue iv;
  for (const auto& index : el->indices) {
    if (v->Kind() != QXVT_ARRAY) Fail(kMsgUnavailableItem);
    const TValue* ip = m.Peek(index.get());
    if (!ip) {
      m.Eval(index.get(), iv);
      ip = &iv;
    }
    if (ip->Kind() != QXVT_INTEGER) Fail(kMsgNegativeIndex);
    v = v->AsArray()->ItemPtr(ip->AsInt());
    if (!v) Fail(kMsgIndexOutOfRange);
  }
  if (v->IsUnassigned()) throw ERuntime(FormatMsg(kMsgUnassigned, m.VariableName(el->scope, el->slot)));
  out = *v;
  Normalise(out);
}

// A constant or a variable (Simple), read where it lies.
inline const TValue& SimpleValue(TMachine& m, const TExpr* e) {
  switch (e->op) {
    case EOp::Const: return static_cast<const TConstExpr*>(e)->value;
    case EOp::Local: return m.locals[static_cast<const TVarExpr*>(e)->slot];
    default: return m.globals[size_t(static_cast<const TVarExpr*>(e)->slot)];
  }
}

// The element that constant or variable indices name, read in place; null
// when the general path must decide (no array, an index that is no integer
// or out of range, an unassigned index or element), which then raises.
[[gnu::always_inline]] inline const TValue* PeekElement(TMachine& m, const TElementExpr* el) {
  const TValue* v = &m.VarRef(el->scope, el->slot);
  for (const auto& index : el->indices) {
    const TValue& i = SimpleValue(m, index.get());
    if (i.Kind() != QXVT_INTEGER || v->Kind() != QXVT_ARRAY) return nullptr;
    v = v->AsArray()->ItemPtr(i.AsInt());
    if (!v) return nullptr;
  }
  return v->IsUnassigned() ? nullptr : v;
}

// An element whose indices are all constants or variables.
bool PeekableElement(const TExpr* e) {
  if (e->flags || e->op != EOp::Element) return false;
  for (const auto& index : static_cast<const TElementExpr*>(e)->indices)
    if (!Simple(index.get())) return false;
  return true;
}

[[gnu::always_inline]] inline const TValue* PeekOperand(TMachine& m, const TExpr* e) {
  return e->op == EOp::Element ? PeekElement(m, static_cast<const TElementExpr*>(e)) : m.Peek(e);
}

// An element on the left and a constant, a variable or an element on the
// right, their indices constants or variables ("a[i, k] * b[k, j]"):
// numbers are computed from the operands where they lie; anything else
// takes the general path.
template <uint8_t Op>
void EvBinPeek(TMachine& m, const TExpr* e, TValue& out) {
  const auto* b = static_cast<const TBinaryExpr*>(e);
  const TValue* l = PeekOperand(m, b->left.get());
  const TValue* r = l ? PeekOperand(m, b->right.get()) : nullptr;
  if (r) {
    if (l->Kind() == QXVT_INTEGER && r->Kind() == QXVT_INTEGER && TMachine::IntBinary(Op, l->AsInt(), r->AsInt(), out))
      return;
    if ((l->Kind() & QXVT_NUMERIC) && (r->Kind() & QXVT_NUMERIC) && FloatBinary(Op, l->Number(), r->Number(), out))
      return;
  }
  EvalAside(m, e, out);
}

const std::array<TEvalFn, 14> kBinPeek = {&EvBinPeek<0>, &EvBinPeek<1>, &EvBinPeek<2>,  &EvBinPeek<3>,  &EvBinPeek<4>,
                                          &EvBinPeek<5>, &EvBinPeek<6>, &EvBinPeek<7>,  &EvBinPeek<8>,  &EvBinPeek<9>,
                                          &EvBinPeek<10>, &EvBinPeek<11>, &EvBinPeek<12>, &EvBinPeek<13>};

// Both operands read in place, the left one an element (a constant or
// variable on the left has its own paths).
bool PeekableOperands(const TBinaryExpr* b) {
  const TExpr* r = b->right.get();
  return PeekableElement(b->left.get()) && (Simple(r) || PeekableElement(r));
}

// How an element is read. An index that calls something may change the
// variable, which the general path reads again after each index.
TEvalFn SelectElement(const TElementExpr* e) {
  if (e->indices.size() != 1) return MayCall(e, true) ? &EvSlow : &EvElementWalk;
  const TExpr* index = e->indices[0].get();
  if (e->scope == EScope::Result || !Simple(index)) return &EvElement1;
  return kElementAt[e->scope == EScope::Local ? 0 : 1][size_t(Place(index))];
}

void EvCall(TMachine& m, const TExpr* e, TValue& out) {
  TItemFunction* item = static_cast<const TCallExpr*>(e)->item.get();
  item->Execute(m);
  TakeResult(*item, out);
  Normalise(out);
}

// A call of a user function: no virtual dispatch, the result variable copied.
void EvUserCall(TMachine& m, const TExpr* e, TValue& out) {
  auto* item = static_cast<TItemUserFunction*>(static_cast<const TCallExpr*>(e)->item.get());
  item->TItemUserFunction::Execute(m);
  out = item->result;
  Normalise(out);
}

// Any condition: its value must be a boolean.
bool CondAny(TMachine& m, const TExpr* e) {
  TValue v;
  m.Eval(e, v);
  if (v.Kind() != QXVT_BOOLEAN) Fail(kMsgMustBeBoolean);
  return v.AsBool();
}

// A comparison of two constants or variables: two integers are compared
// without making a value; anything else takes the general path.
template <uint8_t Op, class L, class R>
bool CondBin(TMachine& m, const TExpr* e) {
  const auto* b = static_cast<const TBinaryExpr*>(e);
  const TValue& l = L::Get(m, b->left.get());
  const TValue& r = R::Get(m, b->right.get());
  if (l.Kind() == QXVT_INTEGER && r.Kind() == QXVT_INTEGER) {
    const int32_t x = l.AsInt(), y = r.AsInt();
    switch (Op) {
      case OpEq: return x == y;
      case OpNe: return x != y;
      case OpLt: return x < y;
      case OpGt: return x > y;
      case OpLe: return x <= y;
      default: return x >= y;
    }
  }
  return CondAny(m, e);
}

template <uint8_t Op>
constexpr std::array<TCondFn, 9> CondRow() {
  return {&CondBin<Op, TFromConst, TFromConst>,  &CondBin<Op, TFromConst, TFromLocal>,  &CondBin<Op, TFromConst, TFromGlobal>,
          &CondBin<Op, TFromLocal, TFromConst>,  &CondBin<Op, TFromLocal, TFromLocal>,  &CondBin<Op, TFromLocal, TFromGlobal>,
          &CondBin<Op, TFromGlobal, TFromConst>, &CondBin<Op, TFromGlobal, TFromLocal>, &CondBin<Op, TFromGlobal, TFromGlobal>};
}

const std::array<std::array<TCondFn, 9>, 6> kCondTable = {CondRow<OpEq>(), CondRow<OpNe>(), CondRow<OpLt>(),
                                                          CondRow<OpGt>(), CondRow<OpLe>(), CondRow<OpGe>()};

}  // namespace

bool SelectCond(TMachine& m, const TExpr* e) {
  TCondFn fn = &CondAny;
  if (!e->flags && e->op == EOp::Binary) {
    const auto* b = static_cast<const TBinaryExpr*>(e);
    if (b->bop <= OpGe && Simple(b->left.get()) && Simple(b->right.get()))
      fn = kCondTable[b->bop][size_t(Place(b->left.get()) * 3 + Place(b->right.get()))];
  }
  e->cond = fn;
  return fn(m, e);
}

void SelectEval(TMachine& m, const TExpr* e, TValue& out) {
  TEvalFn fn = &EvSlow;
  bool aliasSafe = false;
  if (!e->flags) {
    aliasSafe = e->op == EOp::Const || e->op == EOp::Local || e->op == EOp::Global;
    switch (e->op) {
      case EOp::Const: {
        // Constants are normalised once.
        auto* c = const_cast<TConstExpr*>(static_cast<const TConstExpr*>(e));
        Normalise(c->value);
        fn = &EvConst;
        break;
      }
      case EOp::Local: fn = &EvLocal; break;
      case EOp::Call:
        fn = static_cast<const TCallExpr*>(e)->item->kind == kUserFunctionKind ? &EvUserCall : &EvCall;
        break;
      case EOp::Element: fn = SelectElement(static_cast<const TElementExpr*>(e)); break;
      case EOp::Global: fn = &EvGlobal; break;
      case EOp::Binary: {
        const auto* b = static_cast<const TBinaryExpr*>(e);
        if (Simple(b->left.get()) && Simple(b->right.get()) && b->bop < kBinTable.size()) {
          fn = kBinTable[b->bop][size_t(Place(b->left.get()) * 3 + Place(b->right.get()))];
          aliasSafe = true;
        } else if (PeekableOperands(b) && b->bop < kBinPeek.size()) {
          fn = kBinPeek[b->bop];
          aliasSafe = true;
        } else if (Simple(b->left.get()) && !MayCall(b->right.get(), true) && b->bop < kBinSimpleLeft.size()) {
          fn = kBinSimpleLeft[b->bop][size_t(Place(b->left.get()))];
          aliasSafe = true;
        } else if (b->bop < kBinAny.size()) {
          fn = kBinAny[b->bop];
          aliasSafe = !MayCall(e, true);
        } else {
          fn = &EvBinary;
        }
        break;
      }
      default: break;
    }
  }
  e->fn = fn;
  e->aliasSafe = aliasSafe;
  TValue tmp;  // the first evaluation does not know yet whether out is an operand
  fn(m, e, tmp);
  out = std::move(tmp);
}

void TMachine::EvalSlow(const TExpr* e, TValue& out) {
  switch (e->op) {
    case EOp::Const: out = static_cast<const TConstExpr*>(e)->value; break;
    case EOp::Global: {
      const TValue& v = globals[size_t(static_cast<const TVarExpr*>(e)->slot)];
      if (v.IsUnassigned())
        throw ERuntime(FormatMsg(kMsgUnassigned, VariableName(EScope::Global, static_cast<const TVarExpr*>(e)->slot)));
      out = v;
      break;
    }
    case EOp::Local: {
      const TValue& v = locals[static_cast<const TVarExpr*>(e)->slot];
      if (v.IsUnassigned())
        throw ERuntime(FormatMsg(kMsgUnassigned, VariableName(EScope::Local, static_cast<const TVarExpr*>(e)->slot)));
      out = v;
      break;
    }
    case EOp::Result:
      if (resultSlot->IsUnassigned()) throw ERuntime(FormatMsg(kMsgUnassigned, "Result"));
      out = *resultSlot;
      break;
    case EOp::Element: {
      ReadElement(static_cast<const TElementExpr*>(e), out);
      break;
    }
    case EOp::Name:
      out.Clear();
      if (onGetName && !onGetName(static_cast<const TNameExpr*>(e)->name, out)) out.Clear();
      break;
    case EOp::Call: {
      TItemFunction* item = static_cast<const TCallExpr*>(e)->item.get();
      item->Execute(*this);
      TakeResult(*item, out);
      break;
    }
    case EOp::Binary: {
      const auto* b = static_cast<const TBinaryExpr*>(e);
      // Two integer operands that need no evaluation: no copies at all.
      const TValue* lp = Peek(b->left.get());
      if (lp && lp->Kind() == QXVT_INTEGER) {
        const TValue* rp = Peek(b->right.get());
        if (rp && rp->Kind() == QXVT_INTEGER && IntBinary(b->bop, lp->AsInt(), rp->AsInt(), out)) break;
      }
      Eval(b->left.get(), out);
      TValue r;
      Eval(b->right.get(), r);
      Binary(b->bop, out, r);
      break;
    }
    case EOp::Cond: {
      const auto* c = static_cast<const TCondExpr*>(e);
      Eval(CheckCond(c->cond.get()) ? c->then.get() : c->otherwise.get(), out);
      break;
    }
    case EOp::List: {
      std::string s;
      TValue v;
      for (const auto& item : static_cast<const TListExpr*>(e)->items) {
        if (const TValue* p = Peek(item.get())) {
          AppendDisplayText(s, *p);
        } else {
          Eval(item.get(), v);
          AppendDisplayText(s, v);
        }
        if (s.size() > kMaxTextLength) Fail(kMsgTextTooLong);
      }
      out = TValue::Str(std::move(s));
      break;
    }
    case EOp::ArrayCtor: {
      const auto& elements = static_cast<const TListExpr*>(e)->items;
      std::vector<TValue> values(elements.size());
      for (size_t i = 0; i < elements.size(); ++i) Eval(elements[i].get(), values[i]);
      out = TValue::Array(TQXArray::CreateFromValues(std::move(values)));
      break;
    }
    case EOp::Empty: out.Clear(); break;
  }
  Normalise(out);
  if (e->flags) ApplyFlags(e->flags, out);
}

void TMachine::EvalArg(const TExpr* e, const char* attribute, TValue& out, uint8_t mask, const TValue& def) {
  if (!e) {
    out = def;
    return;
  }
  Eval(e, out);
  if (out.IsUnassigned()) {
    if (mask & QXVT_NUMERIC) out.SetInt(0);
    else if (mask & QXVT_BOOLEAN) out.SetBool(false);
    else if (mask & QXVT_STRING) out.SetString("");
  }
  if (out.Kind() & mask) return;
  std::string msg = attribute ? FormatMsg(kMsgInvalidAttribute, attribute) : std::string(kMsgInvalidArgument);
  const char* detail = (mask & QXVT_NUMERIC) == QXVT_NUMERIC ? "Numeric value expected."
                       : (mask & QXVT_INTEGER)                ? "Integer value expected."
                       : (mask & QXVT_BOOLEAN)                ? "Boolean value expected."
                       : (mask & QXVT_STRING)                 ? "String value expected."
                       : (mask & QXVT_ARRAY)                  ? "Array expected."
                                                              : nullptr;
  throw ERuntime(msg, detail ? std::string("\r\n\r\n Error detail: ") + detail : std::string());
}

// ---- control items ----

std::string TItemAssignment::Description(const TMachine&) const {
  return indices.empty() ? name + " = Expr" : name + "[Expr] = Expr";
}

void TItemAssignment::Execute(TMachine& m) {
  const TExpr* e = expr.get();
  if (e->aliasSafe) {
    if (indices.empty()) {
      e->fn(m, e, m.VarRef(scope, slot));
      return;
    }
    // "a[i] = x" with an index and a value that call nothing: the value
    // is computed straight into an element that exists or extends the range.
    if (indices.size() == 1) {
      const TValue* ip = m.Peek(indices[0].get());
      TValue& target = m.VarRef(scope, slot);
      if (ip && ip->Kind() == QXVT_INTEGER && target.Kind() == QXVT_ARRAY) {
        TQXArray* a = target.AsArray();
        const int64_t i = ip->AsInt();
        if (TValue* item = a->StorePtr(i)) {
          e->fn(m, e, *item);
          a->TakeIn(i);
          if (item->Kind() == QXVT_ARRAY) {
            try {
              a->NoteNested(item->AsArray()->Nesting());
            } catch (...) {
              item->Clear();
              throw;
            }
          }
          return;
        }
      }
    }
  }
  ExecuteGeneral(m);
}

void ExecVirtual(TPrgItem& item, TMachine& m) { item.Execute(m); }

namespace {
template <EScope S>
TValue& VarOf(TMachine& m, int32_t slot) {
  if constexpr (S == EScope::Global) return m.globals[size_t(slot)];
  else if constexpr (S == EScope::Local) return m.locals[slot];
  else return *m.resultSlot;
}

// "x = value" where the value calls nothing: computed straight into the
// variable.
template <EScope S>
void AssignInPlace(TPrgItem& item, TMachine& m) {
  auto& a = static_cast<TItemAssignment&>(item);
  const TExpr* e = a.expr.get();
  e->fn(m, e, VarOf<S>(m, a.slot));
}

// "x = value" where the value may call a function (which may move the
// locals or change x): computed aside, then stored.
template <EScope S>
void AssignAside(TPrgItem& item, TMachine& m) {
  auto& a = static_cast<TItemAssignment&>(item);
  const TExpr* e = a.expr.get();
  TValue v;
  e->fn(m, e, v);
  VarOf<S>(m, a.slot) = std::move(v);
}

void AssignAny(TPrgItem& item, TMachine& m) { static_cast<TItemAssignment&>(item).TItemAssignment::Execute(m); }

// Stores a value that is no array where constant or variable indices name
// an element: every level but the last must hold an array already, and the
// last index must lie in the range or right after it within the capacity.
// False, with nothing stored, otherwise.
bool StoreAtPeeked(TMachine& m, TValue& target, const TExprArray& indices, TValue& value) {
  TValue* t = &target;
  const size_t last = indices.size() - 1;
  for (size_t k = 0;; ++k) {
    const TValue* ip = m.Peek(indices[k].get());
    if (!ip || ip->Kind() != QXVT_INTEGER || t->Kind() != QXVT_ARRAY) return false;
    TQXArray* a = t->AsArray();
    const int64_t i = ip->AsInt();
    if (k == last) {
      TValue* item = a->StorePtr(i);
      if (!item) return false;
      *item = std::move(value);
      a->TakeIn(i);
      return true;
    }
    t = a->ItemPtr(i);
    if (!t) return false;
  }
}

// "a[i, j] = x" with constant or variable indices: the value is computed
// first (as the general path does), then stored with one walk; new levels,
// growing ranges and array values take the general path.
void AssignAtPeeked(TPrgItem& item, TMachine& m) {
  auto& a = static_cast<TItemAssignment&>(item);
  TValue v;
  m.Eval(a.expr.get(), v);
  if (v.Kind() != QXVT_ARRAY && StoreAtPeeked(m, m.VarRef(a.scope, a.slot), a.indices, v)) return;
  m.StoreIndexed(a.scope, a.slot, a.indices, std::move(v));
}

bool AllSimple(const TExprArray& indices) {
  for (const auto& index : indices)
    if (!Simple(index.get())) return false;
  return true;
}

TExecFn ByScope(EScope scope, TExecFn local, TExecFn global, TExecFn result) {
  return scope == EScope::Local ? local : scope == EScope::Global ? global : result;
}
}  // namespace

// How an assignment is known only once its value was evaluated (the
// evaluation picks its own function then), so the first run takes the
// general path and then chooses.
void AssignFirstRun(TPrgItem& item, TMachine& m) {
  auto& a = static_cast<TItemAssignment&>(item);
  a.TItemAssignment::Execute(m);
  if (a.indices.size() > 1 && AllSimple(a.indices)) a.exec = &AssignAtPeeked;
  else if (!a.indices.empty()) a.exec = &AssignAny;
  else if (a.expr->aliasSafe)
    a.exec = ByScope(a.scope, &AssignInPlace<EScope::Local>, &AssignInPlace<EScope::Global>, &AssignInPlace<EScope::Result>);
  else if (!a.appendInPlace)
    a.exec = ByScope(a.scope, &AssignAside<EScope::Local>, &AssignAside<EScope::Global>, &AssignAside<EScope::Result>);
  else a.exec = &AssignAny;
}

void TItemAssignment::ExecuteGeneral(TMachine& m) {
  if (indices.empty() && !appendInPlace) {
    // A value that may call a function: computed aside, then stored.
    TValue v;
    m.Eval(expr.get(), v);
    m.VarRef(scope, slot) = std::move(v);
    return;
  }
  if (appendInPlace) {
    // "s = s + text": append to the string where it lies instead of copying it.
    TValue& target = m.VarRef(scope, slot);
    if (target.Kind() == QXVT_STRING) {
      TValue r;
      m.Eval(static_cast<const TBinaryExpr*>(expr.get())->right.get(), r);
      TValue& t = m.VarRef(scope, slot);
      if (r.Kind() == QXVT_STRING) {
        t.AppendString(r.AsString());
        return;
      }
      if (r.IsUnassigned()) return;
      Fail(kMsgIncompatible);
    }
  }
  TValue v;
  m.Eval(expr.get(), v);
  if (indices.empty()) {
    m.VarRef(scope, slot) = std::move(v);
  } else if (indices.size() == 1 && indices[0]->aliasSafe) {
    // One index that calls nothing: store into the element where it lies.
    TValue iv;
    const TValue* ip = m.Peek(indices[0].get());
    if (!ip) {
      m.Eval(indices[0].get(), iv);
      ip = &iv;
    }
    TValue& target = m.VarRef(scope, slot);
    if (ip->Kind() == QXVT_INTEGER && target.Kind() == QXVT_ARRAY) {
      target.AsArray()->SetItem(ip->AsInt(), std::move(v));
    } else {
      m.StoreIndexed(scope, slot, indices, std::move(v));
    }
  } else {
    m.StoreIndexed(scope, slot, indices, std::move(v));
  }
}

void TItemIfThenElse::Execute(TMachine& m) {
  if (m.CheckCond(cond.get())) m.ExecList(thenItems);
  else m.ExecList(elseItems);
}

void RunIf(TPrgItem& item, TMachine& m) { static_cast<TItemIfThenElse&>(item).TItemIfThenElse::Execute(m); }
void RunWhile(TPrgItem& item, TMachine& m) { static_cast<TItemWhileDo&>(item).TItemWhileDo::Execute(m); }
void RunDoUntil(TPrgItem& item, TMachine& m) { static_cast<TItemDoUntil&>(item).TItemDoUntil::Execute(m); }

void TItemCaseOf::Execute(TMachine& m) {
  bool any = false;
  TValue sel, lab;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (m.stopped.load(std::memory_order_relaxed)) return;
    bool match = false;
    for (const auto& l : labels[i]) {
      m.Eval(selector.get(), sel);
      m.Eval(l.get(), lab);
      m.Binary(OpEq, sel, lab);
      if (sel.AsBool()) {
        match = true;
        break;
      }
    }
    if (match) {
      any = true;
      m.ExecList(branches[i]);
    }
  }
  if (!any) m.ExecList(elseItems);
}

void TItemWhileDo::Execute(TMachine& m) {
  for (;;) {
    if (m.stopped.load(std::memory_order_relaxed)) return;
    if (!m.CheckCond(cond.get())) return;
    m.ExecList(items);
  }
}

void TItemDoUntil::Execute(TMachine& m) {
  for (;;) {
    m.ExecList(items);
    if (m.stopped.load(std::memory_order_relaxed)) return;
    if (m.CheckCond(cond.get())) return;
  }
}

namespace {
// Puts the caller's state back when a call ends, also when an error leaves
// it: its frame, its locals by offset (the stack may have moved), its result
// variable by address (items do not move). The callee's frame, made before
// its arguments are evaluated, tells the caller and where the callee's
// locals begin.
class TCallScope {
 public:
  TCallScope(TMachine& m, const TFrame& frame)
      : m_(m), frame_(frame), callerResult_(m.resultSlot), callerDepth_(m.callDepth) {}
  TCallScope(const TCallScope&) = delete;
  TCallScope& operator=(const TCallScope&) = delete;
  ~TCallScope() {
    TFrame* caller = frame_.caller;
    m_.frame = caller;
    m_.callDepth = callerDepth_;
    m_.stack.PopTo(frame_.base);
    m_.locals = caller ? m_.stack.data() + caller->base : nullptr;
    m_.resultSlot = callerResult_;
  }

 private:
  TMachine& m_;
  const TFrame& frame_;
  TValue* callerResult_;
  int32_t callerDepth_;
};
}  // namespace

inline void TItemUserFunction::PassArguments(TMachine& m, size_t base) {
  const TValue* before = m.stack.data();
  m.stack.Push(def->locals.size());
  if (m.stack.data() != before && m.frame) m.locals = m.stack.data() + m.frame->base;
  // Arguments that call no user function cannot move the stack: they are
  // evaluated straight into their slots.
  if (directArgs < 0) {
    directArgs = 1;
    for (const auto& a : args)
      if (MayCall(a.get(), false)) directArgs = 0;
  }
  const size_t n = args.size();
  for (size_t i = 0; i < n; ++i) {
    const TExpr* a = args[i].get();
    if (!a) continue;
    if (directArgs) {
      m.Eval(a, m.stack[base + i]);
    } else {
      TValue v;
      m.Eval(a, v);
      m.stack[base + i] = std::move(v);
    }
  }
}

void TItemUserFunction::Execute(TMachine& m) {
  if (m.stopped.load(std::memory_order_relaxed)) return;
  if (size_t(m.callDepth) >= kMaxCallFrames || reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < m.stackLimit)
    Fail(kMsgRecursionTooDeep);
  // Arguments are evaluated in the caller's frame, then the frame is entered.
  TFrame frame{this, m.stack.size(), m.frame};
  TCallScope scope(m, frame);
  PassArguments(m, frame.base);
  m.frame = &frame;
  ++m.callDepth;
  m.functionLine = 0;
  m.locals = m.stack.data() + frame.base;
  m.resultSlot = &result;
  m.ExecList(def->items);
}

TCallExpr::TCallExpr(std::unique_ptr<TItemFunction> i) : TExpr(4, EOp::Call), item(std::move(i)) {}
TCallExpr::~TCallExpr() = default;

bool MayCall(const TExpr* e, bool builtins) {
  if (!e) return false;
  auto any = [builtins](const TExprArray& list) {
    for (const auto& i : list)
      if (MayCall(i.get(), builtins)) return true;
    return false;
  };
  switch (e->op) {
    case EOp::Name: return true;
    case EOp::Call: {
      if (builtins) return true;
      const auto* b = dynamic_cast<const TItemBuiltin*>(static_cast<const TCallExpr*>(e)->item.get());
      return !b || any(b->args);
    }
    case EOp::Binary: {
      auto* b = static_cast<const TBinaryExpr*>(e);
      return MayCall(b->left.get(), builtins) || MayCall(b->right.get(), builtins);
    }
    case EOp::Cond: {
      auto* c = static_cast<const TCondExpr*>(e);
      return MayCall(c->cond.get(), builtins) || MayCall(c->then.get(), builtins) ||
             MayCall(c->otherwise.get(), builtins);
    }
    case EOp::List:
    case EOp::ArrayCtor: return any(static_cast<const TListExpr*>(e)->items);
    case EOp::Element: return any(static_cast<const TElementExpr*>(e)->indices);
    default: return false;
  }
}

}  // namespace tarvio::script::detail
