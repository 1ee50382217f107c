/*
 * Implements the helpers declared with TMItem: function-type lookup by code, access-level names,
 * number scaling, the enabled-entry bits of dynamic lists, packed time and date values, check-box
 * row labels and two-language texts. A fixed table maps each function type to a group.
 * SetFunctionType uses that group to choose which data alternative an item holds, and the typed
 * accessors end in WrongData when asked for another group's data. Packed values are found by their
 * PackedMax word in a layout table. FormatPacked, ParsePacked and PackedInRange split a 32-bit
 * word into that layout's fields by shift and bit count, and FormatFields writes them into a
 * language text.
 */
#include "config/MenuItem.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>

#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/Text.h"
#include "core/TextIds.h"

namespace tarvio::config {

namespace {

// One row of the function-type table: the code, the name the information view shows, and the data
// group.
struct TFnInfo {
  uint8_t code;
  const char* name;
  TFnGroup group;
};

// A code missing here, FnType::Unknown included, gets the group None and the name "(unknown)"
// because FindType returns nullptr.
constexpr std::array<TFnInfo, 20> kFunctionTypes = {{
    {FnType::Group, "(group node)", TFnGroup::Group},
    {FnType::Executive, "Executive", TFnGroup::Action},
    {FnType::Number, "Number", TFnGroup::Numbers},
    {FnType::List, "List", TFnGroup::Lists},
    {FnType::Description, "Description", TFnGroup::Texts},
    {FnType::BaudRate, "Baud Rate", TFnGroup::Lists},
    {FnType::DeviceAddress, "Device Address", TFnGroup::Numbers},
    {FnType::RestoreSingle, "Restore (single)", TFnGroup::Action},
    {FnType::Identification, "Identification", TFnGroup::None},
    {FnType::ProfiLight, "Profi/light", TFnGroup::Lists},
    {FnType::RestoreList, "Restore list", TFnGroup::Lists},
    {FnType::Language, "Language", TFnGroup::Lists},
    {FnType::Description3, "Description (3-char)", TFnGroup::Texts},
    {FnType::Calibration, "Calibration Value", TFnGroup::Numbers},
    {FnType::CheckboxList, "Checkbox List", TFnGroup::CheckBoxes},
    {FnType::ActionList, "Action List", TFnGroup::Lists},
    {FnType::DateTime, "Date/Time/Day", TFnGroup::Numbers},
    {FnType::ClearError, "Clear Error", TFnGroup::Action},
    {FnType::ComboBoxList, "ComboBox List", TFnGroup::Lists},
    {FnType::PidTable, "Table of PID programs", TFnGroup::Lists},
}};

const TFnInfo* FindType(uint8_t code) {
  for (const auto& t : kFunctionTypes)
    if (t.code == code) return &t;
  return nullptr;
}

// One field of a packed value: its bits, its range and where the editor
// puts its digits (1-based position and length in the edited text).
struct TPackedField {
  // Bits shift..shift+bits-1 of the packed word. highest and lowest are the field's editing range.
  // mask is the number shown in the editor's input mask (TPackedWhat::Mask). pos and len say where
  // the field's digits sit in the edited text.
  int shift;
  int bits;
  int highest;
  int lowest;
  int mask;
  int pos;
  int len;
};

// maxValue is the key matched against an item's PackedMax. textId indexes kPackedTextDefaults and
// the language format texts. count is how many entries of f are used.
struct TPackedLayout {
  uint32_t maxValue;
  uint32_t textId;
  int count;
  std::array<TPackedField, 4> f;
};

// A two-digit byte field whose mask is 99. For example, F8(8, 23, 1) is bits 8..15, range 0..23,
// with digits at text positions 1 and 2.
constexpr TPackedField F8(int shift, int highest, int pos, int lowest = 0) {
  return {shift, 8, highest, lowest, 99, pos, 2};
}

// Format texts (language text ids) and their defaults; the placeholders
// double as the editor's input mask.
constexpr std::array<const char*, 8> kPackedTextDefaults = {
    "%.2d:%.2d:%.2d", "%d %.2d:%.2d.%d", "%.2d:%.2d.%.2d", "%.4d:%.2d",
    "%d:%.2d.%.3d",   "%.2d.%.2d.%.2d",  "%.2d:%.2d",      "%.2d.%.2d"};

// Example: 0x173B is 23 << 8 | 59. It uses text 6 "%.2d:%.2d", with hours at positions 1-2 and
// minutes at positions 4-5. Every textId in this table is 0..7, inside kPackedTextDefaults.
const std::array<TPackedLayout, 15> kPackedLayouts = {{
    {0x173B, 6, 2, {F8(8, 23, 1), F8(0, 59, 4)}},
    {0x3B3B, 6, 2, {F8(8, 59, 1), F8(0, 59, 4)}},
    {0x3B63, 7, 2, {F8(8, 59, 1), F8(0, 99, 4)}},
    {0x6317, 7, 2, {F8(8, 99, 1), F8(0, 23, 4)}},
    {0x633B, 6, 2, {F8(8, 99, 1), F8(0, 59, 4)}},
    {0x63FF3B, 3, 2, {TPackedField{8, 16, 9999, 0, 9999, 1, 4}, F8(0, 59, 6)}},
    {0x173B3B, 0, 3, {F8(16, 23, 1), F8(8, 59, 4), F8(0, 59, 7)}},
    {0x1F0C63, 5, 3, {F8(16, 31, 1, 1), F8(8, 12, 4, 1), F8(0, 99, 7)}},
    {0x3B3B63, 2, 3, {F8(16, 59, 1), F8(8, 59, 4), F8(0, 99, 7)}},
    {0x63173B, 0, 3, {F8(16, 99, 1), F8(8, 23, 4), F8(0, 59, 7)}},
    {0x633B3B, 0, 3, {F8(16, 99, 1), F8(8, 59, 4), F8(0, 59, 7)}},
    {0x633B63, 2, 3, {F8(16, 99, 1), F8(8, 59, 4), F8(0, 99, 7)}},
    {0x093B09FF, 4, 3,
     {TPackedField{24, 8, 9, 0, 9, 1, 1}, F8(16, 59, 3), TPackedField{0, 16, 999, 0, 999, 6, 4}}},
    {0x09173B09, 1, 4,
     {TPackedField{24, 8, 9, 0, 9, 1, 1}, F8(16, 23, 3), F8(8, 59, 6), TPackedField{0, 8, 9, 0, 9, 9, 1}}},
    {0x093B3B09, 1, 4,
     {TPackedField{24, 8, 9, 0, 9, 1, 1}, F8(16, 59, 3), F8(8, 59, 6), TPackedField{0, 8, 9, 0, 9, 9, 1}}},
}};

// Exact match only. On nullptr the callers return an empty text, 0 or false.
const TPackedLayout* FindLayout(uint32_t maxValue) {
  for (const auto& l : kPackedLayouts)
    if (l.maxValue == maxValue) return &l;
  return nullptr;
}

// For example, word 0x173B with shift 8 and 8 bits gives 0x17 = 23.
uint32_t FieldOf(uint32_t v, const TPackedField& f) {
  return (v >> f.shift) & ((1u << f.bits) - 1);
}

// The language text overrides the default format. Its placeholders must stay in field order,
// because FormatFields fills them in sequence.
std::string PackedText(const TPackedLayout& layout) {
  const uint32_t n = layout.textId;
  return core::App().TextOr(core::text::PackedValueFormats + n, kPackedTextDefaults[n]);
}

}  // namespace

TFnGroup FunctionGroup(uint8_t functionType) {
  const TFnInfo* t = FindType(functionType);
  return t ? t->group : TFnGroup::None;
}

const char* FunctionTypeName(uint8_t functionType) {
  const TFnInfo* t = FindType(functionType);
  return t ? t->name : "(unknown)";
}

// A level outside 1..5 comes back as its number in decimal text. Level 3, for example, gives the
// text at AccessLevelNames + 2, whose default is "User: view".
std::string LevelName(int level) {
  static constexpr std::array<const char*, 5> kDefaults = {"User: edit", "Hidden", "User: view",
                                                          "Service only", "Always"};
  if (level < kMinLevel || level > kMaxLevel) return std::to_string(level);
  return core::App().TextOr(core::text::AccessLevelNames + static_cast<uint32_t>(level - 1), kDefaults[level - 1]);
}

uint8_t ScaleModeOf(uint8_t formatByte) {
  // The low three bits are tested first, so 0x4F is packed (4) and not mode 1.
  if ((formatByte & 0x07) == 0x07) return 4;
  switch (formatByte & 0x48) {
    case 0x40: return 1;
    case 0x08: return 2;
    case 0x48: return 3;
    default: return 0;
  }
}

// For example, mode 1 turns an instrument value of 2500 into 2.5 shown. Modes 0 and 4 pass the
// value through unchanged.
float ShownFromInstrument(uint8_t scaleMode, float v) {
  switch (scaleMode) {
    case 1: return v / 1000.0f;
    case 2: return v * 1000.0f;
    case 3: return v * 1000000.0f;
    default: return v;
  }
}

// Exact inverse of ShownFromInstrument, used when writing back. Mode 2 turns a shown 2000 into 2.
float InstrumentFromShown(uint8_t scaleMode, float v) {
  switch (scaleMode) {
    case 1: return v * 1000.0f;
    case 2: return v / 1000.0f;
    case 3: return v / 1000000.0f;
    default: return v;
  }
}

// ScaleMode is set first so that Packed() is correct afterwards. Packed words are kept raw.
// Otherwise the raw bits are reinterpreted as IEEE floats, and only the value is scaled; the
// limits stay in the instrument's scale.
void TNumberData::SetFromInstrument(uint8_t formatByte, uint32_t rawValue, uint32_t rawMin, uint32_t rawMax) {
  ScaleMode = ScaleModeOf(formatByte);
  if (ScaleMode == 4) {
    PackedValue = rawValue;
    PackedMin = rawMin;
    PackedMax = rawMax;
    return;
  }
  Value = ShownFromInstrument(ScaleMode, std::bit_cast<float>(rawValue));
  MinValue = std::bit_cast<float>(rawMin);
  MaxValue = std::bit_cast<float>(rawMax);
}

uint32_t TNumberData::InstrumentValueBits() const {
  if (Packed()) return PackedValue;
  return std::bit_cast<uint32_t>(InstrumentFromShown(ScaleMode, Value));
}

uint32_t TNumberData::MinBits() const { return Packed() ? PackedMin : std::bit_cast<uint32_t>(MinValue); }
uint32_t TNumberData::MaxBits() const { return Packed() ? PackedMax : std::bit_cast<uint32_t>(MaxValue); }

void TMItem::SetFunctionType(uint8_t type) {
  // The old group must be taken before type_ changes. The data is kept only when the group is
  // unchanged and already holds data (variant index 0 is the empty monostate). Going from Number
  // to Calibration keeps the value; going to a list type replaces it.
  const TFnGroup before = FunctionGroup(type_);
  type_ = type;
  const TFnGroup after = FunctionGroup(type);
  if (after == before && data_.index() != 0) return;
  switch (after) {
    case TFnGroup::Numbers: data_ = TNumberData{}; break;
    case TFnGroup::Texts: data_ = TTextData{}; break;
    case TFnGroup::Lists: data_ = TListData{}; break;
    case TFnGroup::CheckBoxes: data_ = TCheckData{}; break;
    default: data_ = std::monostate{}; break;
  }
}

// The message is cut to 159 characters by snprintf. Debug builds print it and abort; release
// builds throw EQXError.
void TMItem::WrongData(const char* what) const {
  char text[160];
  std::snprintf(text, sizeof text, "Menu item %d (%s, type 0x%.2X) has no %s data", Index, FunctionTypeName(type_),
                type_, what);
#ifndef NDEBUG
  std::fprintf(stderr, "%s\n", text);
  std::abort();
#else
  throw core::EQXError(text);
#endif
}

bool IsListType(uint8_t functionType) { return FunctionGroup(functionType) == TFnGroup::Lists; }

bool IsDynamicList(const TMItem& item) {
  const TListData* list = item.AsList();
  return list && list->Dynamic();
}

// False for a list that is not dynamic, for any non-list item, and for an index outside the
// entries.
bool EntryEnabled(const TMItem& item, int i) {
  return IsDynamicList(item) && i >= 0 && static_cast<size_t>(i) < item.List().Entries.size() &&
         (item.List().Entries[static_cast<size_t>(i)].Tag & kEntryEnabled);
}

void SetEntryEnabled(TMItem& item, int i, bool enabled) {
  if (!IsDynamicList(item) || i < 0 || static_cast<size_t>(i) >= item.List().Entries.size()) return;
  auto& tag = item.List().Entries[static_cast<size_t>(i)].Tag;
  // Clearing keeps only the low 16 bits, so it drops bit 16 and anything above it.
  tag = enabled ? (tag | kEntryEnabled) : (tag & 0xFFFF);
}

// Entry i is bit i % 32 of word i / 32, and each word is printed as 8 uppercase hex digits. Full
// words are written even when zero; a trailing zero word is not. With 40 entries where 0 and 33
// are enabled, the result is "0000000100000002". With only entry 0 enabled it is "00000001". With
// none enabled it is empty.
std::string EnabledItemsText(const TMItem& item) {
  std::string out;
  if (!IsDynamicList(item) || item.List().Entries.empty()) return out;
  const std::vector<TListEntry>& entries = item.List().Entries;
  char buf[16];
  uint32_t word = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0 && i % 32 == 0) {
      std::snprintf(buf, sizeof buf, "%.8X", word);
      out += buf;
      word = 0;
    }
    if (entries[i].Tag & kEntryEnabled) word |= 1u << (i % 32);
  }
  if (word != 0) {
    std::snprintf(buf, sizeof buf, "%.8X", word);
    out += buf;
  }
  return out;
}

