// Device memory against the simulator: block reads through the cache,
// limits, memory types and byte order, turbo for long reads, and writes
// that count only when acknowledged.
#include <gtest/gtest.h>

#include "SimFixture.h"
#include "config/CommMenuMemory.h"
#include "config/MenuBase.h"
#include "core/AppInfo.h"

namespace tarvio::test {
namespace {

using link::TCode;
using link::ToInt;
using link::TQXComm;
namespace cap = link::cap;

class MemoryTest : public SimLineTest {
 protected:
  void Start(link::TDeviceMode mode = link::TDeviceMode::Standard) {
    line.AddInstrument(DemoProfile(), 1);
    ASSERT_EQ(line.Start({}), 0);
    ASSERT_EQ(comm.Connect(line.Path(), 9600, true, 0, 1, mode), 0);
    comm.StartChecksumMode();
    line.ClearTranscript();
  }
  TQXComm comm;
};

TEST_F(MemoryTest, BlocksAreReadOnceThroughTheCache) {
  Start();
  std::string cache;
  EXPECT_EQ(comm.Memory().BlockByte(cache, 0, 16, 0, 0x100), 0x51);
  EXPECT_EQ(line.CountRequests("~99R01000010"), 1u);
  EXPECT_EQ(comm.Memory().BlockByte(cache, 20, 16, 0, 0x100), 0x14);
  EXPECT_EQ(line.CountRequests("~99R01100010"), 1u);
  const size_t before = Requests().size();
  // The same range again costs nothing.
  for (uint32_t offset = 0; offset < 32; ++offset) comm.Memory().BlockByte(cache, offset, 16, 0, 0x100);
  std::string text;
  comm.Memory().BlockString(cache, 0, text, 16, 0, 0x100, 8);
  EXPECT_EQ(text, "QX 640TK");
  EXPECT_EQ(Requests().size(), before);
  EXPECT_EQ(cache.size(), 64u);
}

TEST_F(MemoryTest, BytesPerReadFollowTheMode) {
  Start();
  std::string cache;
  comm.Memory().BlockByte(cache, 0, 0, 0, 0x100);
  EXPECT_EQ(line.CountRequests("~99R01000000"), 1u);
  EXPECT_EQ(cache.size(), 512u);
  TQXComm modbus;
  ASSERT_EQ(modbus.Connect(line.Path(), 9600, true, 0, 1, link::TDeviceMode::Modbus), 0);
  std::string modbusCache;
  modbus.Memory().BlockByte(modbusCache, 0, 0, 0, 0x100);
  EXPECT_EQ(line.CountRequests("~99R01000078"), 1u);
  EXPECT_EQ(modbusCache.size(), 240u);
}

TEST_F(MemoryTest, OffsetLimits) {
  Start();
  std::string cache;
  try {
    comm.Memory().BlockByte(cache, 20001, 16, 0, 0);
    ADD_FAILURE();
  } catch (const link::EQXCommError& e) {
    EXPECT_EQ(e.ErrorCode(), 0x2000E);
  }
  try {
    comm.Memory().BlockByte(cache, 20001, 16, 0, 0);
    ADD_FAILURE();
  } catch (const link::EQXCommError& e) {
    EXPECT_EQ(e.ErrorCode(), 0x2000F);
  }
  EXPECT_THROW(comm.Memory().BlockByte(cache, 0x200, 16, 0, 0xFF00), link::EQXCommError);
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(log.Count("Offset too large: reading block byte; base addr: 0; offset: 4E21"), 2u);
}

TEST_F(MemoryTest, TypesAndByteOrder) {
  Start();
  struct {
    uint32_t caps;
    int type;
    const char* read;
  } cases[] = {
      {0, 'e', "~99R000001"}, {cap::SecondGeneration, 'e', "~99R000002"},
      {0, 'f', "~99R000002"}, {cap::SecondGeneration, 'f', "~99R000003"},
  };
  for (const auto& c : cases) {
    comm.SetCapabilities(c.caps);
    line.ClearTranscript();
    if (c.type == 'e') comm.Memory().ReadByteE(0);
    else comm.Memory().ReadByteF(0);
    EXPECT_EQ(line.CountRequests(c.read), 1u) << c.read;
  }
  comm.SetCapabilities(0);
  EXPECT_THROW(comm.Memory().MapType(7), link::EQXCommError);
  EXPECT_EQ(comm.Memory().ReadWord0(0x100), 0x5851);
  std::string cache;
  EXPECT_EQ(comm.Memory().BlockWord(cache, 0, 6, 1, 0), 0x1234);
  EXPECT_FLOAT_EQ(comm.Memory().BlockFloat(cache, 2, 6, 1, 0), 25.0f);
  comm.SetCapabilities(cap::SecondGeneration);
  std::string big;
  EXPECT_EQ(comm.Memory().BlockWord(big, 0, 6, 0, 0x100), 0x5158);
}

TEST_F(MemoryTest, WritesCountOnlyWhenAcknowledged) {
  Start();
  std::string cache;
  ASSERT_EQ(comm.Memory().BlockByte(cache, 0, 16, 1, 0x0), 0x34);
  const std::string before = cache;
  // Type 1, addresses 0 to F are read-only in the demo instrument.
  EXPECT_FALSE(comm.Memory().WriteBlockByte(cache, 1, 0x99, 1, 0x0));
  EXPECT_EQ(cache, before);
  EXPECT_EQ(line.Instruments()[0]->Memory(1, 1), 0x12);
  std::string workCache;
  ASSERT_EQ(comm.Memory().BlockByte(workCache, 0, 16, 2, 0x10), 0x00);
  EXPECT_TRUE(comm.Memory().WriteBlockByte(workCache, 4, 0xAB, 2, 0x10));
  EXPECT_EQ(workCache.substr(8, 2), "AB");
  EXPECT_EQ(line.Instruments()[0]->Memory(2, 0x14), 0xAB);
  EXPECT_TRUE(comm.Memory().WriteFloatF(0x20, 1.5f));
  EXPECT_FLOAT_EQ(comm.Memory().ReadFloatF(0x20), 1.5f);
}

TEST_F(MemoryTest, LongReadsRunAtTheTurboRate) {
  Start();
  comm.InitBasicData();
  ASSERT_NE(comm.TurboIndex(), 255);
  line.ClearTranscript();
  std::string cache;
  comm.Memory().BlockByte(cache, 0, 64, 0, 0x100);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 4u);  // turbo on, read, checksum query, turbo off
  EXPECT_EQ(requests[0].substr(0, 4), "~01t");
  EXPECT_EQ(requests[1], "~01R01000040\r");
  EXPECT_EQ(requests[3], "~01t02\r");
  EXPECT_EQ(line.Transcript()[1].rate, link::kRateSwitches[comm.TurboIndex()].rate);
  EXPECT_FALSE(comm.TurboOn());
  EXPECT_EQ(comm.Provider()->Rate(), 9600u);
}

TEST_F(MemoryTest, MenuFunctionsConditionsAndFastSave) {
  Start();
  comm.Memory().PreFunction(5, false);
  EXPECT_TRUE(comm.Memory().PostFunction(5, 1, true));
  EXPECT_EQ(line.CountRequests("~99p05"), 1u);
  EXPECT_TRUE(comm.Memory().ItemAvailable(255));
  EXPECT_TRUE(Requests().size() == 2u);
  // Off while already off sends nothing, not even the check.
  EXPECT_TRUE(comm.Memory().SetFastSave(false));
  EXPECT_EQ(Requests().size(), 2u);
  EXPECT_TRUE(comm.Memory().SetFastSave(true));
  EXPECT_TRUE(comm.Model().fastSaveOn);
  EXPECT_EQ(log.Count("Fast-save set on"), 1u);
}

}  // namespace
}  // namespace tarvio::test

