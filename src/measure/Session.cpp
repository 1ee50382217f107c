/*
 * Keeps the measuring sessions and the values they offer, and reads and writes the session list as
 * XML. A TSession's kind decides what it holds: a link to an instrument (on-line or tapping), an
 * off-line menu from the description database, or a compiled expression over other sessions'
 * values. Each session hands out value providers whose IDs are its operand plus a counter.
 * TSessionManager owns the sessions by index, letters their operands and keeps a registry of value
 * IDs that expressions and lookups go through. ConfigureSessions first reads every node, then
 * connects and initialises the sessions, and initialises computed sessions last.
 */
#include "measure/Session.h"

#include <algorithm>
#include <cstdint>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <thread>
#include <utility>

#include "config/MenuList.h"
#include "config/Qxdb.h"
#include "config/QxdbMenu.h"
#include "config/RsDb.h"
#include "config/TextDb.h"
#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/Notify.h"
#include "core/Text.h"
#include "core/UserInterface.h"
#include "core/XmlAttr.h"
#include "link/MeasurementPause.h"
#include "link/QXComm.h"
#include "script/Program.h"

namespace tarvio::measure {

namespace core = tarvio::core;
namespace link = tarvio::link;

namespace {

constexpr uint32_t kSessionLog = 0x31000;
constexpr uint32_t kManagerLog = 0x30000;
// Longest value ID; every registry key and wanted ID is cut to this many characters with Cut.
constexpr size_t kMaxValueId = 3;
constexpr uint32_t kMenuSaveError = 0x80031000;

void SessionLog(const std::string& message) { core::Log(message, kSessionLog); }
void ManagerLog(const std::string& message) { core::Log(message, kManagerLog); }

// Set per thread by SetThreadOwnership; GetOperandValue asks it whether this thread may read a
// provider's connection, and falls back to "only while no measurement runs" when it is null.
const thread_local TSessionManager::TOwnsSession* tOwns = nullptr;

// The longest wait between the checks of an instrument that does not answer.
constexpr uint64_t kMaxCheckBackOffMs = 60000;

// The link over the instrument connection.
class TQXLink final : public TInstrumentLink {
 public:
  // Each successful exchange stores its tick in lastSuccess_, which CheckConnection uses to skip
  // checks on a line that has just answered.
  explicit TQXLink(const TLinkParams& params) : params_(params) {}
  ~TQXLink() override { comm_.Disconnect(); }

  // A tapping link opens with the tap parameters (stop bits, parity) and does not set
  // lastSuccess_; any other kind connects in Modbus mode when deviceMode is 1 and in standard mode
  // otherwise.
  int32_t Open(TSessionKind kind) {
    if (kind == TSessionKind::Tapping)
      return comm_.ConnectTap(params_.port, params_.baudRate, params_.cableVersion,
                              static_cast<tarvio::platform::TParity>(params_.parity), params_.stopBits);
    const int32_t code = comm_.Connect(params_.port, params_.baudRate, false, params_.cableVersion, params_.address,
                                       params_.deviceMode == 1 ? link::TDeviceMode::Modbus
                                                               : link::TDeviceMode::Standard);
    if (code == 0) lastSuccess_ = link::TickMs();
    return code;
  }

  const TLinkParams& Params() const override { return params_; }
  bool Connected() const override { return comm_.Status() == link::TStatus::Connected; }
  std::string Identity() const override { return comm_.Identification(); }
  bool Identify() override {
    const bool ok = comm_.IdentifyReopening();
    if (ok) lastSuccess_ = link::TickMs();
    return ok;
  }
  uint32_t LastSuccessTick() const override { return lastSuccess_; }
  // On a failed read the code is returned and out keeps its old time and status; only the "1X"
  // value also carries the display flags into status and status2.
  int32_t ReadValue(const std::string& name, TRawValue& out) override {
    const int32_t code = comm_.Items().Read(name, out.text, core::IsBackgroundThread());
    if (code != 0) return code;
    lastSuccess_ = link::TickMs();
    out.time = tarvio::core::LocalDays(comm_.Items().LastReadTime());
    if (name == "1X") {
      out.status = comm_.Items().DisplayFlags();
      out.status2 = comm_.Items().DisplayFlag2() ? 1 : 0;
    }
    return 0;
  }
  // "1X" is put at the front of the channel names, so RebuildValueProviders finds the main value
  // among the names.
  std::vector<std::string> ValueNames() override {
    std::vector<std::string> names;
    comm_.Items().ReadChannels(names);
    names.insert(names.begin(), "1X");
    return names;
  }
  void ForgetValueNames() override { comm_.Items().Forget(); }
  // reply starts as the command text and is passed to Transact, which uses the same string for the
  // exchange; it is only marked as a success when the code is 0.
  int32_t Command(const std::string& command, int32_t expectedLength, std::string& reply) override {
    reply = command;
    const int32_t code = comm_.Transact(reply, expectedLength);
    if (code == 0) lastSuccess_ = link::TickMs();
    return code;
  }
  void DiscardBatch() override { comm_.Items().DiscardList(); }
  link::TTapBuffer* TapBuffer() override { return &comm_.Tap(); }
  int32_t ReadTap() override { return comm_.ReadTap(); }
  std::string LastError() const override { return comm_.LastError(); }
  link::TQXComm* Comm() override { return &comm_; }

