/*
 * Value providers, which read one value of a session from its instrument, its computation, a user
 * script or a tap channel, and value clients, which attach to a provider and are told when it
 * delivers. Read decides whether a value is due, calls the reader for the provider's kind, and
 * Deliver stores the result under valueMutex_ and notifies the clients. A client's attach state
 * drives the provider's client list and its status (unavailable, idle, active), and Read skips an
 * idle provider unless forced. ParseValueText, DisplayUnit and FormatSignificant turn value texts
 * into numbers, units and shown text.
 */
#include "measure/Value.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/AppInfo.h"
#include "core/Log.h"
#include "core/UserInterface.h"
#include "link/Connection.h"
#include "link/MeasurementPause.h"
#include "measure/Session.h"
#include "measure/UserScript.h"
#include "script/Value.h"

namespace tarvio::measure {

namespace {

// The caption of the name at index i of kStandardNames is the text with ID kCaptionTextBase + i,
// so the order of this list decides which caption each name gets; it holds the same names as the
// list in UserScript.cpp.
constexpr uint32_t kCaptionTextBase = 0x1040000;
const char* const kStandardNames[] = {"1X", "1x", "2x", "3x", "4x", "5x", "6x", "7x", "8x",
                                      "1q", "2q", "3q", "4q", "5q", "6q", "7q", "8q", "9x",
                                      "1M", "2M", "2T", "6T", "5X", "5Y", "5Z"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

uint32_t SampleIntervalSetting() {
  const auto& app = tarvio::core::App();
  // A negative setting is clamped to 0, and an interval of 0 makes every Read due.
  return static_cast<uint32_t>(std::max<int32_t>(0, app.GetSampleInterval()));
}

}  // namespace

// Leading spaces and the letters 'v' to 'z' are skipped; then digits, a leading '-', one '.', and
// at most one exponent of a single digit are collected. For "x 12.50e3V" the number is "12.50e3",
// decimals is 2 and end is the index of 'V', where the unit begins.
bool ParseValueText(const std::string& text, TParsedValue& out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= 'v' && text[i] <= 'z'))) ++i;
  const size_t start = i;
  std::string number;
  bool point = false;
  size_t pointAt = 0;
  size_t end = i;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    const bool nextDigit = i + 1 < text.size() && IsDigit(text[i + 1]);
    if (IsDigit(c)) {
      number += c;
    } else if (c == '-' && i == start) {
      number += c;
    } else if (c == '.' && !point) {
      point = true;
      pointAt = number.size();
      number += c;
    } else if ((c == 'e' || c == '-') && nextDigit && i > start) {
      // An exponent of one digit: "1.5e3", and "1.5-3" for 1.5e-3.
      if (c == '-') number += "e-";
      else number += 'e';
      number += text[i + 1];
      i += 2;
      end = i;
      break;
    } else {
      break;
    }
    end = i + 1;
  }
  if (end == i) end = i;
  // Texts without a digit are refused before strtod; "5." is accepted with 0 decimals.
  if (number.empty() || number == "-" || number == "." || number == "-.") return false;
  char* stop = nullptr;
  const double v = std::strtod(number.c_str(), &stop);
  // strtod has to consume the whole collected string, otherwise the text is refused.
  if (stop == number.c_str() || *stop != '\0') return false;
  int decimals = 0;
  if (point) {
    // Decimals are the digits after the point up to the first non-digit, so the exponent is not
    // counted: "1.25e3" has 2.
    size_t k = pointAt + 1;
    while (k < number.size() && IsDigit(number[k])) {
      ++decimals;
      ++k;
    }
  }
  out.value = v;
  out.end = end;
  out.decimals = decimals;
  return true;
}

