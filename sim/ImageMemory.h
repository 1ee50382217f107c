// The menu memory of a simulated instrument without a serial line: the
// queries, block reads, single-byte reads and writes, and the menu functions
// answered straight from a menu image, with the block-cache rules of the
// real connection, a record of every read command, and injected faults.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/MenuMemory.h"
#include "sim/MenuImage.h"

namespace tarvio::sim {

struct TMemRead {
  int Type = 0;  // wire type
  uint16_t Address = 0;
  int Count = 0;
};

class TImageMemory : public config::TMenuMemory {
 public:
  explicit TImageMemory(TMenuImage& image) : image_(image) {}
  TMenuImage& Image() { return image_; }

  // Faults.
  bool BlockReadsWork = true;            // false: every block read is refused
  std::set<uint8_t> RefusedQueries;      // parameter queries not answered
  std::vector<TTableRange> Unreadable;   // reads touching these ranges are refused
  std::set<int> FailingPreFunctions;     // menu indexes whose pre-function fails
  // Statistics.
  std::vector<TMemRead> Reads;           // every read command, block or single
  int Transactions = 0;                  // every command sent
  int PreFunctions = 0;
  int PostFunctions = 0;
  int ConditionQueries = 0;
  void ClearStatistics() {
    Reads.clear(), Transactions = 0, PreFunctions = 0, PostFunctions = 0, ConditionQueries = 0;
  }

  uint32_t Capabilities() const override { return caps_; }
  void SetCapabilities(uint32_t caps) override { caps_ = caps; }
  bool Query(uint8_t code, uint16_t& value) override;
  int32_t ReadBasicConfigText(std::string& reply) override;
  uint8_t BlockByte(std::string& cache, int offset, int countPerRead, int type, uint16_t base) override;
  uint8_t ReadByte0(uint16_t address) override { return Single(0, address); }
  uint8_t ReadByteE(uint16_t address) override { return Single(MapType(config::kMemE), address); }
  uint8_t ReadByteF(uint16_t address) override { return Single(MapType(config::kMemF), address); }
  bool WriteByteE(uint16_t address, uint8_t value) override;
  bool WriteByteF(uint16_t address, uint8_t value) override;
  void PreFunction(int itemIndex, bool longWait) override;
  bool PostFunction(int itemIndex, int mode, bool raiseOnFail) override;
  bool ItemAvailable(uint8_t condition) override;
  void ForgetConditions(int highest) override;

  int MapType(int type) const;

 private:
  bool Readable(int type, uint32_t address, int count) const;
  uint8_t Single(int type, uint16_t address);

  TMenuImage& image_;
  uint32_t caps_ = 0;
  std::string lastKey_;
  std::map<int, bool> conditions_;
};

// What a full menu read costs in memory reads (the baseline for the serial
// benchmarks: every command becomes one transaction on the line).
struct TMenuReadCost {
  int Items = 0;
  int Transactions = 0;       // every command: queries, reads, writes, menu functions
  int BlockReads = 0;
  int SingleReads = 0;
  long BytesRead = 0;         // memory bytes fetched
  long ReplyCharacters = 0;   // reply characters on the wire: ">" + 2 digits per byte + CR
  int TablesReadTwice = 0;    // program-memory reads that start in a table and overlap an earlier one
};

// Tables of program memory that more than one read fetched the same bytes of:
// reads are attributed to the table they start in (a read may run past its end).
std::vector<std::string> TablesReadTwice(const TMenuImage& image, const std::vector<TMemRead>& reads);
// The memory read ("~99R") a request frame carries as it crossed the line,
// standard or MODBUS; false for any other frame.
bool MemoryReadOnWire(const std::string& frame, TMemRead& read);
// The memory reads among the requests of a line's transcript (entries with
// `toInstrument` and `bytes`), in order.
template <class Transcript>
std::vector<TMemRead> MemoryReads(const Transcript& transcript) {
  std::vector<TMemRead> reads;
  TMemRead r;
  for (const auto& e : transcript)
    if (e.toInstrument && MemoryReadOnWire(e.bytes, r)) reads.push_back(r);
  return reads;
}

// Reads the whole menu of a description with a fresh connection to its image.
TMenuReadCost CountMenuReads(const TMenuDecl& decl, bool blockReads = true);

}  // namespace tarvio::sim
