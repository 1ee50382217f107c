// Reading the shipped database text files: UTF-8 (with or without a
// byte-order mark) or the legacy single-byte Central European code page,
// split into lines and "key=value;value;..." columns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvio::config {

// The legacy code page of the maker's files.
inline constexpr const char* kLegacyCodePage = "CP1250";

// Converts text of the legacy code page to UTF-8; empty optional when a byte
// has no character there.
std::optional<std::string> LegacyToUtf8(std::string_view bytes);
// UTF-8 to the legacy code page; empty optional when a character has none.
std::optional<std::string> Utf8ToLegacy(std::string_view text);

// The text of a database file as UTF-8: a byte-order mark is dropped, valid
// UTF-8 is taken as it is, anything else is read in the legacy code page.
// Empty optional (and the reason) when neither fits.
std::optional<std::string> DecodeDbText(std::string_view bytes, std::string* error = nullptr);

// Lines without their CR LF or LF; a final line without a break counts.
std::vector<std::string> SplitLines(std::string_view text);

// A database file read whole; empty optional with "PATH: reason" in error.
std::optional<std::string> ReadDbFile(const std::string& path, std::string* error);
// The decoded lines of a database file that must hold data lines after a
// header of headerLines lines; empty optional with the reason (naming the
// file) in error.
std::optional<std::vector<std::string>> DbLines(std::string_view bytes, const std::string& fileName,
                                                size_t headerLines, std::string* error);

// A damaged data line: logs "FILE, line N: what" as a warning and returns it.
// Reading goes on with what the line holds.
std::string DbLineWarning(const std::string& fileName, size_t lineNumber, const std::string& what);
// Tells the user once that a database file loaded with damaged lines.
void ReportDamagedLines(const std::string& path, const std::vector<std::string>& warnings);

// The columns of a data line: the text after the first "=" split at ";",
// each trimmed (empty columns kept). Empty when the line has no "=".
std::vector<std::string> SplitValueColumns(std::string_view line);

// Case folding for lookups: ASCII, Latin-1, Latin Extended-A and Cyrillic
// capitals are lowered; other characters stay.
std::string FoldCase(std::string_view utf8);

}  // namespace tarvio::config
