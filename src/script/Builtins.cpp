// Built-in statements that compute values, talk to the user and control the
// run; the others are known to the compiler and refused when run.
#include "script/detail/Builtins.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "core/Log.h"
#include "core/Text.h"
#include "core/UserInterface.h"

namespace tarvio::script::detail {

namespace {

using O = EObject;
using A = EArgs;

const std::vector<TBuiltin> kBuiltins = {
    {115, O::Created, A::List, true, false, "Port;BaudRate|Rate;StopBits", 18, "%s.ConnectQX", false},
    {116, O::Variable, A::Empty, false, false, "", 20, "%s.Disonnect", false},
    {117, O::Variable, A::List, false, true, "Command|Cmd;ResponseLength|RespLen;Timeout;Flags", 21, "%s.SendCommand", false},
    {118, O::Created, A::NamedOnly, false, false, "PORT;RATE|BAUDRATE;STOPBITS;MODE|DEVICEMODE;ADDR|ADDRESS|DEVICEADDR|DEVICEADDRESS", 19, "%s.ConnectQX", false},
    {119, O::LookedUp, A::List, false, true, "FileName|HexFile;Port;CurrentRate;UploadRate;DeviceMode|Mode;DeviceAddress|DeviceAddr|Address|Addr;ChipType;ActionFlags|ActionFilter|Actions;Flags;EEBackup", 23, "QXUpload", false},
    {120, O::None, A::Exprs, true, true, "", 5, "MessageBox", true},
    {121, O::None, A::Exprs, true, true, "", 5, "MessageBox", true},
    {122, O::None, A::Exprs, true, true, "", 5, "MessageBox", true},
    {123, O::None, A::Exprs, true, true, "", 5, "MessageBox", true},
    {124, O::None, A::Exprs, true, false, "", 6, "Log", true},
    {125, O::None, A::Exprs, true, true, "", 9, "Convert", true},
    {126, O::None, A::List, true, true, "Source;DefaultValue|Default", 9, "Convert", true},
    {127, O::None, A::List, true, true, "HTML|Text;Flags", 7, "ShowHtml", false},
    {128, O::None, A::List, true, true, "URL;Flags", 7, "ShowHtml", false},
    {129, O::None, A::NoParens, false, true, "", 7, "ShowHtml", false},
    {130, O::None, A::List, true, true, "URI", 8, "ParseURI", false},
    {131, O::None, A::List, true, true, "URI;PARAM", 8, "ParseURI", false},
    {132, O::None, A::List, true, true, "String|Text;Length", 9, "Convert", true},
    {133, O::None, A::List, true, true, "String|Text;Length", 9, "Convert", true},
    {134, O::None, A::List, true, true, "String|Text;Start;Length", 9, "Convert", true},
    {135, O::None, A::List, true, true, "Value|Hex;Inverted", 9, "Convert", true},
    {136, O::None, A::List, true, true, "Value|Hex;Inverted", 9, "Convert", true},
    {137, O::None, A::List, true, true, "Value;Inverted", 9, "Convert", true},
    {138, O::None, A::List, true, true, "Value;Inverted", 9, "Convert", true},
    {139, O::Variable, A::One, false, true, "", 22, "GetQXValue", false},
    {140, O::Variable, A::One, false, true, "", 22, "GetQXValue", false},
    {141, O::Variable, A::One, false, true, "", 22, "GetQXValue", false},
    {142, O::Variable, A::One, false, true, "", 22, "GetQXValue", false},
    {143, O::None, A::List, true, true, "SubStr|SubString;String|Text", 9, "Convert", true},
    {144, O::None, A::Exprs, true, true, "", 9, "Convert", true},
    {145, O::None, A::List, false, false, "Text", 12, "BeginWait", true},
    {146, O::None, A::Empty, false, false, "", 13, "EndWait", true},
    {147, O::None, A::List, false, true, "Format", 14, "GetSysDateStr", false},
    {148, O::None, A::List, false, true, "Format", 15, "GetSysTimeeStr", false},
    {149, O::None, A::List, true, false, "Path;Name;Value", 10, "SaveParam", false},
    {150, O::None, A::List, true, true, "Path;Name;DefaultValue|Default", 11, "LoadParam", false},
    {151, O::None, A::List, true, true, "Left;Top;Width;Height", 16, "SetWindow", false},
    {152, O::None, A::List, false, false, "Delay", 17, "Sleep", true},
    {153, O::None, A::List, false, false, "Server|ServerName;DBName|DatabaseName|Schema|Application;UserName|LoginName;Password", 25, "DBConnect", false},
    {154, O::None, A::Empty, false, false, "", 26, "DBDisconnect", false},
    {155, O::None, A::List, true, true, "SQL;RowSeparator;ColumnSeparator", 27, "DBSelect", false},
    {156, O::None, A::List, true, true, "Text|String;Row;Column;RowSeparator;ColumnSeparator", 30, "ParseString", true},
    {157, O::None, A::One, true, true, "", 31, "SIN", true},
    {158, O::None, A::One, true, true, "", 31, "COS", true},
    {159, O::None, A::One, true, true, "", 31, "TAN", true},
    {160, O::None, A::One, true, true, "", 31, "COT", true},
    {161, O::None, A::One, true, true, "", 31, "ARCSIN", true},
    {162, O::None, A::One, true, true, "", 31, "ARCCOS", true},
    {163, O::None, A::One, true, true, "", 31, "ARCTAN", true},
    {164, O::None, A::One, true, true, "", 31, "ARCCOT", true},
    {165, O::None, A::One, true, true, "", 31, "EXP", true},
    {166, O::None, A::One, true, true, "", 31, "LN", true},
    {167, O::None, A::One, true, true, "", 31, "SQR", true},
    {168, O::None, A::One, true, true, "", 31, "SQRT", true},
    {169, O::None, A::List, true, true, "Variable;Value", 32, "POWER", true},
    {170, O::None, A::List, true, true, "Min;Max;Interval;StartValue|Start;FuncType", 32, "RANDOM", true},
    {171, O::None, A::List, true, true, "Value;Epsilon;Trigger", 32, "GETPEAK", true},
    {172, O::None, A::List, false, true, "Low;High;DefaultValue|Default", 24, "CreateArray", true},
    {173, O::None, A::One, true, true, "", 9, "Convert", true},
    {174, O::None, A::One, true, true, "", 9, "Convert", true},
    {175, O::None, A::Positional, false, true, "", 28, "DBUpdate", false},
    {176, O::None, A::Positional, false, true, "", 29, "DBResult", false},
    {177, O::None, A::Empty, false, false, "", 34, "Halt", true},
    {178, O::None, A::Empty, false, false, "", 35, "Break", true},
    {179, O::None, A::List, true, false, "Variable;Value", 36, "Inc", true},
    {180, O::None, A::List, true, false, "Variable;Value", 37, "Dec", true},
    {181, O::Created, A::List, false, false, "FilePath;FileMode;FileAccess", 38, "%s.FileOpen", false},
    {182, O::LookedUp, A::Empty, false, false, "", 39, "%s.FileClose", false},
    {183, O::Created, A::List, false, true, "Text", 40, "%s.Writeln", false},
    {184, O::LookedUp, A::Empty, false, true, "", 41, "%s.Readln", false},
    {185, O::None, A::List, true, true, "FilePath;Silent", 42, "DeleteFile", false},
    {186, O::None, A::Empty, false, true, "", 43, "GetFileName", false},
    {187, O::Created, A::List, false, false, "DeviceAddress|DeviceAddr|Address|Addr;ISAWorkstation", 44, "%s.ConnectGPIB", false},
    {188, O::None, A::Empty, false, true, "", 45, "GetComputerName", false},
    {189, O::Created, A::List, false, false, "Port", 47, "%s.ConnectAdvantech", false},
    {190, O::Variable, A::List, false, true, "Timeout", 46, "%s.Receive", false},
    {191, O::Variable, A::List, false, true, "Value;Mask;Port", 49, "%s.WriteByte", false},
    {192, O::Variable, A::List, false, true, "Port", 48, "%s.ReadByte", false},
    {193, O::Variable, A::List, false, true, "Port;Bit", 48, "%s.GetBitState", false},
    {194, O::None, A::List, true, true, "Value;Trigger;Continous;Edge", 32, "GETSAMPLE", true},
    {195, O::None, A::List, true, true, "Value;Index", 50, "WriteSharedVar", false},
    {196, O::None, A::List, true, true, "Index", 51, "ReadSharedVar", false},
    {197, O::None, A::List, false, true, "Caption;Prompt;Default", 52, "InputBox", false},
};

constexpr const char* kMsgNotAvailable = "The statement '%s' is not available in this version of Tarvio.";
constexpr const char* kMsgConvUnsupported =
    "Conversion error.\r\nUnsupported QXVT types (QXVT_SPECIAL, QXVT_OBJECT, QXVT_UNASSIGNED) to convert to number.";
constexpr const char* kMsgConvString = "Conversion error.\r\nCannot convert string '%s' to number.";
constexpr const char* kMsgConvUnknown = "Conversion error.\r\nCannot convert unknown QXVT type to number.";
constexpr const char* kMsgInvalidHex = "Invalid HEX string.\r\nCannot convert '%s' to integer. Not a valid HEX number.";

[[noreturn]] void Fail(const std::string& msg) { throw ERuntime(msg); }

const TValue kNone;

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
  if (const TValue* v = m.Peek(e); v && v->Kind() == QXVT_STRING) return v->AsString();
  m.Eval(e, holder);
  if (holder.Kind() != QXVT_STRING) holder = TValue::Str(DisplayText(holder));
  return holder.AsString();
}
std::string Text(TMachine& m, const TExpr* e) {
  TValue holder;
  return TextRef(m, e, holder);
}

uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }

