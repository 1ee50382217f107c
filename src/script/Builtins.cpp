// Built-in statements that compute values, talk to the user and control the
// run; the others are known to the compiler and refused when run.
#include "script/detail/Builtins.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

#include "core/Text.h"

namespace tarvio::script::detail {

namespace {

// Execute fills this with the statement's name when the machine has no function for its code.
constexpr const char* kMsgNotAvailable = "The statement '%s' is not available in this version of Tarvio.";
// ToNumberFn picks one of these three by the source's kind when conversion fails and no
// DefaultValue is given.
constexpr const char* kMsgConvUnsupported =
    "Conversion error.\r\nUnsupported QXVT types (QXVT_SPECIAL, QXVT_OBJECT, QXVT_UNASSIGNED) to convert to number.";
constexpr const char* kMsgConvString = "Conversion error.\r\nCannot convert string '%s' to number.";
constexpr const char* kMsgConvUnknown = "Conversion error.\r\nCannot convert unknown QXVT type to number.";
// ParseHex puts the whole input text into this, not the offending digit.
constexpr const char* kMsgInvalidHex = "Invalid HEX string.\r\nCannot convert '%s' to integer. Not a valid HEX number.";

// Every refusal in this file goes through ERuntime, either here or by a direct throw.
[[noreturn]] void Fail(const std::string& msg) { throw ERuntime(msg); }

// This is the default handed to EvalArg for TONUMBER's DefaultValue, which is read only when that
// slot is present.
const TValue kNone;

// Num, Int, Bool and Str each ask EvalArg for one kind, with attr as the attribute name (null
// where the slot has none) and def as its default, then read the value out.
double Num(TMachine& m, const TExpr* e, const char* attr, double def) {
  TValue v;
  m.EvalArg(e, attr, v, QXVT_NUMERIC, TValue::Float(def));
  return v.Number();
}
int32_t Int(TMachine& m, const TExpr* e, const char* attr, int32_t def) {
  TValue v;
  m.EvalArg(e, attr, v, QXVT_INTEGER, TValue::Int(def));
  return v.AsInt();
}
bool Bool(TMachine& m, const TExpr* e, const char* attr, bool def) {
  TValue v;
  m.EvalArg(e, attr, v, QXVT_BOOLEAN, TValue::Bool(def));
  return v.AsBool();
}
std::string Str(TMachine& m, const TExpr* e, const char* attr, const char* def) {
  TValue v;
  m.EvalArg(e, attr, v, QXVT_STRING, TValue::Str(def));
  return v.AsString();
}
// The display text of an argument of any kind (an empty slot gives ""),
// read in place when the argument is a string variable or constant.
const std::string& TextRef(TMachine& m, const TExpr* e, TValue& holder) {
  if (!e) {
    holder.SetString("");
    return holder.AsString();
  }
  // Peek gives the stored value without evaluating it. The returned reference then points into
  // that variable or constant, so callers must evaluate nothing that could change it while they
  // still use it.
  if (const TValue* v = m.Peek(e); v && v->Kind() == QXVT_STRING) return v->AsString();
  m.Eval(e, holder);
  // A result that is not a string is replaced by its display text inside holder, so the reference
  // lives only as long as holder.
  if (holder.Kind() != QXVT_STRING) holder = TValue::Str(DisplayText(holder));
  return holder.AsString();
}
// The result is a copy, so it outlives the local holder.
std::string Text(TMachine& m, const TExpr* e) {
  TValue holder;
  return TextRef(m, e, holder);
}

// Reverses the byte order: 0x12345678 becomes 0x78563412.
uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }

// Always eight uppercase digits with zero padding: 255 gives "000000FF", and -1 cast to uint32_t
// gives "FFFFFFFF".
std::string Hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// Fails on empty text, on any non-hex character and once the value passes 32 bits. Leading zeros
// keep v at 0, so "000000001" gives 1, while "100000000" fails on its last digit.
uint32_t ParseHex(const std::string& text) {
  // At most 32 bits of hexadecimal digits; leading zeros do not count.
  if (text.empty()) Fail(FormatMsg(kMsgInvalidHex, text));
  // A 64-bit accumulator cannot wrap before the check: at most 0xFFFFFFFF * 16 + 15.
  uint64_t v = 0;
  for (char c : text) {
    const int d = core::HexDigit(c);
    if (d < 0) Fail(FormatMsg(kMsgInvalidHex, text));
    v = v * 16 + uint64_t(d);
    if (v > 0xFFFFFFFFull) Fail(FormatMsg(kMsgInvalidHex, text));
  }
  return uint32_t(v);
}

// NaN is tested before infinity, so each gives its own message.
double CheckedFloat(double r) {
  if (std::isnan(r)) Fail(kMsgInvalidFloat);
  if (std::isinf(r)) Fail(kMsgFloatOverflow);
  return r;
}

// One generator per process, seeded from the steady clock on its first use.
std::mt19937& Generator() {
  static std::mt19937 g(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  return g;
}
// An integer from 0 to 2147483646 inclusive. Callers divide it by 2147483646.0 to get a fraction
// from 0 to 1.
double RandomR() { return double(std::uniform_int_distribution<int32_t>(0, 2147483646)(Generator())); }

// Steady-clock milliseconds: only differences between two readings mean anything.
double NowMs() {
  return double(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch()).count());
}


// startChar and count are character positions, turned into byte offsets by Utf8Offset. A negative
// start, a count of zero or less, or a start at or past the end gives an empty view.
std::string_view Substring(std::string_view s, int64_t startChar, int64_t count) {
  if (count <= 0 || startChar < 0) return {};
  const size_t b = Utf8Offset(s, size_t(startChar));
  if (b >= s.size()) return {};
  const std::string_view rest = s.substr(b);
  // A character takes at least one byte: a count that reaches past the
  // last byte takes the rest without counting it.
  if (uint64_t(count) >= rest.size()) return rest;
  return rest.substr(0, Utf8Offset(rest, size_t(count)));
}


// row and col count from 1, and a value of 1 or less takes the first piece. For "a;b\r\nc;d" with
// row 2 and col 2, the first cut skips one "\r\n" to give "c;d", and the second skips one ";" to
// give "d".
std::string ParseCell(const std::string& text, int32_t row, int32_t col, const std::string& rowSep,
                      const std::string& colSep) {
  auto cut = [](std::string_view s, int32_t n, const std::string& sep, std::string_view& out) {
    size_t pos = 0;
    for (int32_t k = 1; k < n; ++k) {
      // With an empty separator no piece after the first exists, so n above 1 fails and n of 1
      // takes the whole text.
      const size_t p = sep.empty() ? std::string_view::npos : s.find(sep, pos);
      if (p == std::string_view::npos) return false;
      pos = p + sep.size();
    }
    const size_t e = sep.empty() ? std::string_view::npos : s.find(sep, pos);
    out = s.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
    return true;
  };
  std::string_view r, c;
  // A missing row and an empty row both give "" before any column is cut.
  if (!cut(text, row, rowSep, r) || r.empty()) return {};
  if (!cut(r, col, colSep, c)) return {};
  return std::string(c);
}


// A slot past the arguments given reads as null, the same as an omitted argument.
const TExpr* Arg(const TItemBuiltin& it, size_t i) { return i < it.args.size() ? it.args[i].get() : nullptr; }

// ---- control ----

void Halt(TItemBuiltin&, TMachine& m) {
  // Once stopped is set, Execute returns at once for every later built-in.
  m.stopLine = m.currentLine;
  m.stopped = true;
  m.debugStop = true;
}
// BREAK asks a debugging host to pause before the next statement.
void Break(TItemBuiltin&, TMachine& m) {
  // The call depth is kept with the pause request.
  m.savedDepth = m.callDepth;
  m.pauseRequested = true;
  m.debugStop = true;
}

// ---- conversions and texts ----

void ToString(TItemBuiltin& it, TMachine& m) {
  // The argument is evaluated straight into the result, and only a value that is not a string is
  // replaced by its display text.
  TValue& result = it.result;
  m.Eval(Arg(it, 0), result);
  if (result.Kind() != QXVT_STRING) result = TValue::Str(DisplayText(result));
}

// With no Source, src stays a default TValue and is converted as it is.
void ToNumberFn(TItemBuiltin& it, TMachine& m) {
  TValue src;
  if (Arg(it, 0)) m.Eval(Arg(it, 0), src);
  TValue n = ToNumber(src);
  // ToNumber reports failure with an unassigned value. A given DefaultValue then replaces it;
  // otherwise the message is chosen by the source's kind.
  if (n.IsUnassigned()) {
    if (Arg(it, 1)) {
      m.EvalArg(Arg(it, 1), "DefaultValue", n, QXVT_NUMERIC, kNone);
    } else if (src.Kind() == QXVT_STRING) {
      Fail(FormatMsg(kMsgConvString, src.AsString()));
    } else if (src.Kind() == QXVT_ARRAY || src.Kind() == QXVT_BOOLEAN) {
      Fail(kMsgConvUnknown);
    } else {
      Fail(kMsgConvUnsupported);
    }
  }
  it.result = std::move(n);
}

// The numbers are read first: the text may then be read in place, as
// nothing evaluated after it could move it.
void LeftStr(TItemBuiltin& it, TMachine& m) {
  // Length defaults to 1. Zero or a negative length gives "" through Substring.
  const int32_t n = Int(m, Arg(it, 1), nullptr, 1);
  TValue h;
  const std::string& t = TextRef(m, Arg(it, 0), h);
  // For LEFTSTR("héllo", 2) this gives "hé", counted in characters, not bytes.
  it.result.SetString(Substring(t, 0, n));
}

void RightStr(TItemBuiltin& it, TMachine& m) {
  const int32_t count = Int(m, Arg(it, 1), nullptr, 1);
  TValue h;
  const std::string& t = TextRef(m, Arg(it, 0), h);
  const int64_t len = int64_t(Utf8Length(t));
  // The count is clamped to the text's length, so the start is never negative. For "hello" with 3,
  // the start is 2 and the result "llo". A count of 9 gives the whole text, and -1 gives "".
  const int64_t n = std::clamp<int64_t>(count, 0, len);
  it.result.SetString(Substring(t, len - n, n));
}

void MidStr(TItemBuiltin& it, TMachine& m) {
  // Start counts from 1 and is raised to 1 when lower. MIDSTR("hello", 2, 3) reads Substring(t, 1,
  // 3) and gives "ell".
  const int64_t start = std::max<int64_t>(Int(m, Arg(it, 1), nullptr, 1), 1);
  const int64_t n = Arg(it, 2) ? Int(m, Arg(it, 2), nullptr, 0) : INT32_MAX;  // no Length: to the end
  TValue h;
  const std::string& t = TextRef(m, Arg(it, 0), h);
  it.result.SetString(Substring(t, start - 1, n));
}

// POS: SubStr in slot 0, String in slot 1. The text to find may be read in
// place when the text searched needs no evaluation that could change it.
void Pos(TItemBuiltin& it, TMachine& m) {
  TValue hs, h;
  std::string subCopy;
  // Slot 1 needs no evaluation when it can be peeked. Otherwise the text to find is copied first,
  // because evaluating slot 1 afterwards could change what a reference into slot 0 sees.
  const bool inPlace = Arg(it, 1) && m.Peek(Arg(it, 1));
  if (!inPlace) subCopy = Text(m, Arg(it, 0));
  const std::string& sub = inPlace ? TextRef(m, Arg(it, 0), hs) : subCopy;
  const std::string& s = TextRef(m, Arg(it, 1), h);
  // An empty text to find gives 0, the same as not found.
  const size_t p = sub.empty() ? std::string::npos : s.find(sub);
  // The byte position is turned into a 1-based character position. Searching "aéb" for "b" finds
  // byte 3, and "aé" is 2 characters long, so the result is 3.
  it.result.SetInt(p == std::string::npos ? 0 : int32_t(Utf8Length(std::string_view(s).substr(0, p))) + 1);
}

void Length(TItemBuiltin& it, TMachine& m) {
  // Slot 0 holds the list of every expression given to LENGTH.
  const auto* list = static_cast<const TListExpr*>(Arg(it, 0));
  TValue v;
  // A single string variable or constant is measured in place, and a single array gives its
  // element count. Anything else, including several expressions evaluated as one list, is measured
  // as display text in characters.
  if (list->items.size() == 1) {
    if (const TValue* p = m.Peek(list->items[0].get()); p && p->Kind() == QXVT_STRING) {
      it.result.SetInt(int32_t(Utf8Length(p->AsString())));
      return;
    }
    m.Eval(list->items[0].get(), v);
    if (v.Kind() == QXVT_ARRAY) {
      it.result.SetInt(v.AsArray()->Count());
      return;
    }
  } else {
    m.Eval(list, v);
  }
  it.result.SetInt(int32_t(Utf8Length(DisplayText(v))));
}

uint32_t HexBits(TItemBuiltin& it, TMachine& m) {
  uint32_t bits = ParseHex(Str(m, Arg(it, 0), "Value", ""));
  // The bytes are swapped after parsing, so "12345678" with Inverted gives 0x78563412.
  if (Bool(m, Arg(it, 1), "Inverted", false)) bits = Swap32(bits);
  return bits;
}
// The cast keeps the bits, so "FFFFFFFF" gives -1.
void HexToInt(TItemBuiltin& it, TMachine& m) { it.result.SetInt(static_cast<int32_t>(HexBits(it, m))); }
void HexToFloat(TItemBuiltin& it, TMachine& m) {
  const uint32_t bits = HexBits(it, m);
  float f;
  // The 32 bits are reused as an IEEE single through memcpy: "3F800000" gives 1.0.
  std::memcpy(&f, &bits, 4);
  it.result.SetFloat(double(f));
}
// Unlike HEXTOINT's, the Inverted argument of INTTOHEX and FLOATTOHEX has no
// attribute name.
void PutHex(TItemBuiltin& it, TMachine& m, uint32_t bits) {
  if (Bool(m, Arg(it, 1), nullptr, false)) bits = Swap32(bits);
  it.result = TValue::Str(Hex8(bits));
}
void IntToHex(TItemBuiltin& it, TMachine& m) {
  PutHex(it, m, static_cast<uint32_t>(Int(m, Arg(it, 0), "Value", 0)));
}
void FloatToHex(TItemBuiltin& it, TMachine& m) {
  // The number is narrowed to a single before its bits are taken, so 1.0 gives "3F800000".
  const float f = ToSingle(Num(m, Arg(it, 0), "Value", 0));
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  PutHex(it, m, bits);
}

const TQXArray& ArrayArg(TItemBuiltin& it, TMachine& m, TValue& holder) {
  // The caller's holder keeps the array alive while the returned reference is used.
  m.Eval(Arg(it, 0), holder);
  if (holder.Kind() != QXVT_ARRAY) throw ERuntime(kMsgInvalidArgument, " (Array expected.)");
  return *holder.AsArray();
}
void LowBound(TItemBuiltin& it, TMachine& m) {
  TValue v;
  it.result.SetInt(ArrayArg(it, m, v).Low());
}
void HighBound(TItemBuiltin& it, TMachine& m) {
  TValue v;
  it.result.SetInt(ArrayArg(it, m, v).High());
}

void ParseString(TItemBuiltin& it, TMachine& m) {
  const std::string text = Str(m, Arg(it, 0), "Text", "");
  // The defaults are row 1, column 1, "\r\n" between rows and ";" between columns.
  const int32_t row = Int(m, Arg(it, 1), "Row", 1), col = Int(m, Arg(it, 2), "Column", 1);
  const std::string rs = Str(m, Arg(it, 3), "RowSeparator", "\r\n"), cs = Str(m, Arg(it, 4), "ColumnSeparator", ";");
  it.result = TValue::Str(ParseCell(text, row, col, rs, cs));
}

void CreateArray(TItemBuiltin& it, TMachine& m) {
  const int32_t low = Int(m, Arg(it, 0), "Low", 0), high = Int(m, Arg(it, 1), "High", -1);
  // Without a DefaultValue every element is the integer 0, and a given value is used as evaluated,
  // of any kind.
  TValue fill = TValue::Int(0);
  if (Arg(it, 2)) m.Eval(Arg(it, 2), fill);
  it.result = TValue::Array(TQXArray::CreateFilled(low, high, fill));
}

// ---- mathematics: the argument as a float, the value a float ----

double Cot(double x) {
  // Only an exact zero from tan is refused; ARCCOT refuses an exact zero argument the same way.
  const double t = std::tan(x);
  if (t == 0) Fail(kMsgDivisionByZero);
  return 1 / t;
}
double ArcCot(double x) {
  if (x == 0) Fail(kMsgDivisionByZero);
  return std::atan(1 / x);
}
double Ln(double x) {
  // Zero and negative arguments fail before log is called.
  if (x <= 0) Fail(kMsgInvalidFloat);
  return std::log(x);
}
// SQR squares its argument; SQRT takes the root.
double Sqr(double x) { return x * x; }
double Sin(double x) { return std::sin(x); }
double Cos(double x) { return std::cos(x); }
double Tan(double x) { return std::tan(x); }
double ArcSin(double x) { return std::asin(x); }
double ArcCos(double x) { return std::acos(x); }
double ArcTan(double x) { return std::atan(x); }
double Exp(double x) { return std::exp(x); }
double Sqrt(double x) { return std::sqrt(x); }

// A finite argument must give a finite value (else the floating-point error).
template <double (*F)(double)>
void Math(TItemBuiltin& it, TMachine& m) {
  const double x = Num(m, Arg(it, 0), nullptr, 0);
  const double r = F(x);
  // An infinite or NaN argument passes its result through unchecked. SQRT(-1) gives NaN and fails
  // as an invalid float, and EXP(1000) gives infinity and fails as overflow.
  it.result.SetFloat(std::isfinite(x) ? CheckedFloat(r) : r);
}

// ---- sequential functions: state kept in the item across runs ----

void Power(TItemBuiltin& it, TMachine& m) {
  const long double x = Num(m, Arg(it, 0), nullptr, 0), y = Num(m, Arg(it, 1), nullptr, 0);
  // The check comes after narrowing to double, so a result too large for double becomes infinity
  // and fails as overflow.
  it.result.SetFloat(CheckedFloat(double(std::pow(x, y))));
}

// RANDOM: memory T0, T1, V0, V1 (times in ms of the tick counter).
void Random(TItemBuiltin& it, TMachine& m) {
  // mem[0] and mem[1] are the start and end times of the current segment, and mem[2] and mem[3]
  // the values at those times.
  double* mem = it.memory;
  const double now = NowMs();
  auto readRange = [&](double& lo, double& hi) {
    lo = Num(m, Arg(it, 0), "Min", 0);
    hi = Num(m, Arg(it, 1), "Max", 100);
    // Min above Max is swapped rather than refused.
    if (lo > hi) std::swap(lo, hi);
  };
  double lo, hi;
  // On the first run the segment ends now, so the check below starts a real segment at once,
  // beginning from the value returned here.
  if (it.state == 0) {
    mem[0] = 0;
    mem[1] = now;
    mem[2] = 0;
    readRange(lo, hi);
    const double start = Num(m, Arg(it, 3), "StartValue", std::nan(""));
    // A StartValue defaulting to NaN means none was given. A given one is clamped to the range, so
    // Min 0, Max 100 and Start 150 give 100.
    mem[3] = std::isnan(start) ? lo + RandomR() * (hi - lo) / 2147483646.0 : std::clamp(start, lo, hi);
    it.state = 1;
    it.result.SetFloat(mem[3]);
  } else {
    const int32_t type = Int(m, Arg(it, 4), "FuncType", 0);
    const double span = mem[1] - mem[0];
    // f is the elapsed share of the segment and reaches 1 at its end; a zero span counts as
    // finished.
    const double f = span > 0 ? (now - mem[0]) / span : 1.0;
    // FuncType 0 moves in a straight line. Any other type eases along (sin(fπ − π/2) + 1) / 2,
    // which goes from 0 at f = 0 to 1 at f = 1.
    if (type == 0) it.result.SetFloat(mem[2] + f * (mem[3] - mem[2]));
    else it.result.SetFloat(mem[2] + (std::sin(f * M_PI - M_PI / 2) + 1) * (mem[3] - mem[2]) / 2);
  }
  // Once the end time is reached, the old target becomes the new start value and a new end time
  // and target are drawn.
  if (now >= mem[1]) {
    mem[0] = mem[1];
    mem[2] = mem[3];
    const double iv = Num(m, Arg(it, 2), "Interval", 5);
    double seconds;
    // Interval 0 gives 0–5 s, a negative -3 gives 0–3 s, 5 gives 1–5 s, and a value in (0, 1],
    // such as 0.5, is used as it is.
    if (iv == 0) seconds = RandomR() * 5.0 / 2147483646.0;
    else if (iv < 0) seconds = RandomR() * -iv / 2147483646.0;
    else if (iv > 1) seconds = 1 + RandomR() * (iv - 1) / 2147483646.0;
    else seconds = iv;
    mem[1] = seconds * 1000 + now;
    readRange(lo, hi);
    mem[3] = lo + RandomR() * (hi - lo) / 2147483646.0;
  }
}

// GETPEAK: memory Peak, High, Low.
void GetPeak(TItemBuiltin& it, TMachine& m) {
  // mem[0] is the last peak found, mem[1] the highest value while rising and mem[2] the lowest
  // while falling. CreateBuiltinItem starts all three at NaN.
  double* mem = it.memory;
  TValue& result = it.result;
  result.Clear();
  const double v = Num(m, Arg(it, 0), nullptr, 0);
  // A NaN input leaves the result cleared and the state untouched.
  if (std::isnan(v)) return;
  const double trigger = Num(m, Arg(it, 2), "Trigger", 1);
  // State 0 only takes the first value as the high.
  if (it.state == 0) {
    mem[1] = v;
    it.state = 1;
  } else if (it.state == 1) {
    const double eps = Num(m, Arg(it, 1), "Epsilon", 0);
    if (v > mem[1]) {
      mem[1] = v;
    } else if (v <= mem[1] - eps) {
      mem[0] = mem[1];
      if (trigger == 0) result.SetFloat(mem[0]);
      mem[1] = std::nan("");
      mem[2] = mem[0] - eps;
      it.state = 2;
    }
  } else {
    const double eps = Num(m, Arg(it, 1), "Epsilon", 0);
    if (v < mem[2]) {
      mem[2] = v;
    } else if (v >= mem[2] + eps) {
      mem[1] = mem[2] + eps;
      mem[2] = std::nan("");
      it.state = 1;
    }
  }
  // Trigger above 0 gives the last peak (NaN before the first), 0 gives it only on the run that
  // finds it, and a negative Trigger leaves the result cleared.
  if (trigger > 0) result.SetFloat(mem[0]);
}

// GETSAMPLE: memory LastTrigger.
void GetSample(TItemBuiltin& it, TMachine& m) {
  // mem[0] holds the Trigger from the previous run, used only in Edge mode.
  double* mem = it.memory;
  it.result.Clear();
  const double v = Num(m, Arg(it, 0), "Value", 0);
  const double trigger = Num(m, Arg(it, 1), "Trigger", 0);
  const double continous = Num(m, Arg(it, 2), "Continous", 0);
  const double edge = Num(m, Arg(it, 3), "Edge", 0);
  // A NaN value returns before the Edge memory is updated.
  if (std::isnan(v)) return;
  bool pass;
  if (edge != 0) {
    // In Edge mode a sample passes only when the trigger goes from 0 to nonzero, and the trigger
    // is stored on every run.
    pass = mem[0] == 0 && trigger != 0;
    mem[0] = trigger;
  } else {
    pass = trigger != 0;
  }
  // A blocked sample gives NaN unless Continous is nonzero, which leaves the result cleared.
  if (pass) it.result.SetFloat(v);
  else if (continous == 0) it.result.SetFloat(std::nan(""));
}

// ---- INC and DEC ----

void Step(TItemBuiltin& it, TMachine& m, uint8_t op) {
  const TExpr* target = Arg(it, 0);
  TValue cur, step;
  if (!target) return;
  // A global, local or result variable with no flags is read and written through VarRef, and an
  // unflagged element through ReadElement and StoreIndexed.
  const bool plain = target->flags == 0 && (target->op == EOp::Global || target->op == EOp::Local || target->op == EOp::Result);
  const bool element = target->flags == 0 && target->op == EOp::Element;
  if (plain) {
    const auto* v = static_cast<const TVarExpr*>(target);
    cur = m.VarRef(v->scope, v->slot);
  } else if (element) {
    m.ReadElement(static_cast<const TElementExpr*>(target), cur, true);
  } else {
    m.Eval(target, cur);
  }
  // The amount defaults to the integer 1. ReconcileOperands brings both operands to compatible
  // kinds before Binary applies OpAdd or OpSub and leaves the sum in cur.
  m.EvalArg(Arg(it, 1), "Variable", step, QXVT_NUMERIC, TValue::Int(1));
  ReconcileOperands(cur, step, QXVT_NUMERIC);
  m.Binary(op, cur, step);
  if (plain) {
    const auto* v = static_cast<const TVarExpr*>(target);
    m.VarRef(v->scope, v->slot) = std::move(cur);
  } else if (element) {
    const auto* e = static_cast<const TElementExpr*>(target);
    m.StoreIndexed(e->scope, e->slot, e->indices, std::move(cur));
  }
}
void Inc(TItemBuiltin& it, TMachine& m) { Step(it, m, OpAdd); }
void Dec(TItemBuiltin& it, TMachine& m) { Step(it, m, OpSub); }

// ---- the table ----

using O = EObject;
using A = EArgs;

// One row per built-in, in keyword order: name, code, object, arguments,
// "(" required, gives a value, argument slots, item kind, listing.
constexpr TBuiltin kBuiltins[] = {
    {"CONNECT", Tok::CONNECT, O::Created, A::List, true, false, "Port;BaudRate|Rate;StopBits;Parity;DataBits;FlowControl|Flow", 18, "%s.ConnectQX"},
    {"DISCONNECT", Tok::DISCONNECT, O::Variable, A::Empty, false, false, "", 20, "%s.Disonnect"},
    {"SENDCOMMAND", Tok::SENDCOMMAND, O::Variable, A::List, false, true, "Command|Cmd;ResponseLength|RespLen;Timeout;Flags", 21, "%s.SendCommand"},
    {"CONNECTQX", Tok::CONNECTQX, O::Created, A::NamedOnly, false, false, "PORT;RATE|BAUDRATE;STOPBITS;MODE|DEVICEMODE;ADDR|ADDRESS|DEVICEADDR|DEVICEADDRESS", 19, "%s.ConnectQX"},
    {"QXUPLOAD", Tok::QXUPLOAD, O::LookedUp, A::List, false, true, "FileName|HexFile;Port;CurrentRate;UploadRate;DeviceMode|Mode;DeviceAddress|DeviceAddr|Address|Addr;ChipType;ActionFlags|ActionFilter|Actions;Flags;EEBackup", 23, "QXUpload"},
    {"SHOWINFO", Tok::SHOWINFO, O::None, A::Exprs, true, true, "", 5, "MessageBox"},
    {"SHOWWARNING", Tok::SHOWWARNING, O::None, A::Exprs, true, true, "", 5, "MessageBox"},
    {"SHOWERROR", Tok::SHOWERROR, O::None, A::Exprs, true, true, "", 5, "MessageBox"},
    {"YESNO", Tok::YESNO, O::None, A::Exprs, true, true, "", 5, "MessageBox"},
    {"LOG", Tok::LOG, O::None, A::Exprs, true, false, "", 6, "Log"},
    {"TOSTRING", Tok::TOSTRING, O::None, A::Exprs, true, true, "", 9, "Convert"},
    {"TONUMBER", Tok::TONUMBER, O::None, A::List, true, true, "Source;DefaultValue|Default", 9, "Convert"},
    {"SHOWHTML", Tok::SHOWHTML, O::None, A::List, true, true, "HTML|Text;Flags", 7, "ShowHtml"},
    {"SHOWURL", Tok::SHOWURL, O::None, A::List, true, true, "URL;Flags", 7, "ShowHtml"},
    {"BLANKUI", Tok::BLANKUI, O::None, A::NoParens, false, true, "", 7, "ShowHtml"},
    {"GETURIBASE", Tok::GETURIBASE, O::None, A::List, true, true, "URI", 8, "ParseURI"},
    {"GETURIPARAM", Tok::GETURIPARAM, O::None, A::List, true, true, "URI;PARAM", 8, "ParseURI"},
    {"LEFTSTR", Tok::LEFTSTR, O::None, A::List, true, true, "String|Text;Length", 9, "Convert"},
    {"RIGHTSTR", Tok::RIGHTSTR, O::None, A::List, true, true, "String|Text;Length", 9, "Convert"},
    {"MIDSTR", Tok::MIDSTR, O::None, A::List, true, true, "String|Text;Start;Length", 9, "Convert"},
    {"HEXTOFLOAT", Tok::HEXTOFLOAT, O::None, A::List, true, true, "Value|Hex;Inverted", 9, "Convert"},
    {"HEXTOINT", Tok::HEXTOINT, O::None, A::List, true, true, "Value|Hex;Inverted", 9, "Convert"},
    {"FLOATTOHEX", Tok::FLOATTOHEX, O::None, A::List, true, true, "Value;Inverted", 9, "Convert"},
    {"INTTOHEX", Tok::INTTOHEX, O::None, A::List, true, true, "Value;Inverted", 9, "Convert"},
    {"GETDISPLAY", Tok::GETDISPLAY, O::Variable, A::One, false, true, "", 22, "GetQXValue"},
    {"GETCHANNELVALUE", Tok::GETCHANNELVALUE, O::Variable, A::One, false, true, "", 22, "GetQXValue"},
    {"GETRSVALUE", Tok::GETRSVALUE, O::Variable, A::One, false, true, "", 22, "GetQXValue"},
    {"GETADDRESS", Tok::GETADDRESS, O::Variable, A::One, false, true, "", 22, "GetQXValue"},
    {"POS", Tok::POS, O::None, A::List, true, true, "SubStr|SubString;String|Text", 9, "Convert"},
    {"LENGTH", Tok::LENGTH, O::None, A::Exprs, true, true, "", 9, "Convert"},
    {"BEGINWAIT", Tok::BEGINWAIT, O::None, A::List, false, false, "Text", 12, "BeginWait"},
    {"ENDWAIT", Tok::ENDWAIT, O::None, A::Empty, false, false, "", 13, "EndWait"},
    {"GETSYSDATESTR", Tok::GETSYSDATESTR, O::None, A::List, false, true, "Format", 14, "GetSysDateStr"},
    {"GETSYSTIMESTR", Tok::GETSYSTIMESTR, O::None, A::List, false, true, "Format", 15, "GetSysTimeeStr"},
    {"SAVEPARAM", Tok::SAVEPARAM, O::None, A::List, true, false, "Path;Name;Value", 10, "SaveParam"},
    {"LOADPARAM", Tok::LOADPARAM, O::None, A::List, true, true, "Path;Name;DefaultValue|Default", 11, "LoadParam"},
    {"SETWINDOW", Tok::SETWINDOW, O::None, A::List, true, true, "Left;Top;Width;Height", 16, "SetWindow"},
    {"SLEEP", Tok::SLEEP, O::None, A::List, false, false, "Delay", 17, "Sleep"},
    {"DBCONNECT", Tok::DBCONNECT, O::None, A::List, false, false, "Server|ServerName;DBName|DatabaseName|Schema|Application;UserName|LoginName;Password", 25, "DBConnect"},
    {"DBDISCONNECT", Tok::DBDISCONNECT, O::None, A::Empty, false, false, "", 26, "DBDisconnect"},
    {"DBSELECT", Tok::DBSELECT, O::None, A::List, true, true, "SQL;RowSeparator;ColumnSeparator", 27, "DBSelect"},
    {"PARSESTRING", Tok::PARSESTRING, O::None, A::List, true, true, "Text|String;Row;Column;RowSeparator;ColumnSeparator", 30, "ParseString"},
    {"SIN", Tok::SIN, O::None, A::One, true, true, "", kSimpleFuncKind, "SIN"},
    {"COS", Tok::COS, O::None, A::One, true, true, "", kSimpleFuncKind, "COS"},
    {"TAN", Tok::TAN, O::None, A::One, true, true, "", kSimpleFuncKind, "TAN"},
    {"COT", Tok::COT, O::None, A::One, true, true, "", kSimpleFuncKind, "COT"},
    {"ARCSIN", Tok::ARCSIN, O::None, A::One, true, true, "", kSimpleFuncKind, "ARCSIN"},
    {"ARCCOS", Tok::ARCCOS, O::None, A::One, true, true, "", kSimpleFuncKind, "ARCCOS"},
    {"ARCTAN", Tok::ARCTAN, O::None, A::One, true, true, "", kSimpleFuncKind, "ARCTAN"},
    {"ARCCOT", Tok::ARCCOT, O::None, A::One, true, true, "", kSimpleFuncKind, "ARCCOT"},
    {"EXP", Tok::EXP, O::None, A::One, true, true, "", kSimpleFuncKind, "EXP"},
    {"LN", Tok::LN, O::None, A::One, true, true, "", kSimpleFuncKind, "LN"},
    {"SQR", Tok::SQR, O::None, A::One, true, true, "", kSimpleFuncKind, "SQR"},
    {"SQRT", Tok::SQRT, O::None, A::One, true, true, "", kSimpleFuncKind, "SQRT"},
    {"POWER", Tok::POWER, O::None, A::List, true, true, "Variable;Value", 32, "POWER"},
    {"RANDOM", Tok::RANDOM, O::None, A::List, true, true, "Min;Max;Interval;StartValue|Start;FuncType", 32, "RANDOM"},
    {"GETPEAK", Tok::GETPEAK, O::None, A::List, true, true, "Value;Epsilon;Trigger", 32, "GETPEAK"},
    {"CREATEARRAY", Tok::CREATEARRAY, O::None, A::List, false, true, "Low;High;DefaultValue|Default", 24, "CreateArray"},
    {"LOWBOUND", Tok::LOWBOUND, O::None, A::One, true, true, "", 9, "Convert"},
    {"HIGHBOUND", Tok::HIGHBOUND, O::None, A::One, true, true, "", 9, "Convert"},
    {"DBUPDATE", Tok::DBUPDATE, O::None, A::Positional, false, true, "", 28, "DBUpdate"},
    {"DBRESULT", Tok::DBRESULT, O::None, A::Positional, false, true, "", 29, "DBResult"},
    {"HALT", Tok::HALT, O::None, A::Empty, false, false, "", 34, "Halt"},
    {"BREAK", Tok::BREAK, O::None, A::Empty, false, false, "", 35, "Break"},
    {"INC", Tok::INC, O::None, A::List, true, false, "Variable;Value", 36, "Inc"},
    {"DEC", Tok::DEC, O::None, A::List, true, false, "Variable;Value", 37, "Dec"},
    {"FILEOPEN", Tok::FILEOPEN, O::Created, A::List, false, false, "FilePath;FileMode;FileAccess", 38, "%s.FileOpen"},
    {"FILECLOSE", Tok::FILECLOSE, O::LookedUp, A::Empty, false, false, "", 39, "%s.FileClose"},
    {"WRITELN", Tok::WRITELN, O::Created, A::List, false, true, "Text", 40, "%s.Writeln"},
    {"READLN", Tok::READLN, O::LookedUp, A::Empty, false, true, "", 41, "%s.Readln"},
    {"DELETEFILE", Tok::DELETEFILE, O::None, A::List, true, true, "FilePath;Silent", 42, "DeleteFile"},
    {"GETFILENAME", Tok::GETFILENAME, O::None, A::Empty, false, true, "", 43, "GetFileName"},
    {"CONNECTGPIB", Tok::CONNECTGPIB, O::Created, A::List, false, false, "DeviceAddress|DeviceAddr|Address|Addr;ISAWorkstation", 44, "%s.ConnectGPIB"},
    {"GETCOMPUTERNAME", Tok::GETCOMPUTERNAME, O::None, A::Empty, false, true, "", 45, "GetComputerName"},
    {"CONNECTADVANTECH", Tok::CONNECTADVANTECH, O::Created, A::List, false, false, "Port", 47, "%s.ConnectAdvantech"},
    {"RECEIVE", Tok::RECEIVE, O::Variable, A::List, false, true, "Timeout", 46, "%s.Receive"},
    {"WRITEBYTE", Tok::WRITEBYTE, O::Variable, A::List, false, true, "Value;Mask;Port", 49, "%s.WriteByte"},
    {"READBYTE", Tok::READBYTE, O::Variable, A::List, false, true, "Port", 48, "%s.ReadByte"},
    {"GETBITSTATE", Tok::GETBITSTATE, O::Variable, A::List, false, true, "Port;Bit", 48, "%s.GetBitState"},
    {"GETSAMPLE", Tok::GETSAMPLE, O::None, A::List, true, true, "Value;Trigger;Continous;Edge", 32, "GETSAMPLE"},
    {"SAVESHAREDVAR", Tok::SAVESHAREDVAR, O::None, A::List, true, true, "Value;Index", 50, "WriteSharedVar"},
    {"LOADSHAREDVAR", Tok::LOADSHAREDVAR, O::None, A::List, true, true, "Index", 51, "ReadSharedVar"},
    {"INPUTBOX", Tok::INPUTBOX, O::None, A::List, false, true, "Caption;Prompt;Default", 52, "InputBox"},
    // How the last exchange with equipment ended: its code, or its text.
    {"LASTRESULT", Tok::LASTRESULT, O::None, A::List, true, true, "AsText|Text", 22, "LastResult"},
    // GPIB devices: device clear, serial poll (the status byte), how messages end.
    {"DEVICECLEAR", Tok::DEVICECLEAR, O::Variable, A::Empty, false, false, "", 46, "%s.DeviceClear"},
    {"SERIALPOLL", Tok::SERIALPOLL, O::Variable, A::Empty, false, true, "", 46, "%s.SerialPoll"},
    {"SETTERMINATION", Tok::SETTERMINATION, O::Variable, A::List, false, false, "ReadChar|Char;SendEnd|EOI", 46, "%s.SetTermination"},
    {"DBQUOTE", Tok::DBQUOTE, O::None, A::List, true, true, "Value|Text", 53, "DBQuote"},
};


// The value functions take the item and machine straight from the call.
template <void (*F)(TItemBuiltin&, TMachine&)>
void Run(TCall& call) {
  F(call.Item(), call.Machine());
}

// The value functions and control statements every host runs.
const TStatementReg kValueFunctions[] = {
    {"TOSTRING", Run<ToString>},
    {"TONUMBER", Run<ToNumberFn>},
    {"LEFTSTR", Run<LeftStr>},
    {"RIGHTSTR", Run<RightStr>},
    {"MIDSTR", Run<MidStr>},
    {"HEXTOFLOAT", Run<HexToFloat>},
    {"HEXTOINT", Run<HexToInt>},
    {"FLOATTOHEX", Run<FloatToHex>},
    {"INTTOHEX", Run<IntToHex>},
    {"POS", Run<Pos>},
    {"LENGTH", Run<Length>},
    {"PARSESTRING", Run<ParseString>},
    {"SIN", Run<Math<Sin>>},
    {"COS", Run<Math<Cos>>},
    {"TAN", Run<Math<Tan>>},
    {"COT", Run<Math<Cot>>},
    {"ARCSIN", Run<Math<ArcSin>>},
    {"ARCCOS", Run<Math<ArcCos>>},
    {"ARCTAN", Run<Math<ArcTan>>},
    {"ARCCOT", Run<Math<ArcCot>>},
    {"EXP", Run<Math<Exp>>},
    {"LN", Run<Math<Ln>>},
    {"SQR", Run<Math<Sqr>>},
    {"SQRT", Run<Math<Sqrt>>},
    {"POWER", Run<Power>},
    {"RANDOM", Run<Random>},
    {"GETPEAK", Run<GetPeak>},
    {"CREATEARRAY", Run<CreateArray>},
    {"LOWBOUND", Run<LowBound>},
    {"HIGHBOUND", Run<HighBound>},
    {"HALT", Run<Halt>},
    {"BREAK", Run<Break>},
    {"INC", Run<Inc>},
    {"DEC", Run<Dec>},
    {"GETSAMPLE", Run<GetSample>},
};

}  // namespace