void ParseEnabledItems(TMItem& item, std::string_view text) {
  if (!IsDynamicList(item)) return;
  std::vector<TListEntry>& entries = item.List().Entries;
  const size_t count = entries.size();
  // Each 8-character chunk covers the next 32 entries. Entries past the text keep their state, and
  // bits past the last entry are ignored. An empty text changes nothing.
  for (size_t k = 0; 8 * k < text.size(); ++k) {
    const std::string_view chunk = text.substr(8 * k, 8);
    uint32_t word = 0;
    bool ok = chunk.size() == 8;
    for (char c : chunk) {
      int d = (c >= '0' && c <= '9') ? c - '0'
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                       : -1;
      // A bad digit fails the whole chunk, including a short last chunk. Entries set from earlier
      // chunks stay changed.
      if (d < 0) ok = false;
      word = (word << 4) | static_cast<uint32_t>(d < 0 ? 0 : d);
    }
    if (!ok)
      throw core::EQXError("Invalid list of enabled items \"" + std::string(text) + "\": \"" +
                           std::string(chunk) + "\" is not a hexadecimal word");
    for (size_t j = 0; j < 32; ++j) {
      const size_t e = 32 * k + j;
      if (e >= count) return;
      auto& tag = entries[e].Tag;
      tag = (word >> j) & 1 ? (tag | kEntryEnabled) : (tag & 0xFFFF);
    }
  }
}