std::string Hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

uint32_t ParseHex(const std::string& text) {
  // At most 32 bits of hexadecimal digits; leading zeros do not count.
  if (text.empty()) Fail(FormatMsg(kMsgInvalidHex, text));
  uint64_t v = 0;
  for (char c : text) {
    const int d = core::HexDigit(c);
    if (d < 0) Fail(FormatMsg(kMsgInvalidHex, text));
    v = v * 16 + uint64_t(d);
    if (v > 0xFFFFFFFFull) Fail(FormatMsg(kMsgInvalidHex, text));
  }
  return uint32_t(v);
}

double CheckedFloat(double r) {
  if (std::isnan(r)) Fail(kMsgInvalidFloat);
  if (std::isinf(r)) Fail(kMsgFloatOverflow);
  return r;
}

std::mt19937& Generator() {
  static std::mt19937 g(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  return g;
}
double RandomR() { return double(std::uniform_int_distribution<int32_t>(0, 2147483646)(Generator())); }

double NowMs() {
  return double(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch()).count());
}


void Sequential(TItemBuiltin& it, TMachine& m) {
  const auto& a = it.args;
  auto arg = [&](size_t i) { return i < a.size() ? a[i].get() : nullptr; };
  double* mem = it.memory;
  TValue& result = it.result;
  switch (it.info->code) {
    case 169: {  // POWER
      const long double x = Num(m, arg(0), nullptr, 0), y = Num(m, arg(1), nullptr, 0);
      result.SetFloat(CheckedFloat(double(std::pow(x, y))));
      return;
    }
    case 170: {  // RANDOM: T0, T1, V0, V1
      const double now = NowMs();
      auto readRange = [&](double& lo, double& hi) {
        lo = Num(m, arg(0), "Min", 0);
        hi = Num(m, arg(1), "Max", 100);
        if (lo > hi) std::swap(lo, hi);
      };
      double lo, hi;
      if (it.state == 0) {
        mem[0] = 0;
        mem[1] = now;
        mem[2] = 0;
        readRange(lo, hi);
        const double start = Num(m, arg(3), "StartValue", std::nan(""));
        mem[3] = std::isnan(start) ? lo + RandomR() * (hi - lo) / 2147483646.0 : std::clamp(start, lo, hi);
        it.state = 1;
        result.SetFloat(mem[3]);
      } else {
        const int32_t type = Int(m, arg(4), "FuncType", 0);
        const double span = mem[1] - mem[0];
        const double f = span > 0 ? (now - mem[0]) / span : 1.0;
        if (type == 0) result.SetFloat(mem[2] + f * (mem[3] - mem[2]));
        else result.SetFloat(mem[2] + (std::sin(f * M_PI - M_PI / 2) + 1) * (mem[3] - mem[2]) / 2);
      }
      if (now >= mem[1]) {
        mem[0] = mem[1];
        mem[2] = mem[3];
        const double iv = Num(m, arg(2), "Interval", 5);
        double seconds;
        if (iv == 0) seconds = RandomR() * 5.0 / 2147483646.0;
        else if (iv < 0) seconds = RandomR() * -iv / 2147483646.0;
        else if (iv > 1) seconds = 1 + RandomR() * (iv - 1) / 2147483646.0;
        else seconds = iv;
        mem[1] = seconds * 1000 + now;
        readRange(lo, hi);
        mem[3] = lo + RandomR() * (hi - lo) / 2147483646.0;
      }
      return;
    }
    case 171: {  // GETPEAK: Peak, High, Low
      result.Clear();
      const double v = Num(m, arg(0), nullptr, 0);
      if (std::isnan(v)) return;
      const double trigger = Num(m, arg(2), "Trigger", 1);
      if (it.state == 0) {
        mem[1] = v;
        it.state = 1;
      } else if (it.state == 1) {
        const double eps = Num(m, arg(1), "Epsilon", 0);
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
        const double eps = Num(m, arg(1), "Epsilon", 0);
        if (v < mem[2]) {
          mem[2] = v;
        } else if (v >= mem[2] + eps) {
          mem[1] = mem[2] + eps;
          mem[2] = std::nan("");
          it.state = 1;
        }
      }
      if (trigger > 0) result.SetFloat(mem[0]);
      return;
    }
    case 194: {  // GETSAMPLE: LastTrigger
      result.Clear();
      const double v = Num(m, arg(0), "Value", 0);
      const double trigger = Num(m, arg(1), "Trigger", 0);
      const double continous = Num(m, arg(2), "Continous", 0);
      const double edge = Num(m, arg(3), "Edge", 0);
      if (std::isnan(v)) return;
      bool pass;
      if (edge != 0) {
        pass = mem[0] == 0 && trigger != 0;
        mem[0] = trigger;
      } else {
        pass = trigger != 0;
      }
      if (pass) result.SetFloat(v);
      else if (continous == 0) result.SetFloat(std::nan(""));
      return;
    }
  }
}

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

