/*
 * Loads an Intel-hex-style text into a 64 KiB byte image that starts as 0xFF, marking each written
 * byte in a bitmap, and collects "//0x" annotation items under section markers into three lists
 * that become the second-phase commands. LoadFile reads the file into a reusable buffer and hands
 * it to Load, which resets all state, passes each line to ParseRecord until the end record, and
 * scans lines holding '_' or '/' for annotations. Every failure goes through Fail, which records
 * the fault, line and detail and clears loaded_. Ranges, FramesCrc32 and the Phase2 methods read
 * what the last Load left. THexHistory keeps a most-recent-first list of file names without
 * duplicates, and LoadHexFile ties loading, logging and the writing of the second-phase lists
 * together.
 */
#include "firmware/HexImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/Log.h"
#include "core/Text.h"
#include "core/UserInterface.h"
#include "platform/Files.h"

namespace tarvio::firmware {

namespace {

// Hexadecimal digit values; 0xFF for every other byte. A table keeps the
// record loop to one load per character.
constexpr std::array<uint8_t, 256> kHexValue = [] {
  std::array<uint8_t, 256> t{};
  // Every entry starts as 0xFF, so any byte that is not a digit has its high nibble set, which
  // HexPair tests.
  for (auto& v : t) v = 0xFF;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = static_cast<uint8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'a' + 10);
  return t;
}();

// The byte of the two digits at p; false when one is not a digit.
inline bool HexPair(const char* p, uint8_t& value) {
  const uint8_t hi = kHexValue[static_cast<unsigned char>(p[0])];
  const uint8_t lo = kHexValue[static_cast<unsigned char>(p[1])];
  // A digit's value is 0 to 15, so a high-nibble bit in either value means a non-digit; for
  // example 'G' maps to 0xFF and fails.
  if ((hi | lo) & 0xF0) return false;
  value = static_cast<uint8_t>(hi << 4 | lo);
  return true;
}

std::string Printf(const char* format, auto... args) {
  // snprintf cuts longer output to 159 characters and always ends the buffer with a terminator.
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

// The first bad character of a record part, 1-based, for the detail text.
size_t FirstNonHex(std::string_view s, size_t from) {
  for (size_t i = from; i < s.size(); ++i)
    if (kHexValue[static_cast<unsigned char>(s[i])] == 0xFF) return i + 1;
  // When every character from 'from' onward is a digit, the part's length is returned instead.
  return s.size();
}

// Section markers, tested in this order; the last match on a line wins.
constexpr std::string_view kSectionMarkers[3] = {"E_IndexTexty:", "DATA_S:", "Public E_IndexTexty"};
// At most this many characters after "//0x" are taken for one item, before trimming.
constexpr size_t kAnnotationChars = 32;

}  // namespace

bool THexImage::Fail(THexFault fault, int line, std::string detail) {
  // Clearing loaded_ here means a failed load never leaves the image marked loaded; returning
  // false lets callers write return Fail(...).
  loaded_ = false;
  fault_ = fault;
  errorLine_ = line;
  errorDetail_ = std::move(detail);
  return false;
}

std::string THexImage::ErrorText() const { return Printf("Error in hex file, line: %d", errorLine_); }

std::string THexImage::SizeText() const { return "Program size: " + std::to_string(total_) + " bytes"; }

// ":" NN AAAA TT DD.. CC: byte count, address, type, data, checksum; the
// bytes from the count to the checksum sum to 0 modulo 256.
bool THexImage::ParseRecord(std::string_view line, int lineNumber, bool& end) {
  // The shortest record, ":00000001FF", has 11 characters: no data, just count, address, type and
  // checksum.
  if (line.size() < 11 || line[0] != ':')
    return Fail(THexFault::ShortLine, lineNumber,
                line.empty() || line[0] != ':' ? "the line does not begin with ':'"
                                               : "a record needs at least 11 characters");
  uint8_t count = 0;
  if (!HexPair(line.data() + 1, count))
    return Fail(THexFault::NotHex, lineNumber,
                Printf("character %zu is not a hexadecimal digit", FirstNonHex(line.substr(0, 3), 1)));
  // For example, count 0x10 (16 bytes) needs 2*16+11 = 43 characters; characters past that are
  // ignored.
  const size_t need = 2 * size_t(count) + 11;
  if (line.size() < need)
    return Fail(THexFault::ShortLine, lineNumber,
                Printf("%u data bytes need %zu characters, the line has %zu", count, need, line.size()));
  uint8_t head[3];
  for (size_t i = 0; i < 3; ++i)
    if (!HexPair(line.data() + 3 + 2 * i, head[i]))
      return Fail(THexFault::NotHex, lineNumber,
                  Printf("character %zu is not a hexadecimal digit", FirstNonHex(line.substr(0, need), 1)));
  // The address is big-endian: "1234" gives 0x1234.
  const uint32_t address = uint32_t(head[0]) << 8 | head[1];
  const uint8_t type = head[2];
  // The count is one byte, so 255 data bytes is the most any record can hold.
  uint8_t data[255];
  // The sum is kept in a byte, so it wraps modulo 256 as the checksum rule needs.
  uint8_t sum = static_cast<uint8_t>(count + head[0] + head[1] + type);
  const char* p = line.data() + 9;
  for (size_t i = 0; i < count; ++i, p += 2) {
    if (!HexPair(p, data[i]))
      return Fail(THexFault::NotHex, lineNumber,
                  Printf("character %zu is not a hexadecimal digit", FirstNonHex(line.substr(0, need), 1)));
    sum = static_cast<uint8_t>(sum + data[i]);
  }
  uint8_t checksum = 0;
  if (!HexPair(p, checksum))
    return Fail(THexFault::NotHex, lineNumber,
                Printf("character %zu is not a hexadecimal digit", FirstNonHex(line.substr(0, need), 1)));
  // For example, count 01, address 0000, type 00, data AA: the sum is 0xAB, so the checksum must
  // be 0x55, because 0xAB+0x55 = 0x100.
  if (static_cast<uint8_t>(sum + checksum) != 0)
    return Fail(THexFault::Checksum, lineNumber,
                Printf("record checksum %.2X, the record needs %.2X", checksum, static_cast<uint8_t>(-sum & 0xFF)));
  // total_ is what SizeText reports; it grows by the count of each record that passes the
  // checksum, the end record's included.
  total_ += count;
  if (type == 1) {
    end = true;
    return true;
  }
  if (type != 0) return Fail(THexFault::RecordType, lineNumber, Printf("unknown record type %.2X", type));
  // The sum is computed in 32 bits, so a record near the top cannot wrap round to address 0.
  if (address + count > kImageSize)
    return Fail(THexFault::BeyondImage, lineNumber,
                Printf("%u bytes at %.4X reach past the image's last address FFFF", count, address));
  // Returning here also keeps address+count-1 below from underflowing when address is 0.
  if (count == 0) return true;
  std::memcpy(image_.data() + address, data, count);
  // One bit per byte, 64 bytes per word: address 0x0041 sets bit 1 of word 1.
  for (uint32_t a = address; a < address + count; ++a) written_[a >> 6] |= uint64_t(1) << (a & 63);
  // FramesCrc32 covers frames 0 through maxFrame_, the highest frame any data record touched.
  maxFrame_ = std::max(maxFrame_, (address + count - 1) / kFrameSize);
  return true;
}

void THexImage::ScanAnnotations(std::string_view line) {
  // All three markers are tested, so when one line holds several, the later one in the array sets
  // the section.
  for (int i = 0; i < 3; ++i)
    if (line.find(kSectionMarkers[i]) != std::string_view::npos) section_ = i;
  size_t at = line.find("//0");
  // Only "//0" followed by 'x' or 'X' counts. Because at+3 then lies inside the line, at+4 is at
  // most its length and substr below cannot throw.
  while (at != std::string_view::npos && (at + 3 >= line.size() || (line[at + 3] != 'x' && line[at + 3] != 'X')))
    at = line.find("//0", at + 1);
  // Annotations met before any section marker are dropped.
  if (at == std::string_view::npos || section_ < 0) return;
  const std::string item = core::Trimmed(line.substr(at + 4, kAnnotationChars));
  // Load checks this running total of trimmed item lengths against kPhase2MaxChars after each
  // scanned line.
  phase2Chars_ += item.size();
  lists_[section_].push_back(item);
}

bool THexImage::Load(std::string_view text) {
  // Resetting every field means a reused image carries nothing over from an earlier load.
  image_.fill(0xFF);
  written_.fill(0);
  maxFrame_ = total_ = 0;
  loaded_ = false;
  fault_ = THexFault::None;
  errorLine_ = 0;
  errorDetail_.clear();
  for (auto& l : lists_) l.clear();
  section_ = -1;
  phase2Chars_ = 0;

  if (text.size() > kMaxHexFileBytes) {
    // The reported line is one past the number of newlines within the first kMaxHexFileBytes
    // bytes.
    const auto lines = std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(kMaxHexFileBytes), '\n');
    return Fail(THexFault::TooLarge, static_cast<int>(lines) + 1,
                Printf("the file has %zu bytes; no 64 KiB image needs more than %zu", text.size(), kMaxHexFileBytes));
  }
  bool end = false;
  int lineNumber = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const char* begin = text.data() + pos;
    const void* nl = std::memchr(begin, '\n', text.size() - pos);
    size_t length = nl ? static_cast<size_t>(static_cast<const char*>(nl) - begin) : text.size() - pos;
    // This handles LF and CR LF endings. A last line without a newline is still read, and a
    // trailing newline adds no empty line.
    pos += length + (nl ? 1 : 0);
    if (length > 0 && begin[length - 1] == '\r') --length;
    const std::string_view line(begin, length);
    ++lineNumber;
    // Once the end record is seen, later lines are no longer parsed as records but are still
    // scanned for annotations.
    if (!end && !ParseRecord(line, lineNumber, end)) return false;
    // Every marker holds a '_' or a '/', which no record character is.
    if (std::memchr(line.data(), '_', line.size()) || std::memchr(line.data(), '/', line.size())) {
      ScanAnnotations(line);
      if (phase2Chars_ > kPhase2MaxChars)
        return Fail(THexFault::Phase2TooLong, lineNumber,
                    Printf("the second-phase data exceed %zu pages (00 to FD)", kPhase2MaxPages));
    }
  }
  // The fault is reported at the line after the last one read.
  if (!end) return Fail(THexFault::NoEndRecord, lineNumber + 1, "the file ends without an end record (type 01)");
  loaded_ = true;
  return true;
}

