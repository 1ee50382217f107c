// Values: every value the program shows or records comes from one value
// provider owned by a session; consumers hold a value client attached to
// it, and a client calls its listeners after each stored value.
//
// Threads and locks
// - Read runs on the poller that polls the provider's session (the
//   measurement thread), or on the user-interface thread while every
//   poller is stopped (the first read at attach time, a forced read of an
//   idle provider). The read's bookkeeping (LastRead, LastSuccess,
//   ParseErrors) belongs to whichever of them reads.
// - valueMutex_ guards what other threads read: the current record, its
//   text, unit and decimals. It is held only to copy them in or out, never
//   across a transaction or a client callback.
// - The client list, Status and WantsEveryValue change on the
//   user-interface thread with the measurement thread paused; pollers only
//   read them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "measure/ValueRecord.h"

namespace tarvio::measure {

class TSession;
class TValueClient;
struct TUserScript;

enum class TProviderKind : uint8_t { None = 0, Instrument = 1, TapChannel = 2, Computed = 3, UserChannel = 4 };

// Provider status.
namespace provider {
inline constexpr uint8_t kIdle = 0;
inline constexpr uint8_t kActive = 1;
inline constexpr uint8_t kUnavailable = 101;
}  // namespace provider

// Read options.
namespace read {
inline constexpr uint32_t kConnectedOnly = 0x1;  // only while the connection is connected
inline constexpr uint32_t kForce = 0x2;          // even when idle
inline constexpr uint32_t kNotifyAll = 0x4;      // now, and tell every client
}  // namespace read

// The instrument's value texts: leading blanks and "vwxyz" status letters,
// a number with an optional "-", one ".", and an exponent of one digit
// written "e3" or "-3" ("1.5-3" is 1.5e-3).
struct TParsedValue {
  double value = 0;
  size_t end = 0;    // where the number ends
  int decimals = 0;  // digits after the "."
};
bool ParseValueText(const std::string& text, TParsedValue& out);
// The unit part as shown: ":" "VA", ";" "VAr", "|" "Ω", "~" "°".
std::string DisplayUnit(const std::string& rest);
// 6 significant digits after rounding to 5 decimals, "." as separator.
std::string FormatSignificant(double value);
// The caption of a value name: the language text of the 25 standard names
// for instrument and computed values, else the name itself.
std::string ValueCaption(TProviderKind kind, const std::string& name);

class TValueProvider {
 public:
  // Registers itself under id in the session manager's value registry.
  TValueProvider(TSession& session, std::string id, std::string name);
  ~TValueProvider();
  TValueProvider(const TValueProvider&) = delete;
  TValueProvider& operator=(const TValueProvider&) = delete;

  // Reads the source when a client needs a value (read:: options); true
  // when the source was accessed. A failure becomes an error value.
  bool Read(uint32_t options);

  std::string Caption() const;
  void Rename(const std::string& name);
  // A tap-channel provider's channel (its index in the session's list);
  // available from then on. -1: none.
  void SetTapChannel(int channel);
  int TapChannel() const { return tapChannel_; }
  // A user channel's script (the provider owns it): the provider of an
  // online session becomes a user channel. Set with the measurement thread
  // stopped, or before the session is polled.
  void SetUserScript(std::unique_ptr<TUserScript> script);
  TUserScript* UserScript() const { return userScript_.get(); }
  void SetAvailable(bool available);
  // Attaches or detaches, keyed on the client's attach state.
  void AttachClient(TValueClient& client);
  void DetachClient(TValueClient& client) { AttachClient(client); }

  TValueRecord Current() const;
  std::string Text() const;
  std::string Unit() const;
  int Decimals() const;

  TProviderKind Kind() const { return kind_; }
  const std::string& Id() const { return id_; }
  const std::string& Name() const { return name_; }
  TSession& Session() const { return session_; }
  uint8_t Status() const { return status_; }
  uint32_t Interval() const { return interval_; }
  void SetInterval(uint32_t ms) { interval_ = ms; }
  bool WantsEveryValue() const { return wantsEveryValue_; }
  size_t ClientCount() const { return clients_.size(); }
  int32_t ParseErrors() const { return parseErrors_; }
  uint32_t LastRead() const { return lastRead_; }
  uint32_t LastSuccess() const { return lastSuccess_; }
  // A computed value polled on another port's poller uses this value: the
  // poller of this provider's own session reads it even while it is idle,
  // at its interval, and the computed value takes Current(). Set by the
  // measurement thread's start, while no poller runs.
  void SetReadForOperands(bool on) { readForOperands_ = on; }
  bool ReadForOperands() const { return readForOperands_; }

