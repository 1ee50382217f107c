/*
 * Holds the maker's and the user's function definitions as deciphered text and hands them to
 * programs. Load reads both files and runs the globally set check on the maker text. A bad maker
 * file is reported to the user, and a damaged user file is set aside. SetUserDefinitions checks
 * new user text and writes it. Every change raises version_, and ApplyFunctionDefinitions compares
 * it with the version a program last took, so definitions are removed and re-added only after a
 * change.
 */
#include "config/FuncDefs.h"

#include <filesystem>
#include <mutex>

#include "config/DbText.h"
#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/TextCipher.h"
#include "core/UserInterface.h"
#include "core/Utf8.h"
#include "platform/Files.h"

namespace tarvio::config {

namespace {

// Guards gCheck only. CurrentCheck returns a copy, so the check itself runs without the lock held.
std::mutex gCheckMutex;
TDefsCheck gCheck;

TDefsCheck CurrentCheck() {
  std::lock_guard lock(gCheckMutex);
  return gCheck;
}

constexpr const char* kMakerDefsError =
    "An error encountered while loading the producer's function definitions. (See log for details.)\n"
    "You should reinstall the Tarvio application. If the problem persists after reinstallation, contact the "
    "producer to resolve this problem.";

}  // namespace

std::string DecipherDefinitions(std::string_view bytes, const std::string& fileName, bool makerFile) {
  std::string text = core::FuncDefsCipher().Decipher(bytes);
  // The first control character names the line where the damage begins.
  int line = 1;
  // Tab, CR and FF are the only control characters allowed. line counts the LF breaks seen so far,
  // so the error names the line of the first bad byte.
  for (unsigned char c : text) {
    if (c == '\n') ++line;
    else if (c < 0x20 && c != '\t' && c != '\r' && c != '\f')
      throw core::EQXError(fileName + ", line " + std::to_string(line) +
                           ": the deciphered definitions are not text (the file is damaged)");
  }
  // Only the maker file must end with a line break, and an empty maker text passes this test.
  if (makerFile && !text.empty() && text.back() != '\n')
    throw core::EQXError(fileName + ", line " + std::to_string(line) +
                         ": the deciphered definitions do not end with a line break (the file is damaged)");
  // The byte-order mark is dropped before the UTF-8 test. Text that is not UTF-8 is then read in
  // the legacy code page.
  std::string body = text.substr(0, 3) == "\xEF\xBB\xBF" ? text.substr(3) : text;
  if (!core::IsValidUtf8(body)) {
    auto converted = LegacyToUtf8(body);
    if (!converted)
      throw core::EQXError(fileName + ": the deciphered definitions are not text (the file is damaged)");
    return *converted;
  }
  return body;
}

std::string EncipherDefinitions(std::string_view text) { return core::FuncDefsCipher().Encipher(text); }

void TQxsFuncDb::SetCheck(TDefsCheck check) {
  std::lock_guard lock(gCheckMutex);
  gCheck = std::move(check);
}

void TQxsFuncDb::Load(const std::string& makerPath, const std::string& userPath) {
  // Both texts are cleared first, so a file that is missing or fails to load leaves no text, and
  // ApplyFunctionDefinitions skips that text.
  makerText_.reset();
  userText_.reset();
  std::error_code ec;
  // The error-code overload of exists does not throw; when it fails, the file counts as absent.
  if (std::filesystem::exists(makerPath, ec)) {
    try {
      std::string reason;
      auto bytes = platform::ReadWholeFile(makerPath, &reason);
      if (!bytes) throw core::EQXError(makerPath + ": " + reason);
      std::string text = DecipherDefinitions(*bytes, makerPath, true);
      if (const TDefsCheck check = CurrentCheck())
        if (auto err = check(text, makerPath))
          throw core::EQXError(makerPath + ", line " + std::to_string(err->Line) + ", column " +
                               std::to_string(err->Column) + ": " + err->Message);
      makerText_ = std::move(text);
    } catch (const core::EQXError& e) {
      core::Log(core::ReplaceControlChars(e.what()), core::LogKind::Error);
      core::UI().ShowError(kMakerDefsError);
    }
  }
  if (std::filesystem::exists(userPath, ec)) {
    std::string reason;
    if (auto bytes = platform::ReadWholeFile(userPath, &reason)) {
      try {
        userText_ = DecipherDefinitions(*bytes, userPath, false);
      } catch (const core::EQXError& e) {
        // The user's only copy: keep it before new definitions are written.
        const auto aside = platform::KeepDamagedAside(userPath, &reason);
        core::Log(core::ReplaceControlChars(e.what()) + "; " +
                      (aside ? "the file is kept as " + *aside : "it could not be kept aside (" + reason + ")"),
                  core::LogKind::Error);
      }
    } else {
      core::Log(core::ReplaceControlChars(userPath + ": " + reason), core::LogKind::Error);
    }
  }
  // A new version on every load, so programs holding the old one take the new texts.
  ++version_;
}

void TQxsFuncDb::EnsureLoaded() {
  // version_ is 0 only before the first Load, and every Load raises it.
  if (version_ == 0)
    Load(core::App().AppFolder + kFuncDefsFileName, core::App().DataFolder + kFuncDefsFileName);
}

std::optional<TDefsError> TQxsFuncDb::SetUserDefinitions(const std::string& text, const std::string& userPath) {
  if (const TDefsCheck check = CurrentCheck())
    if (auto err = check(text, userPath)) return err;
  std::string reason;
  if (!platform::WriteFileAtomic(userPath, EncipherDefinitions(text), &reason))
    return TDefsError{userPath + ": " + reason, 0, 0};
  userText_ = text;
  ++version_;
  return std::nullopt;
}

bool TQxsFuncDb::ApplyFunctionDefinitions(TDefsTarget& program, bool showErrors) {
  EnsureLoaded();
  if (program.DefinitionsVersion() == version_) return true;
  program.RemoveDefinitions();
  // The maker's definitions go in before the user's. On an error the version is not recorded, so
  // the next call removes everything and tries again.
  for (const bool maker : {true, false}) {
    const std::optional<std::string>& text = maker ? makerText_ : userText_;
    if (!text) continue;
    if (auto err = program.AddDefinitions(*text, maker)) {
      const std::string message = std::string(maker ? "Producer's" : "User's") +
                                  " function definitions, line " + std::to_string(err->Line) + ", column " +
                                  std::to_string(err->Column) + ": " + err->Message;
      core::Log(core::ReplaceControlChars(message), core::LogKind::Error);
      if (showErrors) core::UI().ShowError(message);
      return false;
    }
  }
  program.SetDefinitionsVersion(version_);
  return true;
}

TQxsFuncDb& FuncDefs() {
  // A function-local static, built once on first use; C++11 makes that initialisation thread-safe.
  static TQxsFuncDb db;
  return db;
}

}  // namespace tarvio::config
