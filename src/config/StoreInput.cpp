#include "config/StoreInput.h"

#include <cctype>
#include <cmath>
#include <optional>
#include <vector>

#include "config/NumberText.h"
#include "core/Errors.h"
#include "core/Text.h"

namespace tarvio::config {

namespace {

std::string Folded(std::string_view text) {
  std::string out = core::Trimmed(std::string(text));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool SetNumber(TMItem& item, std::string_view text, std::string& error) {
  TNumberData& number = item.Number();
  if (number.Packed()) {
    uint32_t v = 0;
    try {
      v = ParsePacked(item, text);
    } catch (const core::EQXError& e) {
      error = e.what();
      return false;
    }
    if (!HasPackedLayout(number.PackedMax)) {
      error = "the item's time or date layout is unknown to the program";
      return false;
    }
    if (!PackedInRange(item, v)) {
      error = "\"" + std::string(text) + "\" is outside " + FormatPacked(item, TPackedWhat::Lowest) + " .. " +
              FormatPacked(item, TPackedWhat::Highest);
      return false;
    }
    number.PackedValue = v;
    return true;
  }
  const std::optional<double> x = ParseNumber(text, '.');
  if (!x || !std::isfinite(*x)) {
    error = "\"" + std::string(text) + "\" is not a number";
    return false;
  }
  // The limits are as the instrument stores them: compare the stored value.
  const float shown = static_cast<float>(*x);
  const float stored = InstrumentFromShown(number.ScaleMode, shown);
  if (!(number.MinValue == 0 && number.MaxValue == 0) && !(number.MinValue <= stored && stored <= number.MaxValue)) {
    error = NumberText(*x) + " is outside " + NumberText(ShownFromInstrument(number.ScaleMode, number.MinValue)) +
            " .. " + NumberText(ShownFromInstrument(number.ScaleMode, number.MaxValue));
    return false;
  }
  number.Value = shown;
  return true;
}

bool SetText(TMItem& item, std::string_view text, std::string& error) {
  TTextData& data = item.Text();
  std::string t(text);
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  if (t.size() > data.TextLength || t.size() > kMaxItemText) {
    error = "\"" + t + "\" is longer than the " + std::to_string(data.TextLength) + " characters the item keeps";
    return false;
  }
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c < data.MinChar || c > data.MaxChar) {
      // A character of more than one byte is named whole (its UTF-8
      // sequence), never as a broken first byte.
      size_t n = 1;
      while (i + n < t.size() && (static_cast<unsigned char>(t[i + n]) & 0xC0) == 0x80) ++n;
      error = "the character '" + t.substr(i, n) + "' is outside '" + data.MinChar + "' .. '" + data.MaxChar + "'";
      return false;
    }
  }
  data.Text = t;
  return true;
}

bool SetList(TMItem& item, std::string_view text, std::string& error) {
  const std::string wanted = Folded(text);
  for (size_t i = 0; i < item.List().Entries.size(); ++i) {
    const std::string& e = item.List().Entries[i].Text;
    if (Folded(LanguagePart(e, 0)) != wanted && Folded(LanguagePart(e, 1)) != wanted) continue;
    if (IsDynamicList(item) && !EntryEnabled(item, static_cast<int>(i))) {
      error = "the entry \"" + std::string(text) + "\" is not offered now";
      return false;
    }
    item.List().Selected = static_cast<int32_t>(i);
    return true;
  }
  std::string offered;
  for (size_t i = 0; i < item.List().Entries.size(); ++i)
    if (!IsDynamicList(item) || EntryEnabled(item, static_cast<int>(i)))
      offered += (offered.empty() ? "" : ", ") + core::Trimmed(FirstLanguagePart(item.List().Entries[i].Text));
  error = "the list has no entry \"" + std::string(text) + "\" (entries: " + offered + ")";
  return false;
}

bool SetCheckBoxes(TMItem& item, std::string_view text, std::string& error) {
  const std::string t = core::Trimmed(std::string(text));
  auto rowOf = [&](const std::string& label) {
    for (int row = 0; row < 8; ++row)
      if (RowExists(item, row) && (Folded(std::string(1, static_cast<char>(item.Checks().FirstRowChar + row))) == Folded(label) ||
                                   Folded(RowLabel(item, row)) == Folded(label)))
        return row;
    return -1;
  };
  uint8_t checked = 0;
  const auto mark = [&](const std::string& label, bool on) {
    const int row = rowOf(label);
    if (row < 0) {
      error = "the item has no row \"" + label + "\"";
      return false;
    }
    if (on) checked = static_cast<uint8_t>(checked | (1 << row));
    return true;
  };
  if (t.find('[') != std::string::npos) {
    // As printed: LABEL[x] or LABEL[ ] per row.
    size_t i = 0;
    while (i < t.size()) {
      if (t[i] == ' ' || t[i] == ',') {
        ++i;
        continue;
      }
      const size_t open = t.find('[', i);
      if (open == std::string::npos || open == i || open + 2 >= t.size() || t[open + 2] != ']' ||
          (t[open + 1] != 'x' && t[open + 1] != 'X' && t[open + 1] != ' ')) {
        error = "\"" + t.substr(i) + "\" is not a row as \"1[x]\" or \"1[ ]\"";
        return false;
      }
      if (!mark(t.substr(i, open - i), t[open + 1] != ' ')) return false;
      i = open + 3;
    }
  } else if (t != "-") {
    // The labels of the checked rows.
    std::string token;
    for (size_t i = 0; i <= t.size(); ++i) {
      const char c = i < t.size() ? t[i] : ' ';
      if (c != ' ' && c != ',') {
        token += c;
        continue;
      }
      if (!token.empty() && !mark(token, true)) return false;
      token.clear();
    }
  }
  item.Checks().Checked = static_cast<uint8_t>((item.Checks().Checked & ~item.Checks().EnabledRows) | checked);
  return true;
}

}  // namespace

bool SplitAssignment(std::string_view text, std::string& path, std::string& value) {
  // Titles may hold '=' only rarely; values (texts) may too: the first '='
  // after a non-empty path splits.
  const size_t eq = text.find('=', 1);
  if (eq == std::string_view::npos || eq == 0) return false;
  path = core::Trimmed(std::string(text.substr(0, eq)));
  value = std::string(text.substr(eq + 1));
  if (!value.empty() && value.front() == ' ') value = core::Trimmed(value);
  return !path.empty();
}

bool SetItemFromText(TMItemList& list, TMItem& item, std::string_view text, std::string& error) {
  error.clear();
  if ((item.State & 3) != 3) {
    error = "the item's value was not read";
    return false;
  }
  bool ok = false;
  switch (FunctionGroup(item.FunctionType())) {
    case TFnGroup::Numbers: ok = SetNumber(item, text, error); break;
    case TFnGroup::Texts: ok = SetText(item, text, error); break;
    case TFnGroup::Lists:
      if (item.FunctionType() == FnType::PidTable) {
        error = "a table item is edited as a table, not as one value";
        return false;
      }
      ok = SetList(item, text, error);
      break;
    case TFnGroup::CheckBoxes: ok = SetCheckBoxes(item, text, error); break;
    default:
      error = "the item is not a setting (it is a group or an action)";
      return false;
  }
  if (ok) list.MarkChanged(item);
  return ok;
}

}  // namespace tarvio::config
