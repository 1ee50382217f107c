// Linearization tables of an instrument: lists of (input, output) points
// that correct its input. Most instruments keep several tables in one shared
// point pool in their EEPROM (a header of point counts, then eight bytes per
// point); the 640TK family keeps up to 16 "MF" tables behind a command
// interface whose transfers the instrument confirms with an XOR checksum.
// A unit over a connection: it keeps the pool's counts and points as far as
// they were read or written, so a point that already holds a value costs no
// transaction. Used on the user-interface thread with the measurement thread
// paused (the MF transfers pause it themselves).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "link/QXComm.h"

namespace tarvio::link {

// One table as the caller exchanges it.
struct TLinTab {
  std::string Name;     // used in the log texts
  int32_t Count = 0;    // points in use
  uint8_t Result = 0;   // a lintab_result code below 3 (or TooLarge)
  std::vector<std::pair<float, float>> Points;  // X (input), Y (output)
};
using TLinTabList = std::vector<TLinTab>;

namespace lintab_result {
constexpr int32_t Done = 0;
constexpr int32_t NotSupported = 1;  // the instrument has no such tables, or refused
constexpr int32_t OutOfRange = 2;    // no table of that number
constexpr int32_t TooLarge = 3;      // the points do not fit the pool (or an MF table); nothing written
constexpr int32_t Damaged = 5;      // the instrument's point count passes the pool's room; nothing read
constexpr int32_t ChecksumError = 100;  // an MF transfer arrived damaged; nothing committed
constexpr int32_t StoredCancelled = 101;  // stored, though a stop was asked during the last step
constexpr int32_t Stopped = 102;     // an MF store stopped on request before its commit; nothing committed
}  // namespace lintab_result

// The highest number of points of one MF table (the commit sends count - 1
// as one byte).
inline constexpr int kMaxMfPoints = 256;
inline constexpr int kMaxMfTables = 16;

class TLinTables {
 public:
  explicit TLinTables(TQXComm& comm) : comm_(comm) {}
  TLinTables(const TLinTables&) = delete;
  TLinTables& operator=(const TLinTables&) = delete;

  // Forgets the counts and points read (after connecting again, or after
  // foreign data was stored into the instrument).
  void Reset();

  // Pool tables. The pool's base address is "~99aA1" on the second
  // generation and the address of the EEPROM variable it names on the first
  // (whose variable table the menu base reads; without it the tables count
  // as not supported). An instrument with a table count of 0 has none:
  // capability 0x80 is then cleared.
  int TableCount();
  int PoolCapacity();
  // Points of the pool the tables use together.
  int PointsInUse();
  // The points of table t as the pool holds them (a damaged count counts
  // with the room it has).
  int StoredCount(int t);
  // Whether the instrument's count byte of table t passes the room the
  // tables before it leave in the pool (rawCount: the byte, room: what is
  // left from the table's start). Such a table reads as Damaged; storing it
  // mends it.
  bool CountDamaged(int t, int& rawCount, int& room);
  // Reads table t into table (Count and the first Count points); the
  // Result code, also written to table.Result. Raises EQXCommError when a
  // transaction fails.
  int32_t ReadLinTable(int t, TLinTab& table);
  // Stores table t: with movePoints the points of the later tables move so
  // that they stay whole when the count changes; then the count byte and the
  // points (only those that differ from what the instrument holds). A table
  // that does not fit the pool (or has more than 255 points) gives TooLarge
  // before anything is written; a write the instrument refuses gives
  // NotSupported.
  int32_t StoreLinTable(int t, const TLinTab& table, bool movePoints);

  // MF tables (capability 0x200). progress(done, total) is told how the
  // transfer goes; it returns false when the caller asks to stop.
  using TProgressFn = std::function<bool(int done, int total)>;
  // Reads MF table t (0..15): 0, NotSupported, OutOfRange or ChecksumError
  // (the points are kept only when the checksum matches). Raises
  // EQXCommError on a reply of the wrong length or with garbage.
  int32_t ReadLinTableMF(int t, TLinTab& table);
  // Stores MF table t: mode 0 as fast as the line goes, mode > 0 waits
  // 5 * mode ms after each value, mode 2 also commits when the checksum does
  // not match. A table without points is sent as (-1000000, -1000000),
  // (1000000, 1000000). Returns 0, NotSupported, OutOfRange, TooLarge,
  // ChecksumError (nothing committed), Stopped (a stop before the commit:
  // nothing committed) or StoredCancelled.
  int32_t StoreLinTableMF(int t, int mode, const TLinTab& table, const TProgressFn& progress = {});

 private:
  // The pool header: base address, counts; false without tables.
  bool EnsurePool();
  uint8_t PoolByte(uint32_t offset);
  float PoolFloat(uint32_t offset);
  int Start(int t) const;
  // The counts within the pool's room from the count bytes.
  void Recount(bool log);
  // Point k of the pool (read once).
  std::pair<float, float> Point(int k);
  // Writes point k where it differs; false when the instrument refused.
  bool WritePoint(int k, float x, float y);
  bool WriteFloatAt(uint32_t offset, float value);
  // "#996W%.2X": selects MF table t; true on '!'.
  bool SelectMf(int t);
  int32_t SendExpect(const std::string& command, int32_t length, TFlags flags, uint32_t timeoutMs, std::string& reply);

  TQXComm& comm_;
  bool poolKnown_ = false;
  bool hasPool_ = false;
  uint16_t base_ = 0;
  int capacity_ = 0;
  std::vector<int> counts_;     // per table, within the pool's room
  std::vector<int> rawCounts_;  // per table, as the instrument's count byte says
  std::vector<float> x_, y_;  // NaN: not read yet
  std::string cache_;         // block cache of the pool area
};

// The XOR of the bit patterns of the values of an MF transfer.
uint32_t MfChecksum(const std::vector<std::pair<float, float>>& points);

}  // namespace tarvio::link
