/*
 * Parses the server's update configuration into one optional record per table row, and decides
 * from such a record and an item's local state whether the item is updated. ParseUpdateConfig
 * walks the text line by line and hands each "KEY=value" line of a known section to SetKey. SetKey
 * reads values with ParseFileTime, ParseItemVersion and ParseDecimal, and leaves a field untouched
 * when its value does not parse. IsItemSelected compares versions with CompareVersions when both
 * sides have one, and otherwise compares times and sizes. Sha256Hex yields digests in the same
 * lower-case form that SetKey stores.
 */
#include "services/UpdateConfig.h"

#include <charconv>
#include <cmath>

#include <openssl/evp.h>

#include "core/DayTime.h"
#include "core/Text.h"

namespace tarvio::services {

// The Windows names map to this program's files: the executable "tarvio",
// the language file and databases under their own names, the help as HTML
// pages, the user guides as they are, the database client as a shared
// library, and the pictures folder.
const std::array<TUpdateItem, kUpdateItemCount> kUpdateItems = {{
    {"Tarvio.exe", "tarvio", false},
    {"Tarvio.lng", "Tarvio.lng", false},
    {"QXDB.xml", "QXDB.xml", false},
    {"Tarvio_Menu.ini", "Tarvio_Menu.ini", false},
    {"Tarvio_RS.ini", "Tarvio_RS.ini", false},
    {"Tarvio_ENG.chm", "Tarvio_ENG.html", false},
    {"Tarvio_CZE.chm", "Tarvio_CZE.html", false},
    {"Tarvio_ENG.pdf", "Tarvio_ENG.pdf", false},
    {"Tarvio_CZE.pdf", "Tarvio_CZE.pdf", false},
    {"602krnl11.dll", "lib602krnl11.so", false},
    {"images", "images", true},
}};

int CompareVersions(const TItemVersion& a, const TItemVersion& b) {
  // Part by part: packing the parts into one 32-bit number with 8 bits for
  // each shift would let a release or build above 255 spill into the next.
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

namespace {

// The whole string must be one base-10 number that fits T. from_chars stops at the first
// non-digit, so "12a" leaves p short of the end and fails. A value outside T's range fails with an
// error code, e.g. "70000" for uint16_t. out is written only on success.
template <class T>
bool ParseDecimal(std::string_view s, T& out) {
  if (s.empty()) return false;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  out = v;
  return true;
}

bool ParseSize(std::string_view s, int32_t& out) {
  int32_t v = 0;
  // Negative sizes are refused, so "-5" fails and leaves the field as it was, while "0" is
  // accepted.
  if (!ParseDecimal(s, v) || v < 0) return false;
  out = v;
  return true;
}

void SetKey(TUpdCfgRec& rec, std::string_view key, std::string_view value) {
  using core::SameText;
  // Keys match without regard to case; an unknown key falls through every branch and is ignored.
  if (SameText(key, "WEBNAME")) {
    rec.WebName = std::string(value);
  } else if (SameText(key, "FILETIME")) {
    // ParseFileTime writes only on success, so an unreadable time keeps the value from earlier in
    // the section.
    ParseFileTime(value, rec.FileTime);
  } else if (SameText(key, "FILESIZE")) {
    // HasFileSize becomes true only for a readable value, and UnpackItem checks unpacked sizes
    // only when it is set.
    if (ParseSize(value, rec.FileSize)) rec.HasFileSize = true;
  } else if (SameText(key, "PACKSIZE")) {
    ParseSize(value, rec.PackSize);
  } else if (SameText(key, "FLAGS")) {
    ParseDecimal(value, rec.Flags);
  } else if (SameText(key, "VERSION")) {
    if (ParseItemVersion(value, rec.Version)) rec.HasVersion = true;
  } else if (SameText(key, "SHA256")) {
    // A hex SHA-256 digest has exactly 64 characters; any other length keeps the previous value.
    if (value.size() != 64) return;
    std::string hex;
    for (char c : value) {
      // One non-hex character drops the whole value, and the field keeps what it had.
      if (core::HexDigit(c) < 0) return;
      // Upper-case A to F move up by 32 to lower case, e.g. 'B' (66) becomes 'b' (98), so the
      // stored digest compares equal to Sha256Hex's output.
      hex += static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
    }
    rec.Sha256 = hex;
  }
}

}  // namespace

double DaysSince1899(int year, int month, int day, int hour, int minute, int second) {
  return core::JoinDayCount({year, month, day, hour, minute, second, 0});
}

bool ParseFileTime(std::string_view t, double& days) {
  // 19 is the length of "yyyy-mm-dd hh:nn:ss"; shorter text cannot hold all six fields.
  if (t.size() < 19) return false;
  auto field = [&](size_t from, size_t len, int& out) {
    // The explicit digit check also rejects a sign, which from_chars would accept for int in a
    // field such as "-123".
    for (size_t i = from; i < from + len; ++i)
      if (t[i] < '0' || t[i] > '9') return false;
    return ParseDecimal(t.substr(from, len), out);
  };
  int y, mo, d, h, mi, s;
  if (!field(0, 4, y) || !field(5, 2, mo) || !field(8, 2, d) || !field(11, 2, h) || !field(14, 2, mi) ||
      !field(17, 2, s))
    return false;
  if (!core::IsValidDayTime({y, mo, d, h, mi, s, 0})) return false;
  days = DaysSince1899(y, mo, d, h, mi, s);
  return true;
}

// Example: "1.2" gives {1,2,0,0}. "1..2" and "1.2." fail on an empty piece. A fifth part fails
// because part has reached 4.
bool ParseItemVersion(std::string_view text, TItemVersion& version) {
  TItemVersion v{};
  size_t part = 0, start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part >= v.size() || !ParseDecimal(piece, v[part])) return false;
    ++part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  version = v;
  return true;
}

// section is -1 before the first header and -2 under an unknown header; in both cases key lines
// are passed over by the check below.
TUpdateConfig ParseUpdateConfig(std::string_view text) {
  TUpdateConfig cfg;
  constexpr int kBeforeSections = -1, kSkipped = -2;
  int section = kBeforeSections;
  int lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = core::Trimmed(text.substr(pos, end - pos));
    pos = end + 1;
    ++lineNo;
    if (line.empty()) continue;
    if (line[0] == '[') {
      if (line.back() != ']' || line.size() < 2) {
        cfg.stoppedAtLine = lineNo;
        break;
      }
      // The name is trimmed, so "[ images ]" matches "images". Unlike the keys, the name is
      // compared case-sensitively.
      const std::string name = core::Trimmed(std::string_view(line).substr(1, line.size() - 2));
      section = kSkipped;
      for (size_t i = 0; i < kUpdateItems.size(); ++i)
        if (name == kUpdateItems[i].name) {
          section = static_cast<int>(i);
          // A repeated section starts from an empty record, so only its last occurrence counts.
          cfg.items[i] = TUpdCfgRec{};
        }
      continue;
    }
    if (section < 0) continue;  // before the first section, or in a skipped one
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      cfg.stoppedAtLine = lineNo;
      break;
    }
    // A line such as "=value" has an empty key and is skipped rather than ending the parsing.
    if (eq == 0) continue;
    SetKey(*cfg.items[static_cast<size_t>(section)], core::Trimmed(std::string_view(line).substr(0, eq)),
           core::Trimmed(std::string_view(line).substr(eq + 1)));
  }
  return cfg;
}

// Example: server FileTime 0.5 and local 0.50000001 both round to 43200 seconds, which counts as
// equal times, so only the sizes decide.
bool IsItemSelected(const std::optional<TUpdCfgRec>& server, const TUpdCfgRec& local) {
  if (!server) return false;
  if (server->HasVersion && local.HasVersion) return CompareVersions(server->Version, local.Version) > 0;
  // Times compared to the second: the local time comes from the file system.
  const auto serverTime = std::llround(server->FileTime * 86400.0);
  const auto localTime = std::llround(local.FileTime * 86400.0);
  if (serverTime > localTime) return true;
  // With the folder flag, a size difference selects the item even when the server time is older.
  if ((server->Flags & kFolderFlag) || serverTime == localTime) return server->FileSize != local.FileSize;
  return false;
}

// Returns an empty string when EVP_Digest fails. Each byte gives two characters, high nibble first
// (0xA3 gives "a3"), so a 32-byte digest gives the 64 characters that SetKey expects.
std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr)) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace tarvio::services
