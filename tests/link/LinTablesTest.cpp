// Linearization tables against the simulator over a pseudo-terminal: the
// EEPROM pool with its point moving, and the MF tables with their transfer
// checksum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "SimFixture.h"
#include "config/CommMenuMemory.h"
#include "config/RightsTables.h"
#include "link/LinTables.h"
#include "sim/Faults.h"

namespace tarvio::test {
namespace {

using link::TLinTab;
using link::TLinTables;
namespace res = link::lintab_result;
using TPoints = std::vector<std::pair<float, float>>;

sim::TProfile Profile(const char* name) {
  return sim::LoadProfile(std::string(TARVIO_SOURCE_DATA_DIR) + "/profiles/" + name + ".prof");
}

// The pool the uni profile carries: tables of 10, 5, 5 and 0 points.
TPoints ShippedTable(int t) {
  TPoints p;
  const int n[] = {10, 5, 5, 0};
  for (int i = 0; i < n[t]; ++i) {
    const float f = static_cast<float>(i);
    p.emplace_back(t == 0 ? f : t == 1 ? 100 + f : 200 + f, t == 0 ? 2 * f : t == 1 ? 10 * f : -f);
  }
  return p;
}

TPoints Ramp(int n, float x0, float slope) {
  TPoints p;
  for (int i = 0; i < n; ++i) p.emplace_back(x0 + static_cast<float>(i), slope * static_cast<float>(i) + 0.25f);
  return p;
}

TLinTab Table(const TPoints& points) {
  TLinTab t;
  t.Name = "test";
  t.Count = static_cast<int>(points.size());
  t.Points = points;
  return t;
}

class LinTablesTest : public SimLineTest {
 protected:
  void Start(sim::TProfile profile) {
    line.AddInstrument(std::move(profile), 1);
    ASSERT_EQ(line.Start({}), 0);
    ASSERT_EQ(comm.Connect(line.Path(), 9600, true, 0, 1, link::TDeviceMode::Standard), 0);
    comm.InitBasicData();
    line.ClearTranscript();
  }
  // Every table as a fresh reader finds it on the instrument.
  static std::vector<TPoints> ReadAll(link::TQXComm& comm) {
    TLinTables fresh(comm);
    std::vector<TPoints> out;
    for (int t = 0; t < fresh.TableCount(); ++t) {
      TLinTab tab;
      EXPECT_EQ(fresh.ReadLinTable(t, tab), res::Done);
      out.push_back(tab.Points);
    }
    return out;
  }
  // The pool addresses of the EEPROM byte writes sent, in order.
  static std::vector<int> WrittenAddresses(const sim::TSimLine& simLine) {
    std::vector<int> out;
    for (const auto& e : simLine.Transcript())
      if (e.toInstrument && e.bytes.compare(0, 4, "~01W") == 0) out.push_back(std::stoi(e.bytes.substr(4, 4), nullptr, 16));
    return out;
  }
  std::vector<int> WrittenAddresses() const { return WrittenAddresses(line); }
  link::TQXComm comm;
};

TEST_F(LinTablesTest, PoolTablesReadAsTheInstrumentHoldsThem) {
  Start(Profile("uni"));
  TLinTables tables(comm);
  EXPECT_EQ(tables.TableCount(), 4);
  EXPECT_EQ(tables.PoolCapacity(), 64);
  EXPECT_EQ(tables.PointsInUse(), 20);
  for (int t = 0; t < 4; ++t) {
    TLinTab tab;
    EXPECT_EQ(tables.ReadLinTable(t, tab), res::Done);
    EXPECT_EQ(tab.Count, static_cast<int>(ShippedTable(t).size()));
    EXPECT_EQ(tab.Points, ShippedTable(t)) << "table " << t;
  }
  TLinTab tab;
  EXPECT_EQ(tables.ReadLinTable(4, tab), res::OutOfRange);
  EXPECT_EQ(tab.Result, res::OutOfRange);
  EXPECT_EQ(tables.ReadLinTable(-1, tab), res::OutOfRange);
  // Reading again costs nothing: the points are kept.
  const size_t before = Requests().size();
  EXPECT_EQ(tables.ReadLinTable(1, tab), res::Done);
  EXPECT_EQ(Requests().size(), before);
}

TEST_F(LinTablesTest, InstrumentWithoutPoolHasNoTables) {
  Start(Profile("uni640"));
  TLinTables tables(comm);
  TLinTab tab;
  EXPECT_EQ(tables.TableCount(), 0);
  EXPECT_EQ(tables.ReadLinTable(0, tab), res::NotSupported);
  EXPECT_EQ(tables.StoreLinTable(0, Table(Ramp(3, 0, 1)), true), res::NotSupported);
}

// Changing the count of table 0 moves the 10 points of the later tables:
// down in ascending order, up in descending order, so none is overwritten
// before it moved; the later tables read back whole.
TEST_F(LinTablesTest, ResizingATableMovesTheLaterTablesPoints) {
  struct TCase {
    int table, newCount;
    bool ascending;  // order of the moving writes
  };
  const TCase cases[] = {{0, 8, true}, {0, 12, false}, {1, 1, true}, {2, 9, true} /* last with points after: none */,
                         {0, 10, true} /* same count: nothing moves */};
  for (const auto& c : cases) {
    SCOPED_TRACE("table " + std::to_string(c.table) + " to " + std::to_string(c.newCount));
    sim::TSimLine caseLine;
    caseLine.AddInstrument(Profile("uni"), 1);
    ASSERT_EQ(caseLine.Start({}), 0);
    link::TQXComm caseComm;
    ASSERT_EQ(caseComm.Connect(caseLine.Path(), 9600, true, 0, 1, link::TDeviceMode::Standard), 0);
    caseComm.InitBasicData();
    caseLine.ClearTranscript();
    TLinTables tables(caseComm);
    const TPoints fresh = Ramp(c.newCount, 1000, 3);
    ASSERT_EQ(tables.StoreLinTable(c.table, Table(fresh), true), res::Done);
    std::vector<TPoints> expected = {ShippedTable(0), ShippedTable(1), ShippedTable(2), ShippedTable(3)};
    const bool moves = c.newCount != static_cast<int>(expected[static_cast<size_t>(c.table)].size()) && c.table < 2;
    expected[static_cast<size_t>(c.table)] = fresh;
    // The moving writes come first; their point addresses are monotonic.
    const auto written = WrittenAddresses(caseLine);
    EXPECT_EQ(ReadAll(caseComm), expected);
    const int countByte = 0x0C00 + (c.table == 0 ? 0 : c.table + 2);
    const auto countAt = std::find(written.begin(), written.end(), countByte);
    ASSERT_NE(countAt, written.end());
    // Point numbers of the moving writes (four bytes each of X and Y).
    std::vector<int> moving;
    for (auto it = written.begin(); it != countAt; ++it) moving.push_back((*it - 0x0C08) / 8);
    EXPECT_EQ(!moving.empty(), moves);
    EXPECT_EQ(std::is_sorted(moving.begin(), moving.end()), c.ascending || moving.empty());
    EXPECT_EQ(std::is_sorted(moving.rbegin(), moving.rend()), !c.ascending || moving.size() <= 1);
  }
}

TEST_F(LinTablesTest, PointsTheInstrumentHoldsAreNotWrittenAgain) {
  Start(Profile("uni"));
  TLinTables tables(comm);
  TLinTab tab;
  ASSERT_EQ(tables.ReadLinTable(1, tab), res::Done);
  line.ClearTranscript();
  ASSERT_EQ(tables.StoreLinTable(1, tab, true), res::Done);
  EXPECT_EQ(WrittenAddresses(), std::vector<int>{0x0C03});  // the count byte only
  // One changed Y: its four bytes and the count.
  tab.Points[2].second = 7.5f;
  line.ClearTranscript();
  ASSERT_EQ(tables.StoreLinTable(1, tab, true), res::Done);
  const int y2 = 0x0C08 + 8 * (10 + 2) + 4;
  EXPECT_EQ(WrittenAddresses(), (std::vector<int>{0x0C03, y2, y2 + 1, y2 + 2, y2 + 3}));
}

TEST_F(LinTablesTest, TablesThatDoNotFitOrAreRefusedWriteNothingFurther) {
  sim::TProfile profile = Profile("uni");
  profile.readOnly.push_back({3, 0x0C08 + 8 * 20, 0x0CFF});  // the free part of the pool
  Start(std::move(profile));
  TLinTables tables(comm);
  // 64 points of pool, 10 used by tables 1 and 2: table 0 takes at most 54.
  EXPECT_EQ(tables.StoreLinTable(0, Table(Ramp(55, 0, 1)), true), res::TooLarge);
  EXPECT_EQ(tables.StoreLinTable(3, Table(Ramp(45, 0, 1)), true), res::TooLarge);
  TLinTab shortTab = Table(Ramp(3, 0, 1));
  shortTab.Count = 4;  // more than the points given
  EXPECT_EQ(tables.StoreLinTable(2, shortTab, true), res::TooLarge);
  EXPECT_TRUE(WrittenAddresses().empty());
  // A write the instrument refuses ends the store.
  EXPECT_EQ(tables.StoreLinTable(3, Table(Ramp(2, 0, 1)), true), res::NotSupported);
}

// A count byte is the instrument's word, not a size: one past the room the
// tables before it leave reads as damaged (nothing sized by it), the others
// still read, and storing the table mends it.
TEST_F(LinTablesTest, CountsPastThePoolsRoomAreDamagedNotSizes) {
  Start(Profile("uni"));
  for (const int count : {100, 200, 255}) {
    SCOPED_TRACE(count);
    ASSERT_TRUE(comm.Memory().WriteByteF(0x0C03, static_cast<uint8_t>(count)));  // table 1, after table 0's 10
    TLinTables tables(comm);
    TLinTab tab;
    EXPECT_EQ(tables.ReadLinTable(0, tab), res::Done);
    EXPECT_EQ(tab.Points, ShippedTable(0));
    EXPECT_EQ(tables.ReadLinTable(1, tab), res::Damaged);
    EXPECT_EQ(tab.Count, 0);
    EXPECT_TRUE(tab.Points.empty());
    int raw = 0, room = 0;
    EXPECT_TRUE(tables.CountDamaged(1, raw, room));
    EXPECT_EQ(raw, count);
    EXPECT_EQ(room, 54);
    EXPECT_FALSE(tables.CountDamaged(0, raw, room));
    EXPECT_LE(tables.PointsInUse(), 64);
  }
  TLinTables tables(comm);
  ASSERT_EQ(tables.StoreLinTable(1, Table(Ramp(3, 0, 1)), true), res::Done);
  TLinTables fresh(comm);
  TLinTab tab;
  EXPECT_EQ(fresh.ReadLinTable(1, tab), res::Done);
  EXPECT_EQ(tab.Points, Ramp(3, 0, 1));
  EXPECT_EQ(fresh.ReadLinTable(0, tab), res::Done);
  EXPECT_EQ(tab.Points, ShippedTable(0));
}

class MfTablesTest : public LinTablesTest {
 protected:
  void SetUp() override { Start(Profile("uni640")); }
};

TEST_F(MfTablesTest, StoredTablesReadBackEqual) {
  TLinTables tables(comm);
  const TPoints cases[] = {Ramp(2, -5, 0.5f), Ramp(33, 0, 1.5f) /* a pause every 32 points */, Ramp(256, 0, -2)};
  int t = 0;
  for (const auto& points : cases) {
    SCOPED_TRACE(points.size());
    EXPECT_EQ(tables.StoreLinTableMF(t, 0, Table(points)), res::Done);
    TLinTab back;
    EXPECT_EQ(tables.ReadLinTableMF(t, back), res::Done);
    EXPECT_EQ(back.Count, static_cast<int>(points.size()));
    EXPECT_EQ(back.Points, points);
    ++t;
  }
  EXPECT_EQ(log.Count("Checksum OK"), 6u);
  TLinTab tab;
  EXPECT_EQ(tables.StoreLinTableMF(16, 0, Table(Ramp(2, 0, 1))), res::OutOfRange);
  EXPECT_EQ(tables.ReadLinTableMF(16, tab), res::OutOfRange);
  EXPECT_EQ(tables.StoreLinTableMF(0, 0, Table(Ramp(257, 0, 1))), res::TooLarge);
}

TEST_F(MfTablesTest, EmptyTableIsStoredAsTwoWidePoints) {
  TLinTables tables(comm);
  EXPECT_EQ(tables.StoreLinTableMF(5, 0, Table({})), res::Done);
  EXPECT_EQ(line.CountRequests("#991W01"), 1u);
  const auto requests = Requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const std::string& r) { return r.compare(0, 5, "#014W") == 0; }), 4);
  TLinTab back;
  EXPECT_EQ(tables.ReadLinTableMF(5, back), res::Done);
  EXPECT_EQ(back.Points, (TPoints{{-1e6f, -1e6f}, {1e6f, 1e6f}}));
  // The commit is followed by the next and the current table number.
  EXPECT_EQ(line.CountRequests("#995P6"), 1u);
}

