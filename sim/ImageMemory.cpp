/*
 * Serves the menu-memory interface straight from an in-process TMenuImage, so the menu reader runs
 * with no serial line. Each call that stands for a command bumps Transactions, and every read is
 * logged in Reads before it is checked. The public fault fields make the matching calls refuse or
 * throw. CountMenuReads ties the parts together: it reads a whole menu through this class and
 * derives costs from the statistics. TablesReadTwice and MemoryReadOnWire analyse read lists taken
 * from here or from a line's transcript.
 */
#include "sim/ImageMemory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "config/MenuReader.h"

#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/Text.h"
#include "core/TextIds.h"

namespace tarvio::sim {

using config::cap::SecondGeneration;

// Logical E and F become wire types: first generation E→1, F→2; second generation E→2, F→3. Raw
// types 0 to 3 pass through, and anything else throws.
int TImageMemory::MapType(int type) const {
  const bool g2 = caps_ & SecondGeneration;
  if (type == config::kMemE) return g2 ? 2 : 1;
  if (type == config::kMemF) return g2 ? 3 : 2;
  if (type >= 0 && type <= 3) return type;
  throw core::EQXError("Read or write operation desires an unsupported memory type (" + std::to_string(type) + ")", 1,
                       -1);
}

bool TImageMemory::Query(uint8_t code, uint16_t& value) {
  ++Transactions;
  // A refused or unknown query still counts as a transaction.
  if (RefusedQueries.count(code)) return false;
  auto it = image_.Params.find(code);
  if (it == image_.Params.end()) return false;
  value = it->second;
  return true;
}

int32_t TImageMemory::ReadBasicConfigText(std::string& reply) {
  ++Transactions;
  if (image_.Decl().BasicConfig.empty()) return 0x20003;
  reply = image_.Decl().BasicConfig;
  return 0;
}

bool TImageMemory::Readable(int type, uint32_t address, int count) const {
  // The read must end at or below 0x10000. It is refused when [address, address+count) overlaps a
  // range: a range at 0x100 of length 16 refuses a 16-byte read at 0xF8, since 0xF8 < 0x110 and
  // 0x108 > 0x100.
  if (address + static_cast<uint32_t>(count) > 0x10000) return false;
  for (const auto& r : Unreadable)
    if (r.Type == type && address < uint32_t(r.Address) + r.Length && address + uint32_t(count) > r.Address) return false;
  return true;
}

// cache holds the bytes from base as hex text, two characters per byte, and offset indexes bytes
// in it. A missing byte is fetched by appending whole blocks of countPerRead bytes (0 means 256).
// With countPerRead 32, an empty cache and offset 40, the blocks at base+0 and base+32 are read,
// leaving 64 bytes cached.
uint8_t TImageMemory::BlockByte(std::string& cache, int offset, int countPerRead, int type, uint16_t base) {
  const int t = MapType(type);
  const int d = countPerRead == 0 ? 256 : countPerRead;
  // A dangling half byte is dropped, so the cache always holds whole bytes.
  if (cache.size() % 2) cache.pop_back();
  int f = static_cast<int>(cache.size() / 2);
  if (offset >= f) {
    // Offsets above 20000 or past 0xFFFF from base throw. The same type, offset and base twice in
    // a row gives the "keeps asking" message and the second code, with lastKey_ remembering the
    // previous request.
    if (offset < 0 || offset > 20000 || base + offset > 0xFFFF) {
      char key[64];
      std::snprintf(key, sizeof key, "GBB_%d_%d_%d", t, offset, base);
      const bool again = lastKey_ == key;
      lastKey_ = key;
      throw core::EQXError(again ? "The instrument keeps asking for data beyond its memory."
                                 : "The instrument asks for data beyond its memory.",
                           1, again ? 0x2000F : 0x2000E);
    }
    while (f <= offset) {
      ++Transactions;
      // Logged before the checks, so refused block reads also show in Reads.
      Reads.push_back({t, static_cast<uint16_t>(base + f), d});
      if (!BlockReadsWork || !Readable(t, static_cast<uint32_t>(base + f), d))
        throw core::EQXError("Error reading a block from the device memory", 1, 0x2000C);
      const auto& m = image_.Memory[static_cast<size_t>(t)];
      // Copying happens only after Readable has confirmed that base+f+d stays within 0x10000.
      cache += core::HexBytes({reinterpret_cast<const char*>(m.data()) + base + f, static_cast<size_t>(d)});
      f += d;
    }
  }
  const auto digit = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // The cache may come from the caller, so the digits are checked rather than assumed to be hex.
  const int hi = digit(cache[2 * static_cast<size_t>(offset)]), lo = digit(cache[2 * static_cast<size_t>(offset) + 1]);
  if (hi < 0 || lo < 0)
    throw core::EQXError("The read block contains non-hexadecimal characters; position: " + std::to_string(offset) +
                             "; " + cache,
                         1, -1);
  return static_cast<uint8_t>(hi * 16 + lo);
}

uint8_t TImageMemory::Single(int type, uint16_t address) {
  ++Transactions;
  Reads.push_back({type, address, 1});
  // Unlike BlockByte, the type is used as given without MapType; the refused read is still logged
  // and counted.
  if (!Readable(type, address, 1)) return 0;  // a refused single read reads as 0
  return image_.Memory[static_cast<size_t>(type)][address];
}

bool TImageMemory::WriteByteE(uint16_t address, uint8_t value) {
  ++Transactions;
  // Writes ignore Unreadable and always report success.
  image_.Memory[static_cast<size_t>(MapType(config::kMemE))][address] = value;
  return true;
}

bool TImageMemory::WriteByteF(uint16_t address, uint8_t value) {
  ++Transactions;
  image_.Memory[static_cast<size_t>(MapType(config::kMemF))][address] = value;
  return true;
}

void TImageMemory::PreFunction(int itemIndex, bool /*longWait*/) {
  ++Transactions;
  ++PreFunctions;
  // The localised text is looked up only on a foreground thread; background threads get the fixed
  // English message.
  if (FailingPreFunctions.count(itemIndex) || !image_.PreFunction(itemIndex))
    throw core::EQXError(core::IsBackgroundThread()
                             ? "Error accessing the device menu: pre-function failed"
                             : core::App().TextOr(core::text::PreFunctionFailed,
                                                  "Error accessing the device menu: pre-function failed"),
                         1, -1);
}

bool TImageMemory::PostFunction(int itemIndex, int mode, bool raiseOnFail) {
  ++Transactions;
  ++PostFunctions;
  const bool ok = image_.PostFunction(itemIndex, mode);
  // The image's post-function runs for every mode, but mode 0 reports success whatever it
  // returned.
  if (mode == 0) return true;
  if (!ok && raiseOnFail)
    throw core::EQXError(core::App().TextOr(core::text::PostFunctionFailed,
                                            "Error accessing the device menu: post-function failed"),
                         1, -1);
  return ok;
}

bool TImageMemory::ItemAvailable(uint8_t condition) {
  // Condition 255 is always available without a query. Other answers are cached, so only the first
  // query of a condition counts as a transaction.
  if (condition == 255) return true;
  auto it = conditions_.find(condition);
  if (it != conditions_.end()) return it->second;
  ++Transactions;
  ++ConditionQueries;
  const bool v = image_.ConditionOffered(condition);
  conditions_[condition] = v;
  return v;
}

void TImageMemory::ForgetConditions(int highest) {
  // Only conditions 0 to highest are forgotten; cached answers above that stay.
  for (int i = 0; i <= highest; ++i) conditions_.erase(i);
}

bool MemoryReadOnWire(const std::string& frame, TMemRead& read) {
  // A MODBUS frame carries the command after address, function and length.
  const std::string b = frame.size() > 3 && frame[1] == 0x20
                            ? frame.substr(3, static_cast<uint8_t>(frame[2])) + "\r"
                            : frame;
  // Only '~' and the 'R' are checked; the two address characters are not. The 11 characters are
  // "~99R", four address digits, two type digits and a CR.
  if (b.size() < 11 || b[0] != '~' || b[3] != 'R') return false;
  const std::string fields = b.substr(4, b.find('\r') - 4);
  read.Address = static_cast<uint16_t>(std::strtoul(fields.substr(0, 4).c_str(), nullptr, 16));
  read.Type = static_cast<int>(std::strtoul(fields.substr(4, 2).c_str(), nullptr, 16));
  // Example: "~01R12340010\r" gives address 0x1234, type 0, count 16; without the count field the
  // read is one byte.
  read.Count = fields.size() >= 8 ? static_cast<int>(std::strtoul(fields.substr(6, 2).c_str(), nullptr, 16)) : 1;
  if (fields.size() >= 8 && read.Count == 0) read.Count = 256;
  return true;
}

std::vector<std::string> TablesReadTwice(const TMenuImage& image, const std::vector<TMemRead>& reads) {
  std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> byTable;
  for (const auto& r : reads) {
    // Only program-memory block reads are compared. Each read goes to the last table whose span
    // holds its start, and a table of length 0 spans one byte.
    if (r.Type != 0 || r.Count == 1) continue;
    std::string table = "(outside the tables)";
    for (const auto& t : image.Tables)
      if (t.Type == 0 && r.Address >= t.Address && r.Address < t.Address + std::max<int>(1, t.Length)) table = t.Name;
    byTable[table].emplace_back(r.Address, r.Address + static_cast<uint32_t>(r.Count));
  }
  std::vector<std::string> twice;
  for (auto& [table, ranges] : byTable) {
    std::sort(ranges.begin(), ranges.end());
    // After sorting by start, any read that begins before the previous one ends marks the table
    // once; [0x100,0x120) followed by [0x110,0x130) is an overlap.
    for (size_t i = 1; i < ranges.size(); ++i)
      if (ranges[i - 1].second > ranges[i].first) {
        twice.push_back(table);
        break;
      }
  }
  return twice;
}

TMenuReadCost CountMenuReads(const TMenuDecl& decl, bool blockReads) {
  TMenuImage image(decl);
  TImageMemory memory(image);
  memory.BlockReadsWork = blockReads;
  config::TMenuReader reader(memory);
  // A pause of 0 keeps the bench from waiting, and Connected must come before ReadWholeMenu.
  reader.Base().SetPauseMs(0);
  reader.Connected();
  reader.ReadWholeMenu();
  TMenuReadCost c;
  for (size_t i = 0; i < reader.Items().Count(); ++i) c.Items += reader.Items().Get(static_cast<int>(i)) != nullptr;
  c.Transactions = memory.Transactions;
  for (const auto& r : memory.Reads) {
    (r.Count > 1 ? c.BlockReads : c.SingleReads) += 1;
    c.BytesRead += r.Count;
    // Each read's reply is '>' and a CR plus two hex digits per byte, so a 32-byte block costs 66
    // characters.
    c.ReplyCharacters += 2 + 2L * r.Count;
  }
  c.TablesReadTwice = static_cast<int>(TablesReadTwice(image, memory.Reads).size());
  return c;
}

}  // namespace tarvio::sim