// Two zero limits mean no range. x is compared with the limits as stored. A non-number item ends
// in WrongData.
bool InRange(const TMItem& item, float x) {
  const TNumberData& n = item.Number();
  if (n.MinValue == 0 && n.MaxValue == 0) return true;
  return n.MinValue <= x && x <= n.MaxValue;
}

bool HasPackedLayout(uint32_t maxValue) { return FindLayout(maxValue) != nullptr; }

// Example: "%.2d:%.2d" with {7, 5} gives "07:05", and "%04d" with -5 gives "-005". Fields are
// consumed in order.
std::string FormatFields(std::string_view format, const std::vector<int>& fields) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // %[0][width][.precision]d
    size_t j = i + 1;
    bool zero = false;
    int width = 0, precision = -1;
    if (j < format.size() && format[j] == '0') zero = true, ++j;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9' && width < 100)
      width = width * 10 + (format[j++] - '0');
    if (j < format.size() && format[j] == '.') {
      precision = 0;
      ++j;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9' && precision < 100)
        precision = precision * 10 + (format[j++] - '0');
    }
    // Only the '%' is copied here; the loop resumes at the next character, so the rest of a
    // placeholder that cannot be filled appears as literal text.
    if (j >= format.size() || format[j] != 'd' || next >= fields.size()) {
      out += c;  // not a placeholder we fill: keep the text
      continue;
    }
    // The abs is taken on long long, so the most negative int does not overflow.
    std::string digits = std::to_string(std::abs(static_cast<long long>(fields[next])));
    if (precision > 0 && static_cast<int>(digits.size()) < precision)
      digits.insert(0, static_cast<size_t>(precision) - digits.size(), '0');
    if (fields[next] < 0) digits.insert(0, 1, '-');
    // With the 0 flag, padding goes after a minus sign; without it, spaces go in front.
    if (static_cast<int>(digits.size()) < width)
      digits.insert(zero ? (fields[next] < 0 ? 1 : 0) : 0, static_cast<size_t>(width) - digits.size(),
                    zero ? '0' : ' ');
    out += digits;
    ++next;
    i = j;
  }
  return out;
}

