// The card adapter over a recording driver, the simulated card, and the
// comedi backend against a stand-in libcomedi.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "devices/DigitalIo.h"
#include "sim/DioCard.h"

namespace tarvio::devices {
namespace {

// Records every call; answers with the codes it is given.
struct TRecordingDriver : IDioDriver {
  std::vector<std::string>* calls;
  int32_t openCode = 0;
  int32_t writeCode = 0;
  explicit TRecordingDriver(std::vector<std::string>* c) : calls(c) {}
  int32_t Open(int32_t n) override {
    calls->push_back("open " + std::to_string(n));
    return openCode;
  }
  void Close() override { calls->push_back("close"); }
  std::string ErrorText(int32_t code) override { return "driver error " + std::to_string(code); }
  TDioFeatures Features() override { return {"test", 4, 2}; }
  int32_t ReadPort(uint16_t port, uint8_t& value) override {
    calls->push_back("read " + std::to_string(port));
    value = 0xA5;
    return 0;
  }
  int32_t WritePort(uint16_t port, uint8_t mask, uint8_t state) override {
    calls->push_back("write " + std::to_string(port) + " " + std::to_string(mask) + " " + std::to_string(state));
    return writeCode;
  }
  int32_t ReadOutputs(uint16_t port, uint8_t& value) override {
    value = uint8_t(0x30 + port);
    return 0;
  }
};

class Adapter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = std::make_unique<TRecordingDriver>(&calls);
    driver = d.get();
    card = std::make_unique<TDioCard>(std::move(d));
    card->Open(0);
    calls.clear();
  }
  std::vector<std::string> calls;
  TRecordingDriver* driver = nullptr;
  std::unique_ptr<TDioCard> card;
};

TEST_F(Adapter, MaskedWritesMergeIntoTheShadowAndWriteWholeBytes) {
  card->WritePortByte(0, 0x0F, 0x05);
  EXPECT_EQ(card->Shadow(0), 0x05);
  card->WritePortByte(0, 0xF0, 0xFF);
  EXPECT_EQ(card->Shadow(0), 0xF5);
  card->WritePortByte(1, 0x01, 0xFF);
  EXPECT_EQ(calls, (std::vector<std::string>{"write 0 255 5", "write 0 255 245", "write 1 255 1"}));
  // Bits of the shadow, and what is outside a port's byte.
  const struct {
    int32_t port, bit;
    uint8_t state;
  } bits[] = {{0, 0, 1}, {0, 1, 0}, {0, 7, 1}, {1, 0, 1}, {1, 1, 0}, {0, 8, 255}, {2, 0, 255}, {-1, 0, 255}, {0, -1, 255}};
  for (const auto& b : bits) EXPECT_EQ(card->GetBitState(b.port, b.bit), b.state) << b.port << "." << b.bit;
  // A driver that refuses a write leaves the shadow as it was.
  driver->writeCode = 7;
  try {
    card->WritePortByte(0, 0xFF, 0x00);
    FAIL() << "the failed write was taken";
  } catch (const EDioError& e) {
    EXPECT_STREQ(e.what(), "Cannot write port 0 of the digital I/O card: driver error 7");
  }
  EXPECT_EQ(card->Shadow(0), 0xF5);
}

TEST_F(Adapter, PortsWithoutOutputsOrInputsCallNothing) {
  card->WritePortByte(2, 0xFF, 0xFF);
  card->WritePortByte(-1, 0xFF, 0xFF);
  EXPECT_EQ(card->ReadPortByte(32), -1);
  EXPECT_EQ(card->ReadPortByte(-1), -1);
  EXPECT_TRUE(calls.empty()) << ::testing::PrintToString(calls);
  EXPECT_EQ(card->ReadPortByte(31), 0xA5);
  EXPECT_EQ(calls, std::vector<std::string>{"read 31"});
  // A closed card refuses reads and writes; the shadow still answers.
  card->WritePortByte(0, 0xFF, 0x80);
  card->Close();
  EXPECT_THROW(card->ReadPortByte(0), EDioError);
  EXPECT_THROW(card->WritePortByte(0, 0xFF, 0), EDioError);
  EXPECT_EQ(card->GetBitState(0, 7), 1);
}

TEST(DioCard, OpenErrorsNameTheDeviceAndTheDriversText) {
  std::vector<std::string> calls;
  auto d = std::make_unique<TRecordingDriver>(&calls);
  d->openCode = 3;
  TDioCard card(std::move(d));
  const auto message = [&](int32_t number) {
    try {
      card.Open(number);
    } catch (const EDioError& e) {
      return std::string(e.what());
    }
    return std::string("opened");
  };
  EXPECT_EQ(message(5), "Cannot initialize the device on Advantech card at address 5. Error: driver error 3");
  EXPECT_EQ(message(-1), "Cannot initialize the device on Advantech card at address -1. Error: no such device number");
  EXPECT_FALSE(card.Opened());
  EXPECT_EQ(calls, std::vector<std::string>{"open 5"});
}

