/*
 * Turns a text menu declaration into a TMenuDecl, then lays that declaration out as the byte image
 * an instrument's menu firmware reads. ParseMenuDecl works in two passes. The first reads
 * keywords, text lists and item lines. The second builds the item tree from indentation and checks
 * each item's values against its kind. TMenuImage copies the declaration and fills its Memory
 * arrays in Build: program-memory tables, EEPROM rights tables and value slots, and Params entries
 * that point at them. PreFunction and PostFunction then move one item's stored value between its
 * EEPROM slot and the work fields. Generation 2 uses big-endian words, two-language titles and
 * 10-bit links; generation 1 uses little-endian words and one-byte links.
 */
#include "sim/MenuImage.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/Files.h"

namespace tarvio::sim {

namespace {

// Pairs a declaration keyword with the function type byte it is stored as; type 0 is a group and
// is the only type that may hold children.
struct TKind {
  const char* name;
  int type;
};
// FunctionTypeOfKind searches this table, so a keyword is an item kind exactly when it appears
// here.
constexpr TKind kKinds[] = {
    {"group", 0x00},       {"action", 0x20},     {"number", 0x21},     {"list", 0x22},     {"text", 0x23},
    {"baud", 0x24},        {"address", 0x25},    {"restore", 0x26},    {"ident", 0x27},    {"profilight", 0x28},
    {"restorelist", 0x29}, {"language", 0x2A},   {"text3", 0x2B},      {"calibration", 0x2C},
    {"checkbox", 0x2D},    {"actionlist", 0x2E}, {"datetime", 0x2F},   {"clearerror", 0x30},
    {"combo", 0x31},       {"pid", 0x32},
};

// These predicates decide how an item's value= text is read and how its 4-byte slot is filled;
// ident (0x27) and checkbox (0x2D) belong to none of them and are handled on their own.
bool IsListType(int t) {
  return t == 0x22 || t == 0x24 || t == 0x28 || t == 0x29 || t == 0x2A || t == 0x2E || t == 0x31 || t == 0x32;
}
bool IsNumberType(int t) { return t == 0x21 || t == 0x25 || t == 0x2C || t == 0x2F; }
bool IsTextType(int t) { return t == 0x23 || t == 0x2B; }
bool IsActionType(int t) { return t == 0x20 || t == 0x26 || t == 0x30; }

// Keeps only the file name, so every helper can report "file:line: message" through Fail, which
// throws EMenuDeclError instead of returning.
class TParser {
 public:
  TParser(const std::string& file) : file_(file) {}
  [[noreturn]] void Fail(int line, const std::string& message) const {
    throw EMenuDeclError(file_ + ":" + std::to_string(line) + ": " + message);
  }

  // Splits a line into words; quotes group blanks and are dropped; "#"
  // outside quotes starts a comment; "\" escapes the next character in quotes.
  std::vector<std::string> Split(const std::string& s, int line) const {
    // For example, `number "Set point" value=1.5 # note` yields three words: number, Set point and
    // value=1.5.
    std::vector<std::string> out;
    std::string cur;
    // An opening quote marks a word as started, so "" still yields an empty word, and ab"c d"
    // joins into one word, abc d.
    bool inWord = false, quoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (quoted) {
        if (c == '\\' && i + 1 < s.size()) {
          cur += s[++i];
        } else if (c == '"') {
          quoted = false;
        } else {
          cur += c;
        }
        continue;
      }
      // A # ends the line even in the middle of a word: ab#c yields ab.
      if (c == '#') break;
      if (c == '"') {
        quoted = inWord = true;
        continue;
      }
      // Carriage returns count as blanks, so files with CRLF line ends split the same way.
      if (c == ' ' || c == '\t' || c == '\r') {
        if (inWord) out.push_back(cur), cur.clear(), inWord = false;
        continue;
      }
      cur += c;
      inWord = true;
    }
    if (quoted) Fail(line, "unterminated quotation");
    if (inWord) out.push_back(cur);
    return out;
  }

  // strtol with base 0 also accepts 0x1F and reads a leading 0 as octal (010 is 8); trailing
  // characters or an out-of-range strtol result (errno) fail before the lo..hi check.
  long Int(const std::string& s, int line, long lo, long hi, const char* what) const {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 0);
    if (s.empty() || *end || errno) Fail(line, std::string("expected a whole number for ") + what + ", got \"" + s + "\"");
    if (v < lo || v > hi)
      Fail(line, std::string(what) + " " + s + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
    return v;
  }
  // Accepts any form strtod reads, with no range check.
  double Real(const std::string& s, int line, const char* what) const {
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (s.empty() || *end) Fail(line, std::string("expected a number for ") + what + ", got \"" + s + "\"");
    return v;
  }
  char Char(const std::string& s, int line, const char* what) const {
    if (s.size() != 1) Fail(line, std::string(what) + " must be one character");
    return s[0];
  }

 private:
  std::string file_;
};

// Generation 1 titles hold one language of at most TextLength cells. Other generations need
// exactly one bar and each half within TextLength. With TextLength 8, "Start.|Begin" passes:
// "Start." is 5 cells because the dot rides on the t.
void CheckText(const TParser& p, const TMenuDecl& d, const std::string& text, int line, const char* what) {
  const size_t bar = text.find('|');
  if (d.Generation == 1) {
    if (bar != std::string::npos) p.Fail(line, std::string(what) + " of a first-generation instrument has one language: no \"|\"");
    if (DisplayWidth(text) > d.TextLength)
      p.Fail(line, std::string(what) + " \"" + text + "\" is longer than " + std::to_string(d.TextLength));
    return;
  }
  if (bar == std::string::npos || text.find('|', bar + 1) != std::string::npos)
    p.Fail(line, std::string(what) + " \"" + text + "\" needs two languages as \"first|second\"");
  if (DisplayWidth(text.substr(0, bar)) > d.TextLength || DisplayWidth(text.substr(bar + 1)) > d.TextLength)
    p.Fail(line, std::string(what) + " \"" + text + "\" is longer than " + std::to_string(d.TextLength) + " per language");
}

}  // namespace