TEST_F(MfTablesTest, CountZeroReadsNoPoints) {
  TLinTables tables(comm);
  TLinTab tab = Table(Ramp(3, 0, 1));
  EXPECT_EQ(tables.ReadLinTableMF(9, tab), res::Done);  // never written: "#992W" answers 0
  EXPECT_EQ(tab.Count, 0);
  EXPECT_TRUE(tab.Points.empty());
  EXPECT_EQ(line.CountRequests("#995W"), 0u);
}

// A value lost on its way to the instrument: the checksum the instrument
// returns differs, nothing is committed and the table keeps what it held.
TEST_F(MfTablesTest, LostValueGivesChecksumErrorAndNoCommit) {
  TLinTables tables(comm);
  const TPoints before = Ramp(4, 0, 1);
  ASSERT_EQ(tables.StoreLinTableMF(2, 0, Table(before)), res::Done);
  line.ClearTranscript();
  line.Faults().Add({sim::TFaultKind::Silence, 0, "#994W", 1});
  EXPECT_EQ(tables.StoreLinTableMF(2, 0, Table(Ramp(8, 50, 2))), res::ChecksumError);
  EXPECT_EQ(line.CountRequests("#991W"), 0u);
  EXPECT_EQ(log.Count("Checksum error"), 1u);
  TLinTab back;
  EXPECT_EQ(tables.ReadLinTableMF(2, back), res::Done);
  EXPECT_EQ(back.Points, before);
  // Mode 2 sends the commit in spite of the mismatch; the instrument, short
  // of a value, refuses it.
  line.Faults().Add({sim::TFaultKind::Silence, 0, "#994W", 1});
  EXPECT_EQ(tables.StoreLinTableMF(2, 2, Table(Ramp(8, 50, 2))), res::NotSupported);
  EXPECT_EQ(line.CountRequests("#991W07"), 1u);
}

