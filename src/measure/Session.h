// Sessions: the program's handles on sources of values (a connected
// instrument, an off-line description, a computed expression, a tapped
// line) and the session manager that owns them, hands out their numeric
// IDs and letter operands, keeps the value registry and reads and writes
// the session list in its XML form.
//
// Threads and locks
// - The manager and its sessions live on the user-interface thread. The
//   set of sessions and of their providers changes only while the
//   measurement thread is stopped or paused, so pollers read the session
//   list without a lock.
// - A poller calls a session's Init(..., true), CheckConnection,
//   BeforeRead, AfterRead and the background menu step; each session is
//   polled by one poller only (sessions on one port share a poller).
// - registryMutex_ guards the value registry and the operand counter: a
//   re-initialised session adds providers on its poller while a computed
//   session on another poller looks values up.
// - Busy and CheckRequested are atomics (set on the user-interface thread,
//   read by the poller). The menu lock is a one-byte state machine in
//   which a poller never waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "config/SessionConfig.h"
#include "measure/TapChannel.h"
#include "measure/UserScript.h"
#include "measure/Value.h"

namespace tarvio::script {
class TQXProgram;
}
namespace tarvio::link {
class TQXComm;
class TTapBuffer;
}

namespace tarvio::measure {

class TSessionManager;

enum class TSessionKind : uint8_t { None = 0, Online = 1, Offline = 2, Computed = 3, Tapping = 4 };

// Where an online or tapping session's connection goes.
struct TLinkParams {
  std::string port;
  uint32_t baudRate = 9600;
  uint8_t deviceMode = 0;  // 0 ASCII protocol, 1 MODBUS
  uint8_t address = 99;
  uint8_t cableVersion = 1;
  uint8_t stopBits = 0;
  uint8_t parity = 0;
};

// One value as the instrument gave it.
struct TRawValue {
  std::string text;
  double time = 0;  // days since 1899-12-30
  uint8_t status = 0, status2 = 0;
};

// The session's connection as sessions use it. ConnectInstrument gives the
// one over the instrument link; tests give their own.
class TInstrumentLink {
 public:
  virtual ~TInstrumentLink() = default;
  virtual const TLinkParams& Params() const = 0;
  virtual bool Connected() const = 0;
  // The identification string of the instrument last identified.
  virtual std::string Identity() const = 0;
  virtual bool Identify() = 0;
  // ms tick of the last successful exchange.
  virtual uint32_t LastSuccessTick() const = 0;
  // 0 and the value, or the link's code.
  virtual int32_t ReadValue(const std::string& name, TRawValue& out) = 0;
  // The value names the instrument offers ("1X", "1x", ...).
  virtual std::vector<std::string> ValueNames() = 0;
  // Forgets the cached value-name state (which item is selected).
  virtual void ForgetValueNames() = 0;
  // Drops the cached batch of values so a pass fetches a fresh one.
  virtual void DiscardBatch() {}
  // The instrument was identified again by the link itself (cleared).
  virtual bool TakeReidentified() { return false; }
  virtual std::string LastError() const = 0;
  // The instrument connection beneath, for work that talks to the
  // instrument itself (the command console, menu reading, an RTC
  // download) while the measurement thread is stopped; null when the link
  // has none.
  virtual tarvio::link::TQXComm* Comm() { return nullptr; }
  // A tapping link: the capture buffer, and the read that appends what
  // waits at the port to it (0 done, else the link's code). Null and -1
  // for a link that does not tap.
  virtual tarvio::link::TTapBuffer* TapBuffer() { return nullptr; }
  virtual int32_t ReadTap() { return -1; }
  // Sends an instrument command template ("#993T": tare) and returns the
  // link's code (0 done) with the reply; -1 when the link sends no commands.
  virtual int32_t Command(const std::string& command, int32_t expectedLength, std::string& reply) {
    (void)command, (void)expectedLength;
    reply.clear();
    return -1;
  }
};

// Connects to the instrument over the instrument link (kind Online) or
// opens the passive listener (kind Tapping); null with error on failure.
std::unique_ptr<TInstrumentLink> ConnectInstrument(const TLinkParams& params, TSessionKind kind, std::string& error);

class TSession {
 public:
  explicit TSession(TSessionManager& manager);
  virtual ~TSession();
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  void SetName(const std::string& name);
  // Frees the providers; online and tapping sessions keep their link,
  // every other kind drops it.
  void SetKind(TSessionKind kind);
  void SetLink(std::unique_ptr<TInstrumentLink> link);
  TInstrumentLink* Link() const { return link_.get(); }

  // Brings the session to working state; raises core::EQXError when it
  // cannot (an off-line session before the description database exists,
  // an expression that does not compile).
  virtual void Init(const std::string& instrumentId, bool reinit);
  // mode 0 periodic, 1 requested, 2 quick; true when the instrument was
  // contacted.
  bool CheckConnection(int mode);

