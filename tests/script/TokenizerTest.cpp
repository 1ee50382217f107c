/*
 * Tests the script tokenizer with the Tokens helper, which opens a text, pulls tokens until End
 * and writes each one as its code plus its text or numeric value, ending with the error code and
 * the position where tokenizing failed. The cases cover number and hex literals, string escapes,
 * comments, operators, keywords in any case, byte-order marks and non-UTF-8 bytes, Include of
 * files and parameters, enciphered sources, identifier checks against parameters and constants,
 * and the error text table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "TempDir.h"
#include "core/Errors.h"
#include "core/TextCipher.h"
#include "script/Tokenizer.h"

namespace tarvio::script {
namespace {

// The tokens of a text as "code" or "code:text" for identifiers and strings
// and "3:value" for numbers; an error ends the list with "E<code>@line:col".
std::string Tokens(const std::string& text, std::vector<TValue> params = {}, std::vector<std::string> names = {}) {
  // Parameter values go in with OpenText and their names are set afterwards, and only when names
  // are given.
  TScriptTokenizer t;
  t.OpenText(text, std::move(params));
  if (!names.empty()) t.SetParams(names);
  std::string out;
  try {
    for (int tok = t.NextToken(); tok != Tok::End; tok = t.NextToken()) {
      if (!out.empty()) out += ' ';
      out += std::to_string(tok);
      if (tok == Tok::Ident || tok == Tok::String) out += ":" + t.TokenText();
      if (tok == Tok::Number) out += ":" + FormatFloat(t.TokenValue());
    }
  } catch (const core::EQXError& e) {
    // The position is read after the throw, so it reports where the tokenizer stopped, as line and
    // column.
    const auto p = t.GetTextPosition();
    out += (out.empty() ? "" : " ") + std::string("E") + std::to_string(e.ErrorCode()) + "@" +
           std::to_string(p.Line) + ":" + std::to_string(p.Column);
  }
  return out;
}

// A number followed by letters or "(" is error 2 at its start, while "12)" is fine. $FFFFFFFF
// wraps to -1 in 32 bits, and more than eight hex digits give -3. \x takes at most two hex digits,
// so "\x4a2" ends in a plain 2; an unknown escape keeps its letter, \n becomes CRLF, and a
// backslash before a newline joins the lines. An unclosed comment ends the input without an error.
// Columns count characters: in "\"ž\" @" the @ is at column 5 although it is the sixth byte.
TEST(Tokenizer, TokensOfSmallInputs) {
  struct Case {
    const char* text;
    const char* tokens;
  } cases[] = {
      {"iF If IF If1", "105 105 105 1:If1"},
      {"body result Var", "104 113 114"},
      {"12abc", "E2@1:1"},
      {"3(", "E2@1:1"},
      {"12)", "3:12 5"},
      {"1.e5", "E2@1:1"},
      {"1. ", "E3@1:1"},
      {"1e ", "E3@1:1"},
      {"1e+5 1E5 1.5 2e-1", "3:100000 3:100000 3:1.5 3:0.2"},
      {"1e999", "E3@1:1"},
      {"$ff $FFFFFFFF $7fffffff", "3:255 3:-1 3:2147483647"},
      {"x $1G", "1:x E2@1:5"},
      {"$123456789", "E-3@1:1"},
      {"$", "E-3@1:1"},
      {"\"\\x41\\x4a2\"", "2:AJ2"},
      {"\"a\\xq\"", "2:aq"},
      {"\"\\q\\\\\\\"\"", "2:q\\\""},
      {"\"a\\tb\"", "2:a\tb"},
      {"\"a\\nb\"", "2:a\r\nb"},
      {"\"ab\\\ncd\"", "2:abcd"},
      {"\"abc", "E1@1:1"},
      {"\"abc\\", "E1@1:1"},
      {"/* c */ x", "1:x"},
      {"x // y\nz", "1:x 1:z"},
      {"/* open\n x", ""},
      {"/* a *\n/ x */ y", "1:y"},
      {"( ) = ; , <> != < > <= >= . ? : ! + - | * / % & ^ [ ]",
       "4 5 6 7 8 50 50 51 52 53 54 55 56 57 58 59 60 61 62 63 64 65 66 67 68"},
      {"a#", "1:a E2@1:2"},
      {"x\r\ny", "1:x 1:y"},
      {"\n\n  @", "E2@3:3"},
      {"ž @", "E2@1:1"},
      {"\"ž\" @", "2:ž E2@1:5"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.text), c.tokens) << c.text;
}

