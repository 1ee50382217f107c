/*
 * Implements script values and their memory accounting. A per-thread meter charges bytes as texts
 * and arrays grow and credits them as they shrink or are freed. Strings live in boxes drawn from a
 * per-thread pool and return to it. Arrays keep their slots in one block that is indexed directly
 * by element index and grows with realloc. The slow copy, assign and free paths of TValue run
 * through NewString, FreeString and the Recharge functions, so a box's or array's charged count
 * always matches the bytes it holds. The file ends with the named-constant lookup, display text,
 * number parsing and UTF-8 counting helpers.
 */
#include "script/Value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/Text.h"
#include "script/detail/Errors.h"
#include "script/Objects.h"
#include "script/detail/Memory.h"

namespace tarvio::script {

namespace detail {

// A null meter turns accounting off: Charge and CheckRoom then return at once.
thread_local constinit TMemoryMeter* tMeter = nullptr;

namespace {
[[noreturn]] void OutOfMemory(int64_t limit) {
  // The limit is shown in whole megabytes, truncated: a limit of 1.5 MiB reads "1 MB".
  throw ERuntime("Out of memory: the values of the script would take more than " +
                 std::to_string(limit / (1024 * 1024)) + " MB (setting ScriptMemoryLimit).");
}
}  // namespace

// The bytes are added before the limit test, so they stay counted when this throws. A caller that
// undoes its work must credit them back, as CopyFrom and the array copy constructor do. Each
// charge also sees a pending stop request.
void Charge(int64_t bytes) {
  TMemoryMeter* m = tMeter;
  if (!m) return;
  const int64_t used = m->used.load(std::memory_order_relaxed) + bytes;
  m->used.store(used, std::memory_order_relaxed);
  if (used > m->limit) [[unlikely]] OutOfMemory(m->limit);
  if (m->stop && m->stop->load(std::memory_order_relaxed)) [[unlikely]] throw EStopped{};
}

// Tests only and charges nothing, so a large allocation can be refused before it is made.
void CheckRoom(int64_t bytes) {
  TMemoryMeter* m = tMeter;
  if (m && m->used.load(std::memory_order_relaxed) + bytes > m->limit) OutOfMemory(m->limit);
}

}  // namespace detail

namespace {

// Freed string objects are kept per thread, with their buffers, for the next
// string value: scripts make and drop strings at every step, and reusing them
// takes the allocator out of the loop. Long buffers go back to the heap.
constexpr int kPooledStrings = 64;
// A box whose buffer capacity is above this is deleted rather than pooled, so the pool never keeps
// large buffers alive.
constexpr size_t kPooledCapacity = 4096;

// Values that outlive their thread's pool (statics destroyed after it) go
// straight to the heap; the flag needs no destruction, so it can always be read.
thread_local bool stringPoolGone = false;

// A stack of up to kPooledStrings boxes. The destructor sets stringPoolGone before deleting, so
// any later NewString or FreeString on this thread goes straight to the heap.
struct TStringPool {
  TStringBox* items[kPooledStrings];
  int count = 0;
  ~TStringPool() {
    stringPoolGone = true;
    while (count > 0) delete items[--count];
  }
};

thread_local TStringPool stringPool;

// A pooled box has empty text and charged 0 (FreeString zeroed it). The caller's Recharge
// therefore charges its full size, kept capacity included.
TStringBox* NewString() {
  if (stringPoolGone) return new TStringBox;
  TStringPool& p = stringPool;
  return p.count > 0 ? p.items[--p.count] : new TStringBox;
}

// Brings the bytes charged for a text up to date after it changed.
inline void Recharge(TStringBox* b) {
  // For example, a box charged sizeof(TStringBox) + 15 whose capacity grows to 100 is charged a
  // further 85 bytes. charged is updated before Charge may throw, so a later FreeString credits
  // exactly what was added.
  const int64_t now = int64_t(sizeof(TStringBox) + b->text.capacity());
  if (now == b->charged) return;
  const int64_t delta = now - b->charged;
  b->charged = now;
  if (delta > 0) detail::Charge(delta);
  else detail::Credit(-delta);
}

void FreeString(TStringBox* s) {
  // The whole charge is given back and zeroed, so a pooled box starts again from 0, as NewString's
  // callers expect.
  detail::Credit(s->charged);
  s->charged = 0;
  if (stringPoolGone) {
    delete s;
    return;
  }
  TStringPool& p = stringPool;
  if (p.count < kPooledStrings && s->text.capacity() <= kPooledCapacity) {
    // clear keeps the capacity, which is what makes reuse worthwhile.
    s->text.clear();
    p.items[p.count++] = s;
  } else {
    delete s;
  }
}

}  // namespace

// kind_ is set before Recharge. If the charge throws, r's destructor frees the box and credits the
// bytes Charge already counted.
TValue TValue::Str(std::string v) {
  TValue r;
  r.s_ = NewString();
  r.s_->text = std::move(v);
  r.kind_ = QXVT_STRING;
  Recharge(r.s_);
  return r;
}

TValue TValue::Array(std::unique_ptr<TQXArray> a) {
  TValue r;
  r.kind_ = QXVT_ARRAY;
  r.a_ = a.release();
  return r;
}

// Called from the copy constructor with kind_ already copied from o. A failed charge frees the new
// box, and the bytes are credited back through FreeString. An array is deep-copied, and its copy
// constructor charges itself.
void TValue::CopyFrom(const TValue& o) {
  if (o.kind_ == QXVT_STRING) {
    s_ = NewString();
    s_->text.assign(o.s_->text);
    try {
      Recharge(s_);
    } catch (...) {
      FreeString(s_);
      kind_ = QXVT_UNASSIGNED;
      throw;
    }
  } else {
    a_ = o.a_->Copy().release();
  }
}

// Text into text reuses the existing buffer. Any other mix copies o first, so a copy that throws
// leaves *this unchanged.
TValue& TValue::AssignSlow(const TValue& o) {
  if (this == &o) return *this;
  if (kind_ == QXVT_STRING && o.kind_ == QXVT_STRING) {
    s_->text = o.s_->text;  // reuses the buffer
    Recharge(s_);
    return *this;
  }
  TValue copy(o);
  return MoveAssignSlow(std::move(copy));
}

TValue& TValue::MoveAssignSlow(TValue&& o) noexcept {
  if (this == &o) return *this;
  // The old contents may be an array that holds o: take o first, then free.
  TValue old(std::move(*this));
  kind_ = o.kind_;
  raw_ = o.raw_;
  // o gives up ownership of the pointer copied in raw_, so only *this frees it.
  o.kind_ = QXVT_UNASSIGNED;
  return *this;
}

void TValue::Reset() {
  if (kind_ == QXVT_STRING) FreeString(s_);
  else if (kind_ == QXVT_ARRAY) delete a_;
  kind_ = QXVT_UNASSIGNED;
  // Zeroing the whole word leaves no stale pointer behind.
  raw_ = 0;
}

// An existing string value keeps its box and buffer; any other kind is freed first.
void TValue::SetString(std::string_view v) {
  if (kind_ == QXVT_STRING) {
    s_->text.assign(v);
    Recharge(s_);
    return;
  }
  Reset();
  s_ = NewString();
  s_->text.assign(v);
  kind_ = QXVT_STRING;
  Recharge(s_);
}

void TValue::AppendString(std::string_view t) {
  // Expects a string value, since s_ is used unchecked. The length test runs before the append, so
  // an over-long text is never built.
  if (s_->text.size() + t.size() > kMaxTextLength) throw detail::ERuntime(detail::kMsgTextTooLong);
  s_->text.append(t);
  Recharge(s_);
}

// ---- TQXArray ----

TQXArray::TSlots::~TSlots() {
  // Destroys every slot up to the capacity, including those outside Low..High.
  for (size_t i = 0; i < size_; ++i) data_[i].~TValue();
  std::free(data_);
}

void TQXArray::TSlots::Resize(size_t n) {
  if (n <= size_) return;
  // The values' bytes are moved by realloc without running move constructors. If realloc fails,
  // the old block stays valid and owned.
  void* p = std::realloc(static_cast<void*>(data_), n * sizeof(TValue));
  if (!p) throw std::bad_alloc();
  data_ = static_cast<TValue*>(p);
  for (size_t i = size_; i < n; ++i) new (&data_[i]) TValue();
  size_ = n;
}

// On a throw, the values built so far are destroyed in reverse order and the block is freed,
// leaving the storage empty with size 0.
void TQXArray::TSlots::CopyFrom(const TSlots& o) {
  if (o.size_ == 0) return;
  data_ = static_cast<TValue*>(std::malloc(o.size_ * sizeof(TValue)));
  if (!data_) throw std::bad_alloc();
  size_t i = 0;
  try {
    for (; i < o.size_; ++i) new (&data_[i]) TValue(o.data_[i]);
  } catch (...) {
    while (i > 0) data_[--i].~TValue();
    std::free(data_);
    data_ = nullptr;
    throw;
  }
  size_ = o.size_;
}

void TQXArray::TSlots::Adopt(std::vector<TValue>&& v) {
  if (v.empty()) return;
  data_ = static_cast<TValue*>(std::malloc(v.size() * sizeof(TValue)));
  if (!data_) throw std::bad_alloc();
  // The vector's elements are left unassigned, so destroying the vector afterwards frees nothing
  // twice.
  for (size_t i = 0; i < v.size(); ++i) new (&data_[i]) TValue(std::move(v[i]));
  size_ = v.size();
}

// Charges sizeof(TQXArray) for the object itself.
TQXArray::TQXArray() { Recharge(); }

TQXArray::TQXArray(const TQXArray& o) : low_(o.low_), high_(o.high_), nesting_(o.nesting_) {
  // Rejects a copy that cannot fit before any element is copied.
  detail::CheckRoom(int64_t(o.items_.Size() * sizeof(TValue)));
  Recharge();  // the object itself; a throw here leaves nothing to give back
  try {
    items_.CopyFrom(o.items_);  // each nested array or text charges itself
    Recharge();
  } catch (...) {
    // A throwing constructor runs no destructor, so the bytes charged for this array are given
    // back here. Copied elements free and credit themselves through items_.
    detail::Credit(charged_);
    throw;
  }
}

TQXArray::~TQXArray() { detail::Credit(charged_); }

void TQXArray::Recharge() {
  // For example, an empty array is charged sizeof(TQXArray). After growing to 10 slots it is
  // charged 10 * 16 = 160 bytes more.
  const int64_t now = int64_t(sizeof(TQXArray) + items_.Size() * sizeof(TValue));
  if (now == charged_) return;
  const int64_t delta = now - charged_;
  charged_ = now;
  if (delta > 0) detail::Charge(delta);
  else detail::Credit(-delta);
}

void TQXArray::Grow(size_t n) {
  if (n <= items_.Size()) return;
  // Refuses the growth before realloc runs; Recharge then records the bytes actually taken.
  detail::CheckRoom(int64_t((n - items_.Size()) * sizeof(TValue)));
  items_.Resize(n);
  Recharge();
}

std::unique_ptr<TQXArray> TQXArray::CreateFilled(int32_t low, int32_t high, const TValue& fill) {
  auto a = CreateEmpty();
  // This test comes before the sign test, so CreateFilled(-1, -2) returns an empty array without
  // raising.
  if (high < low) return a;
  if (low < 0) throw detail::ERuntime(detail::kMsgNegativeIndex);
  if (high > kMaxArrayIndex) throw detail::ERuntime(detail::kMsgArrayTooLarge);
  // Done before Grow, so a fill that would nest too deep raises before any storage is taken.
  if (fill.Kind() == QXVT_ARRAY) a->NoteNested(fill.AsArray()->Nesting());
  // Storage is indexed by element index. With low 3 and high 5, six slots are made and slots 0..2
  // stay unassigned.
  a->Grow(size_t(high) + 1);
  // Copies of texts and arrays charge each copy (which also sees a stop
  // request); plain values are copied in one sweep.
  for (int32_t i = low; i <= high; ++i) a->items_[size_t(i)] = fill;
  a->low_ = low;
  a->high_ = high;
  return a;
}

void TQXArray::NoteNested(int32_t childNesting) {
  // nesting_ only ever rises. For example, storing a child of nesting 3 makes this array at least
  // 4; a child already at kMaxArrayNesting raises.
  if (childNesting >= kMaxArrayNesting) throw detail::ERuntime(detail::kMsgArrayTooDeep);
  nesting_ = std::max(nesting_, childNesting + 1);
}

std::unique_ptr<TQXArray> TQXArray::CreateFromValues(std::vector<TValue> items) {
  auto a = CreateEmpty();
  if (items.empty()) return a;
  for (const auto& v : items)
    if (v.Kind() == QXVT_ARRAY) a->NoteNested(v.AsArray()->Nesting());
  // low_ stays 0. Three values give the range 0..2.
  a->high_ = int32_t(items.size()) - 1;
  a->items_.Adopt(std::move(items));
  // Only the slots are charged here; the adopted values were charged when they were made.
  a->Recharge();
  return a;
}

const TValue& TQXArray::GetItem(int64_t i) const {
  // An empty array (0..-1) raises for every i. The 64-bit compare comes before the size_t cast, so
  // negative indices are caught.
  if (i < low_ || i > high_) throw detail::ERuntime(detail::kMsgIndexOutOfRange);
  return items_[size_t(i)];
}

TValue& TQXArray::Slot(int64_t i) {
  if (i < 0) throw detail::ERuntime(detail::kMsgNegativeIndex);
  if (i > kMaxArrayIndex) throw detail::ERuntime(detail::kMsgArrayTooLarge);
  if (Empty()) {
    // Capacity grows to 2i + 2, capped at kMaxArrayIndex + 1. Slot(10) on storage of size 0 grows
    // it to 22 and makes the range 10..10.
    if (size_t(i) >= items_.Size()) Grow(size_t(std::min<int64_t>(2 * i + 2, kMaxArrayIndex + 1)));
    low_ = high_ = int32_t(i);
  } else if (i < low_) {
    // Slots outside the range may still hold values, such as one written through StorePtr without
    // TakeIn. They are cleared as they join the range. With range 5..7, Slot(2) clears slots 3 and
    // 4 and gives 2..7.
    for (int64_t k = i + 1; k < low_; ++k) items_[size_t(k)].Clear();
    low_ = int32_t(i);
  } else if (i > high_) {
    if (size_t(i) >= items_.Size()) Grow(size_t(std::min<int64_t>(2 * i + 2, kMaxArrayIndex + 1)));
    for (int64_t k = int64_t(high_) + 1; k < i; ++k) items_[size_t(k)].Clear();
    high_ = int32_t(i);
  }
  return items_[size_t(i)];
}

// ---- named constants ----

const std::vector<TNamedConstantRow>& NamedConstants() {
  // Row order matters. FindNamedConstant searches rows 0..9 for plain names and rows 10 onward for
  // flags. AppendDisplayText indexes this table by special value, so special n sits in row n.
  static const std::vector<TNamedConstantRow> rows = {
      {"False", QXVT_BOOLEAN, 0},          {"True", QXVT_BOOLEAN, 1},
      {"DevModeStandard", QXVT_SPECIAL, 2}, {"DevModeModbus", QXVT_SPECIAL, 3},
      {"Universal", QXVT_SPECIAL, 4},       {"ChipTypeAtmel", QXVT_SPECIAL, 5},
      {"ChipTypeAtmelEmpty", QXVT_SPECIAL, 6}, {"ChipTypeNec", QXVT_SPECIAL, 7},
      {"ChipTypeNec78K", QXVT_SPECIAL, 8},  {"ChipTypeAuto", QXVT_SPECIAL, 9},
      {"F_AppendCR", QXVT_INTEGER, 1},      {"F_StopOnCR", QXVT_INTEGER, 2},
      {"F_DontInsertAddress", QXVT_INTEGER, 4}, {"F_SecondaryChip", QXVT_INTEGER, 1},
      {"F_AutoRun", QXVT_INTEGER, 2},       {"F_AutoClose", QXVT_INTEGER, 4},
      {"F_SilentMode", QXVT_INTEGER, 8},    {"F_Erase", QXVT_INTEGER, 1},
      {"F_BlankCheck", QXVT_INTEGER, 2},    {"F_Program", QXVT_INTEGER, 4},
      {"F_Verify", QXVT_INTEGER, 8},        {"F_BackupEE", QXVT_INTEGER, 16},
      {"F_RestoreEE", QXVT_INTEGER, 32},    {"F_Program2Phase", QXVT_INTEGER, 64},
      {"F_NoWait", QXVT_INTEGER, 1},        {"F_fmRead", QXVT_INTEGER, 0},
      {"F_fmWrite", QXVT_INTEGER, 1},       {"F_faRewrite", QXVT_INTEGER, 0},
      {"F_faAppend", QXVT_INTEGER, 1},
  };
  return rows;
}

bool FindNamedConstant(std::string_view name, TValue& out) {
  const auto& rows = NamedConstants();
  // "F_" names are looked up among the flags only, others among the first ten rows.
  const bool flag = name.size() >= 2 && (name[0] == 'F' || name[0] == 'f') && name[1] == '_';
  // Both "F_" and "f_" select the flag rows. Several flags share a value, so the first row whose
  // name matches wins.
  const size_t from = flag ? 10 : 0, to = flag ? rows.size() : 10;
  for (size_t i = from; i < to; ++i) {
    if (!core::SameText(name, rows[i].name)) continue;
    const auto& r = rows[i];
    if (r.kind == QXVT_BOOLEAN) out = TValue::Bool(r.value != 0);
    else if (r.kind == QXVT_SPECIAL) out = TValue::Special(uint16_t(r.value));
    else out = TValue::Int(r.value);
    return true;
  }
  return false;
}

// ---- conversions ----

std::string FormatFloat(double v) {
  // NaN and infinities get fixed words instead of what printf would print.
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  char buf[64];
  // A locale with ',' as decimal point makes snprintf write a comma, and the loop below turns it
  // back into '.'.
  std::snprintf(buf, sizeof buf, "%.15g", v);
  std::string s(buf);
  for (auto& c : s)
    if (c == ',') c = '.';
  // "1e+20" is written "1E20", "1e-05" "1E-5".
  const auto e = s.find('e');
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    // The sign is noted before it is stripped. Leading zeros then go, keeping at least one digit:
    // "1.5e+20" becomes "1.5E20".
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    s = mant + "E" + (neg ? "-" : "") + exp;
  }
  return s;
}