// The instrument writes some units as one character; these are expanded and every other character
// is kept, so "k;" becomes "kVAr".
std::string DisplayUnit(const std::string& rest) {
  std::string unit;
  for (const char c : rest) {
    switch (c) {
      case ':': unit += "VA"; break;
      case ';': unit += "VAr"; break;
      case '|': unit += "\xCE\xA9"; break;  // Ω
      case '~': unit += "\xC2\xB0"; break;  // °
      default: unit += c;
    }
  }
  return unit;
}

// Non-finite values give "NaN", "INF" or "-INF". Others are rounded to 5 decimals; from 1 up they
// use %g with 6 significant digits (123456789 gives "1.23457e+08"), below 1 fixed notation without
// trailing zeros (0.1234567 gives "0.12346", -0.000001 gives "0").
std::string FormatSignificant(double value) {
  if (!std::isfinite(value)) return value != value ? "NaN" : (value > 0 ? "INF" : "-INF");
  const double rounded = std::round(value * 1e5) / 1e5;
  char buffer[64];
  if (std::fabs(rounded) >= 1) {
    std::snprintf(buffer, sizeof buffer, "%.*g", 6, rounded);
    return buffer;
  }
  std::snprintf(buffer, sizeof buffer, "%.*f", 6, rounded);
  std::string s = buffer;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}

std::string ValueCaption(TProviderKind kind, const std::string& name) {
  // Only instrument and computed values get the translated caption; tap and user channels show
  // their own name, and a missing text falls back to the name.
  if (kind == TProviderKind::Instrument || kind == TProviderKind::Computed) {
    for (size_t i = 0; i < std::size(kStandardNames); ++i)
      if (name == kStandardNames[i])
        return tarvio::core::App().TextOr(kCaptionTextBase + static_cast<uint32_t>(i), name);
  }
  return name;
}

// The provider

TValueProvider::TValueProvider(TSession& session, std::string id, std::string name)
    : session_(session), id_(std::move(id)), name_(std::move(name)) {
  // The kind follows the session's kind; a tapping provider starts unavailable, with lastSuccess_
  // set to now, until SetTapChannel gives it a channel of 0 or more.
  switch (session.Kind) {
    case TSessionKind::Online: kind_ = TProviderKind::Instrument; break;
    case TSessionKind::Computed: kind_ = TProviderKind::Computed; break;
    case TSessionKind::Tapping:
      // Available once it has its channel (SetTapChannel).
      kind_ = TProviderKind::TapChannel;
      lastSuccess_ = tarvio::link::TickMs();
      status_ = provider::kUnavailable;
      break;
    default: kind_ = TProviderKind::None;
  }
  interval_ = SampleIntervalSetting();
  current_.Time = NowDays();
  current_.State = state::kNoValue;
  // The provider registers under its ID; the destructor unregisters the same ID, which Rename
  // leaves unchanged.
  session_.Manager().RegisterValue(id_, this);
}

TValueProvider::~TValueProvider() { session_.Manager().UnregisterValue(id_, this); }

void TValueProvider::SetUserScript(std::unique_ptr<TUserScript> script) {
  userScript_ = std::move(script);
  // Only in an online session does a non-null script turn the provider into a user channel;
  // otherwise the kind stays.
  if (userScript_ && session_.Kind == TSessionKind::Online) kind_ = TProviderKind::UserChannel;
}

std::string TValueProvider::Caption() const { return ValueCaption(kind_, name_); }

void TValueProvider::Rename(const std::string& name) {
  // Instrument and computed names stay fixed, since ReadInstrument asks the link for the value by
  // name_.
  if (kind_ == TProviderKind::TapChannel || kind_ == TProviderKind::UserChannel) name_ = name;
}

void TValueProvider::SetTapChannel(int channel) {
  tapChannel_ = channel;
  // A negative channel makes a tap provider unavailable.
  if (kind_ == TProviderKind::TapChannel) SetAvailable(channel >= 0);
}