 private:
  TLinkParams params_;
  link::TQXComm comm_;
  // Tick of the last successful exchange; stays 0 until one succeeds.
  std::atomic<uint32_t> lastSuccess_{0};
};

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

// The first n characters, or s unchanged when it is shorter: Cut("ABCD", 3) gives "ABC", Cut("AB",
// 3) gives "AB".
std::string Cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// An attribute with a default; false when present but not a whole number
// (the session is then refused with the attribute named).
bool ReadInt(const pugi::xml_node& node, const char* name, int64_t fallback, int64_t& out) {
  // The reader's messages are collected here and dropped; the caller only learns false and names
  // the attribute itself.
  std::vector<std::string> refusedAnyway;
  const auto v = core::TAttrReader(node, {}, refusedAnyway)
                     .TryInt(name, fallback, std::numeric_limits<int64_t>::min(),
                             std::numeric_limits<int64_t>::max());
  if (v) out = *v;
  return v.has_value();
}

}  // namespace

// Steps through "A".."Z", "AA".."ZZ": "" gives "A", "Z" gives "AA", "AZ" gives "BA", "ZY" gives
// "ZZ", and "ZZ" gives "", which callers take as used up.
std::string StepOperand(const std::string& operand) {
  if (operand.empty()) return "A";
  if (operand.size() == 1) return operand == "Z" ? "AA" : std::string(1, char(operand[0] + 1));
  if (operand == "ZZ") return "";
  if (operand[1] == 'Z') return std::string(1, char(operand[0] + 1)) + "A";
  return std::string(1, operand[0]) + char(operand[1] + 1);
}

// For a one-letter operand the IDs run "A0", "A1" .. "A99" (the number after the letter is parsed
// and incremented); for two letters the third character runs "0".."9" then "A".."Z", so "AB9" is
// followed by "ABA" and "ABZ" by "", which NextValueId turns into an error.
std::string StepValueId(const std::string& operand, const std::string& counter) {
  if (counter.empty()) return operand + "0";
  if (operand.size() == 1) {
    // "A0" .. "A99": a third digit would not fit in three characters.
    const int n = std::atoi(counter.substr(1, 2).c_str()) + 1;
    if (n > 99) return "";
    return Cut(operand + std::to_string(n), kMaxValueId);
  }
  const char third = counter.size() > 2 ? counter[2] : '0';
  if (third == '9') return operand + "A";
  if (third == 'Z') return "";
  return operand + char(third + 1);
}

// The manager's default connector: a link that fails to open is destroyed here, and error gets the
// link's own message or, when that is empty, the numeric code.
std::unique_ptr<TInstrumentLink> ConnectInstrument(const TLinkParams& params, TSessionKind kind, std::string& error) {
  auto link = std::make_unique<TQXLink>(params);
  const int32_t code = link->Open(kind);
  if (code != 0) {
    error = link->LastError().empty() ? "connection failed (code " + std::to_string(code) + ")" : link->LastError();
    return nullptr;
  }
  return link;
}

// The session

TSession::TSession(TSessionManager& manager) : manager_(manager) {}

// The menu is detached before link_ goes, since it may be attached to the comm that link_ owns;
// providers are freed before the program and link are released.
TSession::~TSession() {
  config_.Detach();
  FreeValueProviders(false);
  program_.reset();
  link_.reset();
}

// Every ';' is removed from the name: "a;b" is stored as "ab".
void TSession::SetName(const std::string& name) {
  Name = name;
  Name.erase(std::remove(Name.begin(), Name.end(), ';'), Name.end());
}

// Changing the kind drops every provider (channels too), the user actions and the menu; tap state
// survives only for tapping, the link only for on-line and tapping, and the program only for
// computed sessions.
void TSession::SetKind(TSessionKind kind) {
  FreeValueProviders(false);
  userActions_.clear();
  config_.Detach();
  Kind = kind;
  if (kind != TSessionKind::Tapping) {
    tapChannels_.clear();
    capture_.reset();
    tapValues_.clear();
  }
  if (kind != TSessionKind::Online && kind != TSessionKind::Tapping) link_.reset();
  if (kind != TSessionKind::Computed) program_.reset();
}

// The menu is detached from the old comm before the link that owns it is replaced.
void TSession::SetLink(std::unique_ptr<TInstrumentLink> link) {
  if (link_ && link_->Comm() && config_.AttachedTo(*link_->Comm())) config_.Detach();
  link_ = std::move(link);
}

bool TSession::IsConnected() const { return Kind == TSessionKind::Online && link_ && link_->Connected(); }

std::string TSession::PortKey() const { return link_ ? link_->Params().port : std::string(); }

const tarvio::config::TMItemList* TSession::OfflineMenu() const {
  return config_.IsOffline() ? &config_.Items() : nullptr;
}

// Off-line sessions only load their device's menu, using the stored InstrumentId when no ID is
// passed; any other kind except None sets up providers and, on-line, the menu. reinit is true when
// CheckConnection re-initialises after the instrument's identity changed.
void TSession::Init(const std::string& instrumentId, bool reinit) {
  SessionLog("Initializing session");
  if (Kind == TSessionKind::Offline) {
    // An off-line session holds the menu the description database keeps
    // for its device type, and no values.
    const std::string identification = instrumentId.empty() ? InstrumentId : instrumentId;
    config_.LoadOffline(identification);
    config_.SetSessionId(Id);
    InstrumentId = identification;
    SessionLog("Session initialized");
    return;
  }
  if (Kind == TSessionKind::None) throw core::EQXError("The session has no kind");
  std::optional<link::TMeasurementPause> pause;
  // The first initialisation holds a TMeasurementPause for its whole run; a re-initialisation runs
  // without one.
  if (!reinit) pause.emplace();
  Initializing = true;
  // Clears Initializing on every way out of Init, a thrown error included.
  struct TDone {
    bool& flag;
    ~TDone() { flag = false; }
  } done{Initializing};
  // An on-line session takes the identity its instrument reports; the other kinds take the passed
  // ID, so a computed session called with "" ends with an empty InstrumentId.
  const std::string identity = (Kind == TSessionKind::Online && link_) ? link_->Identity() : instrumentId;
  const bool changed = identity != InstrumentId;
  if (changed) {
    InstrumentId = identity;
    MenuSavedToDb = false;
  }
  // The change is only broadcast once the session has an Id of zero or more, that is, once the
  // manager has added it.
  if (changed && Kind == TSessionKind::Online && Id >= 0)
    core::Bus().Broadcast(core::Event::SessionChanged{Id, core::Event::TSessionChange::Identity});
  // On the first initialisation only tap and user channels survive FreeValueProviders(true);
  // on-line "1X" is added first and gets the first counter ID (e.g. "A0"), while a computed
  // session's "1X" takes the bare operand (e.g. "C").
  if (!reinit) {
    if (Operand.empty()) Operand = manager_.NextFreeOperand();
    FreeValueProviders(true);
    if (Kind == TSessionKind::Online) {
      AddValueProvider("1X", "", false);
      RebuildValueProviders(false);
    } else if (Kind == TSessionKind::Tapping) {
      RebuildValueProviders(false);
    } else if (Kind == TSessionKind::Computed) {
      if (!program_) CompileExpression(Expression.empty() ? "0" : Expression);
      AddValueProvider("1X", "", false);
    }
  } else if (Kind == TSessionKind::Online) {
    RebuildValueProviders(true);
  }
  // The connection's basic step tells whether the instrument has a menu;
  // the menu is read afresh, in the background or by the first command
  // that needs it. A re-initialisation on the poller while the
  // user-interface side holds the menu leaves it to the next menu step.
  if (Kind == TSessionKind::Online && link_ && link_->Comm()) {
    // Only a first initialisation attaches the menu; a re-initialisation reuses the attachment it
    // finds, and menuSaveTried_ is cleared so a newly identified instrument's menu may be saved
    // again.
    if (!config_.AttachedTo(*link_->Comm()) && !reinit) config_.AttachInstrument(*link_->Comm());
    config_.SetSessionId(Id);
    if (config_.AttachedTo(*link_->Comm())) config_.InitMenuBase();
    menuSaveTried_ = false;
  }
  SessionLog("Session initialized");
}

// mode 2 is a quick check: it identifies only when nothing succeeded in the last second and never
// re-initialises. mode 0 honours the period and back-off below, and any other mode checks at once.
// The result is true when a check ran, whether or not the instrument answered.
bool TSession::CheckConnection(int mode) {
  if (Kind != TSessionKind::Online || !link_) {
    CheckRequested = false;
    return false;
  }
  const uint32_t now = link::TickMs();
  // Unsigned subtraction, so the difference stays right when the tick counter wraps.
  const uint32_t since = now - link_->LastSuccessTick();
  if (mode == 2) {
    if (since < 1000) return false;
    SessionLog("Checking connection of " + InstrumentId);
    if (!link_->Identify()) return false;
    link_->ForgetValueNames();
    return true;
  }
  // A check that failed counts too: an instrument that does not answer is
  // asked again after the period, not at every pass; after the second
  // failure in a row the wait doubles each time, up to kMaxCheckBackOffMs
  // (a line that went away is opened again at each check).
  const uint32_t period = core::App().Settings()->CheckConnectionPeriod;
  // With a 5000 ms period: 0 or 1 failures wait 5000, 2 wait 10000, 3 wait 20000, 4 wait 40000, 5
  // would give 80000 and is capped at 60000; the shift never exceeds 6, and the outer max keeps a
  // period above the cap in force.
  const uint32_t doubled = failedChecks_ < 2 ? 0 : std::min<uint32_t>(failedChecks_ - 1, 6);
  const uint32_t wait = std::max<uint32_t>(
      period, static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(period) << doubled, kMaxCheckBackOffMs)));
  // A lastCheck_ of 0 counts as never checked.
  if (mode == 0 && (since < period || (lastCheck_ != 0 && now - lastCheck_ < wait))) return false;
  lastCheck_ = now;
  SessionLog("Checking connection of " + InstrumentId);
  const bool answered = link_->Identify();
  failedChecks_ = answered ? 0 : failedChecks_ + 1;
  if (answered) {
    const std::string fresh = link_->Identity();
    // Only the first 19 characters decide whether this is another instrument; a difference there,
    // or a check while an initialisation is flagged, re-initialises with the fresh identity, while
    // a difference further on only updates InstrumentId and broadcasts it.
    if (Initializing || Cut(fresh, 19) != Cut(InstrumentId, 19)) {
      Init(fresh, true);
    } else {
      link_->ForgetValueNames();
      if (fresh != InstrumentId) {
        InstrumentId = fresh;
        if (Id >= 0) core::Bus().Broadcast(core::Event::SessionChanged{Id, core::Event::TSessionChange::Identity});
      }
    }
  }
  CheckRequested = false;
  return true;
}