namespace tarvio::test {
namespace {

using link::TQXComm;
namespace cap = link::cap;

// The one parser of "1Z": the fields of the number, and no configuration
// from anything that is not one to eight hexadecimal digits.
TEST(BasicData, HardwareConfigurationText) {
  link::TBasicConfig c;
  ASSERT_TRUE(link::ParseBasicConfig(" 35200 ", c));
  EXPECT_FALSE(c.analogOutput);
  EXPECT_TRUE(c.dataOutput);
  EXPECT_EQ(c.dataOutputKind, 1);
  EXPECT_EQ(c.flashCode, 2);
  EXPECT_TRUE(c.rtcClock);
  EXPECT_FALSE(c.fastFlash);
  EXPECT_EQ(c.limitMask, 0x03);
  EXPECT_TRUE(c.HasLoggedData());
  EXPECT_EQ(link::TBasicConfig::FromNumber(0).flashCode, 255);
  EXPECT_EQ(link::TBasicConfig::FromNumber(0x3800).flashCode, 0);
  ASSERT_TRUE(link::ParseBasicConfig("600\r", c));  // the reply's terminator is a blank
  EXPECT_EQ(c.dataOutputKind, 2);
  for (const char* bad : {"", "  ", "12 34", "0x200", "123456789", "12G"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(link::ParseBasicConfig(bad, c));
    EXPECT_FALSE(c.valid);
  }
}

TEST(BasicData, MenuTextProbeAndCounters) {
  TLogCapture log;
  sim::TSimLine uni, qx2;
  uni.AddInstrument(DemoProfile(), 1);
  qx2.AddInstrument(sim::LoadProfile(std::string(TARVIO_SOURCE_DATA_DIR) + "/profiles/qx2.prof"), 2);
  ASSERT_EQ(uni.Start({}), 0);
  ASSERT_EQ(qx2.Start({}), 0);
  TQXComm first;
  ASSERT_EQ(first.Connect(uni.Path(), 9600, true, 0, 1, link::TDeviceMode::Standard), 0);
  first.InitBasicData();
  EXPECT_EQ(first.Model().basic.menuHeaderLength, 4);
  EXPECT_EQ(first.Model().basic.menuTextLength, 9u);
  EXPECT_TRUE(first.HasCaps(cap::BlockReads));
  EXPECT_EQ(first.Model().basic.config.dataOutputKind, 1);
  EXPECT_EQ(first.DataOutputKind(), 1);
  std::vector<uint32_t> counters;
  EXPECT_FALSE(first.Memory().ReadCounters(counters));  // first generation: needs the variable table
  TQXComm second;
  ASSERT_EQ(second.Connect(qx2.Path(), 9600, true, 0, 2, link::TDeviceMode::Standard), 0);
  second.InitBasicData();
  EXPECT_EQ(second.Model().basic.menuHeaderLength, 5);
  EXPECT_EQ(second.Model().basic.menuTextLength, 9u);
  ASSERT_TRUE(second.Memory().ReadCounters(counters));
  EXPECT_EQ(counters, (std::vector<uint32_t>{2000, 42}));
  ASSERT_TRUE(second.Memory().ResetCounters());
  ASSERT_TRUE(second.Memory().ReadCounters(counters));
  EXPECT_EQ(counters, (std::vector<uint32_t>{0, 0}));
}

// The menu's counter step and the link's counter reads share the model's
// one counter table: whichever runs first asks the instrument, the other
// takes the table; and the menu's basic step is the connection's.
TEST(BasicData, MenuAndLinkShareOneCounterTable) {
  TLogCapture log;
  sim::TSimLine qx2;
  qx2.AddInstrument(sim::LoadProfile(std::string(TARVIO_SOURCE_DATA_DIR) + "/profiles/qx2.prof"), 2);
  ASSERT_EQ(qx2.Start({}), 0);
  TQXComm comm;
  ASSERT_EQ(comm.Connect(qx2.Path(), 9600, true, 0, 2, link::TDeviceMode::Standard), 0);
  config::TCommMenuMemory memory(comm);
  config::TMenuBase base(memory);
  base.SetPauseMs(0);
  base.ResetInstrumentData();
  EXPECT_EQ(base.MenuHeaderLength(), 5);
  EXPECT_EQ(base.MenuTabBase(), comm.Model().basic.menuTabBase);
  base.EnsureInit(config::init::Counters);
  EXPECT_EQ(base.CounterRefs().size(), 2u);
  EXPECT_EQ(&base.CounterRefs(), &comm.Model().counterRefs);
  // Two answered queries and the refusal that ends the table.
  EXPECT_EQ(qx2.CountRequests("~99a9"), 3u);
  std::vector<uint32_t> counters;
  ASSERT_TRUE(comm.Memory().ReadCounters(counters));
  EXPECT_EQ(counters, (std::vector<uint32_t>{2000, 42}));
  EXPECT_EQ(qx2.CountRequests("~99a9"), 3u);
  // The next basic step forgets the table with the rest of what it learnt.
  comm.InitBasicData();
  EXPECT_TRUE(comm.Model().counterRefs.empty());
  ASSERT_TRUE(comm.Memory().ReadCounters(counters));
  EXPECT_EQ(qx2.CountRequests("~99a9"), 6u);
}

}  // namespace
}  // namespace tarvio::test

namespace tarvio::test {
namespace {

TEST(MenuAccess, VerdictsOfTheAccessQuery) {
  TLogCapture log;
  sim::TSimLine line;
  line.AddInstrument(DemoProfile(), 1);
  ASSERT_EQ(line.Start({}), 0);
  link::TQXComm comm;
  ASSERT_EQ(comm.Connect(line.Path(), 9600, true, 0, 1, link::TDeviceMode::Standard), 0);
  struct {
    int32_t code;
    int32_t value;
  } cases[] = {{-1, 0x00FE}, {-2, 0x0000}, {1234, 0x0002}, {1, 0x01FE}, {2, 0x02FE}, {3, 0x03FD}, {1234, 0x03FD}};
  for (const auto& c : cases) EXPECT_EQ(comm.Memory().CheckMenuAccess(c.code), c.value) << c.code;
  EXPECT_EQ(line.CountRequests("~99a7FFFFF"), 1u);
  EXPECT_EQ(log.Count("Checking menu access"), 7u);
}

}  // namespace
}  // namespace tarvio::test

namespace tarvio::test {
namespace {

TEST(EeVariables, ValuesTextsAndTheSign) {
  TLogCapture log;
  sim::TSimLine uni, qx2;
  uni.AddInstrument(DemoProfile(), 1);
  qx2.AddInstrument(sim::LoadProfile(std::string(TARVIO_SOURCE_DATA_DIR) + "/profiles/qx2.prof"), 2);
  ASSERT_EQ(uni.Start({}), 0);
  ASSERT_EQ(qx2.Start({}), 0);
  link::TQXComm first;
  ASSERT_EQ(first.Connect(uni.Path(), 9600, true, 0, 1, link::TDeviceMode::Standard), 0);
  first.InitBasicData();
  // Type 'f' is memory 2 on the first generation: 00 00 BC 41 E8 03 at 0x10.
  EXPECT_EQ(first.Memory().ReadTableValue({0x14, 2}), 0x03E8u);
  EXPECT_EQ(first.Memory().ReadTableValue({0x14, 0}), 0u);
  EXPECT_TRUE(first.Memory().WriteTableValue({0x30, 3}, 0x123456));
  EXPECT_EQ(first.Memory().ReadTableValue({0x30, 3}), 0x123456u);
  EXPECT_EQ(first.Memory().ReadTableText({0x30, 0}), "");
  EXPECT_EQ(first.Memory().ReadSign(), "");  // no "~99a80" in the demo instrument
  link::TQXComm second;
  ASSERT_EQ(second.Connect(qx2.Path(), 9600, true, 0, 2, link::TDeviceMode::Standard), 0);
  second.InitBasicData();
  EXPECT_EQ(second.Memory().ReadSign(), "PUMP 1  ");
}

}  // namespace
}  // namespace tarvio::test

namespace tarvio::test {
namespace {

TEST(Counters, FirstGenerationCountersAreEepromVariables) {
  TLogCapture log;
  sim::TSimLine line;
  line.AddInstrument(sim::ParseProfile("identification = QX 640TK  UNI  V1.07\n"
                                       "param 90 = 0001\nparam 91 = 0000\nparam 92 = 0007\n"
                                       "mem 2 0020 = 34 12\nmem 2 0030 = 01 02 03\n",
                                       "counters"),
                     1);
  ASSERT_EQ(line.Start({}), 0);
  TQXComm comm;
  ASSERT_EQ(comm.Connect(line.Path(), 9600, true, 0, 1, link::TDeviceMode::Standard), 0);
  comm.StartChecksumMode();
  // The variable table is the model's (the menu base's step fills it).
  comm.LentModel().eeVariables = {{0x20, 2}, {0x30, 3}};
  std::vector<uint32_t> counters;
  // Counter 2 names variable 7, which the table does not have.
  EXPECT_FALSE(comm.Memory().ReadCounters(counters));
  EXPECT_TRUE(counters.empty());
  comm.LentModel().eeVariables = {{0x20, 2}, {0x30, 3}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0x40, 1}};
  ASSERT_TRUE(comm.Memory().ReadCounters(counters));
  EXPECT_EQ(counters, (std::vector<uint32_t>{0x030201, 0x1234, 0}));
  ASSERT_TRUE(comm.Memory().ResetCounters());
  ASSERT_TRUE(comm.Memory().ReadCounters(counters));
  EXPECT_EQ(counters, (std::vector<uint32_t>{0, 0, 0}));
}

}  // namespace
}  // namespace tarvio::test