// Becoming available moves an unavailable provider to idle, or to active when a client is in
// attach state 1 to 3; an available provider keeps its status.
void TValueProvider::SetAvailable(bool available) {
  if (!available) {
    status_ = provider::kUnavailable;
  } else if (status_ == provider::kUnavailable) {
    status_ = provider::kIdle;
    for (const auto* c : clients_)
      if (c->AttachState() >= 1 && c->AttachState() <= 3) status_ = provider::kActive;
  }
}

// Both attaching and leaving go through here, chosen by the client's attach state: a listed client
// in state 4 causes one connected-only read, one in state 0 is removed; an unlisted client is
// added unless it is in state 0 or 4.
void TValueProvider::AttachClient(TValueClient& client) {
  const uint8_t s = client.AttachState();
  const auto it = std::find(clients_.begin(), clients_.end(), &client);
  if (it != clients_.end()) {
    if (s == 4) {
      // A recorder finishing its recording takes one last value.
      const tarvio::link::TMeasurementPause pause;
      Read(read::kConnectedOnly);
      return;
    }
    if (s != 0) return;
    {
      const tarvio::link::TMeasurementPause pause;
      clients_.erase(it);
      // wantsEveryValue_ is recomputed from the remaining clients on removal, while an addition
      // can only set it.
      wantsEveryValue_ = std::any_of(clients_.begin(), clients_.end(),
                                     [](const TValueClient* c) { return c->WantsEveryValue(); });
      // Without clients the provider goes idle and Read skips it unless forced.
      if (clients_.empty() && status_ != provider::kUnavailable) status_ = provider::kIdle;
    }
    return;
  }
  if (s == 0 || s == 4) return;
  const tarvio::link::TMeasurementPause pause;
  clients_.push_back(&client);
  if (client.WantsEveryValue()) wantsEveryValue_ = true;
  if (status_ == provider::kIdle) status_ = provider::kActive;
  if (!client.ReadOnAttach) return;
  // NotifyAll makes the read deliver even when not due; an error is shown to the user and the
  // client stays attached.
  try {
    Read(read::kNotifyAll);  // the new client gets a value at once
  } catch (const std::exception& e) {
    tarvio::core::UI().ShowError(e.what());
  }
}

TValueRecord TValueProvider::Current() const {
  // Each getter copies its field under valueMutex_, so a reader on another thread never sees a
  // value half written by Store.
  std::lock_guard lock(valueMutex_);
  return current_;
}
std::string TValueProvider::Text() const {
  std::lock_guard lock(valueMutex_);
  return text_;
}
std::string TValueProvider::Unit() const {
  std::lock_guard lock(valueMutex_);
  return unit_;
}
int TValueProvider::Decimals() const {
  std::lock_guard lock(valueMutex_);
  return decimals_;
}

// Results built here carry the current time; Deliver drops those in state kNoValue, so only kError
// ones replace the stored value.
TValueProvider::TResult TValueProvider::NoValue(uint8_t st) {
  TResult r;
  r.record.Time = NowDays();
  r.record.Value = ::tarvio::measure::NoValue();
  r.record.State = st;
  return r;
}

