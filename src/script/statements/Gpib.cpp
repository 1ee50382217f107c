// GPIB devices held by scripts. A device is an object of the program's
// object table, closed at the program's Clear and at the end of every run.
#include "script/statements/Gpib.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <memory>

#include "core/Errors.h"
#include "core/Sleep.h"
#include "devices/Gpib.h"
#include "script/Objects.h"

namespace tarvio::script::statements {

namespace {

constexpr int32_t kPollMs = 50;

class TGpibObject : public TScriptObject {
 public:
  TGpibObject(int32_t address, bool localService) : device_(address, localService) {}
  EObjectKind Kind() const override { return EObjectKind::Gpib; }
  void Close() override { device_.Close(); }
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

// Reads until an answer comes or the time is up (the first read at once).
std::string Poll(TCall& call, devices::TGpibDevice& device, int32_t timeoutMs) {
  std::string reply;
  try {
    for (int32_t elapsed = 0; reply.empty() && elapsed <= timeoutMs && !call.Stopped(); elapsed += kPollMs) {
      reply = device.Read();
      if (reply.empty() && elapsed + kPollMs <= timeoutMs) core::SleepMs(kPollMs);
    }
  } catch (const core::EQXError& e) {
    TCall::Fail(e.what());
  }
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

std::string GpibSendCommand(TCall& call, TScriptObject& device, const std::string& command, int32_t timeoutMs) {
  devices::TGpibDevice& d = DeviceOf(device);
  d.Write(command);
  return Poll(call, d, timeoutMs);
}

void GpibReceive(TCall& call, TScriptObject& device) {
  const int32_t timeout = call.Int(0, "Timeout", 0);
  devices::TGpibDevice& d = DeviceOf(device);
  d.Write("");
  call.Result() = TValue::Str(Poll(call, d, timeout));
}

}  // namespace tarvio::script::statements