void Convert(TItemBuiltin& it, TMachine& m) {
  const auto& a = it.args;
  auto arg = [&](size_t i) { return i < a.size() ? a[i].get() : nullptr; };
  TValue& result = it.result;
  switch (it.info->code) {
    case 125: {  // TOSTRING
      m.Eval(arg(0), result);
      if (result.Kind() != QXVT_STRING) result = TValue::Str(DisplayText(result));
      return;
    }
    case 144: {  // LENGTH
      const auto* list = static_cast<const TListExpr*>(arg(0));
      TValue v;
      if (list->items.size() == 1) {
        if (const TValue* p = m.Peek(list->items[0].get()); p && p->Kind() == QXVT_STRING) {
          result.SetInt(int32_t(Utf8Length(p->AsString())));
          return;
        }
        m.Eval(list->items[0].get(), v);
        if (v.Kind() == QXVT_ARRAY) {
          result.SetInt(v.AsArray()->Count());
          return;
        }
      } else {
        m.Eval(list, v);
      }
      result.SetInt(int32_t(Utf8Length(DisplayText(v))));
      return;
    }
    case 126: {  // TONUMBER
      TValue src;
      if (arg(0)) m.Eval(arg(0), src);
      TValue n = ToNumber(src);
      if (n.IsUnassigned()) {
        if (arg(1)) {
          m.EvalArg(arg(1), "DefaultValue", n, QXVT_NUMERIC, kNone);
        } else if (src.Kind() == QXVT_STRING) {
          Fail(FormatMsg(kMsgConvString, src.AsString()));
        } else if (src.Kind() == QXVT_ARRAY || src.Kind() == QXVT_BOOLEAN) {
          Fail(kMsgConvUnknown);
        } else {
          Fail(kMsgConvUnsupported);
        }
      }
      result = std::move(n);
      return;
    }
    case 132: {  // LEFTSTR
      // The numbers first: the text may then be read in place, as nothing
      // evaluated after it could move it.
      const int32_t n = Int(m, arg(1), nullptr, 1);
      TValue h;
      const std::string& t = TextRef(m, arg(0), h);
      result.SetString(Substring(t, 0, n));
      return;
    }
    case 133: {  // RIGHTSTR
      const int32_t count = Int(m, arg(1), nullptr, 1);
      TValue h;
      const std::string& t = TextRef(m, arg(0), h);
      const int64_t len = int64_t(Utf8Length(t));
      const int64_t n = std::clamp<int64_t>(count, 0, len);
      result.SetString(Substring(t, len - n, n));
      return;
    }
    case 134: {  // MIDSTR
      const int64_t start = std::max<int64_t>(Int(m, arg(1), nullptr, 1), 1);
      const int64_t n = arg(2) ? Int(m, arg(2), nullptr, 0) : INT32_MAX;  // no Length: to the end
      TValue h;
      const std::string& t = TextRef(m, arg(0), h);
      result.SetString(Substring(t, start - 1, n));
      return;
    }
    case 143: {  // POS: SubStr in slot 0, String in slot 1
      // The text to find may be read in place when the text searched needs
      // no evaluation that could change it.
      TValue hs, h;
      std::string subCopy;
      const bool inPlace = arg(1) && m.Peek(arg(1));
      if (!inPlace) subCopy = Text(m, arg(0));
      const std::string& sub = inPlace ? TextRef(m, arg(0), hs) : subCopy;
      const std::string& s = TextRef(m, arg(1), h);
      const size_t p = sub.empty() ? std::string::npos : s.find(sub);
      result.SetInt(p == std::string::npos ? 0 : int32_t(Utf8Length(std::string_view(s).substr(0, p))) + 1);
      return;
    }
    case 135:
    case 136: {  // HEXTOFLOAT, HEXTOINT
      uint32_t bits = ParseHex(Str(m, arg(0), "Value", ""));
      if (Bool(m, arg(1), "Inverted", false)) bits = Swap32(bits);
      if (it.info->code == 136) {
        result.SetInt(static_cast<int32_t>(bits));
      } else {
        float f;
        std::memcpy(&f, &bits, 4);
        result.SetFloat(double(f));
      }
      return;
    }
    case 137:
    case 138: {  // FLOATTOHEX, INTTOHEX
      uint32_t bits;
      if (it.info->code == 138) {
        bits = static_cast<uint32_t>(Int(m, arg(0), "Value", 0));
      } else {
        const float f = ToSingle(Num(m, arg(0), "Value", 0));
        std::memcpy(&bits, &f, 4);
      }
      // Unlike HEXTOINT's, this Inverted has no attribute name.
      if (Bool(m, arg(1), nullptr, false)) bits = Swap32(bits);
      result = TValue::Str(Hex8(bits));
      return;
    }
    case 173:
    case 174: {  // LOWBOUND, HIGHBOUND
      TValue v;
      m.Eval(arg(0), v);
      if (v.Kind() != QXVT_ARRAY) throw ERuntime(kMsgInvalidArgument, " (Array expected.)");
      result.SetInt(it.info->code == 173 ? v.AsArray()->Low() : v.AsArray()->High());
      return;
    }
  }
}