bool THexImage::LoadFile(const std::string& fileName) {
  // One open, one size and the reads straight into a buffer the image keeps,
  // so repeated loads neither allocate nor fault in fresh pages.
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Fail(THexFault::FileMissing, 0, "The specified hex file does not exist: " + fileName);
    return Fail(THexFault::Unreadable, 0, "Cannot read " + fileName + ": " + std::strerror(errno));
  }
  struct stat st {};
  // A file far too large is refused by its size before anything is read;
  // one that does not tell its size is read up to the limit.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uintmax_t>(st.st_size) > kMaxHexFileBytes) {
    ::close(fd);
    return Fail(THexFault::TooLarge, 1,
                Printf("the file has %ju bytes; no 64 KiB image needs more than %zu",
                       static_cast<uintmax_t>(st.st_size), kMaxHexFileBytes));
  }
  size_t used = 0;
  // The spare byte lets the read that returns 0 at end of file happen without growing the buffer.
  // If fstat failed, st stays zero, so the buffer starts at 64 KiB.
  buffer_.resize(S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) + 1 : size_t(1) << 16);
  for (;;) {
    // Growth is capped at one byte over the limit; holding that byte is enough for Load to refuse
    // the text as too large.
    if (used == buffer_.size()) buffer_.resize(std::min(buffer_.size() * 2, kMaxHexFileBytes + 1));
    const ssize_t n = ::read(fd, buffer_.data() + used, buffer_.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close can change it.
      const int e = errno;
      ::close(fd);
      return Fail(THexFault::Unreadable, 0, "Cannot read " + fileName + ": " + std::strerror(e));
    }
    if (n == 0 || (used += static_cast<size_t>(n)) > kMaxHexFileBytes) break;
  }
  ::close(fd);
  return Load(std::string_view(buffer_.data(), used));
}

