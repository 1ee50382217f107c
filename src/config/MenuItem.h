// The instrument's configuration menu as the program mirrors it: one record
// per menu item, the function types, the state and rights words, the scaling
// of numbers and the packed time and date layouts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvio::config {

// Function type codes (TMItem::FunctionType()).
namespace FnType {
constexpr uint8_t Group = 0x00;
constexpr uint8_t Executive = 0x20;
constexpr uint8_t Number = 0x21;
constexpr uint8_t List = 0x22;
constexpr uint8_t Description = 0x23;
constexpr uint8_t BaudRate = 0x24;
constexpr uint8_t DeviceAddress = 0x25;
constexpr uint8_t RestoreSingle = 0x26;
constexpr uint8_t Identification = 0x27;
constexpr uint8_t ProfiLight = 0x28;
constexpr uint8_t RestoreList = 0x29;
constexpr uint8_t Language = 0x2A;
constexpr uint8_t Description3 = 0x2B;
constexpr uint8_t Calibration = 0x2C;
constexpr uint8_t CheckboxList = 0x2D;
constexpr uint8_t ActionList = 0x2E;
constexpr uint8_t DateTime = 0x2F;
constexpr uint8_t ClearError = 0x30;
constexpr uint8_t ComboBoxList = 0x31;
constexpr uint8_t PidTable = 0x32;
constexpr uint8_t Unknown = 0xFF;  // the instrument reported a routine we do not know
}  // namespace FnType

// Which data of TMItem a function type uses.
enum class TFnGroup { Group, Action, Numbers, Texts, Lists, CheckBoxes, None };

TFnGroup FunctionGroup(uint8_t functionType);
// The name the item-information view shows: "Number", "(group node)", "(unknown)"...
const char* FunctionTypeName(uint8_t functionType);

// State flags (TMItem::State).
namespace item_state {
constexpr uint32_t ValueRead = 0x1;
constexpr uint32_t DescRead = 0x2;
constexpr uint32_t LaidOut = 0x8;
constexpr uint32_t ValueChanged = 0x10;
constexpr uint32_t PccfChanged = 0x20;
constexpr uint32_t LevelChanged = 0x40;
constexpr uint32_t ChangeGroup = 0xF0;  // a group carries the union of its children's
constexpr uint32_t ScfVariable = 0x100;
constexpr uint32_t ScfKnown = 0x200;
constexpr uint32_t TitleTranslated = 0x400;
constexpr uint32_t Imported = 0x800;
constexpr uint32_t RsChecked = 0x1000;
constexpr uint32_t HasRs = 0x2000;
constexpr uint32_t Rs7 = 0x4000;  // RS code "7S"/"7T": the instrument clock
constexpr uint32_t Rs8 = 0x8000;
constexpr uint32_t Rs9 = 0x10000;
}  // namespace item_state

// Rights word (TMItem::Rights): low 16 bits flags, high 16 bits the SCF level.
namespace item_rights {
constexpr uint32_t Pccf = 0x1;  // may be configured from the PC
constexpr uint32_t Fcf = 0x2;
constexpr uint32_t Hcf = 0x4;
constexpr uint32_t All = 0x8;   // Pccf, Fcf and Hcf all set
constexpr uint32_t FlagMask = 0xFFFF;
}  // namespace item_rights

inline constexpr int kMinLevel = 1;
inline constexpr int kMaxLevel = 5;
// Display name of an access level 1..5 (the language texts from core::text::AccessLevelNames on).
std::string LevelName(int level);

// One entry of a list item. Tag bits 0..7 the value byte stored by the
// instrument, bits 8..15 the entry's condition (0xFF none), bit 16 enabled.
struct TListEntry {
  std::string Text;
  uint32_t Tag = 0;
};
inline constexpr uint32_t kEntryEnabled = 0x10000;

inline constexpr int16_t kNone = -1;  // "no item" in every link field
inline constexpr size_t kMaxItemText = 11;  // characters kept of a text item
inline constexpr size_t kPidTableCells = 65;

