#include "app/common/Connector.h"

#include <exception>

#include "sim/Embedded.h"

namespace tarvio::app {

namespace {

using namespace measure;

// A session's link as the workspace names it: a "sim:PROFILE" port is
// opened through the simulated line's device but stays "sim:PROFILE" in
// what is saved.
class TNamedPortLink : public TInstrumentLink {
 public:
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
  int32_t Command(const std::string& command, int32_t expectedLength, std::string& reply) override {
    return link_->Command(command, expectedLength, reply);
  }

 private:
  std::unique_ptr<TInstrumentLink> link_;
  TLinkParams params_;
};

}  // namespace

std::unique_ptr<TInstrumentLink> Connect(const TLinkParams& params, TSessionKind kind, std::string& error) {
  if (!sim::IsSimPort(params.port)) return ConnectInstrument(params, kind, error);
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
