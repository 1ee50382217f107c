// The program image of an Intel HEX firmware file: 64 KiB filled with 0xFF,
// the data records written into it, the frames the bootloaders send, and
// the second-phase data (text tables annotated in the file, also after its
// end record) with the command stream that programs them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvio::firmware {

constexpr uint32_t kImageSize = 0x10000;  // addresses 0x0000 to 0xFFFF
constexpr uint32_t kFrameSize = 128;      // bytes per bootloader frame
constexpr uint32_t kFrameCount = kImageSize / kFrameSize;
// The largest file worth reading: a full image in one-byte records is about
// 1 MB of text; the rest is room for the second-phase annotations.
constexpr size_t kMaxHexFileBytes = size_t(8) << 20;
// Second-phase data: 8-character pieces, 128 per page, pages numbered by
// two hexadecimal digits. Page headers run from "~99F00" to "~99FFD": the
// headers of pages FE and FF would read as the end and page-close commands,
// and a page 100 has three digits. A full last page opens one more header,
// so the data hold at most one piece less than 254 pages.
constexpr size_t kPhase2PieceChars = 8;
constexpr size_t kPhase2PiecesPerPage = 128;
constexpr size_t kPhase2MaxPages = 254;
constexpr size_t kPhase2MaxChars = (kPhase2MaxPages * kPhase2PiecesPerPage - 1) * kPhase2PieceChars;

// Why a file was refused.
enum class THexFault : uint8_t {
  None,
  ShortLine,       // fewer characters than the record needs, or no ':'
  NotHex,          // a character of the record is not a hexadecimal digit
  Checksum,        // the record's bytes do not sum to 0
  RecordType,      // a record type other than data (0) and end (1)
  BeyondImage,     // a data byte above address 0xFFFF
  NoEndRecord,     // the file ended before its end record
  TooLarge,        // far more text than any image needs
  Phase2TooLong,   // more second-phase data than the pages 00 to FD hold
  FileMissing,
  Unreadable,
};

class THexImage {
 public:
  THexImage() { image_.fill(0xFF); }

  // Parses the text of a HEX file. Everything is checked before the image
  // counts as loaded: on failure Loaded() is false, ErrorLine() names the
  // line (from 1) and the image must not be used.
  bool Load(std::string_view text);
  // Reads and parses a file (no log, no messages).
  bool LoadFile(const std::string& fileName);

  bool Loaded() const { return loaded_; }
  const std::array<uint8_t, kImageSize>& Bytes() const { return image_; }
  // Highest frame that received data (0 when none).
  uint32_t MaxFrame() const { return maxFrame_; }
  // Data bytes counted over the data records (a byte written twice counts twice).
  uint32_t Total() const { return total_; }
  // The image bytes of frame n (n <= MaxFrame()).
  std::string_view Frame(uint32_t n) const {
    return {reinterpret_cast<const char*>(image_.data()) + n * kFrameSize, kFrameSize};
  }
  // The address ranges that received data, merged, as [first, last].
  std::vector<std::pair<uint32_t, uint32_t>> Ranges() const;
  // CRC-32 (the zlib polynomial) of frames 0 to MaxFrame(), as the
  // bootloader holds them after programming.
  uint32_t FramesCrc32() const;

  // The failure: kind, line (from 1) and the texts.
  THexFault Fault() const { return fault_; }
  int ErrorLine() const { return errorLine_; }
  // "Error in hex file, line: %d" (the text the user sees).
  std::string ErrorText() const;
  // What was wrong with the line, for the log and the command line.
  const std::string& ErrorDetail() const { return errorDetail_; }
  // "Program size: " + Total + " bytes".
  std::string SizeText() const;

  // Second phase: the three section lists, their concatenation and the
  // command stream (empty when there are no data).
  const std::vector<std::string>& Phase2List(int section) const { return lists_[section]; }
  std::string Phase2Text() const;
  std::vector<std::string> Phase2Commands() const;

 private:
  bool Fail(THexFault fault, int line, std::string detail);
  bool ParseRecord(std::string_view line, int lineNumber, bool& end);
  void ScanAnnotations(std::string_view text);

  std::string buffer_;  // the text of the last file read (kept for the next load)
  std::array<uint8_t, kImageSize> image_;
  std::array<uint64_t, kImageSize / 64> written_{};  // one bit per address that received data
  uint32_t maxFrame_ = 0;
  uint32_t total_ = 0;
  bool loaded_ = false;
  THexFault fault_ = THexFault::None;
  int errorLine_ = 0;
  std::string errorDetail_;
  std::vector<std::string> lists_[3];
  int section_ = -1;     // the list annotations go to (-1 before any marker)
  size_t phase2Chars_ = 0;
};

// The command stream of second-phase data S: the page header "~99F00",
// "~99f" + each 8-character piece (the last padded with '0'), after every
// 128 pieces "~99FFF" and the next page header, "~99FFF" after a page left
// unfilled, and "~99FFE" at the end. Empty S gives no commands.
std::vector<std::string> Phase2CommandsOf(std::string_view text);

// The recently chosen HEX files, most recent first, at most 20.
class THexHistory {
 public:
  static constexpr size_t kMaxNames = 20;
  // The history file "hexfiles.hst" in folder (a missing file is an empty
  // history; blank lines are skipped).
  static std::string FileIn(const std::string& folder);
  void Load(const std::string& fileName);
  // Written atomically; false with the reason in error.
  bool Save(const std::string& fileName, std::string* error = nullptr) const;
  // An existing name moves to the top; a new one goes to the top and the
  // oldest drops out when the history is full.
  void Add(const std::string& name);
  const std::vector<std::string>& Names() const { return names_; }

 private:
  std::vector<std::string> names_;
};

// LoadHexFile as the upload runs it: logs "Loading hex file NAME" (unless
// quiet), reads and parses the file, logs the outcome and writes the
// second-phase lists to "DataOut.txt" and "DataOutAfter.txt" in dataFolder
// (when it is not empty). A failure is logged, never shown here: message
// gets the image's "Error in hex file, line: %d" with the reason, or for a
// missing file "The specified hex file does not exist: %s", for the caller
// to show (on success the text for the program-size label).
bool LoadHexFile(THexImage& image, const std::string& fileName, bool quiet, const std::string& dataFolder,
                 std::string* message = nullptr);

}  // namespace tarvio::firmware