// The whole table, in code order.
std::span<const TBuiltin> Builtins() { return kBuiltins; }

const TBuiltin* FindBuiltin(int code) {
  // A code outside the built-in range gives null.
  if (code < Tok::FirstBuiltin || code > Tok::LastKeyword) return nullptr;
  return &kBuiltins[size_t(code - Tok::FirstBuiltin)];
}

// "Command|Cmd;Timeout" gives {{"Command","Cmd"},{"Timeout"}}. An empty slots text gives no slots
// at all.
std::vector<std::vector<std::string>> SlotNames(const TBuiltin& b) {
  std::vector<std::vector<std::string>> slots;
  std::string_view s = b.slots;
  if (s.empty()) return slots;
  slots.emplace_back();
  std::string name;
  for (char c : s) {
    if (c == ';' || c == '|') {
      slots.back().push_back(name);
      name.clear();
      if (c == ';') slots.emplace_back();
    } else {
      name += c;
    }
  }
  slots.back().push_back(name);
  return slots;
}

std::unique_ptr<TItemBuiltin> CreateBuiltinItem(const TBuiltin* b) {
  auto item = std::make_unique<TItemBuiltin>(b);
  // Only GETPEAK's memory is preset, so its peak reads NaN until a first peak is found.
  if (b->code == Tok::GETPEAK) item->memory[0] = item->memory[1] = item->memory[2] = std::nan("");
  return item;
}

