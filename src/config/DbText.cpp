/*
 * Turns the bytes of shipped database files into UTF-8 lines and columns, and reports damaged
 * lines. DecodeDbText drops a UTF-8 byte-order mark, refuses UTF-16 marks, keeps valid UTF-8 as it
 * is and otherwise converts from the legacy code page through iconv. DbLines decodes, splits the
 * text with SplitLines and requires at least one line after the header. DbLineWarning logs each
 * damaged line and ReportDamagedLines shows the user one summary of them. FoldCase lowers lookup
 * keys so that comparisons ignore case.
 */
#include "config/DbText.h"
#include "core/Log.h"
#include "core/Text.h"
#include "core/UserInterface.h"
#include "core/Utf8.h"
#include "platform/Files.h"

#include <iconv.h>

#include <cerrno>

namespace tarvio::config {

using core::AppendUtf8;
using core::IsValidUtf8;

namespace {

// Converts through iconv into a 1024-byte buffer that is emptied on each pass. E2BIG only means
// the buffer is full, so the output so far is appended and the loop goes on. Any other failure,
// such as a byte with no character in the target, discards the whole result. The input is copied
// because iconv needs a non-const pointer.
std::optional<std::string> Convert(std::string_view bytes, const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::string in(bytes);
  char* inPtr = in.data();
  size_t inLeft = in.size();
  char buffer[1024];
  bool ok = true;
  while (inLeft > 0) {
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    const size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    out.append(buffer, static_cast<size_t>(outPtr - buffer));
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      ok = false;
      break;
    }
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

// Lowers one code point by range. ASCII and Latin-1 capitals add 32, with 0xD7 left out. In Latin
// Extended-A, capitals on even code points set the low bit (0x100 → 0x101) and capitals on odd
// ones add 1 (0x139 → 0x13A). Cyrillic capitals add 32 (0x410 → 0x430) or 80 (0x400 → 0x450).
int32_t Lower(int32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 32;
  if ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) return cp | 1;
  if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) return (cp & 1) ? cp + 1 : cp;
  if (cp == 0x178) return 0xFF;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  return cp;
}

}  // namespace

std::optional<std::string> LegacyToUtf8(std::string_view bytes) { return Convert(bytes, "UTF-8", kLegacyCodePage); }

std::optional<std::string> Utf8ToLegacy(std::string_view text) { return Convert(text, kLegacyCodePage, "UTF-8"); }

std::optional<std::string> DecodeDbText(std::string_view bytes, std::string* error) {
  // The mark is tested first, so a marked file that is not valid UTF-8 is refused instead of being
  // read in the legacy code page.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    bytes.remove_prefix(3);
    if (IsValidUtf8(bytes)) return std::string(bytes);
    if (error) *error = "the file begins with a UTF-8 byte-order mark but is not valid UTF-8";
    return std::nullopt;
  }
  if (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF") {
    if (error) *error = "UTF-16 text is not supported; save the file as UTF-8";
    return std::nullopt;
  }
  // Plain ASCII is valid UTF-8, so the legacy conversion is tried only when some bytes do not form
  // UTF-8.
  if (IsValidUtf8(bytes)) return std::string(bytes);
  if (auto text = LegacyToUtf8(bytes)) return text;
  if (error) *error = std::string("the text is neither UTF-8 nor in the code page ") + kLegacyCodePage;
  return std::nullopt;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  // Example: "a\r\n\nb" gives "a", "" and "b". "a\n" gives only "a", because the loop stops once
  // pos reaches the end.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    pos = end + 1;
  }
  return lines;
}

std::vector<std::string> SplitValueColumns(std::string_view line) {
  std::vector<std::string> columns;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return columns;
  std::string_view value = line.substr(eq + 1);
  // Example: "k= 1 ; x;" gives "1", "x" and "". The last find returns npos and substr(0, npos)
  // takes the rest, so a trailing ";" yields an empty last column.
  while (true) {
    const size_t semi = value.find(';');
    columns.push_back(core::Trimmed(value.substr(0, semi)));
    if (semi == std::string_view::npos) break;
    value.remove_prefix(semi + 1);
  }
  return columns;
}

std::string FoldCase(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const size_t start = i;
    const int32_t cp = core::DecodeUtf8(utf8, i);
    // Database texts are decoded before they are folded; a lookup key
    // typed by the user may not be UTF-8, and its stray bytes are kept as
    // they are so that the rest of the key still folds.
    if (cp < 0) {
      // A stray byte is copied and skipping it by one byte lets the decoder resynchronise on the
      // next one.
      out += utf8[start];
      i = start + 1;
      continue;
    }
    AppendUtf8(out, Lower(cp));
  }
  return out;
}

std::optional<std::string> ReadDbFile(const std::string& path, std::string* error) {
  std::string reason;
  auto bytes = platform::ReadWholeFile(path, &reason);
  if (!bytes && error) *error = path + ": " + reason;
  return bytes;
}

std::string DbLineWarning(const std::string& fileName, size_t lineNumber, const std::string& what) {
  std::string text = fileName + ", line " + std::to_string(lineNumber) + ": " + what;
  core::Log(core::ReplaceControlChars(text), core::LogKind::Warning);
  return text;
}

void ReportDamagedLines(const std::string& path, const std::vector<std::string>& warnings) {
  if (warnings.empty()) return;
  std::string text = path + ": " + std::to_string(warnings.size()) +
                     (warnings.size() == 1 ? " damaged line" : " damaged lines") +
                     ", the rest of the file is used (see the log). The first:\n" + warnings.front();
  core::UI().ShowWarning(text);
}

std::optional<std::vector<std::string>> DbLines(std::string_view bytes, const std::string& fileName,
                                                size_t headerLines, std::string* error) {
  std::string reason;
  auto text = DecodeDbText(bytes, &reason);
  if (!text) {
    if (error) *error = fileName + ": " + reason;
    return std::nullopt;
  }
  std::vector<std::string> lines = SplitLines(*text);
  // A file holding only its header (lines.size() == headerLines) is refused as well, because at
  // least one data line must follow.
  if (lines.size() <= headerLines) {
    if (error)
      *error = fileName + ": the file has " + std::to_string(lines.size()) + " lines; a header of " +
               std::to_string(headerLines) + " lines followed by data lines is expected";
    return std::nullopt;
  }
  return lines;
}

}  // namespace tarvio::config
