// Pages of the host's browser view (SHOWHTML, SHOWURL, BLANKUI) and the
// reading of the URIs their links give back (GETURIBASE, GETURIPARAM).
#include <cctype>
#include <filesystem>

#include "core/Text.h"
#include "core/Utf8.h"
#include "script/statements/Statements.h"

namespace tarvio::script::statements {

namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && core::SameText(s.substr(0, prefix.size()), prefix);
}

// "file://" and a relative path: the path is taken from the script's folder.
std::string ResolveFileUrl(const std::string& text, const std::string& scriptFolder) {
  if (!StartsWithNoCase(text, "file://") && !StartsWithNoCase(text, "file:\\\\")) return text;
  const std::string rest = text.substr(7);
  const size_t q = rest.find('?');
  const std::string path = rest.substr(0, q);
  const std::string query = q == std::string::npos ? std::string() : rest.substr(q);
  if (path.empty() || path.front() == '/' || path.front() == '\\') return text;
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(scriptFolder) / path, ec);
  if (ec) return text;
  return "file://" + full.lexically_normal().string() + query;
}

bool NameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// "<:Name>" becomes the text of the parameter, constant or variable of that
// name; anything else stays as written.
std::string FillPlaceholders(TCall& call, const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t p = text.find("<:", i);
    if (p == std::string::npos) break;
    out.append(text, i, p - i);
    size_t e = p + 2;
    // A name must start with a letter or underscore, end at '>' and be known to LookupName. With
    // Count = 3, "n=<:Count>!" gives "n=3!", while "<:Nope>" or "<:x" stays as written.
    if (e < text.size() && NameStart(text[e])) {
      while (e < text.size() && NameChar(text[e])) ++e;
      TValue v;
      if (e < text.size() && text[e] == '>' && call.LookupName(text.substr(p + 2, e - p - 2), v)) {
        AppendDisplayText(out, v);
        i = e + 1;
        continue;
      }
    }
    // Scanning resumes just after this "<:", so later placeholders are still found.
    out += "<:";
    i = p + 2;
  }
  out.append(text, i, std::string::npos);
  return out;
}

void Show(TCall& call, TPage page) {
  IScriptFront* front = call.Context().front;
  // Reached only after ShowsPages has found a front; the page's answer becomes the result through
  // PageAnswerValue.
  call.Result() = PageAnswerValue(front->ShowPage(page, call.StopFlag()));
}

bool ShowsPages(TCall& call) {
  IScriptFront* front = call.Context().front;
  return front && front->ShowsPages();
}

void ShowPageOf(TCall& call, TPage::EMode mode) {
  // Without a front that shows pages the statement does nothing, and the result stays as it was.
  if (!ShowsPages(call)) return;
  TPage page;
  page.mode = mode;
  page.text = core::Trimmed(call.Text(0));
  page.noWait = (call.Int(1, "Flags", 0) & 1) != 0;
  if (mode == TPage::EMode::Url) page.text = ResolveFileUrl(page.text, call.ScriptFolder());
  // Placeholders are filled after the file URL is resolved, so a filled value plays no part in
  // deciding whether the path is relative.
  page.text = FillPlaceholders(call, page.text);
  Show(call, std::move(page));
}

void ShowHtml(TCall& call) { ShowPageOf(call, TPage::EMode::Html); }
void ShowUrl(TCall& call) { ShowPageOf(call, TPage::EMode::Url); }
void BlankUi(TCall& call) {
  if (!ShowsPages(call)) return;
  TPage page;
  page.noWait = true;
  Show(call, std::move(page));
}

int Hex(char c) { return core::HexDigit(c); }

// Percent-escaped bytes: UTF-8 sequences as they are, any other byte read
// as a Latin-1 character.
void AppendBytes(std::string& out, const std::string& bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const size_t start = i;
    // Bytes C3 A9 form a valid sequence and are copied. A lone E9 is read as U+00E9 and written as
    // C3 A9, so %C3%A9 and %E9 both give é.
    if (core::DecodeUtf8(bytes, i) >= 0) {
      out.append(bytes, start, i - start);
    } else {
      core::AppendUtf8(out, static_cast<unsigned char>(bytes[i]));
      ++i;
    }
  }
}

