/*
 * Reads and writes linearisation tables held in the instrument in two ways. The pool form lives in
 * memory 'f' at a base taken from the instrument model: byte 1 is the capacity in points, byte 2
 * the number of tables, table 0's count sits at offset 0 and table t's at t + 2, and the points
 * follow, 8 bytes each (x then y), from the end of the count bytes rounded up to a multiple of
 * four. EnsurePool learns this once and keeps it until Reset; x_ and y_ cache points, NaN meaning
 * unread. The MF form, on the 640TK family, moves whole tables as text transactions checked by an
 * XOR of their bits.
 */
#include "link/LinTables.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/Printf.h"
#include "core/Log.h"
#include "core/Sleep.h"
#include "link/Hex.h"
#include "link/MeasurementPause.h"

namespace tarvio::link {

namespace {

constexpr uint32_t kPerRead = 64;             // pool bytes per block read
constexpr uint32_t kMfReadTimeoutMs = 10000;  // the whole MF table comes in one reply
constexpr uint32_t kMfCommitTimeoutMs = 1000;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using core::Printf;

// Bits and FromBits reinterpret the four bytes of a float, the form the pool stores and the MF
// transfers exchange.
uint32_t Bits(float f) {
  uint32_t b = 0;
  std::memcpy(&b, &f, 4);
  return b;
}

float FromBits(uint32_t b) {
  float f = 0;
  std::memcpy(&f, &b, 4);
  return f;
}

// Same value, bit for bit (a NaN in the cache means "not read").
bool Same(float cached, float wanted) { return !std::isnan(cached) && Bits(cached) == Bits(wanted); }

// Exactly eight hexadecimal digits.
bool Hex8(std::string_view s, uint32_t& value) {
  int32_t v = 0;
  if (s.size() != 8 || !HexField(s, 0, 8, v)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// The turbo rate for an MF transfer, switched off again however it ends.
class TTurbo {
 public:
  explicit TTurbo(TConnection& comm) : comm_(comm) {
    // Turbo is switched on only when it is off, and counted as switched only when SwitchTurboOn
    // returned 0 and the connection now reports it on; a turbo already running is left on.
    if (!comm_.TurboOn()) switched_ = comm_.SwitchTurboOn(false) == 0 && comm_.TurboOn();
  }
  ~TTurbo() { Off(); }
  void Off() {
    // Off may run twice, once explicitly and again from the destructor; resetting switched_ keeps
    // the second call from switching off again.
    if (switched_) comm_.SwitchTurboOff();
    switched_ = false;
  }

 private:
  TConnection& comm_;
  bool switched_ = false;
};

}  // namespace

// XOR of every x and y bit pattern, the same running value the MF read and store build while
// transferring; the order of the points does not change it.
uint32_t MfChecksum(const std::vector<std::pair<float, float>>& points) {
  uint32_t x = 0;
  for (const auto& [px, py] : points) x ^= Bits(px) ^ Bits(py);
  return x;
}

void TLinTables::Reset() {
  poolKnown_ = hasPool_ = false;
  base_ = 0;
  capacity_ = 0;
  counts_.clear();
  rawCounts_.clear();
  x_.clear();
  y_.clear();
  cache_.clear();
}

uint8_t TLinTables::PoolByte(uint32_t offset) {
  // With block reads a byte comes through cache_ with 64 as the block size; otherwise each byte is
  // one read at base_ + offset, cut to 16 bits.
  if (comm_.HasCaps(cap::BlockReads)) return comm_.Memory().BlockByte(cache_, offset, kPerRead, 'f', base_);
  return comm_.Memory().ReadByteF(static_cast<uint16_t>(base_ + offset));
}

float TLinTables::PoolFloat(uint32_t offset) {
  const bool big = comm_.HasCaps(cap::SecondGeneration);
  uint32_t bits = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t b = PoolByte(offset + i);
    // Second-generation instruments store floats most significant byte first, others least
    // significant first: bytes 3F 80 00 00 give 1.0 on the former.
    bits |= big ? b << (8 * (3 - i)) : b << (8 * i);
  }
  return FromBits(bits);
}

bool TLinTables::EnsurePool() {
  // Only a found pool or an empty one is remembered; a lookup that fails before any read, such as
  // a first-generation reference past the variable table, is tried again on the next call.
  if (poolKnown_) return hasPool_;
  if (!comm_.HasCaps(cap::LinTables)) return false;
  const TInstrumentModel& model = comm_.Model();
  const uint16_t ref = model.basic.linTabRef;
  if (comm_.HasCaps(cap::SecondGeneration)) {
    base_ = ref;
  } else if (ref < model.eeVariables.size()) {
    base_ = model.eeVariables[ref].address;
  } else {
    // The first generation names an EEPROM variable; without the variable
    // table the pool cannot be found.
    return false;
  }
  cache_.clear();
  capacity_ = PoolByte(1);
  const int tables = PoolByte(2);
  // With no tables the pool is remembered as absent, and cap::LinTables is passed to
  // ChangeCapabilities.
  if (tables == 0) {
    comm_.ChangeCapabilities(0, cap::LinTables);
    poolKnown_ = true;
    hasPool_ = false;
    return false;
  }
  counts_.assign(static_cast<size_t>(tables), 0);
  rawCounts_.assign(static_cast<size_t>(tables), 0);
  for (int t = 0; t < tables; ++t)
    rawCounts_[static_cast<size_t>(t)] = PoolByte(t == 0 ? 0 : static_cast<uint32_t>(t + 2));
  // Counts are clamped before x_ and y_ are sized to the capacity, and the clamping is logged
  // here.
  Recount(true);
  x_.assign(static_cast<size_t>(capacity_), kNaN);
  y_.assign(static_cast<size_t>(capacity_), kNaN);
  poolKnown_ = hasPool_ = true;
  return true;
}

int TLinTables::TableCount() { return EnsurePool() ? static_cast<int>(counts_.size()) : 0; }

int TLinTables::PoolCapacity() { return EnsurePool() ? capacity_ : 0; }

int TLinTables::PointsInUse() {
  if (!EnsurePool()) return 0;
  int n = 0;
  for (int c : counts_) n += c;
  return n;
}

void TLinTables::Recount(bool log) {
  // A count byte is the instrument's word, not a size: a table whose count
  // passes the room the tables before it leave is damaged. It counts with
  // the room it can have, so the tables after it keep their places and
  // nothing is sized or indexed past the pool.
  int used = 0;
  for (size_t t = 0; t < rawCounts_.size(); ++t) {
    const int raw = rawCounts_[t];
    // Example: capacity 10 and raw counts 6, 7, 2 give 6, 4 and 0, and the last two tables are
    // logged.
    const int room = std::max(capacity_ - used, 0);
    counts_[t] = std::min(raw, room);
    used += counts_[t];
    if (raw > room && log)
      core::Log(Printf("The point count of lin. table %d (%d) passes the room left in the pool (%d of %d)",
                       static_cast<int>(t), raw, room, capacity_),
                core::LogKind::Error, comm_.LogSource());
  }
}

bool TLinTables::CountDamaged(int t, int& rawCount, int& room) {
  if (!EnsurePool() || t < 0 || t >= static_cast<int>(counts_.size())) return false;
  rawCount = rawCounts_[static_cast<size_t>(t)];
  // room is reckoned as in Recount, so the table is damaged exactly when rawCount passes room.
  room = capacity_ - Start(t);
  return rawCount != counts_[static_cast<size_t>(t)];
}

int TLinTables::StoredCount(int t) {
  if (!EnsurePool() || t < 0 || t >= static_cast<int>(counts_.size())) return 0;
  return counts_[static_cast<size_t>(t)];
}

int TLinTables::Start(int t) const {
  int s = 0;
  for (int i = 0; i < t; ++i) s += counts_[static_cast<size_t>(i)];
  return s;
}

std::pair<float, float> TLinTables::Point(int k) {
  if (k < 0 || k >= capacity_) return {0.0f, 0.0f};
  const auto i = static_cast<size_t>(k);
  if (std::isnan(x_[i])) {
    // Points start after the count bytes rounded up to four: with 3 tables at offset 8, so point 2
    // is at 24.
    const uint32_t a = static_cast<uint32_t>((counts_.size() + 5) & ~size_t{3}) + 8u * static_cast<uint32_t>(k);
    // The cache holds the point only once both halves are known.
    const float x = PoolFloat(a);
    y_[i] = PoolFloat(a + 4);
    x_[i] = x;
  }
  return {x_[i], y_[i]};
}

bool TLinTables::WriteFloatAt(uint32_t offset, float value) {
  return comm_.Memory().WriteFloatF(static_cast<uint16_t>(base_ + offset), value);
}

bool TLinTables::WritePoint(int k, float x, float y) {
  // An index past the capacity is logged and reported as done, so a store goes on with the next
  // point.
  if (k < 0 || k >= capacity_) {
    core::Log(Printf("The lin. tab. point index (%d) is beyond the capacity (%d). Discarded.", k, capacity_),
              core::LogKind::Error, comm_.LogSource());
    return true;
  }
  const auto i = static_cast<size_t>(k);
  const uint32_t a = static_cast<uint32_t>((counts_.size() + 5) & ~size_t{3}) + 8u * static_cast<uint32_t>(k);
  if (!Same(x_[i], x)) {
    // Until the instrument acknowledged, what it holds is not known.
    x_[i] = kNaN;
    if (!WriteFloatAt(a, x)) return false;
    x_[i] = x;
  }
  if (!Same(y_[i], y)) {
    // Point only tests x_, so marking x unknown makes the whole point be read again if the y write
    // fails; x is put back once y is acknowledged.
    const float keepX = x_[i];
    x_[i] = kNaN;
    if (!WriteFloatAt(a + 4, y)) return false;
    y_[i] = y;
    x_[i] = keepX;
  }
  return true;
}

int32_t TLinTables::ReadLinTable(int t, TLinTab& table) {
  if (!EnsurePool()) return table.Result = lintab_result::NotSupported;
  if (t < 0 || t >= static_cast<int>(counts_.size())) return table.Result = lintab_result::OutOfRange;
  core::Log(Printf("Reading linearization table %d (%s)", t, table.Name.c_str()), core::LogKind::Instrument,
            comm_.LogSource());
  // A clamped table gives Count 0 and no points rather than a cut-off table.
  if (rawCounts_[static_cast<size_t>(t)] != counts_[static_cast<size_t>(t)]) {
    table.Count = 0;
    table.Points.clear();
    return table.Result = lintab_result::Damaged;
  }
  table.Count = counts_[static_cast<size_t>(t)];
  table.Points.assign(static_cast<size_t>(capacity_), {0.0f, 0.0f});
  const int s = Start(t);
  for (int i = 0; i < table.Count; ++i) table.Points[static_cast<size_t>(i)] = Point(s + i);
  // Points past the table's count are not the table's.
  table.Points.resize(static_cast<size_t>(std::min(table.Count, capacity_)));
  return table.Result = lintab_result::Done;
}

int32_t TLinTables::StoreLinTable(int t, const TLinTab& table, bool movePoints) {
  if (!EnsurePool()) return lintab_result::NotSupported;
  if (t < 0 || t >= static_cast<int>(counts_.size())) return lintab_result::OutOfRange;
  const int newCount = table.Count;
  const int oldCount = counts_[static_cast<size_t>(t)];
  const int start = Start(t);
  int after = 0;
  // after counts the points of the tables behind t, which have to move when t changes size.
  for (size_t i = static_cast<size_t>(t) + 1; i < counts_.size(); ++i) after += counts_[i];
  // A table that does not fit would overwrite the tables after it, or be
  // cut off at the pool's end: refuse it before anything is written.
  const int kept = movePoints ? after : 0;
  // Example: capacity 20, counts 5, 6, 4, table 1 stored with 8 points and movePoints: 5 + 8 + 4 =
  // 17 fits. Without movePoints only start + newCount must fit.
  if (newCount < 0 || newCount > 255 || static_cast<int>(table.Points.size()) < newCount ||
      start + newCount + kept > capacity_)
    return lintab_result::TooLarge;
  core::Log(Printf("Storing linearization table %d (%s)", t, table.Name.c_str()), core::LogKind::Instrument,
            comm_.LogSource());
  if (movePoints && newCount != oldCount && after > 0) {
    // In that example the 4 points behind move from 11 to 13, last first: 14 to 16, 13 to 15, 12
    // to 14, 11 to 13.
    const int from = start + oldCount, to = start + newCount;
    // Ascending when moving down, descending when moving up: no point is
    // overwritten before it moved.
    for (int j = 0; j < after; ++j) {
      const int i = to < from ? j : after - 1 - j;
      const auto [x, y] = Point(from + i);
      if (!WritePoint(to + i, x, y)) return lintab_result::NotSupported;
    }
  }
  const uint32_t countOffset = t == 0 ? 0u : static_cast<uint32_t>(t + 2);
  // The count byte is written before the new points, and Recount then re-derives every table's
  // start from the new count.
  if (!comm_.Memory().WriteByteF(static_cast<uint16_t>(base_ + countOffset), static_cast<uint8_t>(newCount)))
    return lintab_result::NotSupported;
  rawCounts_[static_cast<size_t>(t)] = newCount;
  Recount(false);
  for (int i = 0; i < newCount; ++i) {
    const auto& [x, y] = table.Points[static_cast<size_t>(i)];
    if (!WritePoint(start + i, x, y)) return lintab_result::NotSupported;
  }
  return lintab_result::Done;
}

int32_t TLinTables::SendExpect(const std::string& command, int32_t length, TFlags flags, uint32_t timeoutMs,
                               std::string& reply) {
  // Transact works on the text in place: it goes in as the command and comes back as the reply.
  reply = command;
  return comm_.Transact(reply, length, flags, timeoutMs);
}

bool TLinTables::SelectMf(int t) {
  std::string reply;
  // Table 3 is selected with "#996W03"; only a reply starting with '!' counts as selected.
  const int32_t code = SendExpect(Printf("#996W%.2X", t), 4, 0, 0, reply);
  return code == 0 && !reply.empty() && reply[0] == '!';
}

int32_t TLinTables::ReadLinTableMF(int t, TLinTab& table) {
  if (!comm_.HasCaps(cap::Family640TK)) return table.Result = lintab_result::NotSupported;
  if (t < 0 || t >= kMaxMfTables) return table.Result = lintab_result::OutOfRange;
  TMeasurementPause pause;
  if (!SelectMf(t)) return table.Result = lintab_result::NotSupported;
  core::Log(Printf("Reading linearization table MF %d (%s)", t, table.Name.c_str()), core::LogKind::Instrument,
            comm_.LogSource());
  int32_t result = lintab_result::Done;
  {
    TTurbo turbo(comm_);
    std::string reply;
    if (SendExpect("#992W", 4, 0, 0, reply) == 0) {
      int32_t v = 0;
      const bool number = reply.size() >= 2 && reply[0] == '>' && ParseHexDigits(std::string_view(reply).substr(1), v);
      // The reply holds the point count less one in hexadecimal: ">1F" means 32 points. A reply
      // that is not a number, or 0, gives count 0 and the table is emptied; the upper bound keeps
      // v + 1 from overflowing.
      const int count = number && v >= 1 && v <= 0x7FFFFFFE ? v + 1 : 0;
      // Count and points change together: a read that fails or does not
      // check out leaves the table as it came.
      if (count > kMaxMfPoints)
        throw EQXCommError(Printf("Invalid value in lin. table block (%s)", reply.c_str()), 1, -1, &comm_);
      if (count > 0) {
        // Each value arrives as a 10-character line ">XXXXXXXX\r", two per point, then a checksum
        // line ending in '<': 2 points need 50 characters. One more character is asked for, so a
        // longer reply fails the length check.
        const int32_t expected = 20 * count + 10;
        SendExpect("#995W", expected + 1, 0, kMfReadTimeoutMs, reply);
        if (static_cast<int32_t>(reply.size()) < expected)
          throw EQXCommError(Printf("Error reading lin. table; bytes to read: %d, bytes read: %d", expected,
                                    static_cast<int>(reply.size())),
                             1, -1, &comm_);
        if (static_cast<int32_t>(reply.size()) != expected || reply[static_cast<size_t>(expected - 1)] != '<')
          throw EQXCommError(Printf("Invalid value in lin. table block (%s)", reply.c_str()), 1, -1, &comm_);
        std::vector<std::pair<float, float>> points(static_cast<size_t>(count));
        uint32_t calculated = 0;
        for (int i = 0; i < 2 * count; ++i) {
          const std::string_view line = std::string_view(reply).substr(static_cast<size_t>(10 * i), 10);
          uint32_t bits = 0;
          if (line[0] != '>' || line[9] != '\r' || !Hex8(line.substr(1, 8), bits))
            throw EQXCommError(Printf("Invalid value in lin. table block (%s)", std::string(line.substr(0, 9)).c_str()),
                               1, -1, &comm_);
          calculated ^= bits;
          auto& p = points[static_cast<size_t>(i / 2)];
          (i % 2 ? p.second : p.first) = FromBits(bits);
        }
        const std::string_view last = std::string_view(reply).substr(static_cast<size_t>(20 * count), 10);
        uint32_t returned = 0;
        if (last[0] != '>' || !Hex8(last.substr(1, 8), returned))
          throw EQXCommError(Printf("Invalid checksum value in lin. table block (%s)", std::string(last).c_str()), 1,
                             -1, &comm_);
        // Only a matching checksum replaces the table; a mismatch leaves it as it was and yields
        // ChecksumError.
        if (returned == calculated) {
          comm_.LogLink(Printf("Checksum OK; returned: %.8x, calculated: %.8x", returned, calculated), 0);
          table.Points = std::move(points);
          table.Count = count;
        } else {
          comm_.LogLink(Printf("Checksum error; returned: %.8x, calculated: %.8x", returned, calculated),
                        core::LogKind::Error);
          result = lintab_result::ChecksumError;
        }
      } else {
        table.Count = 0;
        table.Points.clear();
      }
    }
  }
  std::string reply;
  // Sent after the turbo scope has ended, whatever the read gave; a thrown error leaves the
  // function before it.
  SendExpect(Printf("#995P%d", t), 4, 0, kMfCommitTimeoutMs, reply);
  if (result < 3) table.Result = static_cast<uint8_t>(result);
  return result;
}

int32_t TLinTables::StoreLinTableMF(int t, int mode, const TLinTab& table, const TProgressFn& progress) {
  if (!comm_.HasCaps(cap::Family640TK)) return lintab_result::NotSupported;
  if (t < 0 || t >= kMaxMfTables) return lintab_result::OutOfRange;
  // The table is judged before the pause and the selection, so a refused table sends nothing.
  if (table.Count < 0 || table.Count > kMaxMfPoints || static_cast<int>(table.Points.size()) < table.Count)
    return lintab_result::TooLarge;
  TMeasurementPause pause;
  if (!SelectMf(t)) return lintab_result::NotSupported;
  core::Log(Printf("Storing linearization table MF %d (%s)", t, table.Name.c_str()), core::LogKind::Instrument,
            comm_.LogSource());
  std::vector<std::pair<float, float>> points(table.Points.begin(), table.Points.begin() + table.Count);
  // An empty table goes out as two points from -1000000 to 1000000; the count byte 1 below names
  // those two points.
  if (points.empty()) points = {{-1000000.0f, -1000000.0f}, {1000000.0f, 1000000.0f}};
  const int n = static_cast<int>(points.size());
  TTurbo turbo(comm_);
  bool stopAsked = false;
  uint32_t sent = 0;
  std::string reply;
  for (int i = 0; i < n; ++i) {
    for (int half = 0; half < 2; ++half) {
      const uint32_t bits = Bits(half ? points[static_cast<size_t>(i)].second : points[static_cast<size_t>(i)].first);
      // The x of every 32nd point after the first carries cf::Pause50, and a mode above 0 adds 5 x
      // mode ms after each value.
      const TFlags flags = half == 0 && i > 0 && i % 32 == 0 ? cf::Pause50 : 0;
      SendExpect(Printf("#994W%.8X", bits), 0, flags, 0, reply);
      sent ^= bits;
      if (mode > 0) core::SleepMs(static_cast<uint32_t>(5 * mode));
    }
    // A stop asked at the last point still commits and ends with StoredCancelled.
    if (progress && !progress(i + 1, n)) {
      stopAsked = true;
      // The values sent so far stay in the instrument's receive buffer,
      // which the next selection starts afresh; nothing is committed.
      if (i + 1 < n) {
        turbo.Off();
        comm_.LogLink(Printf("Storing linearization table MF %d stopped before its end; nothing committed", t),
                      core::LogKind::Warning);
        return lintab_result::Stopped;
      }
    }
  }
  uint32_t returned = 0;
  bool answered = false;
  if (SendExpect("#993W", 10, cf::Pause50, 0, reply) == 0 && reply.size() == 9 && reply[0] == '>')
    answered = Hex8(std::string_view(reply).substr(1), returned);
  const bool match = answered && returned == sent;
  if (match)
    comm_.LogLink(Printf("Checksum OK; returned: %.8x, calculated: %.8x", returned, sent), 0);
  else
    comm_.LogLink(Printf("Checksum error; returned: %.8x, calculated: %.8x", returned, sent), core::LogKind::Error);
  // Mode 2 commits despite a checksum mismatch, and then still returns ChecksumError.
  if (!match && mode != 2) return lintab_result::ChecksumError;
  // The count byte is the point count less one: 32 points give 0x1F.
  const int countByte = table.Count == 0 ? 1 : table.Count - 1;
  const bool committed = SendExpect(Printf("#991W%.2X", countByte), 4, 0, kMfCommitTimeoutMs, reply) == 0 &&
                         !reply.empty() && reply[0] == '!';
  turbo.Off();
  // With turbo off, the next table number (15 wraps to 0) and then t itself are sent with "#995P".
  SendExpect(Printf("#995P%d", (t + 1) & 15), 4, 0, kMfCommitTimeoutMs, reply);
  SendExpect(Printf("#995P%d", t), 4, 0, kMfCommitTimeoutMs, reply);
  if (!committed) return lintab_result::NotSupported;
  if (!match) return lintab_result::ChecksumError;
  return stopAsked ? lintab_result::StoredCancelled : lintab_result::Done;
}

}  // namespace tarvio::link
