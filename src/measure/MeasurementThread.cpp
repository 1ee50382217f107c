#include "measure/MeasurementThread.h"

#include <algorithm>
#include <functional>
#include <map>

#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/Sleep.h"
#include "core/UserInterface.h"
#include "link/CommCodes.h"
#include "link/Connection.h"
#include "link/MeasurementPause.h"

namespace tarvio::measure {

namespace core = tarvio::core;
namespace link = tarvio::link;

namespace {

constexpr uint32_t kErrorLog = 0x80010000;
constexpr int32_t kResponseValidation = 0x2000B;
constexpr int32_t kMemoryBlock = 0x2000D;
constexpr int32_t kIdentityChanged = 0x2000E;
constexpr uint32_t kMsgValidation = 0x1080210;
constexpr uint32_t kMsgMemoryBlock = 0x1080207;
constexpr uint32_t kMsgIdentity = 0x108020B;

// A pass lasts at least kBusyPassMs when a session did real work (the wait
// for the instrument's answers counts), and sleeps at least kIdleSleepMs
// when none did; idle passes sleep on to the earliest read or connection
// check that falls due, up to kMaxIdleSleepMs.
constexpr uint32_t kBusyPassMs = 2;
constexpr uint32_t kIdleSleepMs = 10;
constexpr uint32_t kMaxIdleSleepMs = 250;

}  // namespace

TMeasureThread::TMeasureThread(TSessionManager& manager) : manager_(manager) {
  link::Measurement().SetActions([this] { Stop(); }, [this] { return Start(); }, [this] { RequestEnd(); });
}

TMeasureThread::~TMeasureThread() {
  link::Measurement().Stop(false);
  link::Measurement().SetActions(nullptr, nullptr, nullptr);
  Stop();
}

uint64_t TMeasureThread::Passes() const {
  std::lock_guard lock(pollersMutex_);
  uint64_t n = endedPasses_;
  for (const auto& p : pollers_) n += p->passes;
  return n;
}

bool TMeasureThread::Start() {
  Stop();  // the pollers of a thread that ended itself are joined first
  const auto sessions =
      manager_.ListSessions({TSessionKind::Online, TSessionKind::Computed, TSessionKind::Tapping});
  if (sessions.empty()) return false;
  // One poller per port; a computed session goes where its values come from.
  std::map<std::string, std::vector<TSession*>> groups;
  std::vector<TSession*> computed;
  for (auto* s : sessions) {
    if (s->Kind == TSessionKind::Computed) computed.push_back(s);
    else groups[s->PortKey()].push_back(s);
  }
  for (auto* s : sessions)
    for (const auto& p : s->Providers()) p->SetReadForOperands(false);
  for (auto* s : computed) {
    std::set<std::string> ports;
    std::vector<TValueProvider*> operands;
    for (const auto& id : s->ReferencedValues())
      if (auto* p = manager_.FindValue(id); p && p->Session().Kind != TSessionKind::Computed) {
        ports.insert(p->Session().PortKey());
        operands.push_back(p);
      }
    const std::string key = ports.size() == 1 ? *ports.begin() : std::string("\x01computed");
    groups[key].push_back(s);
    // Values of other ports are read by their own port's poller: a line is
    // used by one poller only.
    for (auto* p : operands)
      if (p->Session().PortKey() != key) p->SetReadForOperands(true);
  }
  quit_ = false;
  std::lock_guard lock(pollersMutex_);
  for (auto& [port, list] : groups) {
    auto poller = std::make_unique<TPoller>();
    poller->sessions = list;
    poller->owned.insert(list.begin(), list.end());
    pollers_.push_back(std::move(poller));
  }
  for (auto& p : pollers_) {
    TPoller* raw = p.get();
    raw->thread = std::thread([this, raw] { Body(*raw); });
  }
  pollerCount_ = pollers_.size();
  return true;
}

void TMeasureThread::Stop() {
  RequestEnd();
  std::vector<std::unique_ptr<TPoller>> ending;
  {
    std::lock_guard lock(pollersMutex_);
    ending.swap(pollers_);
    pollerCount_ = 0;
    for (const auto& p : ending) endedPasses_ += p->passes;
  }
  for (auto& p : ending)
    if (p->thread.joinable()) p->thread.join();
}

void TMeasureThread::Body(TPoller& poller) {
  core::SetBackgroundThread(true);
  const TSessionManager::TOwnsSession owns = [&poller](const TSession& s) { return poller.owned.count(&s) != 0; };
  TSessionManager::SetThreadOwnership(&owns);
  while (!quit_) {
    const auto passStart = std::chrono::steady_clock::now();
    bool busy = false;
    for (TSession* session : poller.sessions) {
      if (quit_) break;
      if (session->Busy) continue;
      try {
        if (PollSession(*session)) busy = true;
      } catch (const std::exception& e) {
        ReportError(*session, e);
      }
      if (sessionHook_) sessionHook_(*session);
    }
    ++poller.passes;
    if (quit_) break;
    if (busy) SleepUntil(passStart + std::chrono::milliseconds(kBusyPassMs));
    else SleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(IdleSleepMs(poller.sessions)));
  }
  TSessionManager::SetThreadOwnership(nullptr);
}