// The data of a number item (0x21, 0x25, 0x2C, 0x2F). With ScaleMode 4 the
// value and its limits are packed fields held in the Packed* words;
// otherwise the floats hold the shown value and the limits as the
// instrument stores them.
struct TNumberData {
  uint8_t ScaleMode = 0;
  float Value = 0;
  float MinValue = 0;
  float MaxValue = 0;
  uint32_t PackedValue = 0;
  uint32_t PackedMin = 0;
  uint32_t PackedMax = 0;

  bool Packed() const { return ScaleMode == 4; }
  // Fills ScaleMode, the value and the limits from a number read from the
  // instrument: raw are the 32-bit words of value, minimum and maximum.
  void SetFromInstrument(uint8_t formatByte, uint32_t rawValue, uint32_t rawMin, uint32_t rawMax);
  // The 32-bit word to write back for the current value.
  uint32_t InstrumentValueBits() const;
  // The limits as the 32-bit words the instrument keeps.
  uint32_t MinBits() const;
  uint32_t MaxBits() const;
};

// The data of a text item (0x23, 0x2B).
struct TTextData {
  std::string Text;            // at most kMaxItemText characters
  char MinChar = 0;            // lowest character allowed in a position
  char MaxChar = 0;            // highest
  uint8_t TextLength = 0;      // characters the instrument keeps
};

// The data of a list item (0x22, 0x24, 0x28..0x2A, 0x2E, 0x31, 0x32).
struct TListData {
  int32_t Selected = 0;        // chosen entry, -1 none
  uint8_t ListRef = 0;         // bits 0..6 list number, bit 7 dynamic list
  std::vector<TListEntry> Entries;
  std::vector<std::string> Commands;  // type 0x32: commands sending the edited table
  std::vector<int32_t> TableState;    // type 0x32: kPidTableCells cells

  bool Dynamic() const { return (ListRef & 0x80) != 0; }
};

// The data of a check-box item (0x2D).
struct TCheckData {
  uint8_t Checked = 0;         // bit i: row i checked
  uint8_t EnabledRows = 0;     // bit i: row i exists
  char TitleChar = ' ';        // how the rows are labelled
  char FirstRowChar = '1';     // label character of row 0
};

// One menu item: the links, names, rights and state every item has, and
// the data of its function type's group. The data is reached through the
// accessor of that group; asking an item for another group's data is a
// programming error: a debug build stops at once, a release build raises
// core::EQXError instead of handing out meaningless fields. Groups,
// actions, identification and unknown functions carry no data.
class TMItem {
 public:
  int16_t Index = kNone;
  int16_t Parent = kNone;      // -1 for top-level items
  int16_t Next = kNone;        // -1 for the last sibling
  int16_t FirstChild = kNone;  // -1 for a function item
  int16_t DataIndex = kNone;   // the item's data record; -1 for a group
  int16_t Level = 0;           // depth: 0 for top-level items
  std::string Name;            // as stored; two text languages as "first|second"
  std::string Title;           // translated display title
  std::string Hint;
  std::string Image;           // relative to the images folder
  std::string EntryImages;     // "~NNN:file" per list entry that has one
  uint8_t HCF = 255;           // bit number in the HCF table; 255 none
  uint8_t SCF = 255;           // two-bit field in the SCF table; 254/255 fixed levels
  uint8_t FormatByte = 0;
  uint32_t Rights = 0;
  uint32_t State = 0;
  int32_t RsFunction = -1;     // entry in the RS-function lookup, -1 none

  // The function type code; 0 for a group, 255 for a function the
  // instrument reported that we do not know.
  uint8_t FunctionType() const { return type_; }
  // Sets the function type. An item that changes its type's group gets
  // fresh data of the new group; within a group the data is kept.
  void SetFunctionType(uint8_t type);
  TFnGroup Group() const { return FunctionGroup(type_); }

  bool IsGroup() const { return DataIndex < 0; }
  bool IsNumber() const { return std::holds_alternative<TNumberData>(data_); }
  bool IsText() const { return std::holds_alternative<TTextData>(data_); }
  bool IsList() const { return std::holds_alternative<TListData>(data_); }
  bool IsCheckBoxes() const { return std::holds_alternative<TCheckData>(data_); }
  bool IsChanged() const { return (State & item_state::ChangeGroup) != 0; }
  int AccessLevel() const { return static_cast<int>(Rights >> 16); }