std::vector<std::pair<uint32_t, uint32_t>> THexImage::Ranges() const {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  uint32_t a = 0;
  while (a < kImageSize) {
    // A whole empty word is skipped in one step, but only at a 64-byte boundary.
    if (written_[a >> 6] == 0 && (a & 63) == 0) {
      a += 64;
      continue;
    }
    if (!(written_[a >> 6] >> (a & 63) & 1)) {
      ++a;
      continue;
    }
    const uint32_t first = a;
    while (a < kImageSize && (written_[a >> 6] >> (a & 63) & 1)) ++a;
    // Ranges are inclusive: bytes 0x100 to 0x10F written give (0x100, 0x10F).
    ranges.emplace_back(first, a - 1);
  }
  return ranges;
}

uint32_t THexImage::FramesCrc32() const {
  // The zlib CRC starts from 0 and covers whole frames. Unwritten bytes count as 0xFF, and frame 0
  // is covered even when nothing was written.
  return static_cast<uint32_t>(crc32(0L, image_.data(), (maxFrame_ + 1) * kFrameSize));
}

std::string THexImage::Phase2Text() const {
  std::string s;
  // Items are joined in section order 0, 1, 2, not in the order they appeared in the file.
  for (const auto& list : lists_)
    for (const auto& item : list) s += item;
  return s;
}