// The counter moves past IDs that another provider already holds, so ValueIdCounter can run ahead
// of the IDs this session owns; once StepValueId runs out the session cannot add values.
std::string TSession::NextValueId() {
  for (;;) {
    const std::string next = StepValueId(Operand, ValueIdCounter);
    if (next.empty())
      throw core::EQXError("Session \"" + Name + "\" (" + Operand + ") has used up its value IDs");
    ValueIdCounter = next;
    if (manager_.IsValueIdFree(next)) return next;
  }
}

// With searchFirst, an existing provider of that name is returned unchanged. Otherwise a new one
// is always made, its ID chosen as the bare operand for "1X" outside on-line sessions, else the
// wanted ID when it is free, else the next counter ID.
TValueProvider* TSession::AddValueProvider(const std::string& valueName, const std::string& wantedIdIn,
                                           bool searchFirst) {
  const std::string wantedId = Cut(wantedIdIn, kMaxValueId);
  if (searchFirst) {
    SessionLog("Searching for value provider: " + valueName);
    if (auto* p = FindProvider(valueName)) return p;
  }
  SessionLog("Adding value provider: " + valueName);
  std::string id;
  if (Kind != TSessionKind::Online && valueName == "1X") id = Operand;
  else if (!wantedId.empty() && manager_.IsValueIdFree(wantedId)) id = wantedId;
  else id = NextValueId();
  auto provider = std::make_unique<TValueProvider>(*this, id, valueName);
  TValueProvider* added = provider.get();
  {
    std::lock_guard lock(providersMutex_);
    providers_.push_back(std::move(provider));
  }
  SessionLog("Value provider added successfully");
  return added;
}

// A snapshot of raw pointers taken under the lock; they stay valid only until the providers are
// freed or removed.
std::vector<TValueProvider*> TSession::ProviderList() const {
  std::lock_guard lock(providersMutex_);
  std::vector<TValueProvider*> list;
  list.reserve(providers_.size());
  for (const auto& p : providers_) list.push_back(p.get());
  return list;
}

TValueProvider* TSession::FindProvider(const std::string& valueName) const {
  std::lock_guard lock(providersMutex_);
  for (const auto& p : providers_)
    if (p->Name() == valueName) return p.get();
  return nullptr;
}

// With keepChannels, tap and user channels stay and every other provider goes; the counter
// restarts at operand + "0", and IsValueIdFree makes NextValueId skip IDs the kept channels still
// hold.
void TSession::FreeValueProviders(bool keepChannels) {
  std::vector<std::unique_ptr<TValueProvider>> old, kept;
  {
    std::lock_guard lock(providersMutex_);
    for (auto& p : providers_) {
      const bool channel = p->Kind() == TProviderKind::TapChannel || p->Kind() == TProviderKind::UserChannel;
      (keepChannels && channel ? kept : old).push_back(std::move(p));
    }
    providers_ = std::move(kept);
  }
  old.clear();  // the freed providers unregister outside the lock
  ValueIdCounter.clear();
}

// For tapping, each channel index gets exactly one provider, matched by TapChannel(); for on-line
// sessions the instrument's current names decide which providers are available and which are new.
void TSession::RebuildValueProviders(bool duringMeasurement) {
  if (Kind == TSessionKind::Tapping) {
    // Each channel's provider, renamed to the channel's name; a channel
    // without one gets one (its stored value ID wanted).
    for (size_t i = 0; i < tapChannels_.size(); ++i) {
      TValueProvider* found = nullptr;
      for (const auto& p : providers_)
        if (p->TapChannel() == static_cast<int>(i)) found = p.get();
      if (found) {
        found->Rename(tapChannels_[i].Name);
      } else {
        found = AddValueProvider(tapChannels_[i].Name, tapChannels_[i].Operand, false);
        found->SetTapChannel(static_cast<int>(i));
      }
    }
    return;
  }
  if (Kind != TSessionKind::Online || !link_) return;
  // On the poller the background menu reader's turn is kept apart from the
  // value names' reads (both select items on the instrument).
  const bool locked = duringMeasurement && LockMenu();
  std::vector<std::string> names = link_->ValueNames();
  if (locked) UnlockMenu();
  // ticked marks names that already have a provider. With names {"1X", "CH1", "CH2"} and a
  // provider "CH1", "CH1" is marked available and "CH2" gets a new provider; "1X" is found by
  // FindProvider. A provider whose name disappeared stays, marked unavailable.
  std::vector<bool> ticked(names.size(), false);
  for (const auto& p : providers_) {
    if (p->Name() == "1X" || p->Kind() == TProviderKind::UserChannel) continue;
    const auto it = std::find(names.begin(), names.end(), p->Name());
    p->SetAvailable(it != names.end());
    if (it != names.end()) ticked[size_t(it - names.begin())] = true;
  }
  for (size_t i = 0; i < names.size(); ++i)
    if (!ticked[i] && !FindProvider(names[i])) AddValueProvider(names[i], "", false);
}