  // The data of the item's group; only for an item of that group.
  TNumberData& Number() { return Data<TNumberData>("number"); }
  const TNumberData& Number() const { return const_cast<TMItem*>(this)->Number(); }
  TTextData& Text() { return Data<TTextData>("text"); }
  const TTextData& Text() const { return const_cast<TMItem*>(this)->Text(); }
  TListData& List() { return Data<TListData>("list"); }
  const TListData& List() const { return const_cast<TMItem*>(this)->List(); }
  TCheckData& Checks() { return Data<TCheckData>("check-box"); }
  const TCheckData& Checks() const { return const_cast<TMItem*>(this)->Checks(); }

  // The same, or none for an item of another group.
  TNumberData* AsNumber() { return std::get_if<TNumberData>(&data_); }
  const TNumberData* AsNumber() const { return std::get_if<TNumberData>(&data_); }
  TTextData* AsText() { return std::get_if<TTextData>(&data_); }
  const TTextData* AsText() const { return std::get_if<TTextData>(&data_); }
  TListData* AsList() { return std::get_if<TListData>(&data_); }
  const TListData* AsList() const { return std::get_if<TListData>(&data_); }
  TCheckData* AsChecks() { return std::get_if<TCheckData>(&data_); }
  const TCheckData* AsChecks() const { return std::get_if<TCheckData>(&data_); }

 private:
  template <class T>
  T& Data(const char* what) {
    if (T* d = std::get_if<T>(&data_)) return *d;
    WrongData(what);
  }
  [[noreturn]] void WrongData(const char* what) const;

  uint8_t type_ = FnType::Group;
  std::variant<std::monostate, TNumberData, TTextData, TListData, TCheckData> data_;
};

// Scale mode from a format byte: 4 packed (bits 0..2 all set), then by mask
// 0x48: 0x40 -> 1 (/1000), 0x08 -> 2 (x1000), 0x48 -> 3 (x1000000), 0 -> 0.
uint8_t ScaleModeOf(uint8_t formatByte);
float ShownFromInstrument(uint8_t scaleMode, float v);
float InstrumentFromShown(uint8_t scaleMode, float v);
inline constexpr uint8_t kFormatFirstPass = 0x10;  // stored in the first storing pass
inline constexpr uint8_t kFormatUnpadded = 0x20;   // type 0x2F: one-digit input not padded

// Lists.
bool IsListType(uint8_t functionType);
bool IsDynamicList(const TMItem& item);
bool EntryEnabled(const TMItem& item, int i);
void SetEntryEnabled(TMItem& item, int i, bool enabled);
// The enabled entries of a dynamic list as hexadecimal words of 32 entries.
std::string EnabledItemsText(const TMItem& item);
// Raises EQXError on a word that is not 8 hexadecimal digits.
void ParseEnabledItems(TMItem& item, std::string_view text);

// Numbers.
bool InRange(const TMItem& item, float x);

// Packed time and date values (ScaleMode 4); the layout is keyed by PackedMax.
enum class TPackedWhat { Value = 0, Lowest = 1, Highest = 2, Mask = 3 };
bool HasPackedLayout(uint32_t maxValue);
std::string FormatPacked(const TMItem& item, TPackedWhat what);
// Raises EQXError when a field is not a number; 0 for an unknown layout.
uint32_t ParsePacked(const TMItem& item, std::string_view text);
bool PackedInRange(const TMItem& item, uint32_t v);
// Puts integers into a format text with "%d", "%.2d", "%02d" placeholders.
// Anything else is copied as it stands, so a damaged language text cannot
// read beyond the given fields.
std::string FormatFields(std::string_view format, const std::vector<int>& fields);

// Check-box rows (type 0x2D).
bool RowExists(const TMItem& item, int row);
bool RowChecked(const TMItem& item, int row);
std::string RowLabel(const TMItem& item, int row);

// The part of a two-language text for a device text language: the text after
// the first "|" for language 1, before it otherwise.
std::string LanguagePart(std::string_view text, int deviceLanguage);
inline std::string FirstLanguagePart(std::string_view text) { return LanguagePart(text, 0); }

}  // namespace tarvio::config