// Returns -1 for unknown words; "group" yields 0, so groups parse as items and not as keywords.
int FunctionTypeOfKind(const std::string& kind) {
  for (const auto& k : kKinds)
    if (kind == k.name) return k.type;
  return -1;
}

// A dot after a non-dot character shares that character's cell, because EncodeText folds it into
// bit 7. So "1.5" is 2 cells, "A.." is 2 cells and ".." is 2 cells.
int DisplayWidth(const std::string& text) {
  int n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    ++n;
    if (i + 1 < text.size() && text[i + 1] == '.' && text[i] != '.') ++i;
  }
  return n;
}

// Pads with blanks by display cells, not bytes, and never truncates longer text.
std::string PaddedText(const std::string& text, int width) {
  return text + std::string(static_cast<size_t>(std::max(0, width - DisplayWidth(text))), ' ');
}

// Items[i].Index equals i, because the tree pass gives each item its position in Items as its
// index.
const TDeclItem* TMenuDecl::ByIndex(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= Items.size()) return nullptr;
  return &Items[static_cast<size_t>(index)];
}

// Builds each item's path by walking up its parents, taking the first-language part of each title
// and joining them root first with ":", for example "Setup:Baud". Top items have Parent -1, so
// item 0 never appears in a path. The first item whose path matches wins.
const TDeclItem* TMenuDecl::ByPath(const std::string& path) const {
  for (const auto& it : Items) {
    std::string p;
    for (const TDeclItem* x = &it; x; x = x->Parent >= 0 ? ByIndex(x->Parent) : nullptr) {
      const std::string first = x->Title.substr(0, x->Title.find('|'));
      p = p.empty() ? first : first + ":" + p;
    }
    if (p == path) return &it;
  }
  return nullptr;
}

TMenuDecl LoadMenuDecl(const std::string& path) {
  std::string reason;
  const auto text = platform::ReadWholeFile(path, &reason);
  if (!text) throw EMenuDeclError(path + ":0: " + reason);
  return ParseMenuDecl(*text, path);
}