void AppendDisplayText(std::string& out, const TValue& v) {
  switch (v.Kind()) {
    case QXVT_INTEGER: {
      char buf[16];
      // Sixteen bytes hold any int32, which needs at most 11 characters.
      auto r = std::to_chars(buf, buf + sizeof buf, v.AsInt());
      out.append(buf, r.ptr);
      break;
    }
    case QXVT_FLOAT: out += FormatFloat(v.AsFloat()); break;
    case QXVT_BOOLEAN: out += v.AsBool() ? "True" : "False"; break;
    case QXVT_STRING: out += v.AsString(); break;
    case QXVT_SPECIAL:
      // Specials 2..9 are shown by their row name; any other special value is shown as its number.
      if (v.AsRef() >= 2 && v.AsRef() <= 9) out += NamedConstants()[v.AsRef()].name;
      else out += std::to_string(v.AsRef());
      break;
    case QXVT_OBJECT: {
      // A connection is shown by its name; other objects by their handle.
      const TScriptObject* o = detail::tMeter && detail::tMeter->objects
                                   ? detail::tMeter->objects->Find(int32_t(v.AsRef()))
                                   : nullptr;
      // Without a meter or an object table, the handle form "Object<n>" is used.
      const std::string name = o ? o->DisplayName() : std::string();
      out += name.empty() ? "Object" + std::to_string(v.AsRef()) : name;
      break;
    }
    case QXVT_ARRAY: {
      out += '[';
      const TQXArray* a = v.AsArray();
      // The text of a large array is long work and may grow without end
      // through nested arrays: it is bounded and sees a stop request.
      for (int32_t i = a->Low(); i <= a->High(); ++i) {
        if (i > a->Low()) out += ", ";
        AppendDisplayText(out, a->GetItem(i));
        // The length is checked after every element, so deeply nested arrays stop as soon as the
        // text passes the limit.
        if (out.size() > kMaxTextLength) throw detail::ERuntime(detail::kMsgTextTooLong);
        // Polls when i is a multiple of 4096, including at i = 0.
        if ((i & 0xFFF) == 0) detail::PollStop();
      }
      out += ']';
      break;
    }
    default: break;
  }
}