namespace tarvio::test {
namespace {

using link::TQXComm;
using sim::TFaultKind;

// A reply cut off on its way is a failed transaction, never a value: the
// query, the byte reads, the condition and the basic step fail with it.
TEST(FailedTransactions, ACutOffReplyIsNoValue) {
  TLogCapture log;
  sim::TSimLine line;
  line.AddInstrument(sim::LoadProfile(std::string(TARVIO_SOURCE_DATA_DIR) + "/profiles/uni.prof"), 1);
  ASSERT_EQ(line.Start({}), 0);
  TQXComm comm;
  ASSERT_EQ(comm.Connect(line.Path(), 9600, true, 0, 1, link::TDeviceMode::Standard), 0);
  comm.InitBasicData();
  const uint32_t menuBase = comm.Model().basic.menuTabBase;
  ASSERT_NE(menuBase, 0x10u);

  // Both attempts of the transaction come back short.
  auto cut = [&](const char* command) { line.Faults().Add({TFaultKind::Short, 0, command, 2}); };
  int32_t value = 5;
  cut("~99a10");
  EXPECT_FALSE(comm.Query("~99a10", value));
  EXPECT_EQ(value, 0);
  cut("~99a10");
  EXPECT_THROW(comm.QueryOrRefused("~99a10", value), link::EQXCommError);
  cut("~99R");
  EXPECT_THROW(comm.Memory().ReadByte0(0x100), link::EQXCommError);
  cut("~99R");
  EXPECT_THROW(comm.Memory().ReadByteF(0x10), link::EQXCommError);
  cut("~99a0E");
  EXPECT_THROW(comm.Memory().ItemAvailable(3), link::EQXCommError);
  // The failure was not remembered: the next call asks again.
  comm.Memory().ItemAvailable(3);
  EXPECT_EQ(line.CountRequests("~99a0E03"), 3u);

  cut("~99a10");
  EXPECT_THROW(comm.InitBasicData(), link::EQXCommError);
  EXPECT_NE(comm.Model().basic.menuTabBase, 0x10u);
  comm.InitBasicData();
  EXPECT_EQ(comm.Model().basic.menuTabBase, menuBase);
}

}  // namespace
}  // namespace tarvio::test
