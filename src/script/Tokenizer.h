// The script tokenizer: source lines in four encodings, comments, numbers,
// "$" hexadecimal literals, string escapes, keywords through a hash index,
// INCLUDE with a stack of saved contexts, the table of script parameters
// and constants, and the lexical error codes with their texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "script/Value.h"

namespace tarvio::script {

struct TTextPosition {
  std::string FileName;
  int32_t Line = -1;    // 1-based
  int32_t Column = -1;  // 1-based, in characters
};

// Token codes: the symbols, then the keywords (reserved words from
// PARAMETERS, built-in statements from CONNECT), in the order of the
// keyword table.
namespace Tok {
enum : int {
  End = 0, Ident = 1, String = 2, Number = 3, LParen = 4, RParen = 5, Equal = 6, Semicolon = 7, Comma = 8,
  NotEqual = 50, Less = 51, Greater = 52, LessEq = 53, GreaterEq = 54, Period = 55, Question = 56, Colon = 57,
  Bang = 58, Plus = 59, Minus = 60, Bar = 61, Star = 62, Slash = 63, Percent = 64, Amp = 65, Caret = 66,
  LBracket = 67, RBracket = 68,
};
enum : int {
  PARAMETERS = 100, INCLUDE, CONST, FUNCTION, BODY, IF, THEN, ELSE, CASE, OF, WHILE, DO, UNTIL, RESULT, VAR,
  CONNECT, DISCONNECT, SENDCOMMAND, CONNECTQX, QXUPLOAD, SHOWINFO, SHOWWARNING, SHOWERROR, YESNO, LOG,
  TOSTRING, TONUMBER, SHOWHTML, SHOWURL, BLANKUI, GETURIBASE, GETURIPARAM, LEFTSTR, RIGHTSTR, MIDSTR,
  HEXTOFLOAT, HEXTOINT, FLOATTOHEX, INTTOHEX, GETDISPLAY, GETCHANNELVALUE, GETRSVALUE, GETADDRESS, POS,
  LENGTH, BEGINWAIT, ENDWAIT, GETSYSDATESTR, GETSYSTIMESTR, SAVEPARAM, LOADPARAM, SETWINDOW, SLEEP,
  DBCONNECT, DBDISCONNECT, DBSELECT, PARSESTRING, SIN, COS, TAN, COT, ARCSIN, ARCCOS, ARCTAN, ARCCOT, EXP,
  LN, SQR, SQRT, POWER, RANDOM, GETPEAK, CREATEARRAY, LOWBOUND, HIGHBOUND, DBUPDATE, DBRESULT, HALT, BREAK,
  INC, DEC, FILEOPEN, FILECLOSE, WRITELN, READLN, DELETEFILE, GETFILENAME, CONNECTGPIB, GETCOMPUTERNAME,
  CONNECTADVANTECH, RECEIVE, WRITEBYTE, READBYTE, GETBITSTATE, GETSAMPLE, SAVESHAREDVAR, LOADSHAREDVAR,
  INPUTBOX,
  // Our own additions, after the keywords every script knows.
  LASTRESULT, DEVICECLEAR, SERIALPOLL, SETTERMINATION, DBQUOTE,
  FirstKeyword = PARAMETERS, FirstBuiltin = CONNECT, LastKeyword = DBQUOTE,
};
static_assert(VAR == 114 && CONNECT == 115 && TOSTRING == 125 && CREATEARRAY == 172 && INPUTBOX == 197);
}  // namespace Tok

// The keyword text of a code in FirstKeyword..LastKeyword (capitals), else empty.
std::string_view KeywordText(int code);

// The message text of an error code: the lexical codes -2..22, the
// compiler codes 500..524 and our own limits; other codes give
// "Script error <code>".
std::string ErrorCodeText(int code);
// Every (code, text) row of the message tables, for tests and listings.
const std::vector<std::pair<int, const char*>>& ErrorTable();

// Error codes of our own (nesting limits that keep a hostile script from
// overflowing the stack).
constexpr int kErrIncludeTooDeep = 25;
constexpr int kErrNestingTooDeep = 26;
constexpr int kMaxIncludeDepth = 32;

// Raised for every compile error: the code, its message, the position.
struct ECompileError {
  int code;
  std::string message;
};

class TScriptTokenizer {
 public:
  TScriptTokenizer();
  virtual ~TScriptTokenizer() = default;