std::string DisplayText(const TValue& v) {
  // A string is returned as it is, with no append pass.
  if (v.Kind() == QXVT_STRING) return v.AsString();
  std::string s;
  AppendDisplayText(s, v);
  return s;
}

float ToSingle(double d) {
  constexpr double kMax = 3.4028234663852886e38;  // the largest single
  // A value just above the largest single but below the second bound gives the largest single;
  // anything beyond gives infinity.
  if (d > kMax) return d < 3.4028235677973366e38 ? float(kMax) : HUGE_VALF;
  if (d < -kMax) return d > -3.4028235677973366e38 ? -float(kMax) : -HUGE_VALF;
  return float(d);
}

bool DoubleToInt32(double f, int32_t& out) {
  // The negated test also rejects NaN, since every comparison with NaN is false.
  if (!(f >= -2147483648.0 && f <= 2147483647.0)) return false;
  const int32_t i = static_cast<int32_t>(f);
  // Rejects fractions: 2.5 truncates to 2, which differs from 2.5.
  if (double(i) != f) return false;
  out = i;
  return true;
}

bool ParseNumber(std::string_view t, TValue& out) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  // Only one '+' is stripped, so "++1" fails later in from_chars.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return false;
  // Short runs of digits are integers without a trip through double.
  if (t.size() <= 9) {
    size_t k = t.front() == '-' ? 1 : 0;
    int32_t n = 0;
    for (; k < t.size() && t[k] >= '0' && t[k] <= '9'; ++k) n = n * 10 + (t[k] - '0');
    // At most nine digits reach here, and 999999999 fits in int32. "-42" gives Int -42. A lone "-"
    // fails this test. "12.5" stops at '.' and takes the double path.
    if (k == t.size() && t.size() > (t.front() == '-' ? 1u : 0u)) {
      out = TValue::Int(t.front() == '-' ? -n : n);
      return true;
    }
  }
  // Only plain decimal notation: no hexadecimal, inf or nan words.
  for (char c : t)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+'))
      return false;
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  // The whole text must be consumed, so "1e" or "1-2" fail.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
  int32_t i;
  // Integral results in int32 range become integers: "1e3" gives Int 1000, while "2.5" stays
  // Float.
  if (DoubleToInt32(d, i)) out = TValue::Int(i);
  else out = TValue::Float(d);
  return true;
}

