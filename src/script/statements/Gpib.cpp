// GPIB devices held by scripts. A device is an object of the program's
// object table, closed at the program's Clear and at the end of every run.
#include "script/statements/Gpib.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

#include "core/Errors.h"
#include "core/Sleep.h"
#include "devices/Gpib.h"
#include "link/CommCodes.h"
#include "platform/SerialPort.h"
#include "script/Objects.h"
#include "script/statements/LastResult.h"

namespace tarvio::script::statements {

namespace {

constexpr int32_t kPollMs = 50;
// The bound of a statement whose Timeout is 0 (one read): the service's
// replies to its write and its read.
constexpr int32_t kQuietBoundMs = 2000;
// What an exchange with the service may wait at least, also when the
// statement's time is used up (its reply is on the way).
constexpr int64_t kMinExchangeMs = 50;

class TGpibObject : public TScriptObject {
 public:
  TGpibObject(int32_t address, bool localService) : device_(address, localService) {}
  EObjectKind Kind() const override { return EObjectKind::Gpib; }
  void Close() override { device_.Close(); }
  // As a VISA resource names it: board 0 and the primary address.
  std::string DisplayName() const override { return "GPIB0::" + std::to_string(device_.Address()) + "::INSTR"; }
  devices::TGpibDevice& Device() { return device_; }

 private:
  devices::TGpibDevice device_;
};

// This computer's name as the system reports it: at most 63 characters,
// trimmed.
std::string LocalComputerName() {
  char name[64] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  std::string s = name;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  return s.substr(b);
}

devices::TGpibDevice& DeviceOf(TScriptObject& o) { return static_cast<TGpibObject&>(o).Device(); }

using Clock = std::chrono::steady_clock;

int64_t MsLeft(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// The exchanges with a device-connector service wait no longer than is
// left of the statement's time (at least a short while, for the first
// read of a statement that polls once).
void BoundReply(devices::TGpibDevice& device, Clock::time_point deadline) {
  device.SetReplyTimeout(int(std::max<int64_t>(MsLeft(deadline), kMinExchangeMs)));
}

// Writes the command (nothing for an empty one through the bus), then reads
// until an answer comes or the time is up (the first read at once), all
// within one bound: the script's Timeout, or kQuietBoundMs for a statement
// that polls once. A failed exchange is the script's error; a stop ends
// the wait.
std::string Exchange(TCall& call, devices::TGpibDevice& device, const std::string& command, int32_t timeoutMs) {
  if (!device.IsOpen()) {  // after DISCONNECT: nothing is sent, no reply
    NoteResult(call, link::ToInt(link::TCode::NoProvider), "The GPIB device is not connected");
    return "";
  }
  const platform::TReadStopScope watch(&call.StopFlag());
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : kQuietBoundMs);
  std::string reply;
  try {
    BoundReply(device, deadline);
    device.Send(command);
    for (int32_t elapsed = 0; reply.empty() && elapsed <= timeoutMs && !call.Stopped(); elapsed += kPollMs) {
      BoundReply(device, deadline);
      reply = device.Read();
      if (!reply.empty() || elapsed + kPollMs > timeoutMs || MsLeft(deadline) <= 0) break;
      core::SleepMs(uint32_t(std::min<int64_t>(kPollMs, MsLeft(deadline))));
    }
  } catch (const core::EQXError& e) {
    if (!call.Stopped()) TCall::Fail(e.what());  // a stop cut the exchange short: the run just ends
  }
  NoteResult(call, reply.empty() ? link::ToInt(link::TCode::NoAnswer) : 0);
  return reply;
}

}  // namespace

void ConnectGpib(TCall& call) {
  const int32_t address = call.Int(0, "DeviceAddress", 0);
  const std::string workstation = call.Str(1, "ISAWorkstation", "");
  if (address < 0) TCall::Fail("Invalid value for attribute 'DeviceAddress'.");
  const std::string local = LocalComputerName();
  const bool localService = !local.empty() && strcasecmp(workstation.c_str(), local.c_str()) == 0;
  // A device the variable held before is closed first: it would keep its
  // connector (the service's instrument) busy until the program is cleared.
  const TValue old = call.PeekObjectVariable();
  if (old.Kind() == QXVT_OBJECT) {
    if (auto* previous = call.Objects().Find(int32_t(old.AsInt())); previous && previous->Kind() == EObjectKind::Gpib) {
      call.StoreObjectVariable(TValue());
      call.Objects().Release(int32_t(old.AsInt()));
    }
  }
  auto object = std::make_unique<TGpibObject>(address, localService);
  try {
    object->Device().Open();
  } catch (const core::EQXError& e) {
    TCall::Fail(e.what());
  }
  call.StoreObjectVariable(TValue::Object(uint32_t(call.Objects().Add(std::move(object)))));
}

namespace {

// The variable's GPIB device; anything else names the variable.
devices::TGpibDevice& GpibOf(TCall& call) {
  const TValue v = call.ReadObjectVariable();
  TScriptObject* o = v.Kind() == QXVT_OBJECT ? call.Objects().Find(int32_t(v.AsInt())) : nullptr;
  if (!o || o->Kind() != EObjectKind::Gpib) TCall::Fail("'" + call.ObjectName() + "' is not a GPIB device.");
  return DeviceOf(*o);
}

// One control exchange of a device, its failure the script's error.
template <class F>
auto Control(F&& f) {
  try {
    return f();
  } catch (const core::EQXError& e) {
    TCall::Fail(e.what());
  }
}

}  // namespace

void DeviceClear(TCall& call) {
  devices::TGpibDevice& d = GpibOf(call);
  Control([&] { d.Clear(); });
}

void SerialPoll(TCall& call) {
  devices::TGpibDevice& d = GpibOf(call);
  call.Result() = TValue::Int(Control([&] { return d.SerialPoll(); }));
}

void SetTermination(TCall& call) {
  devices::TGpibDevice& d = GpibOf(call);
  devices::TGpibTermination t;
  t.readChar = call.Int(0, "ReadChar", '\n');
  t.sendEnd = call.Int(1, "SendEnd", 1);
  if (t.readChar < -1 || t.readChar > 255) TCall::Fail("Invalid value for attribute 'ReadChar'.");
  if (t.sendEnd < 0 || t.sendEnd > 2) TCall::Fail("Invalid value for attribute 'SendEnd'.");
  Control([&] { d.SetTermination(t); });
}

std::string GpibSendCommand(TCall& call, TScriptObject& device, const std::string& command, int32_t timeoutMs) {
  return Exchange(call, DeviceOf(device), command, timeoutMs);
}

void GpibReceive(TCall& call, TScriptObject& device) {
  const int32_t timeout = call.Int(0, "Timeout", 0);
  call.Result() = TValue::Str(Exchange(call, DeviceOf(device), "", timeout));
}

}  // namespace tarvio::script::statements