void Simple(TItemBuiltin& it, TMachine& m) {
  const double x = Num(m, it.args[0].get(), nullptr, 0);
  double r = 0;
  switch (it.info->code) {
    case 157: r = std::sin(x); break;
    case 158: r = std::cos(x); break;
    case 159: r = std::tan(x); break;
    case 160: {
      const double t = std::tan(x);
      if (t == 0) Fail(kMsgDivisionByZero);
      r = 1 / t;
      break;
    }
    case 161: r = std::asin(x); break;
    case 162: r = std::acos(x); break;
    case 163: r = std::atan(x); break;
    case 164:
      if (x == 0) Fail(kMsgDivisionByZero);
      r = std::atan(1 / x);
      break;
    case 165: r = std::exp(x); break;
    case 166:
      if (x <= 0) Fail(kMsgInvalidFloat);
      r = std::log(x);
      break;
    case 167: r = x * x; break;
    case 168: r = std::sqrt(x); break;
  }
  it.result.SetFloat(std::isfinite(x) ? CheckedFloat(r) : r);
}

std::string ParseCell(const std::string& text, int32_t row, int32_t col, const std::string& rowSep,
                      const std::string& colSep) {
  auto cut = [](std::string_view s, int32_t n, const std::string& sep, std::string_view& out) {
    size_t pos = 0;
    for (int32_t k = 1; k < n; ++k) {
      const size_t p = sep.empty() ? std::string_view::npos : s.find(sep, pos);
      if (p == std::string_view::npos) return false;
      pos = p + sep.size();
    }
    const size_t e = sep.empty() ? std::string_view::npos : s.find(sep, pos);
    out = s.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
    return true;
  };
  std::string_view r, c;
  if (!cut(text, row, rowSep, r) || r.empty()) return {};
  if (!cut(r, col, colSep, c)) return {};
  return std::string(c);
}

