/*
 * Backs up and restores an instrument's EEPROM and flash calibration through a text file with
 * sections [Header], [Data] and an optional [Flash]. ComputeLayout turns the instrument's
 * parameter answers into area addresses and sizes. BackupPlan names the blocks to read, and
 * WriteBackup reads them byte by byte and writes the file only after every read has succeeded.
 * RestoreBackup parses the file with ParseBackup and runs every identity and size check before it
 * writes any byte, asking the user where a mismatch may be accepted; the restore ends with a
 * restart of the instrument. SwitchToIap puts the instrument into its in-application programming
 * mode.
 */
#include "firmware/EepromBackup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/Errors.h"
#include "core/Log.h"
#include "core/Text.h"
#include "core/UserInterface.h"
#include "link/Hex.h"
#include "link/QXComm.h"
#include "platform/Files.h"

namespace tarvio::firmware {

namespace {

// SWIDs are written and compared on their first 19 characters only.
constexpr size_t kSwidChars = 19;
// One past the last byte a 16-bit address reaches; no layout area may end beyond it.
constexpr int32_t kMemoryEnd = 0x10000;

std::string Printf(const char* format, auto... args) {
  // Output longer than 255 characters is cut by snprintf.
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}
bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// The lines of a text without their CR LF (a last empty line is no line).
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

std::string FormatError(int line, int position, const std::string& why) {
  return Printf("Error in backup file, line: %d, position: %d", line, position) + " (" + why + ")";
}

const char* const kBlockSizeMismatch =
    "At least one block size in the backup file does not match the corresponding block in the device. "
    "Restore cannot be done.";
const char* const kSwidQuestion =
    "The device type identification (SWID) in the backup file does not match the connected device. Proceeding "
    "with restore is at your own risk and should be consulted with the producer.\r\nDo you want to proceed with "
    "restore anyway?";
const char* const kSwid2Question =
    "The second chip identification (SWID2) in the backup file does not match the connected device. Proceeding "
    "with restore is at your own risk and should be consulted with the producer.\r\nDo you want to proceed with "
    "restore anyway?";
const char* const kFlashBiggerQuestion =
    "The size of the calibration data block in the backup file is greater than the factory data block in flash "
    "memory of the connected device!\r\nYou can use these calibration data as a factory data, however it's too "
    "risky and not recommended!\r\nDo you want to use the EEPROM calibration data also as a factory data anyway?";
const char* const kFlashMissingQuestion =
    "The factory calibration data were not found in the backup file. Do you want to use the EEPROM calibration "
    "data also as a factory data?";

// Reads the blocks of one section from lines[at] until the end or a line
// beginning '['; at is left on that line. False with the error text.
bool ReadBlocks(const std::vector<std::string_view>& lines, size_t& at, bool flash, std::vector<TMemoryBlock>& out,
                std::string& error) {
  while (at < lines.size()) {
    const std::string_view head = lines[at];
    const int lineNumber = static_cast<int>(at) + 1;
    if (!head.empty() && head[0] == '[') return true;
    // A line holding only spaces is allowed only as the very last line; a blank line anywhere else
    // reaches the ':' check and is an error.
    if (core::Trimmed(head).empty() && at + 1 == lines.size()) return ++at, true;  // a blank last line
    if (head.empty() || head[0] != ':') {
      error = FormatError(lineNumber, 1, "a block begins with ':' and its address");
      return false;
    }
    TMemoryBlock block;
    block.line = lineNumber;
    int32_t address = 0;
    // Error positions are 1-based columns: 2 for the address after ':', 6 for the '@', and 7 for
    // the name.
    if (!link::HexField(head, 1, 4, address)) {
      error = FormatError(lineNumber, 2, "the address is four hexadecimal digits");
      return false;
    }
    block.address = static_cast<uint16_t>(address);
    const std::string_view rest = head.substr(5);
    // A head line with only the address gives an unnamed block, which a restore writes to that
    // address.
    if (rest.empty()) {
      block.kind = flash ? TBlockKind::FlashUnnamed : TBlockKind::DataUnnamed;
    } else if (rest[0] != '@') {
      error = FormatError(lineNumber, 6, "a block name follows '@'");
      return false;
    } else {
      const std::string name = core::Trimmed(rest.substr(1));
      // CALIB is valid in both sections, while MENU and LT are valid only in [Data]; names are
      // compared without case, after surrounding spaces are trimmed.
      if (EqualsNoCase(name, "CALIB")) block.kind = flash ? TBlockKind::FlashCalib : TBlockKind::DataCalib;
      else if (!flash && EqualsNoCase(name, "MENU")) block.kind = TBlockKind::Menu;
      else if (!flash && EqualsNoCase(name, "LT")) block.kind = TBlockKind::Lt;
      else {
        error = FormatError(lineNumber, 7,
                            "unknown block name \"" + name + "\"" + (flash ? " in [Flash]" : ""));
        return false;
      }
    }
    if (++at >= lines.size()) {
      error = FormatError(lineNumber + 1, 1, "the block's data line is missing");
      return false;
    }
    // The line after a head line is always its data, two hex digits per byte with trailing spaces
    // dropped; an empty line gives a block with no bytes.
    const std::string data = core::TrimmedRight(lines[at]);
    for (size_t i = 0; i < data.size(); i += 2) {
      int32_t byte = 0;
      // An odd digit count is reported at the position of the lone last digit; for example, five
      // digits give position 5.
      if (i + 1 >= data.size() || !link::HexField(data, i, 2, byte)) {
        error = FormatError(lineNumber + 1, static_cast<int>(i) + 1,
                            i + 1 >= data.size() ? "an odd number of hexadecimal digits"
                                                 : "two hexadecimal digits per byte");
        return false;
      }
      block.data.push_back(static_cast<uint8_t>(byte));
    }
    out.push_back(std::move(block));
    ++at;
  }
  return true;
}

// An address of -1 takes the first block of that kind at any address.
const TMemoryBlock* FindBlock(const std::vector<TMemoryBlock>& blocks, TBlockKind kind, int32_t address = -1) {
  for (const auto& b : blocks)
    if (b.kind == kind && (address < 0 || b.address == address)) return &b;
  return nullptr;
}

// A stop the progress callback asked for.
struct TStopRequest {};

// A missing block counts as -1, so it never equals a layout size, which ComputeLayout keeps at 0
// or more.
int32_t SizeOf(const TMemoryBlock* block) { return block ? static_cast<int32_t>(block->data.size()) : -1; }

}  // namespace

int32_t TEepromLayout::DataEnd() const {
  // The end of the EEPROM the layout uses: the largest of the first area's end, the second area's
  // end and the tables' end.
  return std::max({firstSize, secondAddr + secondSize, ltAddr + ltSize});
}

// x becomes the first area's size and y the second area's end. Kind 1 comes from an answer to
// ~99a8A, kinds 2 and 3 (by generation) from ~99a9A, and kind 0 with a fixed y when neither
// answers.
TEepromLayout ComputeLayout(bool secondGeneration, const TParamQuery& query) {
  TEepromLayout l;
  int32_t x = 0, y = 0, v = 0;
  if (secondGeneration && query("~99a00", v)) x = v;
  if (query("~99a8A", v)) {
    l.kind = 1;
    y = v;
  } else if (!query("~99a9A", v)) {
    l.kind = 0;
    y = secondGeneration ? 640 : 672;
  } else {
    y = v;
    l.kind = secondGeneration ? 2 : 3;
    // The EEPROM base of first-generation instruments.
    if (!secondGeneration) x = query("~99a00", v) ? v : 0;
  }
  l.firstSize = x;
  l.hasFlash = secondGeneration;
  if (secondGeneration) {
    int32_t e = 0, f = 0;
    // Flash takes the first area's size when ~99a8C answers; otherwise ~99a8E and ~99a8F give its
    // address and size, and only that case puts the menu first.
    if (query("~99a8C", v)) {
      l.flashAddr = v;
      l.flashSize = x;
    } else if (query("~99a8E", e) && query("~99a8F", f)) {
      l.flashAddr = e;
      l.flashSize = f;
      l.menuFirst = true;
    } else {
      l.hasFlash = false;
    }
  }
  // With y = 600 and the menu first, the tables start at 1800 and hold 248 bytes; a y above 681
  // gives 4092 table bytes instead.
  if (l.menuFirst) {
    l.secondAddr = x;
    l.ltAddr = 3 * y;
    l.ltSize = y > 681 ? 4092 : 2048 - 3 * y;
  } else {
    switch (l.kind) {
      case 1: l.secondAddr = x, l.ltAddr = 3 * y, l.ltSize = 2048 - 3 * y; break;
      case 2: l.secondAddr = 3 * x, l.ltAddr = y, l.ltSize = 2048 - y; break;
      // Kinds 0 and 3 leave the table fields as TEepromLayout sets them.
      default: l.secondAddr = l.kind == 3 ? 3 * x : x; break;
    }
    if ((l.kind == 1 || l.kind == 2) && l.ltAddr > 2048)
      throw link::EQXCommError(Printf("Linearization table start postion in EEPROM is too high: %d", l.ltAddr), 1);
  }
  // For example, kind 1 with x = 128 and y = 600 gives a second area of 472 bytes at 128 and
  // tables of 248 bytes at 1800.
  l.secondSize = y - l.secondAddr;
  // Parameters that contradict each other would read or write past the
  // memory or a negative number of bytes.
  const auto bad = [](int32_t addr, int32_t size) { return addr < 0 || size < 0 || addr + size > kMemoryEnd; };
  if (bad(0, l.firstSize) || bad(l.secondAddr, l.secondSize) || bad(l.ltAddr, l.ltSize) ||
      (l.hasFlash && bad(l.flashAddr, l.flashSize)))
    throw link::EQXCommError(
        Printf("The EEPROM layout the instrument reports is not possible: first %d bytes, second %d at %d, "
               "tables %d at %d, flash %d at %d",
               l.firstSize, l.secondSize, l.secondAddr, l.ltSize, l.ltAddr, l.flashSize, l.flashAddr),
        1);
  return l;
}

std::vector<TBlockPlan> BackupPlan(const TEepromLayout& l) {
  std::vector<TBlockPlan> plan;
  // The plan's order is also the order of the file's blocks and of the byte vectors FormatBackup
  // pairs with them; the flash block is always last.
  if (l.menuFirst) {
    if (l.firstSize > 0) {
      plan.push_back({"MENU", 0, l.firstSize, false});
      plan.push_back({"CALIB", l.secondAddr, l.secondSize, false});
    } else {
      // The second area starts at x or 3x, and x is the first size, so a zero first size leaves
      // one unnamed block at 0 with the second size.
      plan.push_back({"", 0, l.secondSize, false});
    }
    plan.push_back({"LT", l.ltAddr, l.ltSize, false});
  } else {
    if (l.firstSize > 0) {
      plan.push_back({"CALIB", 0, l.firstSize, false});
      plan.push_back({"MENU", l.secondAddr, l.secondSize, false});
    } else {
      plan.push_back({"", 0, l.secondSize, false});
    }
    // Kinds 0 and 3 without the menu first have no table block.
    if (l.kind == 1 || l.kind == 2) plan.push_back({"LT", l.ltAddr, l.ltSize, false});
  }
  if (l.hasFlash) plan.push_back({"CALIB", l.flashAddr, l.flashSize, true});
  return plan;
}

std::string FormatBackup(const TBackupHeader& header, const std::vector<TBlockPlan>& plan,
                         const std::vector<std::vector<uint8_t>>& bytes) {
  std::string text = "[Header]\r\nSWID=" + header.swid.substr(0, kSwidChars) + "\r\n";
  if (!header.swid2.empty()) text += "SWID2=" + header.swid2 + "\r\n";
  text += "Number=" + header.number + "\r\n[Data]\r\n";
  for (size_t i = 0; i < plan.size(); ++i) {
    // Flash blocks come only at the plan's end, so "[Flash]" is written once, before the first of
    // them.
    if (plan[i].flash && (i == 0 || !plan[i - 1].flash)) text += "[Flash]\r\n";
    // Each block takes two lines, for example ":0000@CALIB" followed by its bytes in hex; bytes[i]
    // belongs to plan[i].
    text += plan[i].name.empty() ? Printf(":%.4X", plan[i].address) : Printf(":%.4X@%s", plan[i].address, plan[i].name.c_str());
    text += "\r\n";
    const auto& b = bytes[i];
    text += core::HexBytes({reinterpret_cast<const char*>(b.data()), b.size()});
    text += "\r\n";
  }
  return text;
}

TBackupFile ParseBackup(std::string_view text) {
  TBackupFile f;
  const auto lines = SplitLines(text);
  // When the first line is not [Header], headerOk stays false and nothing else is read.
  if (lines.empty() || !EqualsNoCase(core::Trimmed(lines[0]), "[Header]")) return f;
  f.headerOk = true;
  size_t at = 1;
  for (; at < lines.size(); ++at) {
    const std::string line = core::Trimmed(lines[at]);
    if (EqualsNoCase(line, "[Data]")) {
      f.hasData = true;
      ++at;
      break;
    }
    // Header lines other than SWID= and SWID2= are ignored; a later SWID replaces an earlier one,
    // and swidLine counts from 1.
    if (StartsNoCase(line, "SWID=")) {
      f.hasSwid = true;
      f.swid = line.substr(5);
      f.swidLine = static_cast<int>(at) + 1;
    } else if (StartsNoCase(line, "SWID2=")) {
      f.swid2 = line.substr(6);
    }
  }
  if (!f.hasData) return f;
  // A format error ends the parse, keeping the blocks read so far; RestoreBackup reports it after
  // its identity questions and the layout read.
  if (!ReadBlocks(lines, at, false, f.data, f.formatError)) return f;
  if (at < lines.size() && EqualsNoCase(core::Trimmed(lines[at]), "[Flash]")) {
    f.hasFlash = true;
    ++at;
    // Lines after the [Flash] section, or after [Data] when a different section follows it, are
    // ignored.
    ReadBlocks(lines, at, true, f.flash, f.formatError);
  }
  return f;
}

bool SwidMatches(std::string_view identification, std::string_view fileSwid) {
  // The first 19 characters of each are right-trimmed and then compared case-sensitively.
  return core::TrimmedRight(identification.substr(0, kSwidChars)) ==
         core::TrimmedRight(fileSwid.substr(0, kSwidChars));
}

std::string DefaultBackupName(const std::string& identification, const std::string& productNumber,
                              const std::tm& t) {
  // The name joins the identification, the trimmed product number and the local time as
  // YYYYMMDDhhmmss with '_', then adds the extension .qxee.
  return identification + "_" + core::Trimmed(productNumber) + "_" +
         Printf("%.4d%.2d%.2d%.2d%.2d%.2d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                t.tm_sec) +
         ".qxee";
}

TEepromLayout TEepromBackup::ReadLayout() {
  return ComputeLayout(comm_.HasCaps(link::cap::SecondGeneration),
                       [this](const std::string& command, int32_t& value) { return comm_.QueryOrRefused(command, value); });
}

std::string TEepromBackup::ReadSecondChipId() {
  std::string reply = "~99J";
  // The id is up to six characters after '>'; a failed exchange or any other reply gives the empty
  // text, which a restore compares like any other id.
  if (comm_.Transact(reply, 8) != 0 || reply.empty() || reply[0] != '>') return {};
  return reply.substr(1, 6);
}

std::vector<uint8_t> TEepromBackup::ReadBlock(const TBlockPlan& block, uint64_t& done, uint64_t total) {
  std::vector<uint8_t> data(static_cast<size_t>(block.size));
  auto& memory = comm_.Memory();
  const bool blockReads = comm_.HasCaps(link::cap::BlockReads);
  const uint32_t perRead = comm_.Mode() == link::TDeviceMode::Modbus ? kBytesPerReadModbus : 0;  // 0 = 256
  // BlockByte takes 0 for flash and 'f' for EEPROM, matching the ReadByte0 and ReadByteF split
  // below.
  const int type = block.flash ? 0 : 'f';
  std::string cache;
  for (size_t i = 0; i < data.size(); ++i) {
    const uint16_t address = static_cast<uint16_t>(block.address + static_cast<int32_t>(i));
    if (blockReads)
      data[i] = memory.BlockByte(cache, static_cast<uint32_t>(i), perRead, type, static_cast<uint16_t>(block.address));
    else
      data[i] = block.flash ? memory.ReadByte0(address) : memory.ReadByteF(address);
    // done counts across all blocks of one backup, so progress is reported every kBytesPerRead
    // bytes of the whole backup; a false from Report ends the backup with TStopRequest, which
    // WriteBackup catches.
    if (++done % kBytesPerRead == 0 && !Report(done, total)) throw TStopRequest();
  }
  return data;
}

TBackupResult TEepromBackup::WriteBackup(const std::string& fileName) {
  // The log gets the text with control characters replaced, while the result keeps it unchanged.
  auto fail = [](const std::string& text) {
    core::Log(core::ReplaceControlChars(text), core::LogKind::Error);
    return TBackupResult{TBackupOutcome::Failed, text};
  };
  bool turbo = false;
  try {
    TBackupHeader header;
    header.swid = comm_.Identification().substr(0, kSwidChars);
    header.swid2 = ReadSecondChipId();
    comm_.ReadProductNumber(header.number);
    const auto plan = BackupPlan(ReadLayout());
    uint64_t total = 0, done = 0;
    for (const auto& b : plan) total += static_cast<uint64_t>(b.size);
    // The answer to this first report is ignored; only reports made during the reads can stop the
    // backup.
    Report(0, total);
    // One turbo switch for the whole backup rather than one per block read.
    if (comm_.HasCaps(link::cap::BlockReads)) turbo = comm_.SwitchTurboOn(false) == 0 && comm_.TurboOn();
    std::vector<std::vector<uint8_t>> bytes;
    for (const auto& block : plan) bytes.push_back(ReadBlock(block, done, total));
    // turbo is cleared after the switch-off so that a later exception does not switch it off a
    // second time.
    if (turbo) comm_.SwitchTurboOff(), turbo = false;
    Report(total, total);
    std::string error;
    // The file is written only after every block has been read, so a stop, an abandon or a failure
    // leaves no file.
    if (!platform::WriteFileAtomic(fileName, FormatBackup(header, plan, bytes), &error))
      return fail("Cannot write the backup file " + fileName + ": " + error);
    core::Log("EEPROM backed up to " + fileName);
    return {TBackupOutcome::Done, fileName};
  } catch (const TStopRequest&) {
    if (turbo) comm_.SwitchTurboOff();
    return {TBackupOutcome::Stopped, "The backup was stopped; no file was written."};
  } catch (const core::ESilentAbort&) {
    if (turbo) comm_.SwitchTurboOff();
    return {TBackupOutcome::Abandoned, "The backup was abandoned; no file was written."};
  } catch (const std::exception& e) {
    if (turbo) comm_.SwitchTurboOff();
    return fail(e.what());
  }
}

TBackupResult TEepromBackup::RestoreBackup(const std::string& fileName) {
  auto fail = [](const std::string& text) {
    core::Log(core::ReplaceControlChars(text), core::LogKind::Error);
    return TBackupResult{TBackupOutcome::Failed, text};
  };
  auto abandon = [](const std::string& text) {
    core::Log(text, core::LogKind::Warning);
    return TBackupResult{TBackupOutcome::Abandoned, text};
  };
  std::string error;
  const auto text = platform::ReadWholeFile(fileName, &error);
  if (!text) return fail("Cannot read the backup file " + fileName + ": " + error);
  const TBackupFile f = ParseBackup(*text);
  // A file that cannot be read or has no [Header] fails before any exchange with the instrument.
  if (!f.headerOk) return fail("Missing [Header] section in the backup file.");
  bool turbo = false;
  try {
    // The checks, in the order the file is read; nothing is written before
    // all of them passed.
    if (f.hasSwid && !SwidMatches(comm_.Identification(), f.swid) &&
        asker_.AskQuestion(kSwidQuestion, core::TButtons::YesNo) != core::TAnswer::Yes)
      return abandon(Printf("Restore abandoned: the SWID in line %d (\"", f.swidLine) + f.swid +
                     "\") does not match the connected instrument (\"" +
                     comm_.Identification().substr(0, kSwidChars) + "\").");
    // A file without a SWID skips the question above and fails here.
    if (!f.hasSwid) return fail("Missing a device type identification (SWID) in the backup file.");
    if (!f.hasData) return fail("Missing [Data] section in the backup file.");
    const std::string swid2 = ReadSecondChipId();
    // Ids are compared exactly, so a file without SWID2 matches only an instrument whose id read
    // gives the empty text.
    if (swid2 != f.swid2 && asker_.AskQuestion(kSwid2Question, core::TButtons::YesNo) != core::TAnswer::Yes)
      return abandon("Restore abandoned: the second chip id of the file (\"" + f.swid2 +
                     "\") does not match the connected instrument's (\"" + swid2 + "\").");
    const TEepromLayout l = ReadLayout();
    // Format errors in the file are reported only after the identity questions and the layout
    // read.
    if (!f.formatError.empty()) return fail(f.formatError);
    // An unnamed block goes to its own address: it must lie in the EEPROM
    // the layout describes.
    for (const auto& b : f.data)
      if (b.kind == TBlockKind::DataUnnamed && b.address + static_cast<int32_t>(b.data.size()) > l.DataEnd())
        return fail(FormatError(b.line, 1,
                                Printf("the block of %zu bytes at %.4X lies outside the instrument's EEPROM "
                                       "(0000-%.4X)",
                                       b.data.size(), b.address, l.DataEnd() - 1)));

    // The first two blocks must have the sizes of the instrument's.
    const TBlockKind firstKind = l.menuFirst ? TBlockKind::Menu : TBlockKind::DataCalib;
    const TBlockKind secondKind = l.menuFirst ? TBlockKind::DataCalib : TBlockKind::Menu;
    const TMemoryBlock* first = FindBlock(f.data, firstKind, 0);
    const TMemoryBlock* unnamed0 = FindBlock(f.data, TBlockKind::DataUnnamed, 0);
    const TMemoryBlock* second = FindBlock(f.data, secondKind);
    // The first block is the named block at address 0, or else an unnamed block at 0.
    const int32_t firstSize = first ? SizeOf(first) : SizeOf(unnamed0);
    const bool sizesMatch = firstSize == l.firstSize && SizeOf(second) == l.secondSize;
    const int32_t together = std::max(0, SizeOf(FindBlock(f.data, firstKind))) + std::max(0, SizeOf(second));
    // Differing sizes pass only when the second area starts at 0 and the second size equals either
    // the unnamed block at 0 or the first and second blocks together; for example, a layout with
    // first size 0 and second size 600 accepts one unnamed 600-byte block at 0.
    if (!sizesMatch && (l.secondAddr != 0 || (SizeOf(unnamed0) != l.secondSize && together != l.secondSize)))
      return fail(kBlockSizeMismatch);

    // The factory calibration in flash.
    const TMemoryBlock* flashSource = nullptr;
    if (l.hasFlash) {
      if (f.hasFlash) {
        flashSource = f.flash.empty() ? nullptr : &f.flash.front();
        // With a [Flash] section, its first block must have exactly the flash size; an empty
        // section counts as -1 and fails.
        if (SizeOf(flashSource) != l.flashSize) return fail(kBlockSizeMismatch);
      } else {
        const TMemoryBlock* calib = FindBlock(f.data, TBlockKind::DataCalib);
        const int32_t c = std::max(0, SizeOf(calib));
        // Without [Flash], the EEPROM CALIB block stands in: a smaller one always fails, and a
        // larger one passes only with a menu-first layout and the user's consent.
        if (c < l.flashSize || (c > l.flashSize && !l.menuFirst)) return fail(kBlockSizeMismatch);
        if (c > l.flashSize) {
          const auto answer = asker_.AskQuestion(kFlashBiggerQuestion, core::TButtons::YesNoCancel);
          if (answer == core::TAnswer::Cancel)
            return abandon("Restore abandoned: the calibration block is larger than the factory data block.");
          // An answer of No continues the restore without a flash write.
          if (answer == core::TAnswer::Yes) flashSource = calib;
        } else if (asker_.AskQuestion(kFlashMissingQuestion, core::TButtons::YesNo) == core::TAnswer::Yes) {
          flashSource = calib;
        }
      }
    }

    // What goes where.
    struct TWrite {
      const TMemoryBlock* block;
      int32_t address;
      size_t count;
      bool flash;
    };
    std::vector<TWrite> writes;
    for (const auto& b : f.data) {
      const size_t n = b.data.size();
      // Unnamed blocks go to their own address. Named first and second blocks are written only
      // when their size matches the layout, and others of those kinds are skipped. Tables are
      // capped at the layout's table size.
      if (b.kind == TBlockKind::DataUnnamed) writes.push_back({&b, b.address, n, false});
      else if (b.kind == firstKind && SizeOf(&b) == l.firstSize) writes.push_back({&b, 0, n, false});
      else if (b.kind == secondKind && SizeOf(&b) == l.secondSize) writes.push_back({&b, l.secondAddr, n, false});
      else if (b.kind == TBlockKind::Lt) writes.push_back({&b, l.ltAddr, std::min(n, static_cast<size_t>(l.ltSize)), false});
    }
    // A larger CALIB block accepted for flash is written only up to the flash size.
    if (flashSource)
      writes.push_back({flashSource, l.flashAddr,
                        std::min(flashSource->data.size(), static_cast<size_t>(l.flashSize)), true});
    uint64_t total = 0, done = 0;
    for (const auto& w : writes) total += w.count;

    core::Log("Restoring the EEPROM from " + fileName);
    Report(0, total);
    // Turbo is used for the writes only with a menu-first layout.
    if (l.menuFirst) turbo = comm_.SwitchTurboOn(false) == 0 && comm_.TurboOn();
    auto& memory = comm_.Memory();
    for (const auto& w : writes) {
      for (size_t i = 0; i < w.count; ++i) {
        const uint16_t address = static_cast<uint16_t>(w.address + static_cast<int32_t>(i));
        // The error's line + 1 names the block's data line, since block.line is its head line.
        const uint8_t value = w.block->data[i];
        // A refused byte is a failed restore, not a silent gap in the settings.
        if (!(w.flash ? memory.WriteByte0(address, value) : memory.WriteByteF(address, value)))
          throw link::EQXCommError(Printf("The instrument refused the write of address %.4X (%s, line %d)", address,
                                          w.flash ? "flash" : "EEPROM", w.block->line + 1),
                                   1);
        // A stop keeps the bytes written so far, as the result text says, and skips the restart
        // that ends a full restore.
        if (++done % kProgressStep == 0 && !Report(done, total)) {
          if (turbo) comm_.SwitchTurboOff();
          return {TBackupOutcome::Stopped,
                  Printf("The restore was stopped after %ju of %ju bytes: the EEPROM is partly written; run the "
                         "restore again.",
                         static_cast<uintmax_t>(done), static_cast<uintmax_t>(total))};
        }
      }
    }
    if (turbo) comm_.SwitchTurboOff(), turbo = false;
    Report(total, total);
    // The restart is the last step; if the instrument does not answer afterwards, the restore
    // fails even though all bytes were written.
    if (!comm_.RestartDevice(asker_)) return fail("The instrument did not answer after the restart that ends the restore.");
    core::Log("EEPROM restored from " + fileName);
    return {TBackupOutcome::Done, fileName};
  } catch (const core::ESilentAbort&) {
    if (turbo) comm_.SwitchTurboOff();
    // ESilentAbort, unlike other exceptions, gives Abandoned and is logged as a warning.
    return abandon("Restore abandoned.");
  } catch (const std::exception& e) {
    if (turbo) comm_.SwitchTurboOff();
    return fail(e.what());
  }
}

bool TEepromBackup::SwitchToIap(bool secondaryForm, bool blankChip) {
  // judge sends the command with kIapTimeoutMs and accepts only a reply that begins with '!'.
  auto judge = [this](std::string& command) {
    if (comm_.Transact(command, 4, 0, kIapTimeoutMs) != 0) return false;
    if (command.empty() || command[0] != '!') {
      core::Log("Error switching to IAP - error response", core::LogKind::Error);
      return false;
    }
    core::Log("Succesfully switched to IAP");
    return true;
  };
  if (blankChip) {
    // For a blank chip the rate is changed and the access code is sent unchanged; judge logs the
    // answer, but true is returned either way.
    if (comm_.HasPort()) comm_.Provider()->ChangeRate(kBlankChipRate);
    std::string command = std::string("~99@") + kIapAccessCode;
    judge(command);
    return true;
  }
  std::string reply = "~99V";
  // The product number is the nine characters after '>'; a failed read, a shorter reply or another
  // first character returns false.
  if (comm_.Transact(reply, 11, link::cf::NoTrim) != 0 || reply.size() < 10 || reply[0] != '>') return false;
  std::string product = reply.substr(1, 9);
  // A control character or byte 255 makes the number unusable; the access code is then stored with
  // ~99U, its answer unchecked, and used in its place.
  const bool unusable = std::any_of(product.begin(), product.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 32 || b == 255;
  });
  if (unusable) {
    // The instrument gets the access code as its product number first.
    product = kIapAccessCode;
    std::string store = "~99U" + product;
    comm_.Transact(store, 4);
  }
  std::string command = secondaryForm ? "~99&" : "~99@";
  // Each byte is sent complemented as 255 minus its value; for example, '0' (0x30) becomes 0xCF.
  for (char c : product) command.push_back(static_cast<char>(255 - static_cast<unsigned char>(c)));
  return judge(command);
}

}  // namespace tarvio::firmware