// Value extracts each field of PackedValue, while Lowest, Highest and Mask print the layout's
// constants. For hours and minutes, Mask gives "99:99".
std::string FormatPacked(const TMItem& item, TPackedWhat what) {
  const TPackedLayout* layout = FindLayout(item.Number().PackedMax);
  if (!layout) return {};
  std::vector<int> fields;
  for (int n = 0; n < layout->count; ++n) {
    const TPackedField& f = layout->f[static_cast<size_t>(n)];
    switch (what) {
      case TPackedWhat::Value: fields.push_back(static_cast<int>(FieldOf(item.Number().PackedValue, f))); break;
      case TPackedWhat::Lowest: fields.push_back(f.lowest); break;
      case TPackedWhat::Highest: fields.push_back(f.highest); break;
      case TPackedWhat::Mask: fields.push_back(f.mask); break;
    }
  }
  return FormatFields(PackedText(*layout), fields);
}

// Each field is read from its fixed position, trimmed, and must be non-empty and all digits. Extra
// digits are cut to the field's bits without any range check. For example, "12:30" under 0x173B
// gives 12 << 8 | 30 = 0x0C1E.
uint32_t ParsePacked(const TMItem& item, std::string_view text) {
  const TPackedLayout* layout = FindLayout(item.Number().PackedMax);
  if (!layout) return 0;
  uint32_t v = 0;
  for (int n = 0; n < layout->count; ++n) {
    const TPackedField& f = layout->f[static_cast<size_t>(n)];
    const size_t start = static_cast<size_t>(f.pos - 1);
    const std::string digits = start < text.size() ? core::Trimmed(text.substr(start, static_cast<size_t>(f.len))) : "";
    uint32_t x = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      if (c < '0' || c > '9') ok = false;
      else x = x * 10 + static_cast<uint32_t>(c - '0');
    }
    if (!ok) throw core::EQXError("\"" + std::string(text) + "\" is not a valid value");
    v |= (x & ((1u << f.bits) - 1)) << f.shift;
  }
  return v;
}

