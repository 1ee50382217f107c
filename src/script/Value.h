// Script values: tagged values with value-semantics arrays, the named
// constants of the language and the conversions every statement uses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvio::script {

// Value kinds; bit values so that sets of kinds are one mask.
enum : uint8_t {
  QXVT_UNASSIGNED = 0,
  QXVT_INTEGER = 1,
  QXVT_FLOAT = 2,
  QXVT_BOOLEAN = 4,
  QXVT_STRING = 8,
  QXVT_SPECIAL = 16,
  QXVT_OBJECT = 32,
  QXVT_ARRAY = 64,
};
constexpr uint8_t QXVT_NUMERIC = QXVT_INTEGER | QXVT_FLOAT;
constexpr uint8_t QXVT_ANY = 0x7F;

class TQXArray;

// The text of a string value, with the bytes it was charged to the running
// script (see detail/Memory.h).
struct TStringBox {
  std::string text;
  int64_t charged = 0;
};

// One script value (16 bytes). Strings are UTF-8. Arrays are owned: copying a value
// copies its array (nested arrays included), so two variables never share one.
class TValue {
 public:
  TValue() : kind_(QXVT_UNASSIGNED), raw_(0) {}
  static TValue Int(int32_t v) { TValue r; r.SetInt(v); return r; }
  static TValue Float(double v) { TValue r; r.SetFloat(v); return r; }
  static TValue Bool(bool v) { TValue r; r.SetBool(v); return r; }
  static TValue Special(uint16_t v) { TValue r; r.kind_ = QXVT_SPECIAL; r.raw_ = v; return r; }
  static TValue Object(uint32_t v) { TValue r; r.kind_ = QXVT_OBJECT; r.raw_ = v; return r; }
  static TValue Str(std::string v);
  static TValue Array(std::unique_ptr<TQXArray> a);

  // Scalars are copied inline; strings and arrays take the slow paths.
  TValue(const TValue& o) : kind_(o.kind_) {
    if (o.OnHeap()) CopyFrom(o);
    else raw_ = o.raw_;
  }
  TValue(TValue&& o) noexcept : kind_(o.kind_), raw_(o.raw_) {
    if (o.OnHeap()) o.kind_ = QXVT_UNASSIGNED;  // the string or array moves with the pointer
  }
  TValue& operator=(const TValue& o) {
    if (!((kind_ | o.kind_) & kHeapKinds)) {
      kind_ = o.kind_;
      raw_ = o.raw_;
      return *this;
    }
    return AssignSlow(o);
  }
  TValue& operator=(TValue&& o) noexcept {
    if (!((kind_ | o.kind_) & kHeapKinds)) {
      kind_ = o.kind_;
      raw_ = o.raw_;
      return *this;
    }
    return MoveAssignSlow(std::move(o));
  }
  ~TValue() {
    if (OnHeap()) Reset();
  }
  // Kinds are single bits, so one test tells whether a value owns memory.
  static constexpr uint8_t kHeapKinds = QXVT_STRING | QXVT_ARRAY;
  bool OnHeap() const { return (kind_ & kHeapKinds) != 0; }

  uint8_t Kind() const { return kind_; }
  bool IsUnassigned() const { return kind_ == QXVT_UNASSIGNED; }
  int32_t AsInt() const { return i_; }
  double AsFloat() const { return f_; }
  bool AsBool() const { return b_; }
  uint32_t AsRef() const { return u_; }
  const std::string& AsString() const { return s_->text; }
  // Appends to a string value; raises "The text is too long." beyond kMaxTextLength.
  void AppendString(std::string_view t);
  TQXArray* AsArray() const { return a_; }
  // Integer or float as a double.
  double Number() const { return kind_ == QXVT_INTEGER ? double(i_) : f_; }

  // Scalars are written whole (all 8 bytes), so a later copy of the word
  // is not stalled by a narrower store.
  void SetInt(int32_t v) { if (OnHeap()) Reset(); kind_ = QXVT_INTEGER; raw_ = int64_t(uint32_t(v)); }
  void SetFloat(double v) { if (OnHeap()) Reset(); kind_ = QXVT_FLOAT; f_ = v; }
  void SetBool(bool v) { if (OnHeap()) Reset(); kind_ = QXVT_BOOLEAN; raw_ = v ? 1 : 0; }
  void SetString(std::string_view v);
  void Clear() {
    if (OnHeap()) Reset();
    kind_ = QXVT_UNASSIGNED;
  }

 private:
  void Reset();
  void CopyFrom(const TValue& o);
  TValue& AssignSlow(const TValue& o);
  TValue& MoveAssignSlow(TValue&& o) noexcept;
  uint8_t kind_;
  union {
    int64_t raw_;  // the whole scalar word, for copies
    int32_t i_;
    double f_;
    bool b_;
    uint32_t u_;
    TStringBox* s_;  // owned; a pointer keeps every value at 16 bytes
    TQXArray* a_;
  };
};

static_assert(sizeof(TValue) == 16);

// Largest element index an array may hold: storage is indexed directly by
// the element index, so the index bounds the memory of one array. What all
// the arrays and texts of a run may take together is bounded by the run's
// memory limit (TQXProgram::SetMemoryLimit).
constexpr int64_t kMaxArrayIndex = 8 * 1024 * 1024 - 1;
constexpr int32_t kMaxArrayNesting = 1000;
// Longest text a value may hold, in bytes.
constexpr size_t kMaxTextLength = 256 * 1024 * 1024;