void TSession::AddTapChannel(TTapChannel channel) {
  tapChannels_.push_back(std::move(channel));
  // The capture is made over every channel, so adding one means making it again with the full
  // list.
  capture_.reset();  // made again over every channel at the next pass
}

// Always returns true. Outside tapping, or without a link, tap buffer or channels, it does
// nothing; otherwise it makes the capture and one queue per channel if needed, marks which
// channels to parse, reads the tap and queues what it parsed.
bool TSession::BeforeRead() {
  if (Kind != TSessionKind::Tapping || !link_ || !link_->TapBuffer() || tapChannels_.empty()) return true;
  if (!capture_) {
    capture_ = std::make_unique<TTapCapture>(*link_->TapBuffer());
    for (const auto& c : tapChannels_) capture_->AddChannel(c);
    tapValues_.assign(tapChannels_.size(), {});
  }
  // A channel whose provider has no client is not parsed.
  std::vector<bool> active(tapChannels_.size(), false);
  for (const auto& p : providers_)
    if (p->TapChannel() >= 0 && static_cast<size_t>(p->TapChannel()) < active.size())
      active[static_cast<size_t>(p->TapChannel())] = p->Status() == provider::kActive;
  for (size_t i = 0; i < active.size(); ++i) capture_->SetActive(i, active[i]);
  const int32_t code = link_->ReadTap();
  // Busy is not counted as a failure; any other nonzero code is reported by the next
  // TakeTapValues.
  if (code != 0 && code != link::ToInt(link::TCode::Busy)) tapReadFailed_ = true;
  // Values a provider has not taken yet are kept up to a bound (a provider
  // reads when its interval is due).
  constexpr size_t kMaxWaiting = 4096;
  capture_->Pass([this](size_t channel, const TTapValue& value) {
    auto& queue = tapValues_[channel];
    // At 4096 waiting values the oldest is dropped before the new one is queued.
    if (queue.size() >= kMaxWaiting) queue.erase(queue.begin());
    queue.push_back(value);
  });
  return true;
}

// The read-failure flag is handed to whichever channel asks first and then cleared, even for an
// out-of-range channel; the channel's queue is returned and left empty.
std::vector<TTapValue> TSession::TakeTapValues(int channel, bool& readFailed) {
  readFailed = std::exchange(tapReadFailed_, false);
  if (channel < 0 || static_cast<size_t>(channel) >= tapValues_.size()) return {};
  return std::exchange(tapValues_[static_cast<size_t>(channel)], {});
}

void TSession::KeepChildren(const pugi::xml_node& node) {
  // Only UserChannel and UserAction elements are copied, replacing any kept earlier;
  // LoadUserScripts compiles them later and WriteUserScripts writes them back unchanged meanwhile.
  keptChildren_.reset();
  for (const auto& child : node.children())
    if (child.type() == pugi::node_element &&
        (std::string(child.name()) == "UserChannel" || std::string(child.name()) == "UserAction"))
      keptChildren_.append_copy(child);
}

// A definition without a Name attribute is skipped and lost, since the kept copies are discarded
// once all are loaded.
void TSession::LoadUserScripts() {
  for (const auto& child : keptChildren_.children()) {
    const std::string kind = child.name();
    if (!child.attribute("Name")) continue;
    const std::string name = child.attribute("Name").value();
    const bool action = kind == "UserAction";
    auto script = MakeUserScript(child.attribute("ConnObjIdent").value(), child.child("FuncDef").text().get(), action,
                                 child.attribute("LibItemName").value());
    if (action) AddUserAction(name, std::move(script));
    else AddUserChannel(name, std::move(script), child.attribute("Operand").value());
  }
  keptChildren_.reset();
}

// Writes user channels first, each with its current value ID as Operand, then user actions, then
// any kept definitions not yet loaded.
void TSession::WriteUserScripts(pugi::xml_node node) const {
  auto write = [&](const char* element, const std::string& name) {
    auto child = node.append_child(element);
    child.append_attribute("Name") = name.c_str();
    return child;
  };
  auto finish = [](pugi::xml_node child, const TUserScript& script) {
    child.append_attribute("ConnObjIdent") = script.ConnObjIdent.c_str();
    child.append_attribute("LibItemName") = script.LibItemName.c_str();
    child.append_child("FuncDef").text() = script.FuncDef.c_str();
  };
  for (const auto* p : UserChannels()) {
    auto child = write("UserChannel", p->Name());
    child.append_attribute("Operand") = p->Id().c_str();
    finish(child, *p->UserScript());
  }
  for (const auto& a : userActions_) finish(write("UserAction", a.name), *a.script);
  // Definitions not compiled yet (a session that was never set up) go back as read.
  for (const auto& child : keptChildren_.children()) node.append_copy(child);
}

// Never looks for an existing provider, so a second channel with the same name gets a second
// provider; the stored operand is only taken when that ID is free.
TValueProvider* TSession::AddUserChannel(const std::string& name, std::unique_ptr<TUserScript> script,
                                         const std::string& wantedId) {
  TValueProvider* p = AddValueProvider(name, wantedId, false);
  p->SetUserScript(std::move(script));
  return p;
}

std::vector<TValueProvider*> TSession::UserChannels() const {
  std::vector<TValueProvider*> list;
  for (auto* p : ProviderList())
    if (p->Kind() == TProviderKind::UserChannel) list.push_back(p);
  return list;
}

// Removes the first user channel of that name; the provider is destroyed when gone leaves scope,
// after the lock is released.
bool TSession::RemoveUserChannel(const std::string& name) {
  std::unique_ptr<TValueProvider> gone;
  {
    std::lock_guard lock(providersMutex_);
    for (auto it = providers_.begin(); it != providers_.end(); ++it)
      if ((*it)->Kind() == TProviderKind::UserChannel && (*it)->Name() == name) {
        gone = std::move(*it);
        providers_.erase(it);
        break;
      }
  }
  return gone != nullptr;  // unregistered outside the lock
}