// Each field is checked against the same field of the item's PackedMin and PackedMax, not against
// the layout's highest and lowest.
bool PackedInRange(const TMItem& item, uint32_t v) {
  const TPackedLayout* layout = FindLayout(item.Number().PackedMax);
  if (!layout) return false;
  for (int n = 0; n < layout->count; ++n) {
    const TPackedField& f = layout->f[static_cast<size_t>(n)];
    const uint32_t x = FieldOf(v, f);
    if (x < FieldOf(item.Number().PackedMin, f) || x > FieldOf(item.Number().PackedMax, f)) return false;
  }
  return true;
}

// Rows 0..7 map to the bits of one byte; other rows are false.
bool RowExists(const TMItem& item, int row) { return row >= 0 && row < 8 && (item.Checks().EnabledRows >> row) & 1; }
bool RowChecked(const TMItem& item, int row) { return row >= 0 && row < 8 && (item.Checks().Checked >> row) & 1; }

std::string RowLabel(const TMItem& item, int row) {
  if (row < 0 || row > 7) return {};
  const char t = item.Checks().TitleChar;
  // Day rows run Monday..Saturday for rows 0..5, Sunday for row 6, and "*" for row 7. Sunday is
  // first in kDays, hence the index shift.
  if (t == 'D' || t == 'd') {
    static constexpr std::array<const char*, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                         "Thursday", "Friday", "Saturday"};
    if (row == 7) return "*";
    const uint32_t id = row == 6 ? core::text::DaySunday : core::text::DayMonday + static_cast<uint32_t>(row);
    return core::App().TextOr(id, kDays[row == 6 ? 0 : static_cast<size_t>(row) + 1]);
  }
  const std::string channel = core::App().TextOr(core::text::MenuChannel, "Channel");
  const std::string function = core::App().TextOr(core::text::MenuFunction, "Function");
  std::string prefix;
  if (t == '*') prefix = channel + "/" + function;
  else if (t == 'C' || t == 'K' || t == 'c' || t == 'k') prefix = channel;
  else if (t == 'F' || t == 'f') prefix = function;
  // For example, title 'C', first row char '1' and row 2 give "Channel 3". An unlisted title char
  // leaves the prefix empty, giving " 3".
  return prefix + " " + static_cast<char>(item.Checks().FirstRowChar + row);
}

// Only the first '|' splits the text. Language 1 gets everything after it, further bars included.
// A text without a bar is returned whole.
std::string LanguagePart(std::string_view text, int deviceLanguage) {
  const size_t bar = text.find('|');
  if (bar == std::string_view::npos) return std::string(text);
  return std::string(deviceLanguage == 1 ? text.substr(bar + 1) : text.substr(0, bar));
}

}  // namespace tarvio::config
