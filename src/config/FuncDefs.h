// The script-function definitions "FuncDefs.qxsc": script source that
// defines extra functions for the script language, stored enciphered with
// the program's text cipher. The maker's file ships in the program folder,
// the user's lives in the data folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvio::config {

inline constexpr const char* kFuncDefsFileName = "FuncDefs.qxsc";

// A compile error of a definitions text.
struct TDefsError {
  std::string Message;
  int Line = 0;
  int Column = 0;
};

// Compiles a definitions text once to check it; nothing on success. The
// script library installs one; without it the texts are only deciphered.
using TDefsCheck = std::function<std::optional<TDefsError>(const std::string& text, const std::string& fileName)>;

// Deciphers the bytes of a definitions file and checks that the result is
// text (UTF-8 or the legacy code page, no control characters but tab, CR,
// LF and form feed). A maker's file must end with a line break, which the
// build tool guarantees, so a damaged tail shows. Raises EQXError naming
// the file and the line of the first damaged character.
std::string DecipherDefinitions(std::string_view bytes, const std::string& fileName, bool makerFile);
// The file bytes for a definitions text.
std::string EncipherDefinitions(std::string_view text);

// A script program as the definitions see it: the script library's program
// implements it, so the definitions reach every program that runs.
class TDefsTarget {
 public:
  virtual ~TDefsTarget() = default;
  // The definitions version the program carries (0 none).
  virtual int32_t DefinitionsVersion() const = 0;
  virtual void SetDefinitionsVersion(int32_t version) = 0;
  // Removes the definitions the program was given before.
  virtual void RemoveDefinitions() = 0;
  // Compiles definitions into the program as the maker's or the user's.
  virtual std::optional<TDefsError> AddDefinitions(const std::string& text, bool maker) = 0;
};

class TQxsFuncDb {
 public:
  int32_t Version() const { return version_; }  // 0 = not loaded
  const std::optional<std::string>& MakerText() const { return makerText_; }
  const std::optional<std::string>& UserText() const { return userText_; }

  // Loads the maker's file (checked with the installed check) and the
  // user's file; a missing file gives no text. Problems are logged and, for
  // the maker's file, shown; the file's text is then dropped.
  void Load(const std::string& makerPath, const std::string& userPath);
  // Loads from App().AppFolder and App().DataFolder unless loaded.
  void EnsureLoaded();

  std::string GetUserDefinitions() const { return userText_.value_or(std::string()); }
  // Replaces the user's definitions: checked with the installed check, then
  // enciphered and written (atomically) to userPath. The error names the
  // compile error or the write failure.
  std::optional<TDefsError> SetUserDefinitions(const std::string& text, const std::string& userPath);

  // Gives a program the current definitions unless it has them already;
  // false when they do not compile (shown when showErrors is set).
  bool ApplyFunctionDefinitions(TDefsTarget& program, bool showErrors);

  static void SetCheck(TDefsCheck check);

 private:
  int32_t version_ = 0;
  std::optional<std::string> makerText_;
  std::optional<std::string> userText_;
};

// The program's definitions.
TQxsFuncDb& FuncDefs();

}  // namespace tarvio::config