// An array with a growing index range Low..High; an empty one is 0..-1.
class TQXArray {
 public:
  TQXArray();
  TQXArray(const TQXArray& o);  // a deep copy
  TQXArray& operator=(const TQXArray&) = delete;
  ~TQXArray();
  static std::unique_ptr<TQXArray> CreateEmpty() { return std::make_unique<TQXArray>(); }
  // high < low gives an empty array; a negative low raises.
  static std::unique_ptr<TQXArray> CreateFilled(int32_t low, int32_t high, const TValue& fill);
  // Zero-based from a list of values.
  static std::unique_ptr<TQXArray> CreateFromValues(std::vector<TValue> items);

  int32_t Low() const { return low_; }
  int32_t High() const { return high_; }
  bool Empty() const { return high_ < low_; }
  int32_t Count() const { return Empty() ? 0 : high_ - low_ + 1; }
  // Raises "The index is out of the array range." outside Low..High.
  const TValue& GetItem(int64_t i) const;
  TValue* ItemPtr(int64_t i) { return i >= low_ && i <= high_ ? &items_[size_t(i)] : nullptr; }
  // The element i when it is in the range or right after it within the
  // capacity (then the range takes it in only with TakeIn); else null.
  TValue* StorePtr(int64_t i) {
    if (i >= low_ && i <= high_) return &items_[size_t(i)];
    if (i == int64_t(high_) + 1 && !Empty() && size_t(i) < items_.Size()) return &items_[size_t(i)];
    return nullptr;
  }
  void TakeIn(int64_t i) {
    if (i > high_) high_ = int32_t(i);
  }
  // Grows the range to take i (a negative i raises); returns the element.
  TValue& Slot(int64_t i);
  void SetItem(int64_t i, TValue&& v) {
    if (v.Kind() == QXVT_ARRAY) NoteNested(v.AsArray()->Nesting());
    if (i >= low_ && i <= high_) {
      items_[size_t(i)] = std::move(v);
    } else if (i == int64_t(high_) + 1 && !Empty() && size_t(i) < items_.Size()) {
      items_[size_t(i)] = std::move(v);  // appending within the capacity
      high_ = int32_t(i);
    } else {
      Slot(i) = std::move(v);
    }
  }
  std::unique_ptr<TQXArray> Copy() const { return std::make_unique<TQXArray>(*this); }
  // An upper bound of the levels of arrays within this one (1: no nested
  // arrays). Copies, display texts and freeing recurse through the levels,
  // so storing an array that would go deeper than kMaxArrayNesting raises.
  int32_t Nesting() const { return nesting_; }
  void NoteNested(int32_t childNesting);

 private:
  int32_t low_ = 0;
  int32_t high_ = -1;
  // Grows the storage to n elements, counting the bytes to the running script.
  void Grow(size_t n);
  // Charges the bytes the storage takes beyond those charged already.
  void Recharge();
  // Element storage, indexed directly by the element index; its size is the
  // capacity. It grows with realloc: a value holds no pointer into itself,
  // so its bytes may move, and a large block grows without being copied.
  class TSlots {
   public:
    TSlots() = default;
    TSlots(const TSlots&) = delete;
    TSlots& operator=(const TSlots&) = delete;
    ~TSlots();
    size_t Size() const { return size_; }
    TValue& operator[](size_t i) { return data_[i]; }
    const TValue& operator[](size_t i) const { return data_[i]; }
    void Resize(size_t n);                  // grows only; new elements are unassigned
    void CopyFrom(const TSlots& o);         // into empty storage
    void Adopt(std::vector<TValue>&& v);    // into empty storage

   private:
    TValue* data_ = nullptr;
    size_t size_ = 0;
  };
  TSlots items_;
  int32_t nesting_ = 1;
  int64_t charged_ = 0;        // bytes charged to the running script for this array
};

// Looks a name up among the named constants (ignoring case); false when absent.
bool FindNamedConstant(std::string_view name, TValue& out);
// The rows of the named-constant table, for listings and tests.
struct TNamedConstantRow {
  const char* name;
  uint8_t kind;  // QXVT_BOOLEAN, QXVT_SPECIAL or QXVT_INTEGER
  int value;
};
const std::vector<TNamedConstantRow>& NamedConstants();

std::string DisplayText(const TValue& v);
void AppendDisplayText(std::string& out, const TValue& v);
// General format with up to 15 significant digits and '.' as separator.
std::string FormatFloat(double v);
// Integer, float or unassigned.
TValue ToNumber(const TValue& v);
// Parses text as a number ('.' decimal point, blanks around allowed).
bool ParseNumber(std::string_view text, TValue& out);
// A float that is not NaN and equals its 32-bit truncation becomes an integer.
inline void Normalise(TValue& v) {
  if (v.Kind() == QXVT_FLOAT) {
    const double f = v.AsFloat();
    if (f >= -2147483648.0 && f <= 2147483647.0) {
      const int32_t i = static_cast<int32_t>(f);
      if (double(i) == f) v.SetInt(i);
    }
  }
}
// Rounds a double to single precision; values beyond its range become
// infinities (the plain conversion is undefined for them).
float ToSingle(double d);
// Converts a double to a 32-bit integer when it is integral and in range.
bool DoubleToInt32(double f, int32_t& out);

// Character (code point) helpers for UTF-8 text.
size_t Utf8Length(std::string_view s);
// Byte offset of the character with zero-based index n (s.size() past the end).
size_t Utf8Offset(std::string_view s, size_t n);

}  // namespace tarvio::script