TValue ToNumber(const TValue& v) {
  switch (v.Kind()) {
    case QXVT_INTEGER:
    case QXVT_FLOAT: return v;
    case QXVT_BOOLEAN: return TValue::Int(v.AsBool() ? 1 : 0);
    case QXVT_STRING: {
      TValue r;
      // A text that does not parse gives an unassigned value rather than raising.
      if (ParseNumber(v.AsString(), r)) return r;
      return TValue();
    }
    default: return TValue();
  }
}

size_t Utf8Length(std::string_view s) {
  // Characters = bytes - continuation bytes (10xxxxxx), counted 8 at a time.
  size_t cont = 0, i = 0;
  const char* p = s.data();
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t hi = w & 0x8080808080808080ull;
    // hi & ~(w << 1) keeps bit 7 of each byte whose bit 6 is clear, the 10xxxxxx bytes. In "é" (C3
    // A9) only A9 counts, so 2 bytes give 1 character.
    if (hi) cont += size_t(__builtin_popcountll(hi & ~(w << 1)));
  }
  for (; i < s.size(); ++i)
    if ((static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) ++cont;
  return s.size() - cont;
}

size_t Utf8Offset(std::string_view s, size_t n) {
  // Whole 8-byte blocks are skipped while they start no more characters
  // than are left to skip (a character starts at every byte that is not a
  // continuation byte 10xxxxxx); ASCII text thus goes 8 bytes a step.
  const char* p = s.data();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t cont = w & ~(w << 1) & 0x8080808080808080ull;
    const size_t starts = 8 - size_t(__builtin_popcountll(cont));
    // A block is skipped only while it starts no more characters than n. For "abcdefghij" with n =
    // 9, the first block leaves n = 1 and the tail returns 9.
    if (starts > n) break;
    n -= starts;
  }
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) {
      if (n == 0) return i;
      --n;
    }
  }
  // An n at or past the character count gives s.size().
  return s.size();
}

}  // namespace tarvio::script