// A damaged table reply: one short reply is read again; replies that stay
// short raise and leave the table as it was given.
TEST_F(MfTablesTest, ShortTableRepliesAreRetriedThenRaise) {
  TLinTables tables(comm);
  const TPoints points = Ramp(5, 1, 2);
  ASSERT_EQ(tables.StoreLinTableMF(4, 0, Table(points)), res::Done);
  line.Faults().Add({sim::TFaultKind::Short, 0, "#995W", 1});
  TLinTab back;
  EXPECT_EQ(tables.ReadLinTableMF(4, back), res::Done);
  EXPECT_EQ(back.Points, points);
  line.Faults().Add({sim::TFaultKind::Short, 0, "#995W", 0});
  TLinTab kept = Table(Ramp(2, 0, 1));
  try {
    tables.ReadLinTableMF(4, kept);
    ADD_FAILURE() << "no error";
  } catch (const link::EQXCommError& e) {
    EXPECT_NE(std::string(e.what()).find("Error reading lin. table; bytes to read: 110"), std::string::npos) << e.what();
  }
  EXPECT_EQ(kept.Points, Ramp(2, 0, 1));
  EXPECT_EQ(kept.Count, 2);
  EXPECT_FALSE(comm.TurboOn());
}

TEST_F(MfTablesTest, StopBeforeTheEndCommitsNothing) {
  TLinTables tables(comm);
  int calls = 0;
  EXPECT_EQ(tables.StoreLinTableMF(1, 0, Table(Ramp(10, 0, 1)), [&](int done, int total) {
    ++calls;
    EXPECT_EQ(total, 10);
    return done < 3;
  }),
            res::Stopped);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(line.CountRequests("#991W"), 0u);
  EXPECT_EQ(line.CountRequests("#994W"), 6u);
  // A stop asked during the last step: stored, and said so.
  EXPECT_EQ(tables.StoreLinTableMF(1, 0, Table(Ramp(2, 0, 1)), [](int done, int total) { return done < total; }),
            res::StoredCancelled);
  EXPECT_EQ(line.CountRequests("#991W01"), 1u);
}