TEST(Tokenizer, NumbersIgnoreTheLocale) {
  // The old name is copied because the next setlocale call may overwrite the string it returned.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = old ? old : "C";
  // The checks run only when one of these locales is installed, both of which use a decimal comma;
  // the saved locale is restored in any case.
  if (std::setlocale(LC_NUMERIC, "cs_CZ.UTF-8") || std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
    EXPECT_EQ(Tokens("1.5"), "3:1.5");
    EXPECT_EQ(FormatFloat(0.1), "0.1");
  }
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(Tokenizer, EveryKeywordIsFoundInAnyCase) {
  TScriptTokenizer t;
  // Every code in the keyword range needs text, is found in upper and lower case, and stops being
  // a keyword once a letter is added.
  for (int code = Tok::FirstKeyword; code <= Tok::LastKeyword; ++code) {
    std::string word(KeywordText(code));
    ASSERT_FALSE(word.empty());
    EXPECT_EQ(t.LookupKeyword(word), code) << word;
    std::string lower = word;
    for (auto& c : lower) c = char(std::tolower(c));
    EXPECT_EQ(t.LookupKeyword(lower), code) << lower;
    EXPECT_EQ(t.LookupKeyword(word + "X"), Tok::Ident);
  }
  EXPECT_EQ(KeywordText(Tok::INPUTBOX), "INPUTBOX");  // the last of the language's own; ours follow
  EXPECT_EQ(KeywordText(Tok::LastKeyword), "DBQUOTE");
  EXPECT_EQ(KeywordText(Tok::FirstBuiltin), "CONNECT");
}

TEST(Tokenizer, EncodingsAndLineEnds) {
  // The UTF-16 little-endian and big-endian inputs and the UTF-8 input each start with their
  // byte-order mark, and all give the same tokens as plain text.
  const std::string utf16le = std::string("\xFF\xFE", 2) + std::string("x\0 \0=\0 \0\"\0~\x01\"\0\r\0\n\0y\0", 20);
  EXPECT_EQ(Tokens(utf16le), "1:x 6 2:ž 1:y");
  const std::string utf16be = std::string("\xFE\xFF", 2) + std::string("\0x\0\n\0y", 6);
  EXPECT_EQ(Tokens(utf16be), "1:x 1:y");
  EXPECT_EQ(Tokens("\xEF\xBB\xBFx\ny"), "1:x 1:y");
  // Bytes that are not UTF-8 are read as the Central European code page.
  EXPECT_EQ(Tokens("\"\xE9\x9E\xE8\""), "2:éžč");
  // So are overlong sequences and encoded surrogates: no malformed UTF-8
  // gets into a script's strings.
  EXPECT_EQ(Tokens("\"\xC0\xAF\""), "2:ŔŻ");
  EXPECT_EQ(Tokens("\"\xED\xA0\x80\""), "2:í\u00A0€");
}

TEST(Tokenizer, IncludeFollowsFilesAndParameters) {
  test::TTempDir dir;
  dir.Write("inc/a.qxs", "b c");
  // The quoted path is relative to the including file's folder, and "Include p" takes its path
  // from parameter p's value.
  const std::string main = dir.Write("main.qxs", "x Include \"inc/a.qxs\" y Include p z");
  TScriptTokenizer t;
  t.OpenFile(main, {TValue::Str(dir / "inc/a.qxs")});
  t.SetParams({"p"});
  std::string out;
  for (int tok = t.NextToken(); tok != Tok::End; tok = t.NextToken()) out += t.TokenText() + " ";
  EXPECT_EQ(out, "x b c y b c z ");

  TScriptTokenizer missing;
  missing.OpenText("Include \"" + (dir / "nope.qxs") + "\"", {});
  try {
    missing.NextToken();
    FAIL();
  } catch (const core::EQXError& e) {
    // A missing include file gives error -2, with the file name in the message.
    EXPECT_EQ(e.ErrorCode(), -2);
    EXPECT_NE(std::string(e.what()).find("Unable to open script file \"" + (dir / "nope.qxs") + "\"; "),
              std::string::npos);
  }
  // A file that includes itself stops at the nesting limit.
  const std::string self = dir.Write("self.qxs", "Include \"self.qxs\"");
  TScriptTokenizer loop;
  loop.OpenFile(self, {});
  try {
    loop.NextToken();
    FAIL();
  } catch (const core::EQXError& e) {
    EXPECT_EQ(e.ErrorCode(), kErrIncludeTooDeep);
  }
}

TEST(Tokenizer, EncipheredSourcesAreDeciphered) {
  test::TTempDir dir;
  // A .qxsc file is deciphered on open, so the tokens come back as plain words.
  const std::string path = dir.Write("s.qxsc", core::FuncDefsCipher().Encipher("alpha beta"));
  TScriptTokenizer t;
  t.OpenFile(path, {});
  t.NextToken();
  EXPECT_EQ(t.TokenText(), "alpha");
  t.NextToken();
  EXPECT_EQ(t.TokenText(), "beta");
}

TEST(Tokenizer, CheckIdentifierAgainstParametersAndConstants) {
  TScriptTokenizer t;
  t.OpenText("", {TValue::Int(1), TValue::Int(2), TValue::Int(3)});
  t.SetParams({"a", "b", "c"});
  t.AddConstant("k", TValue::Int(7));
  auto code = [&](const char* name, bool declaring) {
    try {
      t.CheckIdentifier(name, declaring);
      return 0;
    } catch (const core::EQXError& e) {
      return e.ErrorCode();
    }
  };
  // Parameter names match in any case: declaring one gives 16 and using one gives 18; for
  // constants the codes are 17 and 19.
  EXPECT_EQ(code("B", true), 16);
  EXPECT_EQ(code("b", false), 18);
  EXPECT_EQ(code("K", true), 17);
  EXPECT_EQ(code("k", false), 19);
  EXPECT_EQ(code("other", true), 0);
  TValue v;
  // TryGetParam also finds constants, again in any case.
  ASSERT_TRUE(t.TryGetParam("K", v));
  EXPECT_EQ(v.AsInt(), 7);
  // Parameter indexes count from zero, so index 1 is the second value, 2.
  EXPECT_EQ(t.GetParamValue(1).AsInt(), 2);
}

TEST(Tokenizer, ErrorTextsAreTheTablesTexts) {
  for (const auto& [code, text] : ErrorTable()) EXPECT_EQ(ErrorCodeText(code), text);
  EXPECT_EQ(ErrorCodeText(519), "DO expoected");
  EXPECT_EQ(ErrorCodeText(-2), "Unable to open script file \"%s\"; %s");
  // A code that is not in the table gets a generic text with its number.
  EXPECT_EQ(ErrorCodeText(777), "Script error 777");
}

}  // namespace
}  // namespace tarvio::script