TValueProvider::TResult TValueProvider::ReadInstrument(uint32_t options, bool due, uint32_t now, bool& accessed) {
  TInstrumentLink* link = session_.Link();
  // No link, an unavailable provider or, with kConnectedOnly, a disconnected link gives a no-value
  // result, which leaves the previous value in place.
  if (status_ == provider::kUnavailable || !link) return NoValue(state::kNoValue);
  if ((options & read::kConnectedOnly) && !link->Connected()) return NoValue(state::kNoValue);
  accessed = true;
  // lastRead_ moves only on a due read, so an extra read for NotifyAll or every-value clients does
  // not delay the next due one.
  if (due) lastRead_ = now;
  TRawValue raw;
  if (link->ReadValue(name_, raw) != 0) return NoValue(state::kError);
  TResult r;
  r.record.Time = raw.time;
  // Only the "1X" value carries the raw status words into its record.
  if (name_ == "1X") {
    r.record.Status = raw.status;
    r.record.Status2 = raw.status2;
  }
  TParsedValue parsed;
  if (ParseValueText(raw.text, parsed)) {
    r.record.Value = static_cast<float>(parsed.value);
    r.record.State = state::kValid;
    r.decimals = parsed.decimals;
    // The unit is taken from the text after the number, and the shown text is the number part
    // followed by the expanded unit.
    r.unit = DisplayUnit(raw.text.substr(std::min(parsed.end, raw.text.size())));
    r.text = raw.text.substr(0, parsed.end) + r.unit;
  } else {
    r.record.Value = ::tarvio::measure::NoValue();
    r.record.State = state::kError;
    r.text = raw.text;
    // The counter is not reset on success, so every third unreadable text, not only three in a
    // row, makes the link forget its value names.
    if (++parseErrors_ >= 3) {
      link->ForgetValueNames();
      parseErrors_ = 0;
    }
  }
  return r;
}

TValueProvider::TResult TValueProvider::ReadComputed(bool due, uint32_t now, bool& accessed) {
  accessed = true;
  if (due) lastRead_ = now;
  try {
    const double v = session_.Evaluate();
    // A NaN result is a no-value result, so the last value stays; a thrown error is logged and
    // stored as an error.
    if (std::isnan(v)) return NoValue(state::kNoValue);
    TResult r;
    r.record.Time = NowDays();
    r.record.Value = static_cast<float>(v);
    r.record.State = state::kValid;
    char buffer[64];
    // Computed values are always shown with 2 decimals.
    std::snprintf(buffer, sizeof buffer, "%.2f", v);
    r.text = buffer;
    r.decimals = 2;
    return r;
  } catch (const std::exception& e) {
    tarvio::core::Log(std::string("Error in evaluation: ") + e.what(), 0);
    return NoValue(state::kError);
  }
}

// The script's result as a value: a number with 6 significant digits, any
// other result as its text, parsed like an instrument's value text; a text
// without a number is kept as the value's text with the value 0.
TValueProvider::TResult TValueProvider::ReadUserChannel(bool due, uint32_t now, bool& accessed) {
  TInstrumentLink* link = session_.Link();
  // A user script runs only with a connected link, since the program gets the link's connection.
  if (status_ == provider::kUnavailable || !userScript_ || !link || !link->Connected())
    return NoValue(state::kNoValue);
  accessed = true;
  if (due) lastRead_ = now;
  try {
    const tarvio::script::TValue v = userScript_->Run(link);
    TResult r;
    r.record.Time = NowDays();
    if (v.Kind() == tarvio::script::QXVT_INTEGER || v.Kind() == tarvio::script::QXVT_FLOAT) {
      // A number is taken as it is: its text (6 significant digits) may
      // carry an exponent with a sign, which the value-text reader does
      // not take ("1.23457e+08" would read as 1.23457).
      r.text = FormatSignificant(v.Number());
      // The value uses the same 5-decimal rounding as its text; a non-finite number is stored as
      // an error with the text "NaN", "INF" or "-INF".
      const double rounded = std::round(v.Number() * 1e5) / 1e5;
      r.record.Value = static_cast<float>(rounded);
      r.record.State = std::isfinite(rounded) ? state::kValid : state::kError;
      const auto dot = r.text.find('.');
      const auto exponent = r.text.find_first_of("eE");
      // Decimals are the characters between the point and any exponent: "1.23457e+08" gives 5,
      // "0.12346" gives 5, and "12" without a point keeps 0.
      if (dot != std::string::npos)
        r.decimals = static_cast<int>((exponent == std::string::npos ? r.text.size() : exponent) - dot - 1);
      return r;
    }
    const std::string text = tarvio::script::DisplayText(v);
    TParsedValue parsed;
    if (ParseValueText(text, parsed)) {
      r.record.Value = static_cast<float>(parsed.value);
      r.record.State = state::kValid;
      r.decimals = parsed.decimals;
      r.unit = DisplayUnit(text.substr(std::min(parsed.end, text.size())));
      r.text = text.substr(0, parsed.end) + r.unit;
    } else {
      r.record.Value = 0;
      r.record.State = state::kText;
      r.text = text;
    }
    return r;
  } catch (const std::exception& e) {
    tarvio::core::Log(std::string("Error in evaluation: ") + e.what(), 0);
    return NoValue(state::kError);
  }
}