// "%uXXXX" at s[at]: the four digits' value.
bool PercentU(std::string_view s, size_t at, uint32_t& v) {
  // OR with 0x20 lets %U match as well as %u.
  if (at + 6 > s.size() || s[at] != '%' || (s[at + 1] | 0x20) != 'u') return false;
  v = 0;
  for (size_t k = at + 2; k < at + 6; ++k) {
    if (Hex(s[k]) < 0) return false;
    v = v << 4 | uint32_t(Hex(s[k]));
  }
  return true;
}

std::string UrlDecode(std::string_view s) {
  std::string out, bytes;
  // Pending %XX bytes are flushed only before a piece of another kind, so the bytes of one UTF-8
  // character are decoded together.
  for (size_t i = 0; i < s.size();) {
    uint32_t cp, lo;
    if (PercentU(s, i, cp)) {
      AppendBytes(out, bytes);
      bytes.clear();
      i += 6;
      // A pair of surrogates is one character; a lone one is not text.
      if (cp >= 0xD800 && cp < 0xDC00 && PercentU(s, i, lo) && lo >= 0xDC00 && lo < 0xE000) {
        // %uD83D%uDE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        i += 6;
      }
      if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
      core::AppendUtf8(out, cp);
      continue;
    }
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      bytes += char(Hex(s[i + 1]) << 4 | Hex(s[i + 2]));
      i += 3;
      continue;
    }
    // A '%' without two hex digits after it is kept as it is; '+' becomes a space.
    AppendBytes(out, bytes);
    bytes.clear();
    out += s[i] == '+' ? ' ' : s[i];
    ++i;
  }
  AppendBytes(out, bytes);
  return out;
}

void UriBase(TCall& call) {
  const std::string text = call.Text(0);
  call.Result() = TValue::Str(text.substr(0, text.find('?')));
}

void UriParam(TCall& call) {
  const std::string text = call.Text(0);
  const size_t q = text.find('?');
  // With no query, or nothing after '?', the result is the base rather than an empty value.
  if (q == std::string::npos || q + 1 == text.size()) {
    call.Result() = TValue::Str(text.substr(0, q));
    return;
  }
  const std::string name = core::Trimmed(call.Text(1));
  std::string value;
  if (!name.empty()) {
    const std::string_view query = std::string_view(text).substr(q + 1);
    size_t start = 0;
    // Pieces between '&' are checked in order and the first whose name matches case-insensitively
    // wins. A stop request ends the search with an empty value.
    while (start <= query.size() && !call.Stopped()) {
      const size_t amp = query.find('&', start);
      const std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      const size_t eq = piece.find('=');
      if (core::SameText(piece.substr(0, eq), name)) {
        // A piece without '=' matches by itself and gives an empty value. For page?Mode=a%20b&x=1,
        // the name mode gives "a b".
        if (eq != std::string_view::npos) value = UrlDecode(piece.substr(eq + 1));
        break;
      }
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
  }
  call.Result() = TValue::Str(std::move(value));
}

const TStatementReg kRows[] = {
    {"SHOWHTML", ShowHtml},     {"SHOWURL", ShowUrl},         {"BLANKUI", BlankUi},
    {"GETURIBASE", UriBase},    {"GETURIPARAM", UriParam},
};

}  // namespace

TValue PageAnswerValue(const std::string& answer) {
  // A "value:" prefix in any case is dropped. The text counts as a number only with no space at
  // either end: "Value:42" gives 42, "value: 42" the text " 42".
  std::string text = StartsWithNoCase(answer, "value:") ? answer.substr(6) : answer;
  TValue v;
  if (!text.empty() && text.front() != ' ' && text.back() != ' ' && ParseNumber(text, v)) return v;
  return TValue::Str(std::move(text));
}

void RegisterPages(THost& host) { host.Register(kRows); }

}  // namespace tarvio::script::statements