// Returns the new action's index; names are not checked for duplicates, and FindUserAction returns
// the first match.
size_t TSession::AddUserAction(const std::string& name, std::unique_ptr<TUserScript> script) {
  SessionLog("Adding user action: " + name);
  userActions_.push_back({name, std::move(script)});
  SessionLog("User action added successfully");
  return userActions_.size() - 1;
}

TSession::TUserAction* TSession::FindUserAction(const std::string& name) {
  for (auto& a : userActions_)
    if (a.name == name) return &a;
  return nullptr;
}

bool TSession::RemoveUserAction(const std::string& name) {
  for (auto it = userActions_.begin(); it != userActions_.end(); ++it)
    if (it->name == name) {
      userActions_.erase(it);
      return true;
    }
  return false;
}

// Throws when no action has that name; the script runs under a TMeasurementPause and gets the
// link, or null when the session has none.
tarvio::script::TValue TSession::RunUserAction(const std::string& name) {
  TUserAction* action = FindUserAction(name);
  if (!action) throw core::EQXError("Session \"" + Name + "\" has no user action \"" + name + "\"");
  const tarvio::link::TMeasurementPause pause;
  return action->script->Run(link_.get());
}

// Returns what ReadStep did. A save is only attempted once the menu is complete, the off-line-menu
// flag is set and this identification has not been saved or tried yet.
bool TSession::BackgroundMenuStep() {
  const bool did = config_.ReadStep();
  // A menu read to its end is kept in the description database as the
  // off-line menu of its device when the settings ask for it (once per
  // identification; a failure is logged and does not fail the read).
  if (!menuSaveTried_ && !MenuSavedToDb && core::App().IsFlag(core::CommFlag::OfflineMenu) &&
      config_.MenuComplete()) {
    std::string error;
    try {
      if (config_.SaveMenuToDb(false, &error)) MenuSavedToDb = true;
    } catch (const std::exception& e) {
      error = e.what();
    }
    // menuSaveTried_ stays false here, so the next step tries again.
    if (error == "the menu is in use") return did;  // the next step tries again
    menuSaveTried_ = true;
    if (!MenuSavedToDb && !error.empty())
      core::Log("The menu of " + InstrumentId + " was not saved to the description database: " + error,
                kMenuSaveError);
  }
  return did;
}

// Returns -1 when the session is not on-line with a comm or the search throws, -2 when it was
// cancelled, another negative when no clear-error function is found, and zero or more on success.
int32_t TSession::ClearInstrumentError() {
  if (Kind != TSessionKind::Online || !link_ || !link_->Comm()) return -1;
  SessionLog("Clearing error in instrument");
  link::TMeasurementPause pause;
  // The wait display is shown on construction and hidden by the destructor, so it closes on every
  // return, the exception path included.
  struct TWait {
    TWait() {
      core::UI().ShowWait(core::App().TextOr(0x503002D, "Looking for the instrument's clear-error function..."), 0,
                          true);
    }
    ~TWait() { core::UI().HideWait(); }
  } wait;
  int32_t result = -1;
  try {
    // The callback passes the menu read progress to the wait display and returns what
    // SetWaitPosition returns.
    result = config_.ClearInstrumentError([](int read, int max) {
      core::UI().SetWaitMax(max);
      return core::UI().SetWaitPosition(read);
    });
  } catch (const std::exception& e) {
    SessionLog(std::string("Error clearing failed: ") + e.what());
    return -1;
  }
  ClearErrorItem = config_.Items().ClearErrorItem();
  if (result == -2) SessionLog("Error clearing cancelled.");
  else if (result < 0) SessionLog("Clear-error function unavailable.");
  else SessionLog("Error clearing successful.");
  return result;
}

// Compiles into a fresh program, so a failure leaves program_ and Expression as they were; compile
// errors are rethrown with the expression and column.
void TSession::CompileExpression(const std::string& expression) {
  auto program = std::make_unique<tarvio::script::TQXProgram>();
  try {
    program->CompileExpression(expression);
  } catch (const core::EQXError& e) {
    const auto& pos = program->ErrorPos();
    std::string where;
    if (pos.Column > 0) where = " at column " + std::to_string(pos.Column);
    throw core::EQXError("The expression \"" + expression + "\" does not compile" + where + ": " +
                             program->ErrorText(),
                         2, e.ErrorCode());
  }
  // Every name must be a registered value ID of at most three characters: "XYZ1" fails even when
  // "XYZ" exists.
  for (const auto& name : program->Names()) {
    if (manager_.HasValue(Cut(name, kMaxValueId)) && name.size() <= kMaxValueId) continue;
    // The column of the name as a whole word.
    size_t at = std::string::npos;
    // Looks for the name as a whole word: for "A0" in "BA0+A0", the match at 1 is skipped because
    // 'B' comes before it, the one at 4 is used, and the message says column 5.
    for (size_t p = expression.find(name); p != std::string::npos; p = expression.find(name, p + 1)) {
      const bool before = p == 0 || !std::isalnum(static_cast<unsigned char>(expression[p - 1]));
      const size_t e = p + name.size();
      const bool after = e >= expression.size() || !std::isalnum(static_cast<unsigned char>(expression[e]));
      if (before && after) {
        at = p;
        break;
      }
    }
    throw core::EQXError("The expression \"" + expression + "\" refers to the unknown value \"" + name + "\"" +
                             (at != std::string::npos ? " at column " + std::to_string(at + 1) : std::string()),
                         2);
  }
  TSessionManager* manager = &manager_;
  // Names are resolved at evaluation time through the manager, so an ID that disappears later
  // yields NaN instead of an error; the callback always reports success.
  program->SetOnGetName([manager](const std::string& name, tarvio::script::TValue& value) {
    const double v = manager->GetOperandValue(name);
    value = tarvio::script::TValue::Float(v);
    return true;
  });
  program_ = std::move(program);
  Expression = expression;
}

// NaN without a program or when the result is neither integer nor float.
double TSession::Evaluate() {
  if (!program_) return std::numeric_limits<double>::quiet_NaN();
  const auto v = program_->EvaluateExpression(true);
  if (v.Kind() != tarvio::script::QXVT_INTEGER && v.Kind() != tarvio::script::QXVT_FLOAT)
    return std::numeric_limits<double>::quiet_NaN();
  return v.Number();
}

std::vector<std::string> TSession::ReferencedValues() const {
  return program_ ? program_->Names() : std::vector<std::string>{};
}

// The manager

TSessionManager::TSessionManager() : connector_(ConnectInstrument) {}

// Sessions are destroyed in list order, before the manager's other members go.
TSessionManager::~TSessionManager() {
  for (auto& s : sessions_) s.reset();
}