TMenuDecl ParseMenuDecl(const std::string& text, const std::string& fileName) {
  TParser p(fileName);
  TMenuDecl d;
  d.FileName = fileName;
  // Holds an item's raw attribute text until the second pass. Only then are the item's list and
  // its place in the tree known.
  struct TPending {
    TDeclItem item;
    int indent;
    std::string listName;
    std::string value;  // raw value text, interpreted once the kind is known
    bool hasValue = false;
    std::string min, max;
  };
  std::vector<TPending> pending;
  std::vector<std::string> userMenu;
  int userMenuLine = 0;
  // Entry lines attach to the most recent textlist until an unindented non-entry line clears it.
  TDeclList* currentList = nullptr;
  std::istringstream in(text);
  std::string raw;
  int line = 0;
  while (std::getline(in, raw)) {
    ++line;
    // Only leading blanks count toward the indent; a tab in the indent is rejected outright.
    size_t indent = 0;
    while (indent < raw.size() && raw[indent] == ' ') ++indent;
    if (indent < raw.size() && raw[indent] == '\t') p.Fail(line, "indent with blanks, not tabs");
    const auto words = p.Split(raw, line);
    // Blank and comment-only lines are skipped but still counted, so error lines match the file.
    if (words.empty()) continue;
    const std::string& key = words[0];
    // Handled before the indent-0 reset below, so an indented entry keeps the open list.
    if (key == "entry") {
      if (!currentList || indent == 0) p.Fail(line, "\"entry\" belongs indented under a \"textlist\" definition");
      if (words.size() < 3) p.Fail(line, "entry needs a value and a text");
      TDeclEntry e;
      e.Value = static_cast<uint8_t>(p.Int(words[1], line, 0, 255, "entry value"));
      e.Text = words[2];
      CheckText(p, d, e.Text, line, "entry text");
      for (size_t i = 3; i < words.size(); ++i) {
        if (words[i].rfind("cond=", 0) != 0) p.Fail(line, "unknown entry attribute \"" + words[i] + "\"");
        if (!currentList->Dynamic) p.Fail(line, "a condition needs a dynamic list");
        e.Condition = static_cast<uint8_t>(p.Int(words[i].substr(5), line, 0, 255, "condition"));
      }
      // Entry values are bytes, which caps a list at 255 entries.
      if (currentList->Entries.size() >= 255) p.Fail(line, "a list holds at most 255 entries");
      // The instrument keeps a list's choice as the chosen entry's number:
      // the value bytes count the entries from 0.
      if (e.Value != currentList->Entries.size())
        p.Fail(line, "entry value " + words[1] + " at position " + std::to_string(currentList->Entries.size()) +
                         ": the values of a list count its entries from 0");
      // For example, a list's third entry must carry value 2.
      currentList->Entries.push_back(e);
      continue;
    }
    // Only an unindented line closes the list; indented item lines leave currentList set.
    if (indent == 0) currentList = nullptr;
    // An unindented word that is not an item kind is a declaration keyword.
    if (indent == 0 && FunctionTypeOfKind(key) < 0) {
      // n counts the keyword itself, so need(2) means exactly one argument.
      auto need = [&](size_t n) {
        if (words.size() != n) p.Fail(line, "\"" + key + "\" takes " + std::to_string(n - 1) + " argument(s)");
      };
      if (key == "generation") {
        need(2);
        // Later checks read d.Generation while parsing (CheckText, dynamic lists, RS flags), so it
        // must be set before anything that depends on it.
        if (!d.Items.empty() || !d.Lists.empty() || !pending.empty())
          p.Fail(line, "\"generation\" comes before lists and items");
        d.Generation = static_cast<int>(p.Int(words[1], line, 1, 2, "generation"));
      } else if (key == "identification") {
        need(2);
        d.Identification = words[1];
      } else if (key == "text-length") {
        need(2);
        d.TextLength = static_cast<int>(p.Int(words[1], line, 2, 40, "text length"));
      } else if (key == "item0") {
        need(2);
        d.Item0Title = words[1];
      } else if (key == "config") {
        need(2);
        d.BasicConfig = words[1];
      } else if (key == "scf-table") {
        // scf-table and hcf-bits lines append, so a table may run over several lines.
        for (size_t i = 1; i < words.size(); ++i)
          d.ScfTable.push_back(static_cast<uint8_t>(p.Int(words[i], line, 0, 255, "SCF byte")));
      } else if (key == "hcf-bits") {
        for (size_t i = 1; i < words.size(); ++i) d.HcfBits.push_back(static_cast<int>(p.Int(words[i], line, 0, 254, "HCF bit")));
      } else if (key == "user-menu") {
        // A later user-menu line replaces an earlier one; its paths are resolved only after the
        // tree exists.
        userMenu = words;
        userMenuLine = line;
      } else if (key == "counters") {
        need(2);
        d.Counters = static_cast<int>(p.Int(words[1], line, 0, 17, "counters"));
      } else if (key == "condition") {
        need(3);
        if (words[2] != "on" && words[2] != "off") p.Fail(line, "a condition is \"on\" or \"off\"");
        // A repeated condition number overwrites the earlier setting.
        d.Conditions[static_cast<int>(p.Int(words[1], line, 0, 254, "condition"))] = words[2] == "on";
      } else if (key == "textlist") {
        if (words.size() < 2 || words.size() > 3 || (words.size() == 3 && words[2] != "dynamic"))
          p.Fail(line, "textlist NAME [dynamic]");
        if (words.size() == 3 && d.Generation == 1) p.Fail(line, "first-generation instruments have no dynamic lists");
        for (const auto& l : d.Lists)
          if (l.Name == words[1]) p.Fail(line, "list \"" + words[1] + "\" is defined twice");
        // A dynamic list is referenced as its index ORed with 0x80 (see listRef in Build), so list
        // indexes must fit in 7 bits.
        if (d.Lists.size() >= 127) p.Fail(line, "at most 127 lists");
        d.Lists.push_back({words[1], words.size() == 3, {}});
        currentList = &d.Lists.back();
      } else {
        p.Fail(line, "unknown keyword \"" + key + "\"");
      }
      continue;
    }
    const int type = FunctionTypeOfKind(key);
    if (type < 0) p.Fail(line, "unknown item kind \"" + key + "\"");
    if (words.size() < 2) p.Fail(line, "an item needs a title");
    TPending it;
    it.indent = static_cast<int>(indent);
    it.item.Line = line;
    it.item.Kind = key;
    it.item.Type = static_cast<uint8_t>(type);
    it.item.Title = words[1];
    CheckText(p, d, it.item.Title, line, "title");
    // Apart from the bare word "packed", every attribute is key=value; "value=" with nothing after
    // it sets an empty value.
    for (size_t i = 2; i < words.size(); ++i) {
      const std::string& w = words[i];
      const size_t eq = w.find('=');
      const std::string k = w.substr(0, eq);
      const std::string v = eq == std::string::npos ? "" : w.substr(eq + 1);
      auto& x = it.item;
      // Packed also sets the low three Format bits, whatever format= sets before or after.
      if (w == "packed") {
        x.Packed = true;
        x.Format |= 0x07;
      } else if (eq == std::string::npos) {
        p.Fail(line, "unknown attribute \"" + w + "\"");
      } else if (k == "value") {
        it.value = v, it.hasValue = true;
      } else if (k == "min") {
        it.min = v;
      } else if (k == "max") {
        it.max = v;
      } else if (k == "format") {
        x.Format = static_cast<uint8_t>(p.Int(v, line, 0, 255, "format"));
      } else if (k == "list") {
        it.listName = v;
      } else if (k == "rows") {
        x.Rows = static_cast<uint8_t>(p.Int(v, line, 0, 255, "rows"));
      } else if (k == "title-char") {
        x.TitleChar = p.Char(v, line, "title-char");
      } else if (k == "first-row-char") {
        x.FirstRowChar = p.Char(v, line, "first-row-char");
      } else if (k == "scf") {
        x.Scf = static_cast<uint8_t>(p.Int(v, line, 0, 255, "scf"));
      } else if (k == "hcf") {
        x.Hcf = static_cast<uint8_t>(p.Int(v, line, 0, 255, "hcf"));
      } else if (k == "pccf") {
        x.PccfLocked = v == "locked" ? true : v == "free" ? false : (p.Fail(line, "pccf is \"locked\" or \"free\""), false);
      } else if (k == "fcf") {
        x.FcfSet = p.Int(v, line, 0, 1, "fcf") == 1;
      } else if (k == "rs") {
        // CODE[:PARAM][@FLAG]
        TDeclRs r;
        // For example, rs=P1:300@5 gives code P1, parameter 300 and flag 5. "@always" is 255 and
        // "@hcf" is 254. The accepted flags are 0..23, 100, 101, 254 and 255, and generation 1
        // accepts only 255.
        std::string s = v;
        const size_t at = s.find('@');
        if (at != std::string::npos) {
          const std::string f = s.substr(at + 1);
          r.Flag = f == "always" ? 255 : f == "hcf" ? 254 : static_cast<uint8_t>(p.Int(f, line, 0, 255, "RS flag"));
          if (!(r.Flag < 24 || r.Flag == 100 || r.Flag == 101 || r.Flag >= 254)) p.Fail(line, "invalid RS flag " + f);
          if (d.Generation == 1 && r.Flag != 255) p.Fail(line, "first-generation RS records carry no flag");
          s = s.substr(0, at);
        }
        const size_t colon = s.find(':');
        if (colon != std::string::npos) {
          r.Param = static_cast<uint16_t>(p.Int(s.substr(colon + 1), line, 0, 65535, "RS parameter"));
          s = s.substr(0, colon);
        }
        if (s.size() != 2) p.Fail(line, "an RS code has two characters");
        r.Code = s;
        x.Rs.push_back(r);
      } else {
        p.Fail(line, "unknown attribute \"" + k + "\"");
      }
    }
    // Items reach the tree pass in file order, which becomes preorder.
    pending.push_back(std::move(it));
  }
  // Here line holds the number of the file's last line.
  if (pending.empty()) p.Fail(line, "the menu has no items");

  // Tree by indentation; menu indexes in preorder from 1, item 0 separate.
  TDeclItem zero;
  // Item 0 stands apart: top-level items get Parent -1, not 0. Its title defaults to MENU, doubled
  // for two languages in generation 2.
  zero.Index = 0;
  zero.Kind = "group";
  zero.Title = d.Item0Title.empty() ? (d.Generation == 2 ? "MENU|MENU" : "MENU") : d.Item0Title;
  CheckText(p, d, zero.Title, 1, "item0 title");
  d.Items.push_back(zero);
  // Holds Items indexes. pending[k] becomes item k + 1 because item 0 comes first, hence
  // stack.back() - 1 below.
  std::vector<int> stack;          // indexes of open ancestors
  // Indexed by item index and holds the last child linked so far, so each new child can be chained
  // through Next.
  std::vector<int> lastChildOf(pending.size() + 1, -1);
  int lastTop = -1;
  int dataIndex = 0;
  for (auto& pi : pending) {
    auto& x = pi.item;
    x.Index = static_cast<int>(d.Items.size());
    while (!stack.empty() && pending[static_cast<size_t>(stack.back() - 1)].indent >= pi.indent) stack.pop_back();
    if (stack.empty()) {
      // Once an indent-0 item is on the stack, only another indent-0 item can empty it. This case
      // is therefore the first item only.
      if (pi.indent != 0) p.Fail(x.Line, "the first item of the menu is not indented");
      x.Parent = -1;
      // Top-level siblings are chained through Next in file order.
      if (lastTop >= 0) d.Items[static_cast<size_t>(lastTop)].Next = x.Index;
      lastTop = x.Index;
    } else {
      TDeclItem& parent = d.Items[static_cast<size_t>(stack.back())];
      // Only type 0 (group) may hold children.
      if (parent.Type != 0) p.Fail(x.Line, "only groups hold items (\"" + parent.Title + "\" is a " + parent.Kind + ")");
      x.Parent = parent.Index;
      x.Level = parent.Level + 1;
      int& last = lastChildOf[static_cast<size_t>(parent.Index)];
      if (last < 0) parent.FirstChild = x.Index;
      else d.Items[static_cast<size_t>(last)].Next = x.Index;
      last = x.Index;
    }
    // Non-group items get data indexes 1, 2, … in preorder; groups get none.
    if (x.Type != 0) x.DataIndex = ++dataIndex;
    // Values by kind.
    const int itemLine = x.Line;
    // List items must name a list. With N entries, value= must lie in 0..N-1, so an empty list
    // rejects any value=.
    if (IsListType(x.Type)) {
      if (pi.listName.empty()) p.Fail(itemLine, "a " + x.Kind + " item needs list=NAME");
      for (size_t l = 0; l < d.Lists.size(); ++l)
        if (d.Lists[l].Name == pi.listName) x.List = static_cast<int>(l);
      if (x.List < 0) p.Fail(itemLine, "no text list named \"" + pi.listName + "\" (text lists are defined before their items)");
      const auto n = d.Lists[static_cast<size_t>(x.List)].Entries.size();
      if (pi.hasValue) x.Selected = static_cast<uint8_t>(p.Int(pi.value, itemLine, 0, static_cast<long>(n) - 1, "selected entry"));
    } else if (!pi.listName.empty()) {
      p.Fail(itemLine, "only list items take list=");
    }
    // Packed numbers keep raw unsigned 32-bit values; others are reals later stored as float bits.
    // Missing min, max or value default to 0.
    if (IsNumberType(x.Type)) {
      if (x.Packed) {
        x.PackedValue = static_cast<uint32_t>(p.Int(pi.hasValue ? pi.value : "0", itemLine, 0, 0xFFFFFFFFL, "value"));
        x.PackedMin = static_cast<uint32_t>(p.Int(pi.min.empty() ? "0" : pi.min, itemLine, 0, 0xFFFFFFFFL, "min"));
        x.PackedMax = static_cast<uint32_t>(p.Int(pi.max.empty() ? "0" : pi.max, itemLine, 0, 0xFFFFFFFFL, "max"));
      } else {
        x.Value = p.Real(pi.hasValue ? pi.value : "0", itemLine, "value");
        x.Min = p.Real(pi.min.empty() ? "0" : pi.min, itemLine, "min");
        x.Max = p.Real(pi.max.empty() ? "0" : pi.max, itemLine, "max");
        if (x.Min > x.Max) p.Fail(itemLine, "min is above max");
      }
    } else if (x.Packed) {
      p.Fail(itemLine, "only numbers are packed");
    }
    if (IsTextType(x.Type)) {
      // Text is 2 characters for generation 2 "text" items and 3 otherwise, padded with blanks:
      // value=A becomes "A " in generation 2.
      const int len = d.Generation == 2 ? (x.Type == 0x23 ? 2 : 3) : 3;
      if (d.Generation == 1 && x.Type == 0x2B) p.Fail(itemLine, "first-generation instruments have no text3 items");
      x.Text = pi.value;
      if (static_cast<int>(x.Text.size()) > len)
        p.Fail(itemLine, "the text holds " + std::to_string(len) + " characters here");
      x.Text.resize(static_cast<size_t>(len), ' ');
      if (!pi.min.empty()) x.MinChar = p.Char(pi.min, itemLine, "min");
      if (!pi.max.empty()) x.MaxChar = p.Char(pi.max, itemLine, "max");
    }
    // A checkbox's value is its first slot byte; Rows and the two characters fill the rest in
    // Build.
    if (x.Type == 0x2D && pi.hasValue) x.Checked = static_cast<uint8_t>(p.Int(pi.value, itemLine, 0, 255, "value"));
    if (x.Type == 0 && (pi.hasValue || !x.Rs.empty())) p.Fail(itemLine, "a group has no value and no RS functions");
    // Generation 1 links are single bytes with 255 meaning "none", so 254 is the highest usable
    // index.
    if (d.Generation == 1 && (x.Index > 254 || x.DataIndex > 254))
      p.Fail(itemLine, "a first-generation menu holds at most 254 items");
    // Generation 2 links are 10-bit fields with 1023 meaning "none", hence the cap at 1022.
    if (x.Index > 1022) p.Fail(itemLine, "a menu holds at most 1022 items");
    d.Items.push_back(x);
    stack.push_back(x.Index);
  }
  // "-" becomes -1, which Build writes as 0xFFFF or 255; every other word must be an item path as
  // built by ByPath.
  for (size_t i = 1; i < userMenu.size(); ++i) {
    if (userMenu[i] == "-") {
      d.UserMenu.push_back(-1);
      continue;
    }
    const TDeclItem* x = d.ByPath(userMenu[i]);
    if (!x) p.Fail(userMenuLine, "user-menu: no item \"" + userMenu[i] + "\"");
    d.UserMenu.push_back(x->Index);
  }
  // RS records of the first generation: the first code is what tells the
  // reader the records carry no flag byte.
  if (d.Generation == 1) {
    // Only the first item that carries RS records is checked; the loop stops after it.
    for (const auto& x : d.Items)
      if (!x.Rs.empty()) {
        if (x.Rs[0].Code[0] < '1' || x.Rs[0].Code[0] > '9')
          p.Fail(x.Line, "the first RS code of a first-generation menu begins with a digit 1..9");
        break;
      }
  }
  return d;
}