TEST(DioCard, AdoptingTheOutputsKeepsAnotherProgramsBits) {
  std::vector<std::string> calls;
  TDioCard card(std::make_unique<TRecordingDriver>(&calls));
  card.Open(1);
  card.AdoptOutputs();
  card.WritePortByte(1, 0x01, 0x01);
  EXPECT_EQ(calls.back(), "write 1 255 49");  // 0x31: bit 0 set on the 0x30 found
  EXPECT_EQ(card.Shadow(0), 0x30);
}

TEST(Backends, NamesOfNoBackendAreRefused) {
  for (const char* name : {"", "comedi:", "usb:card", "sim:card,colour=red", "sim:box"})
    EXPECT_THROW(MakeDioDriver(name), EDioError) << name;
  ::setenv("TARVIO_DIO3", "sim:card,loopback", 1);
  EXPECT_EQ(DioCardName(3), "sim:card,loopback");
  EXPECT_EQ(DioCardName(4), "comedi");
  ::unsetenv("TARVIO_DIO3");
}

// ---- the simulated card ----

class SimCard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim::RegisterSimDio(); }
  test::TTempDir dir;
};

TEST_F(SimCard, AnotherProcessSeesWhatWasWrittenThroughTheFile) {
  const std::string name = "sim:card,state=" + dir / "bench.card";
  auto first = OpenDioCard(0, name);
  first->WritePortByte(0, 0xFF, 0x81);
  first->WritePortByte(1, 0x0F, 0x06);
  // A second card object over the same file (as another process has it).
  auto second = OpenDioCard(0, name);
  second->AdoptOutputs();
  EXPECT_EQ(second->Shadow(0), 0x81);
  EXPECT_EQ(second->Shadow(1), 0x06);
  EXPECT_EQ(test::ReadFile(dir / "bench.card").find("outputs 81 06\n") != std::string::npos, true)
      << test::ReadFile(dir / "bench.card");
  // Inputs set from outside, and an output wired back to an input.
  dir.Write("bench.card", "inputs 05 00 00 10\noutputs 81 06\nwire 1.2 1.0  # relay K3 feeds back\n");
  EXPECT_EQ(second->ReadPortByte(0), 0x05);
  EXPECT_EQ(second->ReadPortByte(1), 0x01);
  EXPECT_EQ(second->ReadPortByte(3), 0x10);
  second->WritePortByte(1, 0x04, 0x00);
  EXPECT_EQ(second->ReadPortByte(1), 0x00);
  sim::SetSimDioInput(name, 2, 0x42);
  EXPECT_EQ(second->ReadPortByte(2), 0x42);
  // Loopback: an output port drives its input port.
  auto loop = OpenDioCard(1, "sim:card,loopback");
  loop->WritePortByte(0, 0xFF, 0x3C);
  EXPECT_EQ(loop->ReadPortByte(0), 0x3C);
}

TEST_F(SimCard, ConcurrentWritersKeepEachOthersBits) {
  // Two writers on one file, each setting its own bit 25 times (the
  // driver's own masked write): none loses the other's.
  const std::string name = "sim:card,state=" + dir / "shared.card";
  auto writer = [&](uint8_t bit) {
    auto driver = MakeDioDriver(name);
    ASSERT_EQ(driver->Open(0), 0);
    for (int i = 0; i < 25; ++i) ASSERT_EQ(driver->WritePort(0, uint8_t(1u << bit), uint8_t((i & 1) ? 0 : 1u << bit)), 0);
    ASSERT_EQ(driver->WritePort(0, uint8_t(1u << bit), uint8_t(1u << bit)), 0);
  };
  std::thread a(writer, 0), b(writer, 1);
  a.join();
  b.join();
  EXPECT_EQ(sim::SimDioState(name).outputs[0], 0x03);
}

TEST_F(SimCard, BadStateFilesAndMissingCardsFailOpening) {
  const struct {
    const char* text;
    const char* error;
  } files[] = {
      {"inputs 00 00\n", ":1: inputs takes 4 bytes"},
      {"outputs 00 G1\n", ":1: \"G1\" is not a byte in hexadecimal (00 to FF)"},
      {"\nwire 2.0 0.0\n", ":2: \"2.0\" is not PORT.BIT (port 0 to 1, bit 0 to 7)"},
      {"relays 1\n", ":1: unknown entry \"relays\" (inputs, outputs, wire)"},
  };
  for (const auto& f : files) {
    const std::string file = dir.Write("bad.card", f.text);
    try {
      OpenDioCard(0, "sim:card,state=" + file);
      ADD_FAILURE() << f.text;
    } catch (const EDioError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Cannot initialize the device on Advantech card at address 0. Error: " + file + f.error);
    }
    EXPECT_EQ(test::ReadFile(file), f.text);  // left as it was
  }
  try {
    OpenDioCard(2, "sim:card,absent");
    ADD_FAILURE();
  } catch (const EDioError& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot initialize the device on Advantech card at address 2. Error: no card answers at this device number");
  }
}

