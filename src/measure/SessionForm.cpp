/*
 * Supports the new-session and session-settings form. It loads the form's online and tapping
 * fields from stored settings (TSessionSettings) or from an existing session, keeps them in range,
 * and turns them back into link parameters or settings to store. Default session names come from a
 * single shared namer whose offline and computed counters advance through Created.
 * OfflineDeviceTree groups description-database identifications into a type or series tree, and
 * CheckExpression compiles a computed session's expression and grades it against the value
 * registry.
 */
#include "measure/SessionForm.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/Text.h"
#include "core/Utf8.h"
#include "script/Program.h"

namespace tarvio::measure {

namespace core = tarvio::core;

namespace {

// Cuts by bytes, not UTF-8 characters.
std::string Cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

template <class T>
bool Contains(const T& list, uint32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The device type of an identification: its first 12 characters, trimmed.
std::string DeviceType(const std::string& id) { return core::Trimmed(Cut(id, 12)); }

}  // namespace

// Settings

TSessionSettings TSessionSettings::Read() {
  return core::App().WithSettings([](const tarvio::platform::TSettingsFile& f) {
    TSessionSettings s;
    s.port = f.ReadString("", "Port");
    s.baudRate = f.ReadInt("", "BaudRate");
    s.deviceMode = f.ReadInt("", "DeviceMode");
    s.deviceId = f.ReadInt("", "DeviceID");
    s.tapPort = f.ReadString("", "Tap_Port");
    s.tapRate = f.ReadInt("", "Tap_Rate");
    s.tapParity = f.ReadInt("", "Tap_Parity");
    s.tapStopBits = f.ReadInt("", "Tap_StopBits");
    s.connectionMode = f.ReadInt("", "ConnectionMode");
    return s;
  });
}

// Only the fields that hold a value are written, so settings from SettingsToStore for one kind
// leave the other kind's keys as they were.
void TSessionSettings::Write() const {
  auto& app = core::App();
  auto write = [&app](const char* name, const std::optional<int32_t>& v) {
    if (v) app.WriteInt(name, *v);
  };
  if (port) app.WriteString("Port", *port);
  write("BaudRate", baudRate);
  write("DeviceMode", deviceMode);
  write("DeviceID", deviceId);
  if (tapPort) app.WriteString("Tap_Port", *tapPort);
  write("Tap_Rate", tapRate);
  write("Tap_Parity", tapParity);
  write("Tap_StopBits", tapStopBits);
  write("ConnectionMode", connectionMode);
}

void TOnlineFields::SetModbus(bool on) {
  modbus = on;
  // Switching protocol resets an address outside the new range to that range's minimum.
  if (address < MinAddress(on) || address > MaxAddress(on)) address = MinAddress(on);
}

// The form

TSessionForm::TSessionForm(std::vector<std::string> ports) : ports_(std::move(ports)) {
  // With no ports offered, both ports stay empty, which CanConfirm rejects.
  online.port = ports_.empty() ? std::string() : ports_.front();
  tapping.port = online.port;
}

int TSessionForm::RateIndex(uint32_t rate, bool tapping) {
  if (tapping) {
    const auto it = std::find(kTapRates.begin(), kTapRates.end(), rate);
    return it == kTapRates.end() ? -1 : static_cast<int>(it - kTapRates.begin());
  }
  const auto it = std::find(kOnlineRates.begin(), kOnlineRates.end(), rate);
  return it == kOnlineRates.end() ? -1 : static_cast<int>(it - kOnlineRates.begin());
}

int TSessionForm::PortIndex(const std::string& port) const {
  const auto it = std::find(ports_.begin(), ports_.end(), port);
  return it == ports_.end() ? -1 : static_cast<int>(it - ports_.begin());
}

// With nothing stored, "COM1" is tried. A port the list does not offer falls back to the first
// port, or to "" when the list is empty.
std::string TSessionForm::PortOrFirst(const std::optional<std::string>& stored) const {
  const std::string port = stored.value_or("COM1");
  if (PortIndex(port) >= 0) return port;
  return ports_.empty() ? std::string() : ports_.front();
}

void TSessionForm::LoadSettings(const TSessionSettings& s) {
  // Settings leave the kind open to change; LoadSession fixes it.
  kindFixed_ = false;
  const int mode = s.connectionMode.value_or(1);
  // Codes 1 to 4 map directly onto Online to Tapping. For example, 3 gives Computed, while 0 or 7
  // fall back to Online.
  kind = mode >= 1 && mode <= 4 ? static_cast<TSessionKind>(mode) : TSessionKind::Online;

  online.port = PortOrFirst(s.port);
  const uint32_t rate = static_cast<uint32_t>(s.baudRate.value_or(9600));
  online.rate = Contains(kOnlineRates, rate) ? rate : kOnlineRates.front();
  online.modbus = s.deviceMode.value_or(0) == 1;
  const int id = s.deviceId.value_or(kUniversalAddress);
  // Universal applies only to the ASCII protocol, and the form shows it as address 0. A stored
  // universal ID under MODBUS is range-checked like any other address.
  online.universal = !online.modbus && id == kUniversalAddress;
  if (online.universal) online.address = 0;
  else if (id >= MinAddress(online.modbus) && id <= MaxAddress(online.modbus)) online.address = id;
  else online.address = MinAddress(online.modbus);

  tapping.port = PortOrFirst(s.tapPort);
  const uint32_t tapRate = static_cast<uint32_t>(s.tapRate.value_or(9600));
  tapping.rate = Contains(kTapRates, tapRate) ? tapRate : kTapRates.front();
  const int parity = s.tapParity.value_or(0);
  tapping.parity = parity >= 0 && parity < kParityCount ? parity : 0;
  const int stopBits = s.tapStopBits.value_or(0);
  tapping.stopBits = stopBits >= 0 && stopBits < kStopBitsCount ? stopBits : 0;
  // Stored settings hold no channels, so a tapping form cannot be confirmed until channels are
  // added.
  tapping.channels.clear();
}

void TSessionForm::LoadSession(const TSession& session) {
  kindFixed_ = true;
  kind = session.Kind;
  const TInstrumentLink* link = session.Link();
  // Without a link, the online and tapping fields keep whatever they held before.
  if (kind == TSessionKind::Online && link) {
    const TLinkParams& p = link->Params();
    online.port = p.port;
    online.rate = p.baudRate;
    online.modbus = p.deviceMode == 1;
    online.universal = !online.modbus && p.address == kUniversalAddress;
    online.address = online.universal ? 0 : p.address;
  } else if (kind == TSessionKind::Tapping && link) {
    const TLinkParams& p = link->Params();
    tapping.port = p.port;
    tapping.rate = p.baudRate;
    // A parity or stop-bit code beyond the form's choices shows as choice 0.
    tapping.parity = p.parity < kParityCount ? p.parity : 0;
    tapping.stopBits = p.stopBits < kStopBitsCount ? p.stopBits : 0;
  }
  if (kind == TSessionKind::Tapping) {
    // The channels as the session's providers name them.
    tapping.channels.clear();
    // Only tap-channel providers are listed, and each provider's value ID becomes the channel's
    // operand.
    for (const auto& provider : session.Providers())
      if (provider->Kind() == TProviderKind::TapChannel) {
        TTapChannel channel;
        channel.Name = provider->Name();
        channel.Operand = provider->Id();
        tapping.channels.push_back(channel);
      }
  } else if (kind == TSessionKind::Offline) {
    offlineId = session.InstrumentId;
  } else if (kind == TSessionKind::Computed) {
    expression = session.Expression;
  }
  // A port the list does not offer (a simulated line, a port that went
  // away) is still the session's own: it stays selectable.
  for (const std::string* port : {&online.port, &tapping.port})
    if (!port->empty() && PortIndex(*port) < 0) ports_.push_back(*port);
}

TSessionSettings TSessionForm::SettingsToStore() const {
  TSessionSettings s;
  // Offline and computed kinds store only the connection mode.
  s.connectionMode = KindCode(kind);
  if (kind == TSessionKind::Online) {
    s.port = online.port;
    s.baudRate = static_cast<int32_t>(online.rate);
    s.deviceMode = online.modbus ? 1 : 0;
    s.deviceId = online.LinkAddress();
  } else if (kind == TSessionKind::Tapping) {
    s.tapPort = tapping.port;
    s.tapRate = static_cast<int32_t>(tapping.rate);
    s.tapParity = tapping.parity;
    s.tapStopBits = tapping.stopBits;
  }
  return s;
}

bool TSessionForm::CanConfirm() const {
  switch (kind) {
    case TSessionKind::Online: return !core::Trimmed(online.port).empty();
    // The offline ID is not trimmed, unlike the other text fields.
    case TSessionKind::Offline: return !offlineId.empty();
    case TSessionKind::Computed: return !core::Trimmed(expression).empty();
    case TSessionKind::Tapping: return !core::Trimmed(tapping.port).empty() && !tapping.channels.empty();
    default: return false;
  }
}

TLinkParams TSessionForm::OnlineParams() const {
  TLinkParams p;
  // Fields the form does not set keep TLinkParams defaults (stop bits 0, parity 0, cable version
  // 1).
  p.port = core::Trimmed(online.port);
  p.baudRate = online.rate;
  p.deviceMode = online.modbus ? 1 : 0;
  p.address = online.LinkAddress();
  return p;
}

TLinkParams TSessionForm::TappingParams() const {
  TLinkParams p;
  // The device mode stays 0 and the address stays the default 99 for a tapping line.
  p.port = core::Trimmed(tapping.port);
  p.baudRate = tapping.rate;
  p.parity = static_cast<uint8_t>(tapping.parity);
  p.stopBits = static_cast<uint8_t>(tapping.stopBits);
  return p;
}

// Names

std::string CleanSessionName(const std::string& name) {
  std::string out;
  size_t chars = 0;
  // Counts UTF-8 characters, not bytes, up to kMaxSessionNameChars. DecodeUtf8 advances i past
  // each character it reads.
  for (size_t i = 0; i < name.size() && chars < kMaxSessionNameChars; ++chars) {
    const size_t start = i;
    if (core::DecodeUtf8(name, i) < 0 && i == start) ++i;  // a stray byte counts as one character
    out.append(name, start, i - start);
  }
  // Each ';' becomes '_', so "a;b" gives "a_b".
  std::replace(out.begin(), out.end(), ';', '_');
  return out;
}

std::string TSessionNamer::Online(const std::string& identity, const std::string& port, bool modbus,
                                  int address) const {
  // Takes the first 12 bytes of the identity, trimmed. Identity "ABC" on COM3 gives "ABC (COM3_"
  // followed by AddressText and ")".
  return core::Trimmed(Cut(identity, 12)) + " (" + port + "_" + AddressText(modbus, address) + ")";
}

std::string TSessionNamer::Offline(const std::string& identification) const {
  char number[32];
  // "%.3d" pads to at least three digits: 0 gives "001" and 999 gives "1000". The number is the
  // counter plus one, so the name repeats until Created is called.
  std::snprintf(number, sizeof number, "%.3d", offline_ + 1);
  return Cut(identification, 13) + " (OFFLINE" + number + ")";
}

std::string TSessionNamer::Computed() const {
  char text[32];
  std::snprintf(text, sizeof text, "CALC_%.3d", computed_ + 1);
  return text;
}

std::string TSessionNamer::Tapping(const std::string& port) const { return "LT_" + port; }

void TSessionNamer::Created(TSessionKind kind) {
  // Only offline and computed names use a counter. Online and tapping names come from the port.
  if (kind == TSessionKind::Offline) ++offline_;
  else if (kind == TSessionKind::Computed) ++computed_;
}

TSessionNamer& SessionNamer() {
  // A function-local static holds one namer for the program, so the counters last across forms.
  static TSessionNamer namer;
  return namer;
}

// The off-line device tree

std::vector<TDeviceNode> OfflineDeviceTree(std::vector<std::string> ids, bool groupBySeries, bool olderVersions) {
  // Sorted and deduplicated, so each identification appears once and the last one of a type is the
  // greatest.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // The identifications of each type, in sort order; types in the order
  // of their first identification.
  std::vector<std::pair<std::string, std::vector<std::string>>> types;
  for (const auto& id : ids) {
    const std::string type = DeviceType(id);
    if (types.empty() || types.back().first != type) {
      // A type whose identifications are not next to each other in sort order is still found and
      // extended, not added twice.
      const auto it = std::find_if(types.begin(), types.end(), [&](const auto& t) { return t.first == type; });
      if (it == types.end()) {
        types.push_back({type, {id}});
        continue;
      }
      it->second.push_back(id);
      continue;
    }
    types.back().second.push_back(id);
  }
  std::vector<std::pair<std::string, TDeviceNode>> entries;  // type and its entry
  for (const auto& [type, list] : types) {
    // Without older versions, or with a single identification, the type is a leaf showing only its
    // last identification in sort order.
    if (!olderVersions || list.size() == 1) {
      entries.push_back({type, TDeviceNode{list.back(), list.back(), {}}});
      continue;
    }
    TDeviceNode node{type, "", {}};
    // Children run in reverse sort order, so the last identification in sort order comes first.
    for (auto it = list.rbegin(); it != list.rend(); ++it) node.children.push_back({*it, *it, {}});
    entries.push_back({type, std::move(node)});
  }
  std::vector<TDeviceNode> tree;
  for (auto& [type, entry] : entries) {
    if (!groupBySeries) {
      tree.push_back(std::move(entry));
      continue;
    }
    // The series is the type's first 6 bytes, so "ABC1234" and "ABC1239" share the node "ABC123".
    // Series appear in the order of their first type.
    const std::string series = Cut(type, 6);
    auto it = std::find_if(tree.begin(), tree.end(), [&](const TDeviceNode& n) { return n.text == series; });
    if (it == tree.end()) {
      tree.push_back(TDeviceNode{series, "", {}});
      it = tree.end() - 1;
    }
    it->children.push_back(std::move(entry));
  }
  return tree;
}

// The expression check

TExpressionCheck CheckExpression(const std::string& expression, const TSessionManager& sessions) {
  TExpressionCheck check;
  const std::string text = core::Trimmed(expression);
  // A blank expression returns the default check without compiling.
  if (text.empty()) return check;
  tarvio::script::TQXProgram program;
  try {
    program.CompileExpression(expression);  // as typed: positions match the text box
  } catch (const core::EQXError&) {
    check.verdict = TExpressionVerdict::CompileError;
    // The message, line and column come from the program that failed to compile.
    check.message = program.ErrorText();
    check.line = program.ErrorPos().Line;
    check.column = program.ErrorPos().Column;
    return check;
  }
  check.functions = program.UnresolvedFunctions();
  check.userFunctions = program.UsedUserFunctions();
  // Value IDs have at most three characters.
  for (const auto& name : program.Names())
    if (name.size() > 3 || !sessions.HasValue(name)) check.unknownValues.push_back(name);
  // Unknown functions take precedence over unknown values in the verdict, though both lists are
  // filled.
  if (!check.functions.empty()) check.verdict = TExpressionVerdict::UnknownFunctions;
  else if (!check.unknownValues.empty()) check.verdict = TExpressionVerdict::UnknownValues;
  else check.verdict = TExpressionVerdict::Valid;
  return check;
}

}  // namespace tarvio::measure