// The Id is the slot index; ended sessions leave a null slot, so the Ids of the others never
// change. A null session gives -1.
int32_t TSessionManager::AddSession(std::unique_ptr<TSession> session) {
  if (!session) return -1;
  ManagerLog("Adding session: " + session->Name);
  session->Id = static_cast<int32_t>(sessions_.size());
  sessions_.push_back(std::move(session));
  ManagerLog("Session added; ID: " + std::to_string(sessions_.back()->Id));
  return sessions_.back()->Id;
}

// False for an index out of range or a session already ended; the slot is cleared, not removed.
bool TSessionManager::EndSession(int32_t id, bool saveMenu) {
  ManagerLog("Ending session ID: " + std::to_string(id));
  if (id < 0 || static_cast<size_t>(id) >= sessions_.size() || !sessions_[size_t(id)]) return false;
  TSession& s = *sessions_[size_t(id)];
  // A new instrument's menu is kept as its off-line menu when the settings
  // ask for it; a failure is logged and the session ends all the same.
  if (saveMenu && s.Kind == TSessionKind::Online && core::App().IsFlag(core::CommFlag::OfflineMenu) &&
      s.HasMenu() && !s.MenuSavedToDb) {
    std::string error;
    try {
      const link::TMeasurementPause pause;
      if (s.Config().SaveMenuToDb(false, &error)) s.MenuSavedToDb = true;
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!s.MenuSavedToDb && !error.empty())
      core::Log("The menu of " + s.InstrumentId + " was not saved to the description database: " + error,
                kMenuSaveError);
  }
  sessions_[size_t(id)].reset();
  ManagerLog("Session freed");
  return true;
}

// Stops the measurement before ending every session; the registry and the operand counter are
// reset, so lettering starts again from "A".
void TSessionManager::ClearSessions(bool saveMenu) {
  ManagerLog("Clearing session list");
  link::Measurement().Stop(false);
  for (size_t i = 0; i < sessions_.size(); ++i) EndSession(static_cast<int32_t>(i), saveMenu);
  sessions_.clear();
  {
    std::lock_guard lock(registryMutex_);
    registry_.clear();
    nextOperand_.clear();
  }
  ManagerLog("Session list cleared");
}

// Null for an index out of range or an ended session.
TSession* TSessionManager::Session(int32_t id) const {
  if (id < 0 || static_cast<size_t>(id) >= sessions_.size()) return nullptr;
  return sessions_[size_t(id)].get();
}

TSession* TSessionManager::FindSessionByName(const std::string& name) const {
  for (const auto& s : sessions_)
    if (s && s->Name == name) return s.get();
  return nullptr;
}

std::vector<TSession*> TSessionManager::ListSessions(const std::set<TSessionKind>& kinds) const {
  std::vector<TSession*> list;
  for (const auto& s : sessions_)
    if (s && kinds.count(s->Kind)) list.push_back(s.get());
  return list;
}

int32_t TSessionManager::CountSessions(const std::set<TSessionKind>& kinds) const {
  return static_cast<int32_t>(ListSessions(kinds).size());
}

// Looks only at sessions already in the list; ConfigureSessions keeps its own sets for sessions
// not added yet.
bool TSessionManager::IsOperandFree(const std::string& operand) const {
  for (const auto& s : sessions_)
    if (s && s->Operand == operand) return false;
  return true;
}

// Moves only forward from the last operand handed out: after "B", with "C" in use, it returns "D";
// operands freed before the counter are not reused until ClearSessions resets it.
std::string TSessionManager::NextFreeOperand() {
  std::lock_guard lock(registryMutex_);
  std::string next = nextOperand_;
  do {
    next = StepOperand(next);
    if (next.empty()) throw core::EQXError("Every session operand from \"A\" to \"ZZ\" is in use");
  } while (!IsOperandFree(next));
  nextOperand_ = next;
  return next;
}

bool TSessionManager::IsValueIdFree(const std::string& id) const { return FindValue(id) == nullptr; }

void TSessionManager::RegisterValue(const std::string& id, TValueProvider* provider) {
  std::lock_guard lock(registryMutex_);
  // emplace leaves an existing entry alone, so a second provider with the same ID is not findable.
  registry_.emplace(Cut(id, kMaxValueId), provider);  // no duplicates: the first keeps it
}

// Erases only when the entry belongs to this provider, so one provider cannot remove another's
// registration under the same ID.
void TSessionManager::UnregisterValue(const std::string& id, const TValueProvider* provider) {
  std::lock_guard lock(registryMutex_);
  const auto it = registry_.find(Cut(id, kMaxValueId));
  if (it != registry_.end() && it->second == provider) registry_.erase(it);
}

// The ID is cut first: "ABCD" looks up "ABC".
TValueProvider* TSessionManager::FindValue(const std::string& id) const {
  std::lock_guard lock(registryMutex_);
  const auto it = registry_.find(Cut(id, kMaxValueId));
  return it == registry_.end() ? nullptr : it->second;
}

void TSessionManager::SetThreadOwnership(const TOwnsSession* owns) { tOwns = owns; }

// The name is cut to three characters, so "ABCD" reads the value "ABC"; an unknown ID gives NaN.
double TSessionManager::GetOperandValue(const std::string& name) {
  TValueProvider* p = FindValue(Cut(Cut(name, 255), kMaxValueId));
  if (!p) return std::numeric_limits<double>::quiet_NaN();
  // An idle provider is read at once, by the thread that may use its
  // connection: the poller of its session, or any thread while no poller
  // runs. A computed value is never read from here (no cycles).
  const bool mayRead = tOwns ? (*tOwns)(p->Session()) : !link::Measurement().Running();
  // Only an idle, non-computed provider is read, with a forced read, and only on a thread allowed
  // to; otherwise its current value is returned as it is.
  if (p->Status() == provider::kIdle && p->Kind() != TProviderKind::Computed && mayRead) p->Read(read::kForce);
  return p->Current().Value;
}

// The session list in XML

