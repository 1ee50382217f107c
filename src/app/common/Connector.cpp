/*
 * Opens an instrument link for a session from its port name. Connect passes a device path straight
 * to ConnectInstrument, once MayBeSerialPort has ruled out anything that is surely not a serial
 * port. A "sim:" port is first resolved by sim::ResolvePort to a simulated line's device. The link
 * opened there is wrapped in TNamedPortLink, which forwards every call to it but reports the
 * original "sim:" name as its port.
 */
#include "app/common/Connector.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "sim/Embedded.h"

namespace tarvio::app {

namespace {

using namespace measure;

// A session's link as the workspace names it: a "sim:PROFILE" port is
// opened through the simulated line's device but stays "sim:PROFILE" in
// what is saved.
class TNamedPortLink : public TInstrumentLink {
 public:
  // link_ is declared before params_, so it is already set when params_ copies the inner link's
  // parameters; only the port is then replaced.
  TNamedPortLink(std::unique_ptr<TInstrumentLink> link, const std::string& port)
      : link_(std::move(link)), params_(link_->Params()) {
    params_.port = port;
  }
  const TLinkParams& Params() const override { return params_; }
  bool Connected() const override { return link_->Connected(); }
  std::string Identity() const override { return link_->Identity(); }
  bool Identify() override { return link_->Identify(); }
  uint32_t LastSuccessTick() const override { return link_->LastSuccessTick(); }
  int32_t ReadValue(const std::string& name, TRawValue& out) override { return link_->ReadValue(name, out); }
  std::vector<std::string> ValueNames() override { return link_->ValueNames(); }
  void ForgetValueNames() override { link_->ForgetValueNames(); }
  void DiscardBatch() override { link_->DiscardBatch(); }
  bool TakeReidentified() override { return link_->TakeReidentified(); }
  std::string LastError() const override { return link_->LastError(); }
  link::TQXComm* Comm() override { return link_->Comm(); }
  link::TTapBuffer* TapBuffer() override { return link_->TapBuffer(); }
  int32_t ReadTap() override { return link_->ReadTap(); }
  int32_t Command(const std::string& command, int32_t expectedLength, std::string& reply) override {
    return link_->Command(command, expectedLength, reply);
  }

 private:
  std::unique_ptr<TInstrumentLink> link_;
  TLinkParams params_;
};

}  // namespace

bool MayBeSerialPort(const std::string& path) {
  struct stat st {};
  // A path that stat cannot read (missing, or no permission) is let through for the open to judge.
  if (::stat(path.c_str(), &st) != 0) return true;
  if (!S_ISCHR(st.st_mode)) return false;
  // The device's class in sysfs, without opening it (an open may raise the
  // modem lines of a real port).
  const std::string link =
      "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + "/subsystem";
  char target[256];
  // readlink does not end the text with a zero, so exactly n bytes are taken; a link that cannot
  // be read lets the path pass.
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return true;
  const std::string subsystem(target, static_cast<size_t>(n));
  // The link's target names the device class; only a target ending in "/tty" counts as a terminal.
  return subsystem.size() >= 4 && subsystem.compare(subsystem.size() - 4, 4, "/tty") == 0;
}

std::unique_ptr<TInstrumentLink> Connect(const TLinkParams& params, TSessionKind kind, std::string& error) {
  if (!sim::IsSimPort(params.port)) {
    if (!MayBeSerialPort(params.port)) {
      error = params.port + ": not a serial port";
      return nullptr;
    }
    return ConnectInstrument(params, kind, error);
  }
  // Only the copy given to ConnectInstrument carries the resolved device. A resolve that throws
  // becomes the error text, and no link is returned.
  TLinkParams resolved = params;
  try {
    resolved.port = sim::ResolvePort(params.port);
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
  auto link = ConnectInstrument(resolved, kind, error);
  if (!link) return nullptr;
  return std::make_unique<TNamedPortLink>(std::move(link), params.port);
}

}  // namespace tarvio::app
