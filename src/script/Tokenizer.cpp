/*
 * Turns script source into tokens for the compiler: a file or text is decoded to UTF-8 with CR
 * bytes dropped, then NextToken walks it line by line, skipping blanks and comments and scanning
 * numbers, hex literals, strings, symbols and keywords. Keywords are found case-insensitively
 * through a byte hash whose buckets the constructor builds once. INCLUDE is handled inside
 * NextToken by stacking the current file and resuming it when the included one ends, so callers
 * see one stream. Parameters and constants share one name list, parameters first. LookAhead peeks
 * one token and restores the position through Mark and Reset.
 */
#include "script/Tokenizer.h"
#include "core/Utf8.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/TextCipher.h"
#include "platform/Files.h"
#include "script/detail/Errors.h"

namespace tarvio::script {

using core::AppendUtf8;

namespace {

// Entry k is the text of token code FirstKeyword + k, so this order must match the token
// enumeration.
constexpr const char* kKeywords[] = {
    "PARAMETERS", "INCLUDE", "CONST", "FUNCTION", "BODY", "IF", "THEN", "ELSE", "CASE", "OF",
    "WHILE", "DO", "UNTIL", "RESULT", "VAR",
    "CONNECT", "DISCONNECT", "SENDCOMMAND", "CONNECTQX", "QXUPLOAD", "SHOWINFO", "SHOWWARNING",
    "SHOWERROR", "YESNO", "LOG", "TOSTRING", "TONUMBER", "SHOWHTML", "SHOWURL", "BLANKUI",
    "GETURIBASE", "GETURIPARAM", "LEFTSTR", "RIGHTSTR", "MIDSTR", "HEXTOFLOAT", "HEXTOINT",
    "FLOATTOHEX", "INTTOHEX", "GETDISPLAY", "GETCHANNELVALUE", "GETRSVALUE", "GETADDRESS", "POS",
    "LENGTH", "BEGINWAIT", "ENDWAIT", "GETSYSDATESTR", "GETSYSTIMESTR", "SAVEPARAM", "LOADPARAM",
    "SETWINDOW", "SLEEP", "DBCONNECT", "DBDISCONNECT", "DBSELECT", "PARSESTRING", "SIN", "COS",
    "TAN", "COT", "ARCSIN", "ARCCOS", "ARCTAN", "ARCCOT", "EXP", "LN", "SQR", "SQRT", "POWER",
    "RANDOM", "GETPEAK", "CREATEARRAY", "LOWBOUND", "HIGHBOUND", "DBUPDATE", "DBRESULT", "HALT",
    "BREAK", "INC", "DEC", "FILEOPEN", "FILECLOSE", "WRITELN", "READLN", "DELETEFILE",
    "GETFILENAME", "CONNECTGPIB", "GETCOMPUTERNAME", "CONNECTADVANTECH", "RECEIVE", "WRITEBYTE",
    "READBYTE", "GETBITSTATE", "GETSAMPLE", "SAVESHAREDVAR", "LOADSHAREDVAR", "INPUTBOX",
    "LASTRESULT", "DEVICECLEAR", "SERIALPOLL", "SETTERMINATION", "DBQUOTE",
};
static_assert(std::size(kKeywords) == Tok::LastKeyword - Tok::FirstKeyword + 1);

// Compile error codes and messages; ErrorFmt or ErrorFmt2 fill each %s, and code -2 takes two, the
// file name and the reason.
const std::vector<std::pair<int, const char*>> kErrors = {
    {-2, "Unable to open script file \"%s\"; %s"},
    {-1, "NULL report object"},
    {0, "OK"},
    {1, "Unterminated string"},
    {2, "Unexpected character"},
    {3, "Incorrect number"},
    {4, "Left parenthesis expected"},
    {5, "Right parenthesis expected"},
    {6, "Sign of equality expected"},
    {7, "Identifier expected"},
    {8, "String value expected"},
    {9, "Numeric value expected"},
    {10, "Colon (:) expected"},
    {11, "Period (.) expected"},
    {12, "Syntax error"},
    {13, "Left bracket ([) expected"},
    {14, "Right bracket (]) expected"},
    {15, "Unknown identifier '%s'"},
    {16, "Identifier '%s' is already used for a script parameter"},
    {17, "Identifier '%s' is already used for a constant"},
    {18, "Parameter '%s' cannot be used here"},
    {19, "Constant '%s' cannot be used here"},
    {20, "Parameters must be declared at the beginning of the script"},
    {21, "Parameters already declared"},
    {22, "Cannot declare function with name '%s'. Global variable with name '%s' already declared"},
    {kErrIncludeTooDeep, "Include files are nested too deeply"},
    {kErrNestingTooDeep, "Statements or expressions are nested too deeply"},
    {500, "Top-level keyword expected"},
    {501, "Name or left parenthesis expected"},
    {502, "Constants and functions must be defined before the 'Body' section"},
    {503, "Body already defined"},
    {504, "Invalid parameter"},
    {505, "Value or right parenthesis expected"},
    {506, "Attribute name or right parenthesis expected"},
    {507, "Attribute name not recognized in this block"},
    {508, "Attribute value expected"},
    {509, "Boolean value expected"},
    {510, "Statement expected"},
    {511, "Invalid stop-bits value"},
    {512, "Invalid device mode value"},
    {513, "Invalid device address"},
    {514, "Sign of equality or a period expected"},
    {515, "Method expected"},
    {516, "Function does not return a value"},
    {517, "THEN expected"},
    {518, "OF expected"},
    {519, "DO expoected"},
    {520, "UNTIL expected"},
    {521, "Identifier '%s' is already used for a function name"},
    {522, "Assignment to function name '%s' is not allowed here"},
    {523, "Text below the report body is not allowed"},
    {524, "Global variable declaration not allowed in or after 'Body' section"},
};

// Runs f with flag set, clearing it afterwards even when f raises.
template <class F>
int WithFlag(bool& flag, F&& f) {
  // The guard clears the flag on return and during unwinding, so an error raised inside the call
  // never leaves it set.
  flag = true;
  struct TClear {
    bool& flag;
    ~TClear() { flag = false; }
  } clear{flag};
  return f();
}

bool IsHex(char c) { return core::HexDigit(c) >= 0; }
// Only ASCII letters and underscore form names; a byte of 0x80 or above goes to ScanSymbol and is
// error 2.
bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Windows-1250 (Central European), the code page of sources written on
// the systems this language comes from: characters of the bytes 80..FF.
constexpr uint16_t kCp1250[128] = {
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021, 0x0088, 0x2030, 0x0160, 0x2039, 0x015A,
    0x0164, 0x017D, 0x0179, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122,
    0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, 0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6,
    0x00A7, 0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B, 0x00B0, 0x00B1, 0x02DB, 0x0142,
    0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C, 0x0154,
    0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7, 0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD,
    0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7, 0x0158, 0x016E, 0x00DA,
    0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF, 0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4,
    0x0151, 0x00F6, 0x00F7, 0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9};

// Converts the bytes of a source to UTF-8 by its byte-order mark: FF FE is
// UTF-16 little-endian, FE FF big-endian, EF BB BF UTF-8; without a mark
// the text is the system code page: UTF-8 when the bytes are valid UTF-8,
// else Windows-1250.
std::string ToUtf8(std::string bytes) {
  auto u = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 3 && u(0) == 0xEF && u(1) == 0xBB && u(2) == 0xBF) return bytes.substr(3);
  if (bytes.size() >= 2 && ((u(0) == 0xFF && u(1) == 0xFE) || (u(0) == 0xFE && u(1) == 0xFF))) {
    const bool le = u(0) == 0xFF;
    std::string out;
    out.reserve(bytes.size());
    // Reads whole 16-bit units after the mark; an odd trailing byte is left out.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      uint32_t w = le ? (u(i) | (u(i + 1) << 8)) : ((u(i) << 8) | u(i + 1));
      // A high surrogate followed by a low one makes one code point, e.g. D83D DE00 gives 0x10000
      // + (0x3D << 10) + 0x200 = 0x1F600.
      if (w >= 0xD800 && w < 0xDC00 && i + 3 < bytes.size()) {
        const uint32_t w2 = le ? (u(i + 2) | (u(i + 3) << 8)) : ((u(i + 2) << 8) | u(i + 3));
        if (w2 >= 0xDC00 && w2 < 0xE000) {
          w = 0x10000 + ((w - 0xD800) << 10) + (w2 - 0xDC00);
          i += 2;
        }
      }
      AppendUtf8(out, w);
    }
    return out;
  }
  // Without a mark, valid UTF-8 is kept; otherwise each byte is mapped, ASCII as itself and 80..FF
  // through the table.
  if (core::IsValidUtf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (unsigned char c : bytes) AppendUtf8(out, c < 0x80 ? c : kCp1250[c - 0x80]);
  return out;
}

// A CR byte is no line break and no text: every one is dropped, whether it
// ends a CR LF or stands alone (inside a string literal too).
std::string WithoutCR(std::string text) {
  if (text.find('\r') != std::string::npos) std::erase(text, '\r');
  return text;
}

// The last path part's extension with its dot, lower-cased: "lib/Run.QXSC" gives ".qxsc", while
// "dir.x/run" gives an empty string.
std::string LowerExt(const std::string& name) {
  const auto dot = name.find_last_of('.');
  const auto slash = name.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string e = name.substr(dot);
  for (auto& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

}  // namespace

std::string_view KeywordText(int code) {
  if (code < Tok::FirstKeyword || code > Tok::LastKeyword) return {};
  return kKeywords[code - Tok::FirstKeyword];
}

const std::vector<std::pair<int, const char*>>& ErrorTable() { return kErrors; }

std::string ErrorCodeText(int code) {
  for (const auto& [c, t] : kErrors)
    if (c == code) return t;
  // Codes without a table entry still get a message, e.g. 999 gives "Script error 999".
  return "Script error " + std::to_string(code);
}

TScriptTokenizer::TScriptTokenizer() {
  // Letters weigh 1..26 in either case and '_' 31, so the hash ignores case; digits weigh their
  // character codes.
  for (int c = 'A'; c <= 'Z'; ++c) weights_[c] = weights_[c + 32] = uint8_t(c - 'A' + 1);
  weights_['_'] = 31;
  for (int c = '0'; c <= '9'; ++c) weights_[c] = uint8_t(c);
  // Bytes that end a number cleanly; a letter, '(' or '.' after digits is not among them and is
  // judged by ScanNumber.
  for (int c = 0; c <= 0x20; ++c) terminators_[c] = true;
  for (char c : std::string_view("!$%&)*+,-/:;<=>?|]^")) terminators_[static_cast<unsigned char>(c)] = true;

  // Each entry packs the hash in the top byte, then the token code, a 1 and a kind (1 before
  // FirstBuiltin, else 2), so sorting groups entries by hash.
  for (int code = Tok::FirstKeyword; code <= Tok::LastKeyword; ++code) {
    const uint32_t kind = code < Tok::FirstBuiltin ? 1 : 2;
    index_.push_back(uint32_t(KeywordHash(KeywordText(code))) << 24 | uint32_t(code) << 16 | 1u << 8 | kind);
  }
  std::sort(index_.begin(), index_.end());
  // Each bucket holds its hash's first sorted position in the high byte and its entry count in the
  // low byte.
  for (size_t i = 0; i < index_.size(); ++i) {
    const uint8_t h = uint8_t(index_[i] >> 24);
    if ((buckets_[h] & 0xFF) == 0) buckets_[h] = uint16_t(i << 8);
    buckets_[h] = uint16_t(buckets_[h] + 1);
  }
}

// The byte sum of the weights, e.g. "IF" and "if" both give 9 + 6 = 15.
uint8_t TScriptTokenizer::KeywordHash(std::string_view text) const {
  unsigned sum = 0;
  for (unsigned char c : text) sum += weights_[c];
  return uint8_t(sum & 0xFF);
}

// Compares only the entries sharing the text's hash, ignoring case; a match with none of them is
// an identifier.
int TScriptTokenizer::LookupKeyword(std::string_view text) const {
  const uint16_t b = buckets_[KeywordHash(text)];
  const size_t first = b >> 8, count = b & 0xFF;
  for (size_t i = first; i < first + count; ++i) {
    const int code = int((index_[i] >> 16) & 0xFF);
    if (core::SameText(KeywordText(code), text)) return code;
  }
  return Tok::Ident;
}

void TScriptTokenizer::Error(int code) const {
  throw core::EQXError(ErrorCodeText(code), 2, code);
}

void TScriptTokenizer::ErrorFmt(int code, const std::string& arg) const {
  throw core::EQXError(detail::FormatMsg(ErrorCodeText(code), arg), 2, code);
}

// The second %s is searched only after the inserted first argument, so a %s inside a1 is never
// filled.
void TScriptTokenizer::ErrorFmt2(int code, const std::string& a1, const std::string& a2) const {
  std::string t = ErrorCodeText(code);
  const auto p1 = t.find("%s");
  if (p1 != std::string::npos) {
    t.replace(p1, 2, a1);
    const auto p2 = t.find("%s", p1 + a1.size());
    if (p2 != std::string::npos) t.replace(p2, 2, a2);
  }
  throw core::EQXError(t, 2, code);
}

void TScriptTokenizer::LoadSource(TContext& c, const std::string& name) {
  std::string resolved = name;
  // A name starting with a slash or backslash or having a drive colon is used as given; any other
  // is taken relative to the current file's folder, empty for text.
  if (!name.empty() && name[0] != '/' && name[0] != '\\' && !(name.size() > 1 && name[1] == ':'))
    resolved = cur_.directory + name;
  std::string error;
  auto bytes = platform::ReadWholeFile(resolved, &error);
  // The message names the file as written; an empty reason becomes the system text for a missing
  // file.
  if (!bytes) ErrorFmt2(-2, name, error.empty() ? std::strerror(ENOENT) : error);
  // Enciphered sources are deciphered whole with the definitions' cipher.
  if (LowerExt(resolved) == ".qxsc") *bytes = core::FuncDefsCipher().Decipher(*bytes);
  // The target is reset only after resolving, because for OpenFile it is cur_ itself and its
  // folder is read above.
  c = TContext{};
  c.fileName = resolved;
  const auto slash = resolved.find_last_of('/');
  c.directory = slash == std::string::npos ? std::string() : resolved.substr(0, slash + 1);
  c.text = WithoutCR(ToUtf8(std::move(*bytes)));
}

// Forgets every file, include, name and comment state; tokenLine_ -1 makes GetTextPosition report
// column -1 until a token is read.
void TScriptTokenizer::Restart(std::vector<TValue> paramValues) {
  stack_.clear();
  cur_ = TContext{};
  paramNames_.clear();
  paramValues_ = std::move(paramValues);
  paramCount_ = 0;
  inComment_ = false;
  lookingAhead_ = readingIncludeName_ = false;
  token_ = Tok::End;
  tokenLine_ = -1;
}

void TScriptTokenizer::OpenFile(const std::string& fileName, std::vector<TValue> paramValues) {
  Restart(std::move(paramValues));
  LoadSource(cur_, fileName);
}

void TScriptTokenizer::OpenText(std::string_view text, std::vector<TValue> paramValues) {
  Restart(std::move(paramValues));
  cur_.text = WithoutCR(ToUtf8(std::string(text)));
}

void TScriptTokenizer::CloseSource() {
  stack_.clear();
  cur_ = TContext{};
}

// Moves to the next line of the current source only, false at its end; lineText views c.text.
bool TScriptTokenizer::ReadLine() {
  auto& c = cur_;
  if (c.next >= c.text.size()) return false;
  c.linePos = c.next;
  const char* base = c.text.data() + c.next;
  const void* nl = std::memchr(base, '\n', c.text.size() - c.next);
  size_t len = nl ? size_t(static_cast<const char*>(nl) - base) : c.text.size() - c.next;
  c.next += len + (nl ? 1 : 0);
  c.lineText = std::string_view(base, len);
  ++c.line;
  c.column = 0;
  return true;
}

TTextPosition TScriptTokenizer::GetTextPosition() const {
  TTextPosition p;
  p.FileName = cur_.fileName;
  p.Line = tokenLine_;
  if (tokenLine_ < 0) {
    p.Column = -1;
  } else {
    const auto prefix = cur_.lineText.substr(0, std::min(tokenColumn_, cur_.lineText.size()));
    // Column is 1-based and counts, through Utf8Length, the text before the token rather than its
    // bytes.
    p.Column = int32_t(Utf8Length(prefix)) + 1;
  }
  return p;
}

int TScriptTokenizer::NextToken() {
  for (;;) {
    auto& c = cur_;
    const std::string_view line = c.lineText;
    // At a line's end the next line is read; at a file's end the including file resumes, and only
    // the outermost source's end gives End.
    if (c.column >= line.size()) {
      if (!ReadLine()) {
        if (!stack_.empty()) {
          // A look-ahead returns End rather than pop, so Reset never has to restore another file.
          if (lookingAhead_) return token_ = Tok::End;  // the look-ahead stays in its file
          PopInclude();
          continue;
        }
        tokenLine_ = c.line;
        tokenColumn_ = c.lineText.size();
        tokenText_.clear();
        return token_ = Tok::End;
      }
      continue;
    }
    if (inComment_) {
      const size_t star = line.find('*', c.column);
      if (star == std::string_view::npos || star + 1 >= line.size()) {
        c.column = line.size();
        continue;
      }
      if (line[star + 1] == '/') {
        inComment_ = false;
        c.column = star + 2;
      } else {
        c.column = star + 1;
      }
      continue;
    }
    size_t i = c.column;
    while (i < line.size() && static_cast<unsigned char>(line[i]) <= 32) ++i;
    c.column = i;
    if (i >= line.size()) continue;
    if (line[i] == '/' && i + 1 < line.size()) {
      if (line[i + 1] == '/') {
        c.column = line.size();
        continue;
      }
      if (line[i + 1] == '*') {
        inComment_ = true;
        c.column = i + 2;
        continue;
      }
    }
    tokenLine_ = c.line;
    tokenColumn_ = i;
    const unsigned char ch = line[i];
    if (IsDigit(ch)) {
      ScanNumber();
      return token_ = Tok::Number;
    }
    int tok;
    if (IsLetter(ch)) {
      size_t j = i + 1;
      while (j < line.size() && (IsLetter(line[j]) || IsDigit(line[j]))) ++j;
      tokenText_.assign(line.substr(i, j - i));
      c.column = j;
      tok = LookupKeyword(tokenText_);
    } else {
      tok = ScanSymbol();
    }
    if (tok == Tok::INCLUDE) {
      // An INCLUDE is not looked into ahead, and its name is a plain name or
      // text, not another INCLUDE.
      if (lookingAhead_) return token_ = tok;
      if (readingIncludeName_) Error(8);
      const int t = WithFlag(readingIncludeName_, [this] { return NextToken(); });
      std::string name;
      // An identifier must name a parameter or constant, whose display text becomes the file name;
      // any other token is error 8.
      if (t == Tok::Ident) {
        const int p = FindParam(tokenText_);
        if (p < 0) Error(8);
        name = DisplayText(GetParamValue(p));
      } else if (t == Tok::String) {
        name = tokenText_;
      } else {
        Error(8);
      }
      // Continuing returns the included file's first token; the including file resumes after the
      // name.
      PushInclude(name);
      continue;  // on in the included text, without a deeper call per INCLUDE
    }
    return token_ = tok;
  }
}

void TScriptTokenizer::PushInclude(const std::string& name) {
  // Loading before pushing means a failed load or too deep a nesting leaves the current position
  // intact.
  if (stack_.size() >= size_t(kMaxIncludeDepth)) Error(kErrIncludeTooDeep);
  TContext next;
  LoadSource(next, name);
  stack_.push_back(std::move(cur_));
  cur_ = std::move(next);
  inComment_ = false;
}

void TScriptTokenizer::PopInclude() {
  cur_ = std::move(stack_.back());
  stack_.pop_back();
  inComment_ = false;
}

// States: 0 start, 1 integer digits, 2 after the point, 3 fraction digits, 4 after e, 5 after its
// sign, 6 exponent digits; only 1, 3 and 6 end a number, e.g. "1.5e-3" passes 1,2,3,4,5,6 and
// gives 0.0015, while "1." stops in 2 and is error 3.
void TScriptTokenizer::ScanNumber() {
  auto& c = cur_;
  const std::string_view line = c.lineText;
  const size_t start = c.column;
  size_t i = start;
  int state = 0;
  for (; i < line.size(); ++i) {
    const unsigned char ch = line[i];
    // Tested before the terminators, because '+' and '-' are among them and would end "2e-3" after
    // the e.
    if (state == 4 && (ch == '+' || ch == '-')) {
      state = 5;
      continue;
    }
    if (terminators_[ch]) break;
    const bool digit = IsDigit(ch);
    if (digit) {
      state = state == 0 || state == 1 ? 1 : state == 2 || state == 3 ? 3 : 6;
    } else if (ch == '.' && state == 1) {
      state = 2;
    } else if ((ch == 'e' || ch == 'E') && (state == 1 || state == 3)) {
      state = 4;
    } else {
      // A character no state accepts, such as the a of "12ab" or the second point of "1.2.3", is
      // error 2 there.
      c.column = i;
      Error(2);
    }
  }
  c.column = i;
  tokenText_.assign(line.substr(start, i - start));
  if (state != 1 && state != 3 && state != 6) Error(3);
  auto r = std::from_chars(tokenText_.data(), tokenText_.data() + tokenText_.size(), tokenValue_);
  if (r.ec != std::errc()) Error(3);
}

int TScriptTokenizer::ScanSymbol() {
  auto& c = cur_;
  const std::string_view line = c.lineText;
  const size_t i = c.column;
  const char ch = line[i];
  const char nx = i + 1 < line.size() ? line[i + 1] : '\0';
  c.column = i + 1;
  switch (ch) {
    case '(': return Tok::LParen;
    case ')': return Tok::RParen;
    case '=': return Tok::Equal;
    case ';': return Tok::Semicolon;
    case ',': return Tok::Comma;
    case '.': return Tok::Period;
    case '?': return Tok::Question;
    case ':': return Tok::Colon;
    case '+': return Tok::Plus;
    case '-': return Tok::Minus;
    case '|': return Tok::Bar;
    case '*': return Tok::Star;
    case '/': return Tok::Slash;
    case '%': return Tok::Percent;
    case '&': return Tok::Amp;
    case '^': return Tok::Caret;
    case '[': return Tok::LBracket;
    case ']': return Tok::RBracket;
    // Two-character operators are taken whole; "!=" and "<>" both give NotEqual, and "==" is two
    // Equal tokens.
    case '!':
      if (nx == '=') { c.column = i + 2; return Tok::NotEqual; }
      return Tok::Bang;
    case '<':
      if (nx == '=') { c.column = i + 2; return Tok::LessEq; }
      if (nx == '>') { c.column = i + 2; return Tok::NotEqual; }
      return Tok::Less;
    case '>':
      if (nx == '=') { c.column = i + 2; return Tok::GreaterEq; }
      return Tok::Greater;
    case '"': ScanString(); return Tok::String;
    case '$': ScanHex(); return Tok::Number;
    default: c.column = i; Error(2);
  }
}

// Reads from just after the opening quote; CR bytes were dropped at load, so escapes are the only
// way to put CR into a string.
void TScriptTokenizer::ScanString() {
  tokenText_.clear();
  for (;;) {
    auto& c = cur_;
    const std::string_view line = c.lineText;
    size_t i = c.column;
    for (;;) {
      if (i >= line.size()) Error(1);
      const char ch = line[i];
      if (ch == '"') {
        c.column = i + 1;
        return;
      }
      if (ch != '\\') {
        // Copy the run up to the next quote or backslash at once.
        size_t j = i + 1;
        while (j < line.size() && line[j] != '"' && line[j] != '\\') ++j;
        tokenText_.append(line.substr(i, j - i));
        i = j;
        continue;
      }
      if (i + 1 >= line.size()) break;  // a backslash at the end joins the next line
      const char e = line[i + 1];
      i += 2;
      switch (e) {
        // A backslash with n gives CR LF, with r a CR and with t a tab, in either case.
        case 'n': case 'N': tokenText_ += "\r\n"; break;
        case 'r': case 'R': tokenText_ += '\r'; break;
        case 't': case 'T': tokenText_ += '\t'; break;
        // x takes one or two hex digits, at most 0xFF, appended as that code point; with no digit
        // it adds nothing.
        case 'x': case 'X':
          if (i < line.size() && IsHex(line[i])) {
            int v = core::HexDigit(line[i++]);
            if (i < line.size() && IsHex(line[i])) v = v * 16 + core::HexDigit(line[i++]);
            AppendUtf8(tokenText_, uint32_t(v));
          }
          break;
        default: tokenText_ += e;
      }
    }
    // A string still open at the end of its file is error 1; the include stack is not consulted.
    if (!ReadLine()) Error(1);
  }
}

void TScriptTokenizer::ScanHex() {
  auto& c = cur_;
  const std::string_view line = c.lineText;
  const size_t start = c.column;  // after '$'
  size_t i = start;
  uint64_t v = 0;
  bool overflow = false;
  while (i < line.size() && IsHex(line[i])) {
    v = v * 16 + uint64_t(core::HexDigit(line[i]));
    // Past 32 bits the value is cut back and marked, so more than eight significant digits fail
    // with code -3.
    if (v > 0xFFFFFFFFull) overflow = true, v &= 0xFFFFFFFFull;
    ++i;
  }
  // A letter or digit right after the hex digits, such as the G of "$1G", is error 2 reported at
  // that character.
  if (i < line.size() && (IsLetter(line[i]) || IsDigit(line[i]))) {
    c.column = i;
    tokenColumn_ = i;
    Error(2);
  }
  c.column = i;
  tokenText_.assign(line.substr(start - 1, i - start + 1));
  // The system's integer conversion error, reported with code -3.
  if (i == start || overflow)
    throw core::EQXError("'" + tokenText_ + "' is not a valid integer value", 2, -3);
  // The 32 bits are read as signed: "$FFFFFFFF" gives -1 and "$7FFFFFFF" 2147483647.
  tokenValue_ = double(static_cast<int32_t>(static_cast<uint32_t>(v)));
}

TScriptTokenizer::TMark TScriptTokenizer::Mark() const {
  return TMark{stack_.size(), cur_.next, cur_.column, cur_.linePos, cur_.line, cur_.lineText, inComment_,
               token_, tokenText_, tokenValue_, tokenLine_, tokenColumn_};
}

// Returns the code of the following token and restores the position; an INCLUDE comes back as a
// keyword without being opened.
int TScriptTokenizer::LookAhead() {
  const TMark mark = Mark();
  const int next = WithFlag(lookingAhead_, [this] { return NextToken(); });
  Reset(mark);
  return next;
}

void TScriptTokenizer::Reset(const TMark& k) {
  // The look-ahead never leaves its file, so the saved line is still there.
  cur_.next = k.next;
  cur_.column = k.column;
  cur_.linePos = k.linePos;
  cur_.line = k.line;
  cur_.lineText = k.lineText;
  inComment_ = k.inComment;
  token_ = k.token;
  tokenText_ = k.tokenText;
  tokenValue_ = k.tokenValue;
  tokenLine_ = k.tokenLine;
  tokenColumn_ = k.tokenColumn;
}

// ---- parameters and constants ----

int TScriptTokenizer::FindParam(std::string_view name) const {
  // Case-insensitive, parameters before constants, so an index below paramCount_ is a parameter.
  for (size_t i = 0; i < paramNames_.size(); ++i)
    if (core::SameText(paramNames_[i], name)) return int(i);
  return -1;
}

TValue TScriptTokenizer::GetParamValue(int index) const {
  if (index < 0 || size_t(index) >= paramValues_.size()) return TValue();
  return paramValues_[size_t(index)];
}

bool TScriptTokenizer::TryGetParam(std::string_view name, TValue& out) const {
  const int i = FindParam(name);
  if (i < 0) return false;
  out = GetParamValue(i);
  return true;
}

void TScriptTokenizer::AddConstant(const std::string& name, TValue value) {
  // Values are cut or padded to the names' count first so the constant's value shares its name's
  // index.
  paramValues_.resize(paramNames_.size());
  paramNames_.push_back(name);
  paramValues_.push_back(std::move(value));
}

void TScriptTokenizer::SetParams(const std::vector<std::string>& names) {
  // Values pair with names by position: three values and two names drop the third.
  paramCount_ = int(names.size());
  paramValues_.resize(names.size());  // missing values stay unassigned
  paramNames_ = names;
}

void TScriptTokenizer::CheckIdentifier(const std::string& name, bool declaring) {
  const int i = FindParam(name);
  if (i < 0) return;
  // Parameters give error 16 when redeclared and 18 when used here; constants 17 and 19.
  if (i < paramCount_) ErrorFmt(declaring ? 16 : 18, name);
  ErrorFmt(declaring ? 17 : 19, name);
}

// Reads names from the next token to the closing parenthesis, leaving the token after it current;
// a trailing separator is allowed, two in a row are error 7.
std::vector<std::string> TScriptTokenizer::ParseIdentList(bool check, std::string_view separators) {
  std::vector<std::string> names;
  NextToken();
  while (token_ != Tok::RParen) {
    if (token_ != Tok::Ident) Error(7);
    if (check) CheckIdentifier(tokenText_, false);
    names.push_back(tokenText_);
    NextToken();
    if ((token_ == Tok::Semicolon && separators.find(';') != std::string_view::npos) ||
        (token_ == Tok::Comma && separators.find(',') != std::string_view::npos))
      NextToken();
    else if (token_ != Tok::RParen)
      Error(5);
  }
  NextToken();
  return names;
}

}  // namespace tarvio::script