std::vector<std::string> THexImage::Phase2Commands() const { return Phase2CommandsOf(Phase2Text()); }

std::vector<std::string> Phase2CommandsOf(std::string_view text) {
  std::vector<std::string> commands;
  if (text.empty()) return commands;
  // With P pieces per page, P+1 pieces give F00, P pieces, FFF, F01, one piece, FFF, FFE. The last
  // piece is padded with '0' to full length.
  commands.push_back("~99F00");
  size_t inPage = 0;
  unsigned page = 0;
  for (size_t at = 0; at < text.size(); at += kPhase2PieceChars) {
    std::string piece(text.substr(at, kPhase2PieceChars));
    piece.resize(kPhase2PieceChars, '0');
    commands.push_back("~99f" + piece);
    if (++inPage == kPhase2PiecesPerPage) {
      commands.push_back("~99FFF");
      commands.push_back(Printf("~99F%.2X", ++page));
      inPage = 0;
    }
  }
  // When the text fills whole pages exactly, the page just opened stays empty and gets no closing
  // FFF.
  if (inPage > 0) commands.push_back("~99FFF");
  commands.push_back("~99FFE");
  return commands;
}

std::string THexHistory::FileIn(const std::string& folder) {
  // An empty folder gives the bare relative name "hexfiles.hst".
  return folder + (folder.empty() || folder.back() == '/' ? "" : "/") + "hexfiles.hst";
}

void THexHistory::Load(const std::string& fileName) {
  names_.clear();
  const auto text = platform::ReadWholeFile(fileName);
  if (!text) return;
  size_t pos = 0;
  // Reading stops at kMaxNames kept names. Blank lines are skipped, and for duplicates the first
  // occurrence is kept.
  while (pos < text->size() && names_.size() < kMaxNames) {
    size_t nl = text->find('\n', pos);
    if (nl == std::string::npos) nl = text->size();
    std::string name = core::Trimmed(std::string_view(*text).substr(pos, nl - pos));
    pos = nl + 1;
    if (!name.empty() && std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
  }
}

bool THexHistory::Save(const std::string& fileName, std::string* error) const {
  std::string text;
  // Load trims each line, so the CR written here is gone when the list is read back.
  for (const auto& name : names_) text += name + "\r\n";
  return platform::WriteFileAtomic(fileName, text, error);
}

void THexHistory::Add(const std::string& name) {
  if (name.empty()) return;
  // An existing name is moved to the front, and the oldest names past kMaxNames are dropped.
  if (auto it = std::find(names_.begin(), names_.end(), name); it != names_.end()) names_.erase(it);
  names_.insert(names_.begin(), name);
  if (names_.size() > kMaxNames) names_.resize(kMaxNames);
}

bool LoadHexFile(THexImage& image, const std::string& fileName, bool quiet, const std::string& dataFolder,
                 std::string* message) {
  auto say = [&](const std::string& text) {
    if (message) *message = text;
  };
  if (fileName.empty()) {
    // Loading empty text resets the image and leaves it not loaded, as it fails with NoEndRecord;
    // the message is cleared.
    image.Load({});
    say({});
    return false;
  }
  if (!quiet) core::Log("Loading hex file " + fileName);
  if (!image.LoadFile(fileName)) {
    // For these two faults the detail already names the file; other faults add the line text
    // around the detail.
    const bool missing = image.Fault() == THexFault::FileMissing || image.Fault() == THexFault::Unreadable;
    const std::string text = missing ? image.ErrorDetail() : image.ErrorText() + " (" + image.ErrorDetail() + ")";
    core::Log(text, core::LogKind::Error);
    say(text);
    return false;
  }
  if (!quiet) core::Log("Hex file loaded successfully");
  say(image.SizeText());
  if (!dataFolder.empty()) {
    std::string items;
    for (int i = 0; i < 3; ++i)
      for (const auto& item : image.Phase2List(i)) items += item + "\r\n";
    std::string commands;
    for (const auto& c : image.Phase2Commands()) commands += c + "\r\n";
    std::string error;
    // dataFolder is non-empty here, so back() is valid.
    const std::string folder = dataFolder + (dataFolder.back() == '/' ? "" : "/");
    // If the first write fails, the second is not attempted, and error holds the first failure.
    if (!platform::WriteFileAtomic(folder + "DataOut.txt", items, &error) ||
        !platform::WriteFileAtomic(folder + "DataOutAfter.txt", commands, &error))
      core::Log("Cannot write the second-phase lists: " + error, core::LogKind::Warning);
  }
  return true;
}

}  // namespace tarvio::firmware
