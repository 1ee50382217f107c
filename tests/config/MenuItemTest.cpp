/*
 * Tests the menu item model. It covers the scale mode from an instrument format byte and the value
 * scaling it implies, and TMItem keeping only the data of its type's group. It also covers number
 * text and parsing, enabled-entry words of dynamic lists, value range checks, packed time and date
 * layouts, check-box row labels, function type names and groups, and the choice of a language part
 * from a "a|b" name.
 */
#include <gtest/gtest.h>

#include <bit>

#include "config/MenuItem.h"
#include "config/NumberText.h"
#include "core/Errors.h"

namespace tarvio::config {
namespace {

TEST(ScaleTest, ModeFromFormatByte) {
  struct Case {
    uint8_t format;
    uint8_t mode;
  };
  // In these cases, a low three bits of 7 give mode 4 whatever else is set. Otherwise 0x40 adds 1
  // and 0x08 adds 2: 0x48 gives 3, 0x46 gives 1 and 0x0D gives 2.
  for (const Case c : {Case{0x00, 0}, {0x40, 1}, {0x08, 2}, {0x48, 3}, {0x07, 4}, {0x47, 4}, {0x4F, 4},
                       {0x06, 0}, {0x46, 1}, {0x30, 0}, {0x70, 1}, {0x38, 2}, {0x0D, 2}})
    EXPECT_EQ(ScaleModeOf(c.format), c.mode) << "format " << int(c.format);
}

TEST(ScaleTest, ShownValueScaledLimitsAsStored) {
  struct Case {
    uint8_t format;
    float raw;
    float shown;
  };
  // The stored value is scaled for display, but the limits are not. For example, 0x40 turns 1500
  // into 1.5, 0x08 turns 1.5 into 1500, 0x48 turns 2 into 2e6, and 0x00 leaves the value
  // unchanged. InstrumentValueBits always gives back the raw float bits.
  for (const Case c : {Case{0x40, 1500.0f, 1.5f}, {0x08, 1.5f, 1500.0f}, {0x48, 2.0f, 2e6f}, {0x00, -7.25f, -7.25f}}) {
    TMItem item;
    item.SetFunctionType(FnType::Number);
    item.Number().SetFromInstrument(c.format, std::bit_cast<uint32_t>(c.raw), std::bit_cast<uint32_t>(-100.0f),
                                 std::bit_cast<uint32_t>(9999.0f));
    EXPECT_FLOAT_EQ(item.Number().Value, c.shown);
    EXPECT_EQ(item.Number().MinValue, -100.0f);
    EXPECT_EQ(item.Number().MaxValue, 9999.0f);
    EXPECT_FLOAT_EQ(std::bit_cast<float>(item.Number().InstrumentValueBits()), c.raw);
  }
  // Packed values keep their bits, also those that would be a NaN as a float.
  TMItem packed;
  packed.SetFunctionType(FnType::DateTime);
  // Format 0x07 selects mode 4, a packed value. The value bits are kept even though as a float
  // they would be a NaN, and the maximum bits become PackedMax.
  packed.Number().SetFromInstrument(0x07, 0xFFC0173B, 0, 0x173B);
  EXPECT_EQ(packed.Number().ScaleMode, 4);
  EXPECT_EQ(packed.Number().InstrumentValueBits(), 0xFFC0173Bu);
  EXPECT_EQ(packed.Number().PackedMax, 0x173Bu);
}

// Each item carries the data of its type's group only; asking for another
// group's data is a programming error that never hands out stale fields.
TEST(ItemDataTest, OnlyTheTypesGroupHasData) {
  struct Case {
    uint8_t type;
    bool number, text, list, checks;
  };
  // Only number, text, list and check-box types own data. Group, Executive, Identification and
  // Unknown own none, and DeviceAddress and DateTime count as numbers.
  for (const Case c : {Case{FnType::Group, false, false, false, false},
                       {FnType::Executive, false, false, false, false},
                       {FnType::Identification, false, false, false, false},
                       {FnType::Unknown, false, false, false, false},
                       {FnType::DeviceAddress, true, false, false, false},
                       {FnType::DateTime, true, false, false, false},
                       {FnType::Description3, false, true, false, false},
                       {FnType::PidTable, false, false, true, false},
                       {FnType::BaudRate, false, false, true, false},
                       {FnType::CheckboxList, false, false, false, true}}) {
    TMItem item;
    item.Index = 7;
    item.SetFunctionType(c.type);
    SCOPED_TRACE(FunctionTypeName(c.type));
    EXPECT_EQ(item.IsNumber(), c.number);
    EXPECT_EQ(item.AsNumber() != nullptr, c.number);
    EXPECT_EQ(item.IsText(), c.text);
    EXPECT_EQ(item.IsList(), c.list);
    EXPECT_EQ(item.IsCheckBoxes(), c.checks);
    EXPECT_EQ(item.AsChecks() != nullptr, c.checks);
    // The single-item helpers answer for any item without touching data it lacks.
    EXPECT_FALSE(IsDynamicList(item));
    EXPECT_FALSE(EntryEnabled(item, 0));
    EXPECT_EQ(EnabledItemsText(item), "");
  }
}

TEST(ItemDataTest, TypeChangeWithinGroupKeepsDataAcrossGroupsResetsIt) {
  TMItem item;
  item.SetFunctionType(FnType::List);
  item.List().Selected = 3;
  item.List().Entries = {{"A", 0}, {"B", 0}, {"C", 0}, {"D", 0}};
  // BaudRate is in the same group as List, so the selection and the entries survive the type
  // change.
  item.SetFunctionType(FnType::BaudRate);  // still a list
  EXPECT_EQ(item.List().Selected, 3);
  EXPECT_EQ(item.List().Entries.size(), 4u);
  // Moving to another group drops the list data and gives zeroed number data. Coming back to List
  // then gives an empty list.
  item.SetFunctionType(FnType::Number);
  EXPECT_FALSE(item.IsList());
  EXPECT_EQ(item.Number().Value, 0.0f);
  item.SetFunctionType(FnType::List);
  EXPECT_EQ(item.List().Selected, 0);  // fresh, not what the list held before
  EXPECT_TRUE(item.List().Entries.empty());
}

TEST(ItemDataTest, WrongGroupIsAProgrammingError) {
  TMItem item;
  item.Index = 12;
  item.SetFunctionType(FnType::CheckboxList);
  const TMItem& shown = item;
#ifdef NDEBUG
  EXPECT_THROW(item.Number(), core::EQXError);
  EXPECT_THROW(shown.List(), core::EQXError);
  EXPECT_THROW(InRange(item, 1), core::EQXError);
  try {
    item.Text();
    ADD_FAILURE() << "a check-box item gave text data";
  } catch (const core::EQXError& e) {
    EXPECT_STREQ(e.what(), "Menu item 12 (Checkbox List, type 0x2D) has no text data");
  }
#else
  EXPECT_DEATH(item.Number(), "Menu item 12 \\(Checkbox List, type 0x2D\\) has no number data");
  EXPECT_DEATH(shown.List(), "has no list data");
  EXPECT_DEATH(InRange(item, 1), "has no number data");
#endif
}

TEST(NumberTextTest, Rule) {
  struct Case {
    double v;
    char sep;
    const char* text;
  };
  // The cases allow at most six significant digits and at most five decimal places, with sep
  // replacing the point. For example, 123.456789 gives 123.457, 0.123456 gives 0.12346 and 1234567
  // switches to exponent form. Values of magnitude 0.000004 give "0" with no sign, while 0.000005
  // rounds up to 0.00001 and 0.999996 rounds up to 1.
  for (const Case c : {Case{1.5, '.', "1.5"}, {1500, '.', "1500"}, {1, '.', "1"}, {0, '.', "0"},
                       {-2.5, '.', "-2.5"}, {123.456789, '.', "123.457"}, {123.456789, ',', "123,457"},
                       {1234567, '.', "1.23457e+06"}, {0.5, '.', "0.5"}, {0.25, ',', "0,25"},
                       {0.123456, '.', "0.12346"}, {0.99999, '.', "0.99999"}, {0.999996, '.', "1"},
                       {0.000005, '.', "0.00001"}, {0.000004, '.', "0"}, {-0.000004, '.', "0"},
                       {-0.5, '.', "-0.5"}})
    EXPECT_EQ(NumberText(c.v, c.sep), c.text) << c.v;
}

TEST(NumberTextTest, ParseBack) {
  // Surrounding blanks and exponents are accepted. The separator argument is the only decimal mark
  // allowed, so "1,5" fails with '.' and "1.5" fails with ','. Empty text, trailing characters,
  // nan and inf are rejected.
  EXPECT_EQ(ParseNumber("1.5"), 1.5);
  EXPECT_EQ(ParseNumber(" -2 "), -2);
  EXPECT_EQ(ParseNumber("1,5", ','), 1.5);
  EXPECT_EQ(ParseNumber("1e3"), 1000);
  for (const char* bad : {"", "abc", "1,5", "1.2.3", "1.5x", "--", "nan", "inf"})
    EXPECT_FALSE(ParseNumber(bad).has_value()) << bad;
  EXPECT_FALSE(ParseNumber("1.5", ',').has_value());
}

// Builds a list whose ListRef is 0x85, which gives it enabled state, unlike the 0x05 used in
// StaticListHasNoEnabledState. Each entry's tag is 0xFF00 plus its index, so the low bits can be
// checked after enabling and disabling.
TMItem DynamicList(size_t entries, std::initializer_list<int> enabled) {
  TMItem item;
  item.SetFunctionType(FnType::List);
  item.List().ListRef = 0x85;
  for (size_t i = 0; i < entries; ++i) item.List().Entries.push_back({"E" + std::to_string(i), 0xFF00u + uint32_t(i)});
  for (int i : enabled) SetEntryEnabled(item, i, true);
  return item;
}

TEST(EnabledItemsTest, Text) {
  struct Case {
    size_t entries;
    std::initializer_list<int> enabled;
    const char* text;
  };
  // Each word is eight hex digits for 32 entries, with the first word covering entries 0..31. For
  // example, 40 entries with 0 and 33 enabled give 00000001 then 00000002. The entry count also
  // sets the number of words: 32 entries with none enabled give no text, but 33 entries give one
  // zero word and 65 entries give two.
  for (const Case& c : {Case{40, {0, 33}, "0000000100000002"}, {40, {0}, "00000001"}, {32, {}, ""},
                        {32, {31}, "80000000"}, {33, {32}, "0000000000000001"}, {33, {}, "00000000"},
                        {64, {0, 63}, "0000000180000000"}, {65, {}, "0000000000000000"}, {0, {}, ""}})
    EXPECT_EQ(EnabledItemsText(DynamicList(c.entries, c.enabled)), c.text) << c.entries;
}

TEST(EnabledItemsTest, ParseKeepsWhatTheTextDoesNotReach) {
  TMItem item = DynamicList(40, {5, 33});
  // The single word sets entries 0..31, so entry 0 is enabled and entry 5 is disabled. Entry 33
  // lies beyond the text and keeps its state.
  ParseEnabledItems(item, "00000001");
  EXPECT_TRUE(EntryEnabled(item, 0));
  EXPECT_FALSE(EntryEnabled(item, 5));
  EXPECT_TRUE(EntryEnabled(item, 33));
  EXPECT_EQ(item.List().Entries[5].Tag, 0xFF05u);  // disabling keeps the low 16 bits

  // Empty text changes nothing, so both earlier bits are still set.
  ParseEnabledItems(item, "");
  EXPECT_EQ(EnabledItemsText(item), "0000000100000002");

  TMItem round = DynamicList(70, {1, 31, 32, 69});
  TMItem copy = DynamicList(70, {});
  ParseEnabledItems(copy, EnabledItemsText(round));
  EXPECT_EQ(EnabledItemsText(copy), EnabledItemsText(round));
  // Words beyond the entries are ignored.
  TMItem small = DynamicList(3, {});
  // Only three entries exist, so only their bits are taken, giving 00000007.
  ParseEnabledItems(small, "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(EnabledItemsText(small), "00000007");
}

TEST(EnabledItemsTest, BadWordsRaise) {
  // The text is refused for a non-hex digit, a length that is not a multiple of eight, a trailing
  // blank or a sign.
  for (const char* bad : {"0000000G", "123", "00000001 ", "-0000001"}) {
    TMItem item = DynamicList(40, {});
    EXPECT_THROW(ParseEnabledItems(item, bad), core::EQXError) << bad;
  }
}

TEST(EnabledItemsTest, StaticListHasNoEnabledState) {
  TMItem item = DynamicList(4, {});
  item.List().ListRef = 0x05;
  // In a static list, kEntryEnabled set directly in the tags is neither reported nor changed by
  // parsing. Indexes outside the entries always count as not enabled.
  for (auto& e : item.List().Entries) e.Tag |= kEntryEnabled;
  EXPECT_EQ(EnabledItemsText(item), "");
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(EntryEnabled(item, i));
  ParseEnabledItems(item, "00000000");  // ignored
  EXPECT_TRUE(item.List().Entries[0].Tag & kEntryEnabled);
  EXPECT_FALSE(EntryEnabled(DynamicList(4, {0}), -1));
  EXPECT_FALSE(EntryEnabled(DynamicList(4, {0}), 4));
}

TEST(RangeTest, InRange) {
  TMItem item;
  item.SetFunctionType(FnType::Number);
  // Fresh number data accepts any value, even -5 and 1e9.
  EXPECT_TRUE(InRange(item, -5));
  EXPECT_TRUE(InRange(item, 1e9f));
  item.Number().MinValue = 1;
  item.Number().MaxValue = 10;
  struct Case {
    float x;
    bool in;
  };
  // Both limits are inclusive: 1 and 10 pass, while 0.5 and 10.01 fail.
  for (const Case c : {Case{0.5f, false}, {1, true}, {10, true}, {10.01f, false}, {0, false}})
    EXPECT_EQ(InRange(item, c.x), c.in) << c.x;
}

// One packed layout. max is the PackedMax that selects the layout, value is a sample value, and
// text is value formatted. lowest, highest and mask are the other three formats.
struct PackedCase {
  uint32_t max;
  uint32_t value;
  const char* text;
  const char* lowest;
  const char* highest;
  const char* mask;
};

TEST(PackedTest, FormatAndParseEveryLayout) {
  const PackedCase cases[] = {
      {0x173B, 0x0A1E, "10:30", "00:00", "23:59", "99:99"},
      {0x3B3B, 0x3B00, "59:00", "00:00", "59:59", "99:99"},
      {0x3B63, 0x0C22, "12.34", "00.00", "59.99", "99.99"},
      {0x6317, 0x6317, "99.23", "00.00", "99.23", "99.99"},
      {0x633B, 0x0102, "01:02", "00:00", "99:59", "99:99"},
      {0x63FF3B, (1234u << 8) | 45, "1234:45", "0000:00", "9999:59", "9999:99"},
      {0x173B3B, 0x17003B, "23:00:59", "00:00:00", "23:59:59", "99:99:99"},
      {0x1F0C63, 0x1F0C10, "31.12.16", "01.01.00", "31.12.99", "99.99.99"},
      {0x3B3B63, 0x010203, "01:02.03", "00:00.00", "59:59.99", "99:99.99"},
      {0x63173B, 0x630000, "99:00:00", "00:00:00", "99:23:59", "99:99:99"},
      {0x633B3B, 0x0A0B0C, "10:11:12", "00:00:00", "99:59:59", "99:99:99"},
      {0x633B63, 0x000000, "00:00.00", "00:00.00", "99:59.99", "99:99.99"},
      {0x093B09FF, (5u << 24) | (30u << 16) | 123, "5:30.123", "0:00.000", "9:59.999", "9:99.999"},
      {0x09173B09, (3u << 24) | (12u << 16) | (34u << 8) | 7, "3 12:34.7", "0 00:00.0", "9 23:59.9", "9 99:99.9"},
      {0x093B3B09, (9u << 24) | (59u << 16) | (0u << 8) | 1, "9 59:00.1", "0 00:00.0", "9 59:59.9", "9 99:99.9"},
  };
  // For each layout, the highest text follows the bytes of PackedMax. For example, 0x173B gives 23
  // and 59, so "23:59", and its lowest is all zeros except in the date layout. Parsing the
  // formatted text must give the value back, and the value must lie in range.
  for (const auto& c : cases) {
    TMItem item;
    item.SetFunctionType(FnType::DateTime);
    item.Number().ScaleMode = 4;
    item.Number().PackedMax = c.max;
    item.Number().PackedValue = c.value;
    SCOPED_TRACE(testing::Message() << std::hex << c.max);
    EXPECT_EQ(FormatPacked(item, TPackedWhat::Value), c.text);
    EXPECT_EQ(FormatPacked(item, TPackedWhat::Lowest), c.lowest);
    EXPECT_EQ(FormatPacked(item, TPackedWhat::Highest), c.highest);
    EXPECT_EQ(FormatPacked(item, TPackedWhat::Mask), c.mask);
    EXPECT_EQ(ParsePacked(item, c.text), c.value);
    EXPECT_TRUE(PackedInRange(item, c.value));
  }
}

TEST(PackedTest, RangeIsCheckedFieldByField) {
  TMItem item;
  item.SetFunctionType(FnType::DateTime);
  item.Number().PackedMax = 0x173B;
  item.Number().PackedMin = 0;
  struct Case {
    uint32_t v;
    bool in;
  };
  // Each field is compared with its own maximum. 0x1800 fails on the first field, 24 over 23, and
  // 0x173C fails on the second, 60 over 59.
  for (const Case c : {Case{0x0A1E, true}, {0x1800, false}, {0x173C, false}, {0x173B, true}, {0x0000, true}})
    EXPECT_EQ(PackedInRange(item, c.v), c.in) << std::hex << c.v;
  // The date layout compares with the stored minimum, not with its lowest value.
  item.Number().PackedMax = 0x1F0C63;
  item.Number().PackedMin = 0;
  EXPECT_TRUE(PackedInRange(item, 0x000000));
  item.Number().PackedMin = 0x010100;
  EXPECT_FALSE(PackedInRange(item, 0x000100));
  EXPECT_TRUE(PackedInRange(item, 0x010100));
  // The 16-bit first field of 0x63FF3B is compared as bits 8..23.
  item.Number().PackedMax = 0x63FF3B;
  item.Number().PackedMin = 0;
  EXPECT_TRUE(PackedInRange(item, (0x63FFu << 8) | 0x3B));
  EXPECT_FALSE(PackedInRange(item, (0x6400u << 8)));
}

TEST(PackedTest, UnknownLayoutAndBadText) {
  TMItem item;
  item.SetFunctionType(FnType::DateTime);
  // 0x1234 matches none of the layouts, so formatting gives empty text, parsing gives 0 and no
  // value is in range.
  item.Number().PackedMax = 0x1234;
  EXPECT_EQ(FormatPacked(item, TPackedWhat::Value), "");
  EXPECT_EQ(ParsePacked(item, "10:30"), 0u);
  EXPECT_FALSE(PackedInRange(item, 0));
  item.Number().PackedMax = 0x173B;
  // A letter, an empty field, an empty string, text with no digits or a sign makes parsing throw
  // for a known layout.
  for (const char* bad : {"1a:30", "10:", "", "xx:yy", "-1:30"})
    EXPECT_THROW(ParsePacked(item, bad), core::EQXError) << bad;
  EXPECT_EQ(ParsePacked(item, " 9: 5"), 0x0905u);  // blank-padded input of the editor
}

TEST(PackedTest, FormatFieldsFillsOnlyIntegerPlaceholders) {
  // Only integer placeholders take the values, in order, with width and precision applied, and
  // "%%" becomes "%". Placeholders left over when the values run out stay as they are.
  EXPECT_EQ(FormatFields("%s %d %n %.3d%%", {5, 7}), "%s 5 %n 007%");
  EXPECT_EQ(FormatFields("%d:%d:%d", {1}), "1:%d:%d");
  EXPECT_EQ(FormatFields("%02d|%3d", {4, 5}), "04|  5");
}

TEST(CheckBoxTest, RowLabels) {
  TMItem item;
  item.SetFunctionType(FnType::CheckboxList);
  // EnabledRows 0x0F makes rows 0..3 exist, and Checked 0x05 checks rows 0 and 2.
  item.Checks().EnabledRows = 0x0F;
  item.Checks().Checked = 0x05;
  item.Checks().FirstRowChar = '1';
  struct Case {
    char title;
    int row;
    const char* label;
  };
  // 'D' and 'd' name weekdays, with "*" after Sunday. 'C' and 'k' give Channel, 'F' gives Function
  // and '*' gives both, numbered from FirstRowChar. Any other title character is followed by
  // FirstRowChar plus the row, so ' ' with row 3 gives " 4".
  for (const Case c : {Case{'D', 0, "Monday"}, {'d', 5, "Saturday"}, {'D', 6, "Sunday"}, {'D', 7, "*"},
                       {'C', 2, "Channel 3"}, {'k', 0, "Channel 1"}, {'F', 1, "Function 2"},
                       {'*', 0, "Channel/Function 1"}, {' ', 3, " 4"}}) {
    item.Checks().TitleChar = c.title;
    EXPECT_EQ(RowLabel(item, c.row), c.label);
  }
  EXPECT_TRUE(RowExists(item, 3));
  EXPECT_FALSE(RowExists(item, 4));
  EXPECT_TRUE(RowChecked(item, 2));
  EXPECT_FALSE(RowChecked(item, 1));
}

TEST(FunctionTypeTest, NamesAndGroups) {
  EXPECT_STREQ(FunctionTypeName(FnType::Group), "(group node)");
  EXPECT_STREQ(FunctionTypeName(0x2F), "Date/Time/Day");
  EXPECT_STREQ(FunctionTypeName(0x40), "(unknown)");
  EXPECT_STREQ(FunctionTypeName(FnType::Unknown), "(unknown)");
  EXPECT_EQ(FunctionGroup(0x25), TFnGroup::Numbers);
  EXPECT_EQ(FunctionGroup(0x32), TFnGroup::Lists);
  EXPECT_EQ(FunctionGroup(0x27), TFnGroup::None);
  // Parts are split at '|'. An index past the last part gives the first part, and a name with no
  // '|' is returned whole.
  EXPECT_EQ(LanguagePart("VSTUP|INPUT", 1), "INPUT");
  EXPECT_EQ(LanguagePart("VSTUP|INPUT", 0), "VSTUP");
  EXPECT_EQ(LanguagePart("VSTUP|INPUT", 3), "VSTUP");
  EXPECT_EQ(LanguagePart("INPUT", 1), "INPUT");
}

}  // namespace
}  // namespace tarvio::config