 private:
  struct TResult {
    TValueRecord record;
    std::string text, unit;
    int decimals = 0;
  };
  static TResult NoValue(uint8_t state);
  TResult ReadInstrument(uint32_t options, bool due, uint32_t now, bool& accessed);
  TResult ReadComputed(bool due, uint32_t now, bool& accessed);
  TResult ReadUserChannel(bool due, uint32_t now, bool& accessed);
  void ReadTapChannel(uint32_t options, bool due, uint32_t now);
  void Store(const TResult& result);
  void Deliver(const TResult& result, uint32_t options, bool due, uint32_t now);

  TSession& session_;
  TProviderKind kind_ = TProviderKind::None;
  std::string id_;
  std::string name_;
  std::atomic<uint8_t> status_{provider::kIdle};  // changed while paused, or by SetAvailable on the poller
  std::atomic<uint32_t> interval_{0};
  std::atomic<bool> readForOperands_{false};
  bool wantsEveryValue_ = false;
  std::vector<TValueClient*> clients_;
  uint32_t lastRead_ = 0;
  uint32_t lastSuccess_ = 0;
  int tapChannel_ = -1;
  int32_t parseErrors_ = 0;
  std::unique_ptr<TUserScript> userScript_;

  mutable std::mutex valueMutex_;  // guards current_, text_, unit_, decimals_
  TValueRecord current_;
  std::string text_, unit_;
  int decimals_ = 0;
};

// A callback attached to a client, owned by whoever created it (an
// indicator, a graph, a recorder).
struct TValueListener {
  const void* target = nullptr;
  std::function<void(TValueClient&)> call;
};

class TValueClient {
 public:
  // Finds the session's provider of that value name, creating it when the
  // session has none; attaches at once with attachNow.
  TValueClient(TSession& session, bool attachNow, bool wantsEveryValue, const std::string& valueName);
  // A client of a provider already found.
  TValueClient(TValueProvider& provider, bool attachNow, bool wantsEveryValue);
  virtual ~TValueClient();
  TValueClient(const TValueClient&) = delete;
  TValueClient& operator=(const TValueClient&) = delete;

  virtual TSession* GetSession() const;
  virtual std::string GetValueName() const;
  virtual std::string GetCaption() const;
  virtual std::string GetSessionName() const;
  virtual std::string GetValueCaption() const;
  virtual int32_t GetMode() const { return flags_ & 0xFF00; }
  virtual void SetMode(int32_t mode) { flags_ = (flags_ & ~0xFF00) | (mode & 0xFF00); }
  // After each stored value: OnChange, then every listener in order. Runs
  // on the poller of the provider's session (or the user-interface thread
  // for the read at attach time).
  virtual void ValueChanged();
  virtual void Attach();
  virtual void Detach();

  TValueRecord GetValue() const;
  std::string GetText() const;
  std::string GetUnit() const;
  int GetDecimals() const;
  int64_t GetInterval() const;
  void SetInterval(int64_t ms);
  void SetFlags(int32_t bits) { flags_ |= bits; }
  void ClearFlags(int32_t bits) { flags_ &= ~bits; }
  bool HasFlags(int32_t bits) const { return (flags_ & bits) != 0; }
  void AddListener(TValueListener listener);
  void RemoveListener(const void* target);

  TValueProvider* Provider() const { return provider_; }
  bool WantsEveryValue() const { return wantsEveryValue_; }
  uint8_t AttachState() const { return attachState_; }

  std::function<void(TValueClient&)> OnChange;
  // Attaching reads the value at once for the new client; a display that
  // only keeps a value polled (the session window's tree) clears this so
  // the user-interface thread never waits on the line.
  bool ReadOnAttach = true;
  std::string Caption;
  float MinValue = 0;
  float MaxValue = 100;
  int32_t Color = 0;

 protected:
  // Recording clients use the further states (4: finishing a recording).
  void SetAttachState(uint8_t s) { attachState_ = s; }

 private:
  TValueProvider* provider_ = nullptr;
  uint8_t attachState_ = 0;
  int32_t flags_ = 0;
  bool wantsEveryValue_ = false;
  std::vector<TValueListener> listeners_;
};

}  // namespace tarvio::measure