// ---- comedi through the stand-in library ----

TEST(Comedi, PortsMapToTheDigitalSubdevicesInWholeBytes) {
  TDioCard card(MakeComediDriver("", TARVIO_TEST_COMEDI));
  card.Open(0);
  EXPECT_EQ(card.Features().board, "pci1730");
  EXPECT_EQ(card.Features().inputPorts, 3);   // DI 16 channels, DIO 8
  EXPECT_EQ(card.Features().outputPorts, 3);  // DO 16 channels, DIO 8
  // The same library, loaded again, is the same board: its state shows what was written.
  void* lib = ::dlopen(TARVIO_TEST_COMEDI, RTLD_NOW);
  ASSERT_NE(lib, nullptr);
  auto bits = reinterpret_cast<unsigned* (*)(unsigned)>(::dlsym(lib, "fake_comedi_bits"));
  ASSERT_NE(bits, nullptr);
  card.WritePortByte(0, 0x0F, 0x05);
  card.WritePortByte(1, 0xF0, 0xA0);
  card.WritePortByte(0, 0xF0, 0xFF);
  EXPECT_EQ(*bits(2), 0xA0F5u);
  *bits(1) = 0x1234;
  EXPECT_EQ(card.ReadPortByte(0), 0x34);
  EXPECT_EQ(card.ReadPortByte(1), 0x12);
  *bits(3) = 0x5A;
  EXPECT_EQ(card.ReadPortByte(2), 0x5A);
  // Writing the bidirectional port (output port 2, beyond the adapter's
  // two) switches its channels to output first.
  auto config = reinterpret_cast<unsigned (*)(unsigned)>(::dlsym(lib, "fake_comedi_config"));
  ASSERT_NE(config, nullptr);
  auto driver = MakeComediDriver("", TARVIO_TEST_COMEDI);
  ASSERT_EQ(driver->Open(0), 0);
  ASSERT_EQ(driver->WritePort(2, 0xFF, 0x81), 0);
  EXPECT_EQ(config(3), 0xFFu);
  EXPECT_EQ(*bits(3), 0x81u);
  card.WritePortByte(1, 0xFF, 0x00);
  // Ports count within the card whatever its device number: a card given
  // its device file as device 3 writes its own port 0, not port 3.
  ::setenv("TARVIO_LIBCOMEDI", TARVIO_TEST_COMEDI, 1);
  auto numbered = OpenDioCard(3, "comedi:/dev/comedi0");
  ::unsetenv("TARVIO_LIBCOMEDI");
  numbered->WritePortByte(0, 0xFF, 0x3C);
  EXPECT_EQ(*bits(2), 0x003Cu);
  EXPECT_EQ(numbered->GetBitState(0, 2), 1);
  try {
    card.ReadPortByte(3);
    ADD_FAILURE();
  } catch (const EDioError& e) {
    EXPECT_STREQ(e.what(), "Cannot read port 3 of the digital I/O card: the card has no such port");
  }
  ::dlclose(lib);
}

TEST(Comedi, MissingLibraryDeviceAndFunctionAreNamed) {
  try {
    MakeComediDriver("", "/nonexistent/libcomedi.so.0");
    ADD_FAILURE();
  } catch (const EDioError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot load the digital I/O driver library \"/nonexistent/libcomedi.so.0\"", 0), 0u)
        << e.what();
  }
  TDioCard card(MakeComediDriver("", TARVIO_TEST_COMEDI));
  try {
    card.Open(4);
    ADD_FAILURE();
  } catch (const EDioError& e) {
    EXPECT_STREQ(e.what(), "Cannot initialize the device on Advantech card at address 4. Error: No such file or directory");
  }
  // A function the library lacks is named when it is called, not at loading.
  TDioCard old(MakeComediDriver("", TARVIO_TEST_COMEDI_NOBITS));
  old.Open(0);
  try {
    old.WritePortByte(0, 0xFF, 1);
    ADD_FAILURE();
  } catch (const EDioError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to link to function \"comedi_dio_bitfield2\" in DLL \"" TARVIO_TEST_COMEDI_NOBITS "\"!");
  }
}

}  // namespace
}  // namespace tarvio::devices