void IncDec(TItemBuiltin& it, TMachine& m) {
  const TExpr* target = it.args[0].get();
  TValue cur, step;
  if (!target) return;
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
  m.EvalArg(it.args.size() > 1 ? it.args[1].get() : nullptr, "Variable", step, QXVT_NUMERIC, TValue::Int(1));
  ReconcileOperands(cur, step, QXVT_NUMERIC);
  m.Binary(it.info->code == 179 ? OpAdd : OpSub, cur, step);
  if (plain) {
    const auto* v = static_cast<const TVarExpr*>(target);
    m.VarRef(v->scope, v->slot) = std::move(cur);
  } else if (element) {
    const auto* e = static_cast<const TElementExpr*>(target);
    m.StoreIndexed(e->scope, e->slot, e->indices, std::move(cur));
  }
}

}  // namespace

const std::vector<TBuiltin>& Builtins() { return kBuiltins; }

const TBuiltin* FindBuiltin(int code) {
  if (code < Tok::FirstBuiltin || code > Tok::LastKeyword) return nullptr;
  return &kBuiltins[size_t(code - Tok::FirstBuiltin)];
}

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
  if (b->code == 171) item->memory[0] = item->memory[1] = item->memory[2] = std::nan("");
  return item;
}

std::string TItemBuiltin::Description(const TMachine&) const {
  std::string t = info->listing;
  if (info->kind == 31) return t + "(Expr)";
  if (info->kind == 37) return "Dec";
  return FormatMsg(t, objectName);
}

