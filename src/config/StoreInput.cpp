/*
 * Turns a typed text into a new value for one menu item. SetItemFromText chooses a parser by the
 * item's function group, the parser fills a TProposal, and ProposeValue decides whether the list
 * takes it; only then is the item marked changed. Numbers go through ParsePacked or ParseNumber,
 * texts lose one pair of enclosing quotes, list entries match either language part ignoring case,
 * and check boxes take printed "LABEL[x]" rows or the labels of the checked rows. SplitAssignment
 * splits "path=value" lines.
 */
#include "config/StoreInput.h"

#include <cctype>
#include <cmath>
#include <optional>
#include <vector>

#include "config/NumberText.h"
#include "config/WriteGate.h"
#include "core/Errors.h"
#include "core/Text.h"

namespace tarvio::config {

namespace {

// Trimmed and upper-cased, so " on" matches "ON".
std::string Folded(std::string_view text) {
  std::string out = core::Trimmed(std::string(text));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Each kind turns the typed text into a proposal; the write gate judges it.
bool NumberProposal(const TMItem& item, std::string_view text, TProposal& value, std::string& error) {
  if (item.Number().Packed()) {
    try {
      // Parse errors of packed numbers arrive as exceptions and become the error text.
      value.Packed = ParsePacked(item, text);
    } catch (const core::EQXError& e) {
      error = e.what();
      return false;
    }
    return true;
  }
  const std::optional<double> x = ParseNumber(text, '.');
  // NaN is refused even when ParseNumber returns it.
  if (!x || std::isnan(*x)) {
    error = "\"" + std::string(text) + "\" is not a number";
    return false;
  }
  value.Number = *x;
  return true;
}

bool TextProposal(std::string_view text, TProposal& value) {
  std::string t(text);
  // Quotes are removed only as a pair at both ends, so a lone '"' or inner quotes stay; the text
  // is not trimmed.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  value.Text = t;
  return true;
}

bool ListProposal(const TMItem& item, std::string_view text, TProposal& value, std::string& error) {
  const std::string wanted = Folded(text);
  for (size_t i = 0; i < item.List().Entries.size(); ++i) {
    const std::string& e = item.List().Entries[i].Text;
    // Part 0 or part 1 may match; the first matching entry wins, so duplicate labels select the
    // lowest index.
    if (Folded(LanguagePart(e, 0)) != wanted && Folded(LanguagePart(e, 1)) != wanted) continue;
    value.Selected = static_cast<int32_t>(i);
    return true;
  }
  std::string offered;
  // The offered list skips entries disabled in a dynamic list and shows only the first language
  // part.
  for (size_t i = 0; i < item.List().Entries.size(); ++i)
    if (!IsDynamicList(item) || EntryEnabled(item, static_cast<int>(i)))
      offered += (offered.empty() ? "" : ", ") + core::Trimmed(FirstLanguagePart(item.List().Entries[i].Text));
  error = "the list has no entry \"" + std::string(text) + "\" (entries: " + offered + ")";
  return false;
}

bool CheckProposal(const TMItem& item, std::string_view text, TProposal& value, std::string& error) {
  const std::string t = core::Trimmed(std::string(text));
  auto rowOf = [&](const std::string& label) {
    // Eight rows at most; a row matches by its letter, FirstRowChar plus row, or by its label,
    // e.g. with FirstRowChar '1', "3" names row 2.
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
      // e.g. "1[x], 2[ ]" checks row 0 and leaves row 1 unchecked, though both labels must exist.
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
    // The loop runs one past the end with a space, so the last token is marked.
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
  // Rows not enabled keep their current bits and enabled rows take exactly the typed state, e.g.
  // Checked 101, enabled 011, typed row 1: 100 | 010 = 110.
  value.Checked = static_cast<uint8_t>((item.Checks().Checked & ~item.Checks().EnabledRows) | checked);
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
  // Trailing spaces are trimmed only when the value starts with a space, e.g. "A.B = x " gives "x"
  // but "A.B=x " keeps "x ".
  if (!value.empty() && value.front() == ' ') value = core::Trimmed(value);
  return !path.empty();
}

bool SetItemFromText(TMItemList& list, TMItem& item, std::string_view text, std::string& error) {
  error.clear();
  // Both low bits of State must be set before any value is proposed.
  if ((item.State & 3) != 3) {
    error = "the item's value was not read";
    return false;
  }
  TProposal value;
  bool ok = false;
  switch (FunctionGroup(item.FunctionType())) {
    case TFnGroup::Numbers: ok = NumberProposal(item, text, value, error); break;
    case TFnGroup::Texts: ok = TextProposal(text, value); break;
    case TFnGroup::Lists:
      if (item.FunctionType() == FnType::PidTable) {
        error = "a table item is edited as a table, not as one value";
        return false;
      }
      ok = ListProposal(item, text, value, error);
      break;
    case TFnGroup::CheckBoxes: ok = CheckProposal(item, text, value, error); break;
    default:
      error = "the item is not a setting (it is a group or an action)";
      return false;
  }
  if (!ok) return false;
  const TVerdict verdict = ProposeValue(list, item, value);
  if (!verdict) {
    error = std::string(RefusalText(verdict.Refusal)) + ": " + verdict.Reason;
    return false;
  }
  // A value typed again is stored again.
  list.MarkChanged(item);
  return true;
}

}  // namespace tarvio::config