  // Adds a provider; raises core::EQXError when the session has used up
  // its value IDs.
  TValueProvider* AddValueProvider(const std::string& valueName, const std::string& wantedId, bool searchFirst);
  void RebuildValueProviders(bool duringMeasurement);
  void FreeValueProviders(bool keepChannels);
  TValueProvider* FindProvider(const std::string& valueName) const;
  // The session's configuration: its menu (an online session's instrument
  // menu, read in the background or by a command; an off-line session's
  // from the description database), storing, the menu lock and what the
  // setup view keeps.
  tarvio::config::TSessionConfig& Config() { return config_; }
  const tarvio::config::TSessionConfig& Config() const { return config_; }
  // The session carries a device menu: an off-line session, or an online
  // session whose instrument has a menu base.
  bool HasMenu() const { return config_.HasMenu(); }
  // An off-line session's menu, loaded from the description database by
  // Init (null for the other kinds).
  const tarvio::config::TMItemList* OfflineMenu() const;

  // The list itself: for the poller of the session and for the
  // user-interface thread while the measurement thread is stopped.
  const std::vector<std::unique_ptr<TValueProvider>>& Providers() const { return providers_; }
  // The providers as they are now, for the user-interface thread while the
  // thread polls (a re-identified instrument may bring new values on the
  // poller). Providers are only freed with the measurement thread stopped,
  // so the pointers stay valid until the user-interface thread frees them.
  std::vector<TValueProvider*> ProviderList() const;

  // Hooks around one pass over the providers. A tapping session reads its
  // line here and parses the capture into values per channel, which the
  // channels' providers take when they read.
  virtual bool BeforeRead();
  virtual void AfterRead() {}

  // A tapping session's channels, in order; each gets its provider (wanted
  // ID: its Operand) when the session is initialised. Changed only with
  // the measurement thread stopped.
  void AddTapChannel(TTapChannel channel);
  const std::vector<TTapChannel>& TapChannels() const { return tapChannels_; }
  // The values channel i parsed since its provider last took them, and
  // whether the line could not be read meanwhile. On the session's poller.
  std::vector<TTapValue> TakeTapValues(int channel, bool& readFailed);
  // An online session's user channels and user actions in their stored
  // form: kept as read (KeepChildren), compiled and added once the session
  // has its link and operand (LoadUserScripts, which raises core::EQXError
  // when a definition cannot be used), written back from the model.
  void KeepChildren(const pugi::xml_node& node);
  void LoadUserScripts();
  void WriteUserScripts(pugi::xml_node node) const;

  // User channels: a provider whose value the script computes (its value
  // ID the wanted one when free). Added, changed and removed with the
  // measurement thread stopped or paused; raises core::EQXError when the
  // session has used up its value IDs.
  TValueProvider* AddUserChannel(const std::string& name, std::unique_ptr<TUserScript> script,
                                 const std::string& wantedId);
  std::vector<TValueProvider*> UserChannels() const;
  // Frees the channel's provider (measurement thread stopped); false when
  // the session has no user channel of that name.
  bool RemoveUserChannel(const std::string& name);
  // User actions, in order: the session's own, used on the user-interface
  // thread only.
  struct TUserAction {
    std::string name;
    std::unique_ptr<TUserScript> script;
  };
  size_t AddUserAction(const std::string& name, std::unique_ptr<TUserScript> script);
  const std::vector<TUserAction>& UserActions() const { return userActions_; }
  TUserAction* FindUserAction(const std::string& name);
  bool RemoveUserAction(const std::string& name);
  // Runs the action once with the session's connection, the measurement
  // thread paused; its result. Raises core::EQXError for an unknown
  // action or a run-time error.
  tarvio::script::TValue RunUserAction(const std::string& name);
  // One step of background menu reading (the configuration's read step,
  // which takes the menu lock only when it is free); true when it did
  // something.
  virtual bool BackgroundMenuStep();
  // Runs the instrument's clear-error function, reading the menu down to
  // it as far as needed: 0 done, -1 not possible or the menu has none, -2
  // stopped by the user.
  int32_t ClearInstrumentError();

  // The menu lock between the measurement thread (never waits) and the
  // user-interface thread (waits in 2 ms steps).
  bool LockMenu() { return config_.MenuLock().Lock(); }
  void UnlockMenu() { config_.MenuLock().Unlock(); }
  uint8_t MenuLockState() const { return config_.MenuLock().State(); }

  // Computed sessions: compiles the expression; raises core::EQXError
  // naming the position of a syntax error or of an unknown value.
  void CompileExpression(const std::string& expression);
  // NaN when the expression gives no number; raises on evaluation errors.
  double Evaluate();

  bool IsConnected() const;
  // The port whose poller polls this session; "" for sessions without a
  // connection.
  std::string PortKey() const;
  // The value IDs a computed session's expression refers to.
  std::vector<std::string> ReferencedValues() const;
  TSessionManager& Manager() const { return manager_; }