int32_t TSessionManager::ConfigureSessions(const pugi::xml_node& parent, std::vector<std::string>& errors) {
  ManagerLog("Configuring session list");
  // The old list is cleared first, saving new instruments' menus, so a node's errors leave no old
  // sessions behind.
  ClearSessions(true);
  // One plan per node. The nodes are read, then their instruments
  // connected and their sessions initialised in node order, or, with
  // parallel connecting on, side by side with one thread per port (the
  // sessions of one port one after the other: a line carries one exchange
  // at a time; the operands the nodes lack are then handed out in the
  // order the connections succeed). The sessions are added in node order
  // and the problems listed in node order.
  struct TPlan {
    pugi::xml_node node;
    std::unique_ptr<TSession> session;
    TSessionKind kind = TSessionKind::None;
    std::string storedId;
    TLinkParams params;
    bool modbus = false;
    int64_t deviceId = 0, rate = 0;
    bool failed = false;
    std::string failure;              // the exception's text
    std::vector<std::string> errors;  // the connection's block
    std::vector<std::string> warnings;  // attributes that could not be read
  };
  std::vector<TPlan> plans;
  for (auto n : parent.children())
    if (n.type() == pugi::node_element) {
      plans.emplace_back();
      plans.back().node = n;
      plans.back().session = std::make_unique<TSession>(*this);
    }

  for (auto& plan : plans) {
    const pugi::xml_node& node = plan.node;
    TSession& session = *plan.session;
    try {
      int64_t mode = 0;
      // Mode 0..4 maps straight onto TSessionKind; a non-number or anything outside that range
      // fails the node.
      if (!ReadInt(node, "Mode", 0, mode) || mode < 0 || mode > 4) throw core::EQXError("invalid Mode");
      const auto kind = static_cast<TSessionKind>(mode);
      plan.kind = kind;
      session.SetKind(kind);
      if (kind == TSessionKind::Online || kind == TSessionKind::Offline) plan.storedId = node.attribute("QXID").value();
      session.SetName(node.attribute("Name").value());
      // The operand is cut to two characters and each must be 'A'..'Z': "ab" fails, "ABC" becomes
      // "AB"; an empty attribute leaves the session to be lettered later.
      if (node.attribute("Operand")) {
        std::string op = Cut(node.attribute("Operand").value(), 2);
        for (char c : op)
          if (!IsUpper(c)) throw core::EQXError("invalid Operand \"" + op + "\"");
        session.Operand = op;
      }
      if (kind == TSessionKind::Online || kind == TSessionKind::Tapping) {
        TLinkParams& params = plan.params;
        int64_t deviceMode = 0, cable = 1, stopBits = 0, parity = 0;
        if (!ReadInt(node, "DeviceMode", 0, deviceMode) || (deviceMode != 0 && deviceMode != 1))
          throw core::EQXError("invalid DeviceMode");
        plan.modbus = deviceMode == 1;
        // DeviceID defaults to 1 in Modbus mode and 99 otherwise; Modbus accepts 1..247, standard
        // mode 0..31 or 99.
        if (!ReadInt(node, "DeviceID", plan.modbus ? 1 : 99, plan.deviceId) ||
            (plan.modbus ? (plan.deviceId < 1 || plan.deviceId > 247)
                         : !((plan.deviceId >= 0 && plan.deviceId <= 31) || plan.deviceId == 99)))
          throw core::EQXError("invalid DeviceID");
        // BaudRate has no default: it must be present and in 1..UINT32_MAX so it fits the link's
        // 32-bit field.
        if (!node.attribute("BaudRate") || !ReadInt(node, "BaudRate", 0, plan.rate) || plan.rate <= 0 ||
            plan.rate > static_cast<int64_t>(UINT32_MAX))
          throw core::EQXError("missing or invalid BaudRate");
        if (!ReadInt(node, "QXCableVersion", 1, cable) || cable < 0 || cable > 255)
          throw core::EQXError("invalid QXCableVersion");
        params.port = node.attribute("CommPort").value();
        params.baudRate = static_cast<uint32_t>(plan.rate);
        params.deviceMode = static_cast<uint8_t>(deviceMode);
        params.address = static_cast<uint8_t>(plan.deviceId);
        params.cableVersion = static_cast<uint8_t>(cable);
        // Only tapping reads stop bits (0..2) and parity (0..4); on-line sessions keep the
        // parameters' own values for these.
        if (kind == TSessionKind::Tapping) {
          if (!ReadInt(node, "StopBits", 0, stopBits) || stopBits < 0 || stopBits > 2)
            throw core::EQXError("invalid StopBits");
          if (!ReadInt(node, "Parity", 0, parity) || parity < 0 || parity > 4) throw core::EQXError("invalid Parity");
          params.stopBits = static_cast<uint8_t>(stopBits);
          params.parity = static_cast<uint8_t>(parity);
        }
      }
      // User scripts are kept as XML now and compiled in open, once the link exists.
      if (kind == TSessionKind::Online) session.KeepChildren(node);
      if (kind == TSessionKind::Tapping) {
        int k = 0;
        // Each TapChannel child gets the next index, counted from 0; its warnings are listed
        // without failing the node.
        for (const auto& child : node.children("TapChannel")) {
          std::vector<std::string> warnings;
          TTapChannel channel = LoadTapChannel(child, k++, warnings);
          for (const auto& w : warnings) plan.warnings.push_back("Session \"" + session.Name + "\": " + w);
          session.AddTapChannel(std::move(channel));
        }
      }
      if (kind == TSessionKind::Computed) {
        session.Expression = node.attribute("Expression") ? node.attribute("Expression").value() : "0";
        // The values it refers to may belong to sessions further down the
        // list: the expression is compiled once every node is read.
      }
    } catch (const std::exception& e) {
      plan.failed = true;
      plan.failure = e.what();
    }
  }

  // The operands the nodes name are theirs before any node without one is
  // lettered, wherever they stand in the list; the first node naming an
  // operand keeps it.
  std::set<std::string> reserved;
  // With two nodes naming "B", the first keeps it and the later one fails with "Operand "B" is
  // used twice".
  for (auto& plan : plans) {
    const std::string& op = plan.session->Operand;
    if (plan.failed || op.empty() || reserved.insert(op).second) continue;
    plan.failed = true;
    plan.failure = "Operand \"" + op + "\" is used twice";
  }

  // Connecting and initialising: what talks to an instrument, per port.
  // taken: the operands of the sessions set up so far (operandMutex guards
  // it and the operand counter while the ports are opened side by side).
  std::set<std::string> taken;
  std::mutex operandMutex;
  // Connects and initialises one plan; every failure is caught and stored in the plan, so one
  // port's trouble does not stop the others.
  auto open = [&](TPlan& plan) {
    if (plan.failed) return;
    TSession& session = *plan.session;
    try {
      if (plan.kind == TSessionKind::Online || plan.kind == TSessionKind::Tapping) {
        std::string error;
        auto linkObj = connector_ ? connector_(plan.params, plan.kind, error) : nullptr;
        // For on-line sessions the first 12 characters of the reported identity must match the
        // stored QXID; another instrument on the address counts as unreachable.
        const bool wrongIdentity =
            linkObj && plan.kind == TSessionKind::Online && Cut(linkObj->Identity(), 12) != Cut(plan.storedId, 12);
        if (!linkObj || wrongIdentity) {
          char address[32];
          // The address as shown in the error block: Modbus address 7 gives "007 (MODBUS)", 99
          // gives "universal", 5 gives "05".
          if (plan.modbus) std::snprintf(address, sizeof address, "%.3d (MODBUS)", int(plan.deviceId));
          else if (plan.deviceId == 99) std::snprintf(address, sizeof address, "%s", "universal");
          else std::snprintf(address, sizeof address, "%.2d", int(plan.deviceId));
          auto& out = plan.errors;
          out.push_back("The instrument of a session could not be connected");
          out.push_back("Session: " + session.Name);
          out.push_back("Instrument: " + plan.storedId);
          out.push_back("Address: " + std::string(address));
          out.push_back("Port: " + plan.params.port);
          out.push_back("Rate: " + std::to_string(plan.rate));
          out.push_back("Connection: " + (linkObj ? "another instrument answers: " + linkObj->Identity() : error));
          out.push_back("______________________");
          out.push_back("");
          throw core::EQXError("the instrument cannot be reached");
        }
        session.SetLink(std::move(linkObj));
      }
      // Lettering skips operands held by sessions set up earlier in this pass (not in sessions_
      // yet) and operands named by any node; off-line sessions get no operand here.
      if (session.Operand.empty() && plan.kind != TSessionKind::Offline) {
        std::lock_guard lock(operandMutex);
        std::string op;
        do op = NextFreeOperand();
        while (taken.count(op) || reserved.count(op));
        session.Operand = op;
      }
      // User channels are made before Init, whose FreeValueProviders(true) keeps them.
      if (plan.kind == TSessionKind::Online) session.LoadUserScripts();
      // Computed sessions are initialised only after every session has been added, so their
      // expressions can find every value.
      if (plan.kind != TSessionKind::Computed) session.Init(plan.storedId, false);
      std::lock_guard lock(operandMutex);
      if (!session.Operand.empty()) taken.insert(session.Operand);
    } catch (const std::exception& e) {
      plan.failed = true;
      plan.failure = e.what();
    }
  };
  auto connects = [](const TPlan& plan) {
    return plan.kind == TSessionKind::Online || plan.kind == TSessionKind::Tapping;
  };
  // Plans grouped by port name; a port's plans stay in node order.
  std::map<std::string, std::vector<TPlan*>> byPort;
  for (auto& plan : plans)
    if (!plan.failed && connects(plan)) byPort[plan.params.port].push_back(&plan);
  // Parallel connecting is used only with more than one port; each thread works through one port's
  // list, and plans that do not connect are opened on this thread after the joins.
  if (parallelConnect_ && byPort.size() > 1) {
    std::vector<std::thread> workers;
    for (auto& [port, list] : byPort)
      workers.emplace_back([&open, list = list] {
        for (TPlan* plan : list) open(*plan);
      });
    for (auto& w : workers) w.join();
    for (auto& plan : plans)
      if (!connects(plan)) open(plan);
  } else {
    for (auto& plan : plans) open(plan);
  }

  // Successful sessions are added in node order, so their Ids follow the nodes; warnings come
  // before each node's errors.
  for (size_t i = 0; i < plans.size(); ++i) {
    TPlan& plan = plans[i];
    errors.insert(errors.end(), plan.warnings.begin(), plan.warnings.end());
    if (!plan.failed) {
      AddSession(std::move(plan.session));
      continue;
    }
    char line[512];
    std::snprintf(line, sizeof line, "Error in session node %d: %s", int(i), plan.failure.c_str());
    core::Log(line, core::LogKind::Error | kManagerLog);
    // A node that is wrong in itself is listed too, not only one whose
    // instrument cannot be reached (that one has its block already).
    if (plan.errors.empty())
      errors.push_back(std::string(line) + " (session \"" + plan.node.attribute("Name").value() + "\")");
    else
      errors.insert(errors.end(), plan.errors.begin(), plan.errors.end());
  }
  // Computed sessions last, so their expressions find every value.
  for (auto& s : sessions_) {
    if (!s || s->Kind != TSessionKind::Computed) continue;
    try {
      s->Init("", false);
    } catch (const std::exception& e) {
      char line[512];
      std::snprintf(line, sizeof line, "Error in session node %d: %s", s->Id, e.what());
      core::Log(line, core::LogKind::Error | kManagerLog);
      errors.push_back(std::string("Session ") + s->Name + ": " + e.what());
      s.reset();
    }
  }
  ManagerLog("Session list configured");
  // Ended and removed sessions are null and are not counted.
  return CountSessions({TSessionKind::Online, TSessionKind::Offline, TSessionKind::Computed, TSessionKind::Tapping});
}