// Every message the channel parsed since the last read is one value, passed
// to the clients in order; a line that could not be read gives an error.
void TValueProvider::ReadTapChannel(uint32_t options, bool due, uint32_t now) {
  // lastRead_ moves on a due call even when the channel is unavailable, so missed reads do not
  // pile up.
  if (due) lastRead_ = now;
  if (status_ == provider::kUnavailable || tapChannel_ < 0) return;
  bool failed = false;
  const auto values = session_.TakeTapValues(tapChannel_, failed);
  for (const TTapValue& v : values) {
    TResult r;
    r.record = v.record;
    r.text = v.text;
    r.decimals = v.decimals;
    // Each value keeps its message's own record and time; with an interval that is not due, it is
    // still stored but only clients wanting every value are told.
    Deliver(r, options, due, now);
  }
  // An error is delivered only when the line failed and nothing was parsed, so values parsed
  // before a failure are not masked.
  if (values.empty() && failed) Deliver(NoValue(state::kError), options, due, now);
}

void TValueProvider::Store(const TResult& result) {
  std::lock_guard lock(valueMutex_);
  current_ = result.record;
  text_ = result.text;
  unit_ = result.unit;
  decimals_ = result.decimals;
  if (session_.Kind != TSessionKind::Online && (result.record.State & 0x21) == 0) text_ = "???";
}

bool TValueProvider::Read(uint32_t options) {
  // An idle provider, one without attached clients, is not read unless kForce is given.
  if (!(options & read::kForce) && status_ == provider::kIdle) return false;
  const uint32_t now = tarvio::link::TickMs();
  const uint32_t interval = interval_;
  // The signed difference keeps the check right across tick wrap: with lastRead_ 4294967000 and
  // interval 1000, the due tick wraps to 704, so now 700 gives -4 (not due) and 704 gives 0 (due).
  // lastRead_ 0 means never read.
  const bool due = interval == 0 || static_cast<int32_t>(now - (lastRead_ + interval)) >= 0 || lastRead_ == 0;
  // A read that is not due goes on only when a client wants every value or the caller asks for
  // NotifyAll.
  if (!due && !wantsEveryValue_ && !(options & read::kNotifyAll)) return false;
  bool accessed = false;
  TResult result;
  switch (kind_) {
    case TProviderKind::Instrument: result = ReadInstrument(options, due, now, accessed); break;
    case TProviderKind::Computed: result = ReadComputed(due, now, accessed); break;
    case TProviderKind::TapChannel:
      ReadTapChannel(options, due, now);
      // A tap channel delivers its own values and reports true whether or not the line was
      // accessed.
      return true;
    case TProviderKind::UserChannel: result = ReadUserChannel(due, now, accessed); break;
    default: result = NoValue(state::kNoValue);
  }
  Deliver(result, options, due, now);
  // The return value tells whether the source was accessed, not whether a value was delivered.
  return accessed;
}

// A result stored and passed to the clients; a no-value result is dropped.
void TValueProvider::Deliver(const TResult& result, uint32_t options, bool due, uint32_t now) {
  // The state is compared without its mark bits, so a marked no-value result is dropped too.
  if ((result.record.State & ~state::kMarks) == state::kNoValue) return;
  lastSuccess_ = now;
  Store(result);
  // The client list is copied first, so a client whose callback attaches or detaches does not
  // disturb the loop.
  for (auto* client : std::vector<TValueClient*>(clients_))
    if ((options & read::kNotifyAll) || due || client->WantsEveryValue()) client->ValueChanged();
}