  int32_t Id = -1;
  std::string Name;
  int32_t SavedIndex = -1;
  bool MenuSavedToDb = false;
  bool Initializing = false;
  std::atomic<bool> CheckRequested{false};
  std::atomic<bool> Busy{false};
  int16_t ClearErrorItem = -1;
  std::string Operand;
  std::string ValueIdCounter;
  std::string Expression;
  TSessionKind Kind = TSessionKind::None;
  std::string InstrumentId;

 private:
  std::string NextValueId();
  void ProvideMainValue();

  TSessionManager& manager_;
  std::unique_ptr<TInstrumentLink> link_;
  std::unique_ptr<tarvio::script::TQXProgram> program_;
  // Over the link's connection: let go of before the link is.
  tarvio::config::TSessionConfig config_;
  std::vector<std::unique_ptr<TValueProvider>> providers_;
  // Guards changes of providers_ against readers on other threads
  // (ProviderList, FindProvider); the poller reads its own list unlocked.
  mutable std::mutex providersMutex_;
  bool menuSaveTried_ = false;  // the complete menu went to the description database once (its poller's)
  uint32_t lastCheck_ = 0;  // ms tick of the last connection check (its poller's)
  // Tapping: the definitions, and on the poller the capture over the
  // link's buffer with the values parsed per channel.
  std::vector<TTapChannel> tapChannels_;
  std::unique_ptr<TTapCapture> capture_;
  std::vector<std::vector<TTapValue>> tapValues_;
  bool tapReadFailed_ = false;
  pugi::xml_document keptChildren_;
  std::vector<TUserAction> userActions_;
  uint32_t failedChecks_ = 0;  // checks in a row the instrument did not answer (its poller's)
};

class TSessionManager {
 public:
  using TConnector =
      std::function<std::unique_ptr<TInstrumentLink>(const TLinkParams&, TSessionKind, std::string& error)>;
  // What makes a session of a kind (tests give their own).
  using TFactory = std::function<std::unique_ptr<TSession>(TSessionManager&)>;

  TSessionManager();
  ~TSessionManager();
  TSessionManager(const TSessionManager&) = delete;
  TSessionManager& operator=(const TSessionManager&) = delete;

  void SetConnector(TConnector connector) { connector_ = std::move(connector); }

  int32_t AddSession(std::unique_ptr<TSession> session);
  bool EndSession(int32_t id, bool saveMenu);
  void ClearSessions(bool saveMenu);
  // The slot of an ID: null for an ended session or an ID out of range.
  TSession* Session(int32_t id) const;
  size_t SlotCount() const { return sessions_.size(); }
  TSession* FindSessionByName(const std::string& name) const;
  std::vector<TSession*> ListSessions(const std::set<TSessionKind>& kinds) const;
  int32_t CountSessions(const std::set<TSessionKind>& kinds) const;

  bool IsOperandFree(const std::string& operand) const;
  // Raises core::EQXError after "ZZ".
  std::string NextFreeOperand();

  bool IsValueIdFree(const std::string& id) const;
  void RegisterValue(const std::string& id, TValueProvider* provider);
  void UnregisterValue(const std::string& id, const TValueProvider* provider);
  TValueProvider* FindValue(const std::string& id) const;
  bool HasValue(const std::string& name) const { return FindValue(name) != nullptr; }
  // The operand callback of compiled expressions.
  double GetOperandValue(const std::string& name);

  // The session list in the workspace's XML form.
  int32_t ConfigureSessions(const pugi::xml_node& parent, std::vector<std::string>& errors);
  // ConfigureSessions connects the instruments of different ports side by
  // side, one thread per port: the connector must then be safe to call
  // from several threads at once. Off by default.
  void SetParallelConnect(bool on) { parallelConnect_ = on; }
  void WriteSessions(pugi::xml_node parent);

  // The poller reading a value may force a read of an idle provider only
  // on the thread that polls the provider's session (or with the
  // measurement thread stopped); the measurement thread tells which
  // sessions the calling thread polls.
  using TOwnsSession = std::function<bool(const TSession&)>;
  static void SetThreadOwnership(const TOwnsSession* owns);

 private:
  std::vector<std::unique_ptr<TSession>> sessions_;
  TConnector connector_;
  bool parallelConnect_ = false;
  mutable std::mutex registryMutex_;  // guards registry_ and nextOperand_
  std::string nextOperand_;
  std::map<std::string, TValueProvider*> registry_;
};

// Operand and value-ID steps (no check against what is in use).
std::string StepOperand(const std::string& operand);  // "" when past "ZZ"
// The next value ID after counter in a session of operand; "" when the
// session has none left.
std::string StepValueId(const std::string& operand, const std::string& counter);

}  // namespace tarvio::measure