// Writes back the attributes ConfigureSessions reads, Mode being the kind's number, so a written
// list reads back as the same kinds.
void TSessionManager::WriteSessions(pugi::xml_node parent) {
  for (const auto& s : sessions_) {
    if (!s || s->Kind == TSessionKind::None) continue;
    auto node = parent.append_child("Session");
    node.append_attribute("Name") = s->Name.c_str();
    node.append_attribute("Mode") = std::to_string(int(s->Kind)).c_str();
    node.append_attribute("Operand") = s->Operand.c_str();
    if (s->Kind == TSessionKind::Online || s->Kind == TSessionKind::Offline)
      node.append_attribute("QXID") = s->InstrumentId.c_str();
    if (const auto* l = s->Link(); l && (s->Kind == TSessionKind::Online || s->Kind == TSessionKind::Tapping)) {
      const auto& p = l->Params();
      node.append_attribute("CommPort") = p.port.c_str();
      node.append_attribute("BaudRate") = std::to_string(p.baudRate).c_str();
      if (s->Kind == TSessionKind::Online) {
        node.append_attribute("DeviceMode") = std::to_string(p.deviceMode).c_str();
        node.append_attribute("DeviceID") = std::to_string(p.address).c_str();
      } else {
        node.append_attribute("StopBits") = std::to_string(p.stopBits).c_str();
        node.append_attribute("Parity") = std::to_string(p.parity).c_str();
      }
      node.append_attribute("QXCableVersion") = std::to_string(p.cableVersion).c_str();
    }
    if (s->Kind == TSessionKind::Computed) node.append_attribute("Expression") = s->Expression.c_str();
    if (s->Kind == TSessionKind::Online) s->WriteUserScripts(node);
    if (s->Kind == TSessionKind::Tapping) {
      const auto providers = s->ProviderList();
      for (size_t i = 0; i < s->TapChannels().size(); ++i) {
        // Each channel is written with its provider's current ID as Operand, so the ID handed out
        // at run time is wanted again on the next load.
        TTapChannel channel = s->TapChannels()[i];
        for (const auto* p : providers)
          if (p->TapChannel() == static_cast<int>(i)) channel.Operand = p->Id();
        SaveTapChannel(node.append_child("TapChannel"), channel);
      }
    }
    // SavedIndex records the session's Id at the time it was written.
    s->SavedIndex = s->Id;
  }
}

}  // namespace tarvio::measure
