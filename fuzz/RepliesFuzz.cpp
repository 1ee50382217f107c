// Instrument replies through the link, in-process: the input is a series of
// replies that an in-process fake port hands out one per request, and a
// fresh connection runs identification, the basic-data step (the "1Z"
// text, the value queries, the menu table probe), single and block memory
// reads, the counters, the validated identification, the product number
// and a text item over them, in standard or MODBUS framing.
//
// Input: one flag byte (bit 0: MODBUS framing), then replies, each a length
// byte and that many bytes. Requests past the last reply get no answer.
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/Errors.h"
#include "core/UserInterface.h"
#include "link/CommProvider.h"
#include "link/QXComm.h"
#include "platform/FakeSerialPort.h"

namespace {

using namespace tarvio;

constexpr const char* kPortName = "fuzz-replies";

// The replies of one input, handed out in order.
struct TReplies {
  std::vector<std::string> replies;
  size_t next = 0;
};

TReplies& Replies() {
  static TReplies replies;
  return replies;
}

std::shared_ptr<platform::TFakeLine>& Line() {
  static auto line = std::make_shared<platform::TFakeLine>();
  return line;
}

void Parse(const uint8_t* data, size_t size, TReplies& out) {
  out.replies.clear();
  out.next = 0;
  size_t i = 0;
  while (i < size) {
    const size_t n = data[i++];
    const size_t take = std::min(n, size - i);
    out.replies.emplace_back(reinterpret_cast<const char*>(data + i), take);
    i += take;
  }
}

// Runs one step; the link's own errors are answers, anything else escapes
// and the fuzzer reports it.
template <class F>
void Step(F&& step) {
  try {
    step();
  } catch (const core::EQXError&) {
  } catch (const core::ESilentAbort&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::PrepareFolders();
  static core::THeadlessUI ui;
  core::SetUI(&ui);
  // The fake port answers at once and keeps no line time: no pauses.
  link::TCommProvider::SetPortFactory(
      [](const std::string&) -> std::unique_ptr<platform::ISerialPort> {
        return std::make_unique<platform::TFakeSerialPort>(Line());
      },
      link::TLineTiming::InProcess);
  Line()->SetResponder([](const std::string&) {
    auto& r = Replies();
    return r.next < r.replies.size() ? r.replies[r.next++] : std::string();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz::TMemoryBudget budget(fuzz::kDefaultBudget);
  const bool modbus = data[0] & 1;
  Parse(data + 1, size - 1, Replies());
  Line()->ClearRequests();

  link::TQXComm comm;
  const auto mode = modbus ? link::TDeviceMode::Modbus : link::TDeviceMode::Standard;
  if (comm.Connect(kPortName, 9600, true, 0, 1, mode) != 0) return 0;
  Step([&] { comm.InitBasicData(); });
  Step([&] {
    int32_t value = 0;
    comm.Query("~99a01", value);
    comm.QueryOrRefused("~99a02", value);
  });
  Step([&] { comm.Memory().ReadByte0(0x100); });
  Step([&] { comm.Memory().ReadByteF(0x20); });
  Step([&] {
    std::string cache;
    for (uint32_t offset = 0; offset < 40; offset += 13) comm.Memory().BlockByte(cache, offset, 40, 0, 0x200);
  });
  Step([&] {
    std::vector<uint32_t> counters;
    comm.Memory().ReadCounters(counters);
  });
  Step([&] { comm.Memory().ReadSign(); });
  Step([&] { comm.ReadValidatedId(); });
  Step([&] {
    std::string number;
    comm.ReadProductNumber(number);
  });
  Step([&] {
    std::string text;
    comm.Items().Read("1x", text, false);
    comm.Items().Read("1Z", text, true);
  });
  comm.Disconnect();
  return 0;
}
