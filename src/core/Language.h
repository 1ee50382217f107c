// Reader of the binary language file "Tarvio.lng".
//
// Layout (little-endian): a 24-byte header ("LF", language count at 8, extra
// record count at 12, text count at 16); 180-byte language records with the
// code as a short string at byte 129; 264-byte extra records; the text index
// of (id, unused, one offset per language) sorted by id; texts as a 16-bit
// count of UTF-16 code units followed by the units.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvio::core {

class ELanguageFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TLanguageFile {
 public:
  // Reads the header, the language codes and the text index, validating every
  // count and offset against the file size. Raises ELanguageFile.
  void Open(const std::string& fileName);
  bool IsOpen() const { return !fileName_.empty(); }
  const std::string& FileName() const { return fileName_; }

  const std::vector<std::string>& Codes() const { return codes_; }

  // Selects a language by code; false (previous texts stay) when absent.
  // Texts missing in it come from "ENG", or from the first language.
  bool Select(const std::string& code);
  const std::string& Selected() const { return selected_; }

  // The text in UTF-8, read from the file on each lookup.
  std::optional<std::string> Find(uint32_t id) const;

 private:
  struct Entry {
    uint32_t id;
    uint32_t offset;
  };
  std::string fileName_;
  uint64_t fileSize_ = 0;
  std::string content_;  // the whole file: small, and immune to changes under us
  std::vector<std::string> codes_;
  // index_[i] = id followed by one offset per language
  std::vector<uint32_t> index_;
  size_t textCount_ = 0;
  std::vector<Entry> table_;
  std::string selected_;
};

// Writes a language file from (id, per-language texts) rows; used by the
// build tool and by tests. Texts are UTF-8; an empty optional is missing.
struct TLanguageSource {
  std::vector<std::string> codes;
  struct Row {
    uint32_t id;
    std::vector<std::optional<std::string>> texts;  // one per code
  };
  std::vector<Row> rows;
};
std::string BuildLanguageFile(const TLanguageSource& source);

// Parses the plain source: lines "ID<TAB>CODE<TAB>TEXT" (ID in hex with 0x),
// '#' comments, "\n" and "\t" escapes in TEXT. Raises ELanguageFile with the
// line number on a malformed line.
TLanguageSource ParseLanguageSource(const std::string& text);

}  // namespace tarvio::core
