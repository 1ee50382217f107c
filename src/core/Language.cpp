/*
 * Reads, validates and writes the binary language file, and parses the tab-separated text it is
 * built from. Open loads the whole file, checks every count and offset against its size, and keeps
 * the language codes and the flat index. Select must then build the per-language table, because
 * Find searches only that table and decodes the text from the loaded bytes. ParseLanguageSource
 * turns source text into a TLanguageSource, and BuildLanguageFile writes that in the layout Open
 * reads, with no extra records.
 */
#include "core/Language.h"
#include "core/Utf8.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/Files.h"

namespace tarvio::core {

namespace {
constexpr size_t kHeaderSize = 24;
constexpr size_t kLanguageRecordSize = 180;
constexpr size_t kCodeOffset = 129;
constexpr size_t kExtraRecordSize = 264;

// Little-endian reads. The casts through uint8_t stop a char above 0x7F from sign-extending into
// the upper bits. Callers check the bounds.
uint32_t U32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t U16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

void PutU32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

[[noreturn]] void Invalid(const std::string& fileName) {
  throw ELanguageFile("Error while openning language file \"" + fileName + "\":\nInvalid language file format");
}
}  // namespace

void TLanguageFile::Open(const std::string& fileName) {
  std::string error;
  auto bytes = platform::ReadWholeFile(fileName, &error);
  if (!bytes) throw ELanguageFile("Error while openning language file \"" + fileName + "\":\n" + error);
  const std::string& b = *bytes;
  if (b.size() < kHeaderSize || b[0] != 'L' || b[1] != 'F') Invalid(fileName);
  // The counts are widened to 64 bits so the size arithmetic below cannot wrap, even for counts
  // near 2^32.
  const uint64_t langCount = U32(b, 8), extraCount = U32(b, 12), textCount = U32(b, 16);
  if (langCount == 0) Invalid(fileName);
  // The text index starts after the header, the language records and the extra records; the extra
  // records are skipped unread.
  const uint64_t indexAt = kHeaderSize + langCount * kLanguageRecordSize + extraCount * kExtraRecordSize;
  // Each index entry is an id, an unused word and one offset per language. With 3 languages an
  // entry is 5 words, or 20 bytes.
  const uint64_t entryWords = langCount + 2;
  // The subtraction runs only once indexAt is known to lie within the file, so it cannot
  // underflow.
  if (indexAt > b.size() || textCount * entryWords * 4 > b.size() - indexAt) Invalid(fileName);

  std::vector<std::string> codes;
  for (uint64_t i = 0; i < langCount; ++i) {
    const size_t at = kHeaderSize + static_cast<size_t>(i) * kLanguageRecordSize + kCodeOffset;
    const size_t len = uint8_t(b[at]);
    // The code's length byte and its text must fit in the record: 129 + 1 + len may be at most
    // 180, so len is at most 50.
    if (kCodeOffset + 1 + len > kLanguageRecordSize) Invalid(fileName);
    codes.push_back(b.substr(at + 1, len));
  }
  std::vector<uint32_t> index(static_cast<size_t>(textCount * entryWords));
  for (size_t i = 0; i < index.size(); ++i) index[i] = U32(b, static_cast<size_t>(indexAt) + i * 4);
  for (uint64_t t = 0; t < textCount; ++t) {
    const size_t base = static_cast<size_t>(t * entryWords);
    // Ids must not decrease. Equal ids pass, and Find then returns the first of them.
    if (t > 0 && index[base] < index[base - entryWords]) Invalid(fileName);  // must be sorted
    for (uint64_t l = 0; l < langCount; ++l) {
      const uint64_t off = index[base + 2 + static_cast<size_t>(l)];
      // Offset 0 marks a text that is missing in that language.
      if (off == 0) continue;
      // Each text is a 2-byte count followed by that many 2-byte units, and all of them must lie
      // inside the file.
      if (off + 2 > b.size() || off + 2 + 2ull * U16(b, static_cast<size_t>(off)) > b.size()) Invalid(fileName);
    }
  }
  // Members change only after every check has passed, so a failing Open leaves the previously
  // opened file usable. The table and selection are cleared, so Select must be called again.
  fileName_ = fileName;
  fileSize_ = b.size();
  content_ = std::move(*bytes);
  codes_ = std::move(codes);
  index_ = std::move(index);
  textCount_ = static_cast<size_t>(textCount);
  table_.clear();
  selected_.clear();
}

bool TLanguageFile::Select(const std::string& code) {
  const auto it = std::find(codes_.begin(), codes_.end(), code);
  if (it == codes_.end()) return false;
  const size_t req = static_cast<size_t>(it - codes_.begin());
  const auto eng = std::find(codes_.begin(), codes_.end(), "ENG");
  const size_t fallback = eng == codes_.end() ? 0 : static_cast<size_t>(eng - codes_.begin());
  const size_t words = codes_.size() + 2;
  std::vector<Entry> table;
  table.reserve(textCount_);
  for (size_t t = 0; t < textCount_; ++t) {
    const uint32_t* e = &index_[t * words];
    // Uses the requested language's offset, or else the fallback's. When both are 0 the id gets no
    // entry, and Find returns empty for it.
    const uint32_t off = e[2 + req] ? e[2 + req] : e[2 + fallback];
    // The table keeps index order, which Open checked to be sorted by id, so Find can
    // binary-search it.
    if (off) table.push_back({e[0], off});
  }
  table_ = std::move(table);
  selected_ = code;
  return true;
}

std::optional<std::string> TLanguageFile::Find(uint32_t id) const {
  auto it = std::lower_bound(table_.begin(), table_.end(), id,
                             [](const Entry& e, uint32_t v) { return e.id < v; });
  if (it == table_.end() || it->id != id) return std::nullopt;
  const size_t off = it->offset;
  const size_t count = U16(content_, off);
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    uint32_t cu = U16(content_, off + 2 + 2 * i);
    // A high surrogate followed by a low one is one code point: D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600.
    if (cu >= 0xD800 && cu < 0xDC00 && i + 1 < count) {
      const uint32_t lo = U16(content_, off + 4 + 2 * i);
      if (lo >= 0xDC00 && lo < 0xE000) {
        AppendUtf8(out, 0x10000 + ((cu - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    // An unpaired surrogate, high or low, becomes U+FFFD so the output stays valid UTF-8.
    if (cu >= 0xD800 && cu < 0xE000) cu = 0xFFFD;
    AppendUtf8(out, cu);
  }
  return out;
}

std::string BuildLanguageFile(const TLanguageSource& source) {
  const size_t langs = source.codes.size();
  std::vector<TLanguageSource::Row> rows = source.rows;
  // Open rejects ids that decrease, so the rows are sorted first.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  const size_t indexAt = kHeaderSize + langs * kLanguageRecordSize;
  // Header, language records and a zero-filled index. Texts are appended after these, and each
  // offset written is the string's size just before its text is appended.
  std::string out(indexAt + rows.size() * (langs + 2) * 4, '\0');
  out[0] = 'L';
  out[1] = 'F';
  PutU32(out, 8, static_cast<uint32_t>(langs));
  PutU32(out, 12, 0);
  PutU32(out, 16, static_cast<uint32_t>(rows.size()));
  for (size_t l = 0; l < langs; ++l) {
    const std::string& code = source.codes[l];
    const size_t at = kHeaderSize + l * kLanguageRecordSize + kCodeOffset;
    out[at] = static_cast<char>(code.size());
    std::memcpy(&out[at + 1], code.data(), std::min<size_t>(code.size(), 50));
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    const size_t entry = indexAt + r * (langs + 2) * 4;
    PutU32(out, entry, rows[r].id);
    // Languages beyond a row's texts, and texts beyond the codes, are left out. Their index words
    // stay 0, which Open and Select read as missing.
    for (size_t l = 0; l < langs && l < rows[r].texts.size(); ++l) {
      if (!rows[r].texts[l]) continue;
      const auto converted = Utf8ToUtf16(*rows[r].texts[l]);
      char id[16];
      std::snprintf(id, sizeof id, "0x%X", rows[r].id);
      if (!converted) throw ELanguageFile(std::string("the text ") + id + " is not valid UTF-8");
      const std::u16string& u = *converted;
      // The count field is 16 bits, so a text holds at most 65535 UTF-16 units.
      if (u.size() > 0xFFFF) throw ELanguageFile(std::string("the text ") + id + " is too long");
      // Entry words are the id at 0, the unused word at 4, and offsets from 8, one per language.
      PutU32(out, entry + 8 + l * 4, static_cast<uint32_t>(out.size()));
      out += static_cast<char>(u.size() & 0xFF);
      out += static_cast<char>(u.size() >> 8);
      for (char16_t c : u) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
      }
    }
  }
  return out;
}

TLanguageSource ParseLanguageSource(const std::string& text) {
  TLanguageSource src;
  std::map<uint32_t, size_t> rowOf;
  size_t pos = 0, lineNo = 0;
  auto fail = [&](const std::string& why) -> void {
    throw ELanguageFile("line " + std::to_string(lineNo) + ": " + why);
  };
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // pos moves past the newline. A last line without one leaves pos beyond the text, which ends
    // the loop.
    pos = end + 1;
    // Every line is counted, comments and blank lines included, so error numbers match the line
    // numbers an editor shows.
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A UTF-8 byte order mark is dropped from the first line only.
    if (lineNo == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    if (line.empty() || line[0] == '#') continue;
    const auto t1 = line.find('\t');
    const auto t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    // Both tabs are required. The text after the second tab may hold further tabs and may be
    // empty.
    if (t2 == std::string::npos) fail("expected ID<TAB>LANGUAGE<TAB>TEXT");
    const std::string idText = line.substr(0, t1);
    const std::string code = line.substr(t1 + 1, t2 - t1 - 1);
    // Requires "0x" and one to eight hex digits, so the value fits 32 bits and stoul below cannot
    // fail.
    if (idText.size() < 3 || idText.rfind("0x", 0) != 0 ||
        idText.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos || idText.size() > 10)
      fail("bad identifier \"" + idText + "\"");
    if (code.size() != 3) fail("bad language code \"" + code + "\"");
    const uint32_t id = static_cast<uint32_t>(std::stoul(idText.substr(2), nullptr, 16));
    std::string value;
    for (size_t i = t2 + 1; i < line.size(); ++i) {
      // A backslash as the last character is kept as it is. The escapes handled are \n, \t, \r and
      // \\.
      if (line[i] != '\\' || i + 1 == line.size()) {
        value += line[i];
        continue;
      }
      const char e = line[++i];
      if (e == 'n') value += '\n';
      else if (e == 't') value += '\t';
      else if (e == 'r') value += '\r';
      else if (e == '\\') value += '\\';
      else fail(std::string("unknown escape \\") + e);
    }
    auto c = std::find(src.codes.begin(), src.codes.end(), code);
    size_t l = static_cast<size_t>(c - src.codes.begin());
    // Codes are numbered in order of first appearance. A new code widens every existing row, so
    // each row keeps one slot per code.
    if (c == src.codes.end()) {
      src.codes.push_back(code);
      for (auto& r : src.rows) r.texts.resize(src.codes.size());
    }
    // rowOf maps an id to its row, so lines of one id in different languages fill the same row. A
    // second text for the same id and code fails.
    auto [it, added] = rowOf.try_emplace(id, src.rows.size());
    if (added) src.rows.push_back({id, std::vector<std::optional<std::string>>(src.codes.size())});
    auto& slot = src.rows[it->second].texts[l];
    if (slot) fail("text defined twice");
    slot = std::move(value);
  }
  return src;
}

}  // namespace tarvio::core