void TItemBuiltin::Execute(TMachine& m) {
  if (m.stopped.load(std::memory_order_relaxed)) return;
  if (!info->available) Fail(FormatMsg(kMsgNotAvailable, std::string(KeywordText(info->code))));
  switch (info->kind) {
    case 5: {  // message boxes
      TValue v;
      m.Eval(args[0].get(), v);
      const std::string text = DisplayText(v);
      switch (info->code) {
        case 120: core::UI().ShowInfo(text); result.SetInt(1); break;
        case 121: core::UI().ShowWarning(text); result.SetInt(1); break;
        case 122: core::UI().ShowError(text); result.SetInt(1); break;
        default: result.SetBool(core::UI().AskQuestion(text, core::TButtons::YesNo) == core::TAnswer::Yes);
      }
      return;
    }
    case 6: {  // LOG
      TValue v;
      m.Eval(args[0].get(), v);
      core::Log(DisplayText(v), core::LogKind::ScriptLevel, "");
      return;
    }
    case 12: {  // BEGINWAIT
      const std::string text = Str(m, args.empty() ? nullptr : args[0].get(), nullptr, "");
      if (!text.empty()) core::UI().ShowWait(text, 0, false);
      return;
    }
    case 13: core::UI().HideWait(); return;
    case 17: {  // SLEEP: 10 ms rounds, watching for a stop request
      const int32_t delay = Int(m, args.empty() ? nullptr : args[0].get(), nullptr, 1000);
      for (int32_t k = 0; k < delay / 10; ++k) {
        if (m.stopped.load(std::memory_order_relaxed)) {
          core::UI().HideWait();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return;
    }
    case 34:  // HALT
      m.stopLine = m.currentLine;
      m.stopped = true;
      m.debugStop = true;
      return;
    case 35:  // BREAK: asks a debugging host to pause before the next statement
      m.savedDepth = m.callDepth;
      m.pauseRequested = true;
      m.debugStop = true;
      return;
    case 36:
    case 37: IncDec(*this, m); return;
    case 9: Convert(*this, m); return;
    case 31: Simple(*this, m); return;
    case 32: Sequential(*this, m); return;
    case 24: {  // CREATEARRAY
      auto arg = [&](size_t i) { return i < args.size() ? args[i].get() : nullptr; };
      const int32_t low = Int(m, arg(0), "Low", 0), high = Int(m, arg(1), "High", -1);
      TValue fill = TValue::Int(0);
      if (arg(2)) m.Eval(arg(2), fill);
      result = TValue::Array(TQXArray::CreateFilled(low, high, fill));
      return;
    }
    case 30: {  // PARSESTRING
      auto arg = [&](size_t i) { return i < args.size() ? args[i].get() : nullptr; };
      const std::string text = Str(m, arg(0), "Text", "");
      const int32_t row = Int(m, arg(1), "Row", 1), col = Int(m, arg(2), "Column", 1);
      const std::string rs = Str(m, arg(3), "RowSeparator", "\r\n"), cs = Str(m, arg(4), "ColumnSeparator", ";");
      result = TValue::Str(ParseCell(text, row, col, rs, cs));
      return;
    }
    default: Fail(FormatMsg(kMsgNotAvailable, std::string(KeywordText(info->code))));
  }
}

}  // namespace tarvio::script::detail