std::string TItemBuiltin::Description(const TMachine&) const {
  std::string t = info->listing;
  // Simple functions get a fixed suffix, as in "SIN(Expr)". Others have their object name put into
  // the "%s" of the listing, as in "%s.SendCommand".
  if (info->kind == kSimpleFuncKind) return t + "(Expr)";
  return FormatMsg(t, objectName);
}

void TItemBuiltin::Execute(TMachine& m) {
  // Once HALT has set stopped, every built-in returns here without running.
  if (m.stopped.load(std::memory_order_relaxed)) return;
  // The function comes from the machine's own table, indexed like kBuiltins. A null entry means
  // the statement is refused with its name.
  const TStatementFn run = m.statements[info->code - Tok::FirstBuiltin];
  if (!run) Fail(FormatMsg(kMsgNotAvailable, info->name));
  TCall call(*this, m);
  run(call);
}

// One null entry per code from FirstBuiltin to LastKeyword. The value functions are then
// registered, so every table starts with them.
TStatementTable::TStatementTable() : fns_(size_t(Tok::LastKeyword - Tok::FirstBuiltin + 1), nullptr) {
  Register(kValueFunctions);
}

// A later row for the same name replaces the earlier function. An unknown name throws, and the
// rows before it stay registered.
void TStatementTable::Register(std::span<const TStatementReg> rows) {
  for (const auto& row : rows) {
    const TBuiltin* found = nullptr;
    for (const auto& b : kBuiltins)
      if (std::string_view(b.name) == row.name) found = &b;
    if (!found) throw std::invalid_argument(std::string("No statement '") + row.name + "' to register");
    fns_[size_t(found->code - Tok::FirstBuiltin)] = row.run;
  }
}

bool TStatementTable::IsRegistered(std::string_view keyword) const {
  for (const auto& b : kBuiltins)
    if (core::SameText(b.name, keyword)) return fns_[size_t(b.code - Tok::FirstBuiltin)] != nullptr;
  return false;
}

// One table per process, built on its first call.
TStatementTable& ProcessStatements() {
  static TStatementTable table;
  return table;
}

}  // namespace tarvio::script::detail