// The client

TValueClient::TValueClient(TSession& session, bool attachNow, bool wantsEveryValue, const std::string& valueName)
    : wantsEveryValue_(wantsEveryValue) {
  // The provider is found or created by value name; the first client sets its interval from the
  // setting, later ones keep the one in place.
  provider_ = session.AddValueProvider(valueName, "", true);
  if (provider_->ClientCount() == 0) provider_->SetInterval(SampleIntervalSetting());
  if (attachNow) Attach();
}

TValueClient::TValueClient(TValueProvider& provider, bool attachNow, bool wantsEveryValue)
    : provider_(&provider), wantsEveryValue_(wantsEveryValue) {
  if (provider_->ClientCount() == 0) provider_->SetInterval(SampleIntervalSetting());
  if (attachNow) Attach();
}

// Detach is called by its qualified name, so this class's version runs during destruction.
TValueClient::~TValueClient() { TValueClient::Detach(); }

TSession* TValueClient::GetSession() const { return provider_ ? &provider_->Session() : nullptr; }
std::string TValueClient::GetValueName() const { return provider_ ? provider_->Name() : std::string(); }

std::string TValueClient::GetCaption() const {
  // An explicit Caption wins; otherwise it is the session name, plus " / " and the value's caption
  // when a value name exists.
  if (!Caption.empty()) return Caption;
  std::string caption = GetSessionName();
  if (!GetValueName().empty()) caption += " / " + GetValueCaption();
  return caption;
}

// A client without a provider reports "Off-line" as its session.
std::string TValueClient::GetSessionName() const { return provider_ ? provider_->Session().Name : "Off-line"; }
std::string TValueClient::GetValueCaption() const { return provider_ ? provider_->Caption() : std::string(); }

void TValueClient::ValueChanged() {
  // OnChange is called first, then each listener in the order added; a listener without a callable
  // is skipped.
  if (OnChange) OnChange(*this);
  for (auto& l : listeners_)
    if (l.call) l.call(*this);
}

void TValueClient::Attach() {
  if (provider_ && attachState_ == 0) {
    // The state is set to 1 before AttachClient, which adds the client only when its state is not
    // 0 or 4; Attach does nothing unless the state is 0.
    attachState_ = 1;
    provider_->AttachClient(*this);
  }
}

void TValueClient::Detach() {
  if (attachState_ != 0) {
    // The state returns to 0 before the provider is told, so a second Detach does nothing.
    attachState_ = 0;
    if (provider_) provider_->DetachClient(*this);
  }
}

TValueRecord TValueClient::GetValue() const { return provider_ ? provider_->Current() : TValueRecord{}; }
std::string TValueClient::GetText() const { return provider_ ? provider_->Text() : std::string(); }
std::string TValueClient::GetUnit() const { return provider_ ? provider_->Unit() : std::string(); }
int TValueClient::GetDecimals() const { return provider_ ? provider_->Decimals() : 0; }
// -1 means no provider; the interval belongs to the provider and is shared by all its clients.
int64_t TValueClient::GetInterval() const { return provider_ ? int64_t(provider_->Interval()) : -1; }

void TValueClient::SetInterval(int64_t ms) {
  // A negative interval is ignored and one above UINT32_MAX is clamped; the change applies to
  // every client of the provider.
  if (ms >= 0 && provider_) provider_->SetInterval(static_cast<uint32_t>(std::min<int64_t>(ms, UINT32_MAX)));
}

void TValueClient::AddListener(TValueListener listener) { listeners_.push_back(std::move(listener)); }

void TValueClient::RemoveListener(const void* target) {
  // Every listener registered for target is removed, not only the first.
  listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                  [&](const TValueListener& l) { return l.target == target; }),
                   listeners_.end());
}

}  // namespace tarvio::measure