// ---------------------------------------------------------------------------

TMenuImage::TMenuImage(const TMenuDecl& decl) : decl_(decl) {
  // Each memory type starts as 64 KiB of zeros, so table bytes Build does not write stay 0.
  for (auto& m : Memory) m.assign(0x10000, 0);
  Build();
}

const TTableRange* TMenuImage::Table(const std::string& name) const {
  for (const auto& t : Tables)
    if (t.Name == name) return &t;
  return nullptr;
}

void TMenuImage::Put(int type, int address, const std::vector<uint8_t>& bytes) {
  if (address < 0 || address + static_cast<long>(bytes.size()) > 0x10000)
    throw EMenuDeclError(decl_.FileName + ":0: the menu does not fit the memory");
  std::copy(bytes.begin(), bytes.end(), Memory[static_cast<size_t>(type)].begin() + address);
}

// For example, 0x1234 is written 12 34 for generation 2 and 34 12 for generation 1.
void TMenuImage::PutWord(int type, int address, uint16_t v) {
  if (decl_.Generation == 2) Put(type, address, {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
  else Put(type, address, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
}

// Only bytes 0x20..0x7F are accepted. A dot after a non-dot sets bit 7 of that character and takes
// no byte, so "1.5" becomes 0xB1 followed by '5', as DisplayWidth counts. The result is padded or
// cut to width.
std::vector<uint8_t> TMenuImage::EncodeText(const std::string& text, int width, int line) const {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x20 || c >= 0x80) throw EMenuDeclError(decl_.FileName + ":" + std::to_string(line) + ": titles are plain ASCII");
    if (i + 1 < text.size() && text[i + 1] == '.' && c != '.') {
      out.push_back(static_cast<uint8_t>(c | 0x80));
      ++i;
    } else {
      out.push_back(c);
    }
  }
  out.resize(static_cast<size_t>(width), ' ');
  return out;
}

void TMenuImage::Build() {
  const bool g2 = decl_.Generation == 2;
  // t is the title bytes per record: two languages in generation 2. With TextLength 16, generation
  // 2 gives t = 32 and 37-byte MenuTab records, while generation 1 gives 16 and 20.
  const int t = g2 ? 2 * decl_.TextLength : decl_.TextLength;
  const int h = g2 ? 5 : 4;
  const int recLen = h + t;
  // The "none" link value: all ones in a 10-bit field for generation 2, or in one byte for
  // generation 1.
  const int none = g2 ? 1023 : 255;
  // A generation 2 title without a bar gets a blank second half.
  auto title = [&](const std::string& text, int line) {
    if (!g2) return EncodeText(text, t, line);
    const size_t bar = text.find('|');
    auto a = EncodeText(text.substr(0, bar), t / 2, line);
    auto b = EncodeText(bar == std::string::npos ? "" : text.substr(bar + 1), t / 2, line);
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const int wt = WorkType(), et = EepromType();
  // Program memory (type 0) allocation: the tables lie below the routines at 0x8000.
  constexpr int kTablesEnd = 0x8000;
  // Tables start at 0x1000 and each is followed by 16 spare bytes. alloc records each one in
  // Tables as memory type 0.
  int at = 0x1000;
  auto alloc = [&](const char* name, int len) {
    if (at + len > kTablesEnd)
      throw EMenuDeclError(decl_.FileName + ":0: the menu tables do not fit the program memory (" + name + " of " +
                           std::to_string(len) + " bytes would end at " + std::to_string(at + len) + ", past " +
                           std::to_string(kTablesEnd) + ")");
    const int a = at;
    Tables.push_back({name, 0, static_cast<uint16_t>(a), static_cast<uint16_t>(len)});
    at += len + 16;
    return a;
  };

  // Routine addresses of the function types.
  for (int code = 0x20; code <= 0x32; ++code) Params[static_cast<uint8_t>(code)] = static_cast<uint16_t>(0x8000 + code * 0x10);

  const int n = static_cast<int>(decl_.Items.size());
  int dataCount = 0;
  // dataCount is the highest data index plus 1, so record 0 of the data tables belongs to no item.
  for (const auto& x : decl_.Items) dataCount = std::max(dataCount, x.DataIndex + 1);

  // MenuTab.
  const int menuTab = alloc("MenuTab", n * recLen);
  // Generation 2 packs four 10-bit fields into 5 bytes: parent, next, first child and data index.
  // With parent 1 and next 1023, byte 0 is 0x00 and byte 1 is 0x40 | 0x3F = 0x7F. Item 0 has a
  // record too.
  for (const auto& x : decl_.Items) {
    auto l = [none](int v) { return v < 0 ? none : v; };
    const int pa = l(x.Parent), ne = l(x.Next), fc = l(x.FirstChild), di = l(x.DataIndex);
    std::vector<uint8_t> rec;
    if (g2) {
      rec = {static_cast<uint8_t>(pa >> 2), static_cast<uint8_t>((pa & 3) << 6 | (ne >> 4)),
             static_cast<uint8_t>((ne & 0xF) << 4 | (fc >> 6)), static_cast<uint8_t>((fc & 0x3F) << 2 | (di >> 8)),
             static_cast<uint8_t>(di)};
    } else {
      rec = {static_cast<uint8_t>(pa), static_cast<uint8_t>(ne), static_cast<uint8_t>(fc), static_cast<uint8_t>(di)};
    }
    auto tt = title(x.Title, x.Line);
    rec.insert(rec.end(), tt.begin(), tt.end());
    Put(0, menuTab + x.Index * recLen, rec);
  }
  Params[g2 ? 0x10 : 0x02] = static_cast<uint16_t>(menuTab);

  // Lists: TextTab, TextTabIndex, TextCond.
  int textBytes = 0, entryCount = 0;
  // Each list takes a count byte plus, per entry, a value byte and t title bytes. For example, 3
  // entries with t = 8 take 1 + 3 × 9 = 28 bytes.
  for (const auto& l : decl_.Lists) textBytes += 1 + static_cast<int>(l.Entries.size()) * (t + 1), entryCount += static_cast<int>(l.Entries.size());
  // At least one index slot and one text byte are allocated, so a declaration without lists still
  // gets both tables.
  const int listCount = std::max<int>(1, static_cast<int>(decl_.Lists.size()));
  const int textIndex = alloc("TextTabIndex", 2 * listCount);
  const int textTab = alloc("TextTab", std::max(1, textBytes));
  int textCond = 0;
  if (g2) textCond = alloc("TextCond", std::max(1, entryCount));
  {
    int o = 0, c = 0;
    for (size_t l = 0; l < decl_.Lists.size(); ++l) {
      const auto& list = decl_.Lists[l];
      // Generation 2 stores absolute addresses here, generation 1 offsets into TextTab.
      PutWord(0, textIndex + 2 * static_cast<int>(l), static_cast<uint16_t>(g2 ? textTab + o : o));
      Put(0, textTab + o, {static_cast<uint8_t>(list.Entries.size())});
      ++o;
      for (const auto& e : list.Entries) {
        std::vector<uint8_t> rec = {e.Value};
        auto tt = title(e.Text, 0);
        rec.insert(rec.end(), tt.begin(), tt.end());
        Put(0, textTab + o, rec);
        o += t + 1;
        // TextCond has one byte per entry across all lists in order; entries of static lists get
        // 255.
        if (g2) Put(0, textCond + c++, {list.Dynamic ? e.Condition : static_cast<uint8_t>(255)});
      }
    }
    if (decl_.Lists.empty()) PutWord(0, textIndex, static_cast<uint16_t>(g2 ? textTab : 0));
  }
  Params[0x07] = static_cast<uint16_t>(textIndex);
  if (g2) Params[0x0D] = static_cast<uint16_t>(textCond);
  else Params[0x06] = static_cast<uint16_t>(textTab);

  // EEPROM (memory 'f'): the rights tables and a 4-byte slot per function item.
  const int pccfLen = g2 ? 128 : 32;
  // In EEPROM the PCCF table comes first at 0x0400, then the SCF bytes, then one 4-byte value slot
  // per function item.
  const uint16_t pccf = 0x0400;
  const uint16_t scf = static_cast<uint16_t>(pccf + pccfLen);
  const int scfLen = static_cast<int>(decl_.ScfTable.size());
  uint16_t slot = static_cast<uint16_t>(scf + scfLen);
  std::vector<uint8_t> pccfTable(static_cast<size_t>(pccfLen)), fcfTable(static_cast<size_t>(pccfLen)),
      hcfTable(static_cast<size_t>(pccfLen));
  // Each data index owns one bit: byte DataIndex / 8, bit DataIndex % 8. For example, index 10 is
  // bit 0x04 of byte 1. A 32-byte table covers indexes up to 255; 128 bytes cover up to 1023.
  for (const auto& x : decl_.Items) {
    if (x.DataIndex < 0) continue;
    if (x.DataIndex / 8 >= pccfLen) throw EMenuDeclError(decl_.FileName + ":" + std::to_string(x.Line) + ": too many functions for the rights tables");
    if (x.PccfLocked) pccfTable[static_cast<size_t>(x.DataIndex / 8)] |= static_cast<uint8_t>(1 << (x.DataIndex % 8));
    if (x.FcfSet) fcfTable[static_cast<size_t>(x.DataIndex / 8)] |= static_cast<uint8_t>(1 << (x.DataIndex % 8));
    // Slots are handed out in Items order, 4 bytes apart.
    slots_[x.Index] = slot;
    slot = static_cast<uint16_t>(slot + 4);
  }
  // HCF bits beyond the table are dropped without an error.
  for (int b : decl_.HcfBits)
    if (b / 8 < pccfLen) hcfTable[static_cast<size_t>(b / 8)] |= static_cast<uint8_t>(1 << (b % 8));
  Put(et, pccf, pccfTable);
  Put(et, scf, decl_.ScfTable);
  Tables.push_back({"PCCF", et, pccf, static_cast<uint16_t>(pccfLen)});
  // PCCF lives in EEPROM, FCF in program memory and HCF in work memory at 0x0200, each as long as
  // the PCCF table.
  const int fcf = alloc("FCF", pccfLen);
  Put(0, fcf, fcfTable);
  const uint16_t hcf = 0x0200;
  Put(wt, hcf, hcfTable);
  Tables.push_back({"HCF", wt, hcf, static_cast<uint16_t>(pccfLen)});
  Params[0x84] = static_cast<uint16_t>(fcf);
  Params[0x52] = hcf;

  // Data tables and the stored values.
  const int dataRec = g2 ? 12 : 4;
  const int dataIndex = alloc("DataTabIndex", 2 * dataCount);
  const int dataTab = alloc("DataTab", dataRec * dataCount);
  int dataFce = 0;
  if (!g2) dataFce = alloc("DataTabFce", 6 * dataCount);
  // EEPROM variables of the first generation: PCCF, the SCF bytes, the value slots.
  std::vector<uint16_t> variables;
  std::map<int, int> slotVariable;
  int userMenuVariable = -1;
  std::vector<int> counterVariables;
  // Generation 1 addresses EEPROM through a variable table. Variable 0 is PCCF, 1..scfLen are the
  // SCF bytes, then come the value slots, a 10-byte user-menu block, 3 bytes per counter, and a
  // final entry for the next free address.
  if (!g2) {
    variables.push_back(pccf);
    for (int i = 0; i < scfLen; ++i) variables.push_back(static_cast<uint16_t>(scf + i));
    for (const auto& [index, address] : slots_) {
      slotVariable[index] = static_cast<int>(variables.size());
      variables.push_back(address);
    }
    if (!decl_.UserMenu.empty()) {
      userMenuVariable = static_cast<int>(variables.size());
      variables.push_back(slot);
      slot = static_cast<uint16_t>(slot + 10);
    }
    for (int i = 0; i < decl_.Counters; ++i) {
      counterVariables.push_back(static_cast<int>(variables.size()));
      variables.push_back(slot);
      slot = static_cast<uint16_t>(slot + 3);
    }
    variables.push_back(slot);  // the last variable gets length 1
    // The variable count is stored in one byte of the description block, hence the limit.
    if (variables.size() > 255) throw EMenuDeclError(decl_.FileName + ":0: too many EEPROM variables");
  }
  // Every data index up to dataCount - 1 gets an index entry, including the unused 0.
  for (int di = 0; di < dataCount; ++di) {
    const int rec = dataTab + di * dataRec;
    PutWord(0, dataIndex + 2 * di, static_cast<uint16_t>(g2 ? rec : di * dataRec));
  }
  for (const auto& x : decl_.Items) {
    if (x.DataIndex < 0) continue;
    const int rec = dataTab + x.DataIndex * dataRec;
    const uint16_t routine = Params[x.Type];
    // A list item refers to its list's index, with 0x80 added for a dynamic list.
    const uint8_t listRef = static_cast<uint8_t>(
        x.List < 0 ? 0 : (x.List | (decl_.Lists[static_cast<size_t>(x.List)].Dynamic ? 0x80 : 0)));
    if (g2) {
      // Generation 2 record: HCF, SCF, two zero bytes, routine word at offset 4 and list reference
      // at offset 10. Bytes not written stay zero. Generation 1 puts the slot's variable number
      // third instead.
      Put(0, rec, {x.Hcf, x.Scf, 0, 0});
      PutWord(0, rec + 4, routine);
      Put(0, rec + 10, {listRef});
    } else {
      Put(0, rec, {x.Hcf, x.Scf, static_cast<uint8_t>(slotVariable[x.Index]), listRef});
      PutWord(0, dataFce + 6 * x.DataIndex + 2, routine);
    }
    // The stored value.
    std::vector<uint8_t> v(4);
    auto dword = [&](uint32_t w) {
      if (g2) return std::vector<uint8_t>{uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
      return std::vector<uint8_t>{uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
    };
    // For example, value 1.5 is float bits 0x3FC00000: bytes 3F C0 00 00 for generation 2, 00 00
    // C0 3F for generation 1. Text fills up to 4 bytes, and a list stores its selected entry in
    // byte 0.
    if (IsNumberType(x.Type)) v = dword(x.Packed ? x.PackedValue : std::bit_cast<uint32_t>(static_cast<float>(x.Value)));
    else if (IsTextType(x.Type)) for (size_t i = 0; i < v.size() && i < x.Text.size(); ++i) v[i] = static_cast<uint8_t>(x.Text[i]);
    else if (IsListType(x.Type)) v[0] = x.Selected;
    else if (x.Type == 0x2D) v = {x.Checked, x.Rows, static_cast<uint8_t>(x.TitleChar), static_cast<uint8_t>(x.FirstRowChar)};
    Put(et, slots_[x.Index], v);
  }
  Params[0x04] = static_cast<uint16_t>(dataIndex);
  if (!g2) {
    Params[0x03] = static_cast<uint16_t>(dataTab);
    Params[0x05] = static_cast<uint16_t>(dataFce);
  }

  // RS table, sorted by data index, ended by a record with data index 0.
  std::vector<std::pair<int, TDeclRs>> rs;
  for (const auto& x : decl_.Items)
    for (const auto& r : x.Rs) rs.emplace_back(x.DataIndex, r);
  // Generation 1 readers take a leading 1..9 as a code; this guards the second record's leading
  // byte.
  if (!g2 && rs.size() > 1 && rs[1].first >= '1' && rs[1].first <= '9')
    throw EMenuDeclError(decl_.FileName + ":0: the second RS record's data index may not be 49..57 (it would read as a code)");
  if (!rs.empty()) {
    // Generation 2 record: data index word, flag, two code characters and parameter word.
    // Generation 1: data index byte, code, a zero byte and parameter word.
    const int l = g2 ? 7 : 6;
    const int rsTab = alloc("RSTab", l * static_cast<int>(rs.size() + 1));
    for (size_t i = 0; i < rs.size(); ++i) {
      const int a = rsTab + static_cast<int>(i) * l;
      const auto& [di, r] = rs[i];
      if (g2) {
        PutWord(0, a, static_cast<uint16_t>(di));
        Put(0, a + 2, {r.Flag, uint8_t(r.Code[0]), uint8_t(r.Code[1])});
        PutWord(0, a + 5, r.Param);
      } else {
        Put(0, a, {static_cast<uint8_t>(di), uint8_t(r.Code[0]), uint8_t(r.Code[1]), 0});
        PutWord(0, a + 4, r.Param);
      }
    }
    Params[0x09] = static_cast<uint16_t>(rsTab);
    if (!g2) Params[0x0B] = static_cast<uint16_t>(rs.size() << 6);
  }

  // Rights queries.
  if (g2) {
    Params[0x87] = scf;
    Params[0x88] = static_cast<uint16_t>(scfLen);
    Params[0x83] = pccf;
  } else {
    // The high byte is the SCF count and the low byte the first SCF variable; scfLen 3 gives
    // 0x0301.
    Params[0x82] = static_cast<uint16_t>(scfLen << 8 | 1);  // SCF from variable 1 on
    Params[0x83] = 0;                                      // PCCF is variable 0
    // EEPROM description block and variable table in program memory.
    const std::vector<uint8_t> calibs = {0x12, 0x34, 0x56};
    // The description block holds the count of calibration bytes, those bytes, the variable count
    // and a final 0x10.
    std::vector<uint8_t> desc = {static_cast<uint8_t>(calibs.size())};
    desc.insert(desc.end(), calibs.begin(), calibs.end());
    desc.push_back(static_cast<uint8_t>(variables.size()));
    desc.push_back(0x10);
    const int ee = alloc("EEDesc", static_cast<int>(desc.size()));
    Put(0, ee, desc);
    const int eeTab = alloc("EETab", 2 * static_cast<int>(variables.size()));
    for (size_t i = 0; i < variables.size(); ++i) PutWord(0, eeTab + 2 * static_cast<int>(i), variables[i]);
    Params[0x00] = static_cast<uint16_t>(ee);
    Params[0x01] = static_cast<uint16_t>(eeTab);
  }
  // The user-menu order table and the counters.
  if (!decl_.UserMenu.empty()) {
    // Generation 2 keeps the order at EEPROM 0x0300 as item-index words, 0xFFFF for separators,
    // with the count in Params[0x8D].
    if (g2) {
      const uint16_t a = 0x0300;
      for (size_t i = 0; i < decl_.UserMenu.size(); ++i)
        PutWord(et, a + 2 * static_cast<int>(i),
                static_cast<uint16_t>(decl_.UserMenu[i] < 0 ? 0xFFFF : decl_.UserMenu[i]));
      Params[0x8B] = a;
      Params[0x8D] = static_cast<uint16_t>(decl_.UserMenu.size());
    } else {
      // Generation 1 keeps exactly 10 bytes: entries past the tenth are dropped, and separators
      // and unused places are 255.
      std::vector<uint8_t> table(10, 255);
      for (size_t i = 0; i < decl_.UserMenu.size() && i < 10; ++i)
        table[i] = static_cast<uint8_t>(decl_.UserMenu[i] < 0 ? 255 : decl_.UserMenu[i]);
      Put(et, variables[static_cast<size_t>(userMenuVariable)], table);
      Params[0x87] = static_cast<uint16_t>(userMenuVariable);
    }
  }
  // Generation 2 counters sit at 0x0380 + 4·i (counter 2 at 0x0388); generation 1 passes the
  // counter's variable number.
  for (int i = 0; i < decl_.Counters; ++i)
    Params[static_cast<uint8_t>(0x90 + i)] =
        g2 ? static_cast<uint16_t>(0x0380 + 4 * i) : static_cast<uint16_t>(counterVariables[static_cast<size_t>(i)]);
  Params[0x40] = WorkValue;
  Params[0x41] = WorkMin;
  Params[0x42] = WorkMax;
  Params[0x43] = WorkFormat;
}

// Returns 0 for items that got no slot, such as groups.
uint16_t TMenuImage::SlotAddress(int index) const {
  auto it = slots_.find(index);
  return it == slots_.end() ? 0 : it->second;
}

// Prepares work memory before an item's function runs: copies its 4 stored bytes to WorkValue,
// writes its limits and format, and returns false for groups and unknown indexes. Limits use the
// same byte order as the stored value. Text limits are one character each in the first byte, other
// kinds get zero limits.
bool TMenuImage::PreFunction(int index) {
  const TDeclItem* x = decl_.ByIndex(index);
  if (!x || x->DataIndex < 0) return false;
  auto& work = Memory[static_cast<size_t>(WorkType())];
  const auto& ee = Memory[static_cast<size_t>(EepromType())];
  const bool g2 = decl_.Generation == 2;
  auto put = [&](uint16_t a, uint32_t w) {
    for (int i = 0; i < 4; ++i) work[a + i] = g2 ? uint8_t(w >> (8 * (3 - i))) : uint8_t(w >> (8 * i));
  };
  const uint16_t s = slots_[index];
  std::copy(ee.begin() + s, ee.begin() + s + 4, work.begin() + WorkValue);
  if (IsNumberType(x->Type)) {
    put(WorkMin, x->Packed ? x->PackedMin : std::bit_cast<uint32_t>(static_cast<float>(x->Min)));
    put(WorkMax, x->Packed ? x->PackedMax : std::bit_cast<uint32_t>(static_cast<float>(x->Max)));
  } else if (IsTextType(x->Type)) {
    put(WorkMin, 0), put(WorkMax, 0);
    work[WorkMin] = static_cast<uint8_t>(x->MinChar);
    work[WorkMax] = static_cast<uint8_t>(x->MaxChar);
  } else {
    put(WorkMin, 0), put(WorkMax, 0);
  }
  work[WorkFormat] = x->Format;
  return true;
}

// Action kinds and ident count an execution unless mode is 1. For other kinds, mode 0 leaves
// EEPROM unchanged and any other mode copies WorkValue back into the item's slot.
bool TMenuImage::PostFunction(int index, int mode) {
  const TDeclItem* x = decl_.ByIndex(index);
  if (!x || x->DataIndex < 0) return false;
  if (IsActionType(x->Type) || x->Type == 0x27) {
    if (mode != 1) executions_.Add(index);
    return true;
  }
  if (mode == 0) return true;
  const auto& work = Memory[static_cast<size_t>(WorkType())];
  auto& ee = Memory[static_cast<size_t>(EepromType())];
  const uint16_t s = slots_[index];
  std::copy(work.begin() + WorkValue, work.begin() + WorkValue + 4, ee.begin() + s);
  return true;
}

// A condition not declared in the file counts as offered.
bool TMenuImage::ConditionOffered(int condition) const {
  auto it = decl_.Conditions.find(condition);
  return it == decl_.Conditions.end() || it->second;
}

int TMenuImage::Executions(int index) const { return executions_.Count(index); }

// Locks only the source while copying, since the new object is not yet shared.
TMenuImage::TExecutions::TExecutions(const TExecutions& other) {
  std::lock_guard lock(other.lock_);
  counts_ = other.counts_;
}

// Copies under the other's lock, then assigns under its own, never holding both locks at once.
TMenuImage::TExecutions& TMenuImage::TExecutions::operator=(const TExecutions& other) {
  if (this == &other) return *this;
  std::map<int, int> copy;
  {
    std::lock_guard lock(other.lock_);
    copy = other.counts_;
  }
  std::lock_guard lock(lock_);
  counts_ = std::move(copy);
  return *this;
}

void TMenuImage::TExecutions::Add(int index) {
  std::lock_guard lock(lock_);
  ++counts_[index];
}

int TMenuImage::TExecutions::Count(int index) const {
  std::lock_guard lock(lock_);
  auto it = counts_.find(index);
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace tarvio::sim