void TMeasureThread::RequestEnd() {
  {
    std::lock_guard lock(wakeMutex_);
    quit_ = true;
  }
  wake_.notify_all();
}

void TMeasureThread::SleepUntil(std::chrono::steady_clock::time_point t) {
  std::unique_lock lock(wakeMutex_);
  wake_.wait_until(lock, t, [this] { return quit_.load(); });
}

uint32_t TMeasureThread::IdleSleepMs(const std::vector<TSession*>& sessions) {
  const uint32_t now = link::TickMs();
  uint32_t sleep = kMaxIdleSleepMs;
  auto until = [&](uint32_t dueTick) {
    const int32_t left = static_cast<int32_t>(dueTick - now);
    sleep = std::min<uint32_t>(sleep, left <= 0 ? 0u : static_cast<uint32_t>(left));
  };
  for (const TSession* s : sessions) {
    // Work that is not timed by an interval keeps the 10 ms cadence.
    // A menu read in the background keeps it until the menu is complete.
    if (s->Kind == TSessionKind::Tapping || s->CheckRequested ||
        (s->Kind == TSessionKind::Online && s->HasMenu() && !s->Config().MenuComplete() &&
         core::App().IsFlag(core::CommFlag::BackgroundMenu)))
      return kIdleSleepMs;
    for (const auto& p : s->Providers()) {
      if ((p->Status() == provider::kIdle && !p->ReadForOperands()) || p->Status() == provider::kUnavailable) continue;
      if (p->Interval() == 0 || p->WantsEveryValue()) return kIdleSleepMs;
      until(p->LastRead() + p->Interval());
    }
    if (const auto* l = s->Link(); l && s->Kind == TSessionKind::Online)
      until(l->LastSuccessTick() + core::App().Settings()->CheckConnectionPeriod);
  }
  return std::max(sleep, kIdleSleepMs);
}

bool TMeasureThread::PollSession(TSession& session) {
  bool active = false;
  TInstrumentLink* link = session.Link();
  if (session.Kind == TSessionKind::Online && link) {
    if (link->TakeReidentified()) session.Init(session.InstrumentId, true);
    link->DiscardBatch();
  }
  if (session.BeforeRead()) {
    for (const auto& provider : session.Providers()) {
      if (provider->Read(provider->ReadForOperands() ? read::kForce : 0)) active = true;
      if (quit_) return active;
    }
    session.AfterRead();
  }
  if ((core::App().Settings()->CommunicationFlags & core::CommFlag::BackgroundMenu) && session.Kind == TSessionKind::Online &&
      session.HasMenu() && session.IsConnected()) {
    if (session.BackgroundMenuStep()) active = true;
    if (quit_) return active;
  }
  if (session.CheckRequested && session.CheckConnection(1)) active = true;
  // Also in a pass that read values: a line whose reads all fail is checked,
  // and opened again, once the period since its last answer is over, even
  // when its values are due at every pass.
  if (session.CheckConnection(0)) active = true;
  return active;
}

void TMeasureThread::ReportError(TSession& session, const std::exception& e) {
  core::Log(e.what(), kErrorLog);
  const auto* qx = dynamic_cast<const core::EQXError*>(&e);
  if (!qx || qx->Level() != 1) return;
  uint32_t message = 0;
  switch (qx->ErrorCode()) {
    case kResponseValidation: message = kMsgValidation; break;
    case kMemoryBlock: message = kMsgMemoryBlock; break;
    case kIdentityChanged: message = kMsgIdentity; break;
    default: return;
  }
  // A failing response validation and a failing block read are shown once
  // per connection: an instrument polled every few milliseconds must not
  // pile up boxes. An unknown function in the menu is shown each time it
  // comes: the same one again comes with another code, which shows nothing.
  std::lock_guard lock(messageMutex_);
  const void* connection = session.Link() ? static_cast<const void*>(session.Link()) : &session;
  if (message != kMsgIdentity && !shown_.insert({connection, message}).second) return;
  const char* fallback = message == kMsgValidation   ? "The instrument's responses could not be validated."
                         : message == kMsgMemoryBlock ? "Error reading a block from the device memory."
                                                      : "The identity of the instrument has changed.";
  core::UI().ShowWarning(core::App().TextOr(message, fallback));
}

}  // namespace tarvio::measure