  // Opens a file (".qxsc" files are deciphered) or a text. paramValues are
  // the values of the script parameters, aligned by SetParams.
  void OpenFile(const std::string& fileName, std::vector<TValue> paramValues);
  void OpenText(std::string_view text, std::vector<TValue> paramValues);
  void CloseSource();

  int NextToken();
  int Token() const { return token_; }
  const std::string& TokenText() const { return tokenText_; }
  double TokenValue() const { return tokenValue_; }
  // Position of the current token (file, line, column in characters).
  TTextPosition GetTextPosition() const;
  int32_t TokenLine() const { return tokenLine_; }

  // Parameters and constants.
  int FindParam(std::string_view name) const;
  TValue GetParamValue(int index) const;
  bool TryGetParam(std::string_view name, TValue& out) const;
  void AddConstant(const std::string& name, TValue value);
  void SetParams(const std::vector<std::string>& names);
  int ParamCount() const { return paramCount_; }
  // Rejects a name that is already a script parameter or constant.
  virtual void CheckIdentifier(const std::string& name, bool declaring);
  // Parses identifiers up to ")" (the current token is "(").
  std::vector<std::string> ParseIdentList(bool check, std::string_view separators);

  [[noreturn]] void Error(int code) const;
  [[noreturn]] void ErrorFmt(int code, const std::string& arg) const;
  [[noreturn]] void ErrorFmt2(int code, const std::string& a1, const std::string& a2) const;

  // The token after the current one, which stays current. The look-ahead
  // does not leave the current file: at its end, or at an INCLUDE, it gives
  // End or INCLUDE.
  int LookAhead();

  // The keyword hash of a text: the sum of the character weights modulo 256.
  uint8_t KeywordHash(std::string_view text) const;
  // The keyword code of a text, or Tok::Ident.
  int LookupKeyword(std::string_view text) const;

 private:
  struct TContext {
    std::string fileName;
    std::string directory;  // with trailing '/'
    std::string text;       // the whole source, as UTF-8
    size_t next = 0;        // offset of the next line in text
    int32_t line = 0;       // lines read so far
    size_t column = 0;      // 0-based byte index of the next character in lineText
    size_t linePos = 0;     // offset at which the current line began
    std::string_view lineText;
  };
  bool ReadLine();
  void LoadSource(TContext& c, const std::string& name);
  // Forgets any source and the parameters, ready for a new one.
  void Restart(std::vector<TValue> paramValues);
  void PushInclude(const std::string& name);
  void PopInclude();
  void ScanNumber();
  int ScanSymbol();
  void ScanString();
  void ScanHex();
  // A saved reading position for one token of look-ahead.
  struct TMark {
    size_t depth, next, column, linePos;
    int32_t line;
    std::string_view lineText;
    bool inComment;
    int token;
    std::string tokenText;
    double tokenValue;
    int32_t tokenLine;
    size_t tokenColumn;
  };
  TMark Mark() const;
  void Reset(const TMark& mark);

  std::vector<TContext> stack_;  // saved contexts of the including files
  TContext cur_;
  bool inComment_ = false;

  std::vector<std::string> paramNames_;
  std::vector<TValue> paramValues_;
  int paramCount_ = 0;

  std::vector<uint32_t> index_;          // hash<<24 | code<<16 | 1<<8 | kind
  std::array<uint16_t, 256> buckets_{};  // first index<<8 | count
  std::array<uint8_t, 256> weights_{};
  std::array<bool, 256> terminators_{};

  bool lookingAhead_ = false;
  bool readingIncludeName_ = false;
  int token_ = Tok::End;
  std::string tokenText_;
  double tokenValue_ = 0;
  int32_t tokenLine_ = -1;
  size_t tokenColumn_ = 0;  // 0-based byte column in the current line
};

}  // namespace tarvio::script