TEST_F(LinTablesTest, PoolInstrumentHasNoMfTables) {
  Start(Profile("uni"));
  TLinTables tables(comm);
  TLinTab tab;
  EXPECT_EQ(tables.ReadLinTableMF(0, tab), res::NotSupported);
  EXPECT_EQ(tables.StoreLinTableMF(0, 0, Table(Ramp(2, 0, 1))), res::NotSupported);
}

// The rights tables: a byte the instrument refuses ends the write and
// fails it; the bytes after it are not sent.
TEST_F(LinTablesTest, RefusedRightsByteFailsTheStore) {
  sim::TProfile profile = Profile("uni");
  profile.readOnly.push_back({3, 0x0401, 0x0401});  // PCCF byte 1
  Start(std::move(profile));
  config::TCommMenuMemory memory(comm);
  config::TMenuBase base(memory);
  base.ResetInstrumentData();
  config::RefreshScfHcf(base);
  ASSERT_GE(base.Rights().Pccf.size(), 4u);
  base.Rights().Pccf[0] ^= 0x01;
  line.ClearTranscript();
  EXPECT_TRUE(config::StorePccf(base, -1));
  EXPECT_TRUE(WrittenAddresses().empty());
  EXPECT_FALSE(config::StorePccf(base, 3));
  EXPECT_EQ(WrittenAddresses(), (std::vector<int>{0x0400, 0x0401}));
  // The SCF table has no refusal: written and read back.
  base.Rights().Scf[2] = 0x3C;
  EXPECT_TRUE(config::StoreScf(base, 2));
  base.Rights().Scf[2] = 0;
  config::RefreshScfHcf(base);
  EXPECT_EQ(base.Rights().Scf[2], 0x3C);
}

}  // namespace
}  // namespace tarvio::test
