// The session dialog's model: what a new or edited session collects by
// kind, the defaults taken from the settings and the limits of each field,
// what is written back on confirmation, the names proposed for new
// sessions, the off-line device tree and the check of a computed
// expression. The windows only show it; the rules live here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/Address.h"
#include "measure/Session.h"
#include "measure/TapChannel.h"

namespace tarvio::measure {

// Baud rates an instrument link offers, and a tapped line (no 600).
inline constexpr std::array<uint32_t, 11> kOnlineRates = {600,   1200,  2400,   4800,   9600,  19200,
                                                          38400, 57600, 115200, 230400, 460800};
inline constexpr std::array<uint32_t, 10> kTapRates = {1200,  2400,  4800,   9600,   19200,
                                                       38400, 57600, 115200, 230400, 460800};
inline constexpr int kParityCount = 5;    // none, odd, even, mark, space
inline constexpr int kStopBitsCount = 3;  // 1, 1.5, 2
using tarvio::link::kUniversalAddress;
inline constexpr size_t kMaxSessionNameChars = 50;

// The session settings as stored; a value that is missing or of another
// type is empty.
struct TSessionSettings {
  std::optional<std::string> port, tapPort;
  std::optional<int32_t> baudRate, deviceMode, deviceId;
  std::optional<int32_t> tapRate, tapParity, tapStopBits;
  std::optional<int32_t> connectionMode;  // the kind code 1 to 4

  static TSessionSettings Read();  // from the application's settings
  void Write() const;              // the values that are set
};

// Address limits and the address as names show it: the link's rules.
using tarvio::link::AddressText;
using tarvio::link::MaxAddress;
using tarvio::link::MinAddress;

struct TOnlineFields {
  std::string port;
  uint32_t rate = 9600;
  bool modbus = false;
  bool universal = true;  // ASCII only
  int address = 0;        // the fixed address (also kept while universal)

  // Switching the protocol keeps the address inside the new limits.
  void SetModbus(bool on);
  uint8_t LinkAddress() const { return universal && !modbus ? kUniversalAddress : static_cast<uint8_t>(address); }
};

struct TTappingFields {
  std::string port;
  uint32_t rate = 9600;
  int parity = 0;    // index 0 to 4
  int stopBits = 0;  // index 0 to 2
  std::vector<TTapChannel> channels;
};

// The kind code of the settings and of the dialog's pages (1 to 4).
inline int KindCode(TSessionKind kind) { return static_cast<int>(kind); }

class TSessionForm {
 public:
  // ports: the port list the dialog offers (stored ports not in it select
  // its first entry).
  explicit TSessionForm(std::vector<std::string> ports);

  // A new session: every page from the settings, the kind from
  // "ConnectionMode".
  void LoadSettings(const TSessionSettings& settings);
  // An existing session: its kind fixed, its page with its values.
  void LoadSession(const TSession& session);
  // What is written back on confirmation: the kind code and the chosen
  // kind's own fields.
  TSessionSettings SettingsToStore() const;

  const std::vector<std::string>& Ports() const { return ports_; }
  // The index of a value in its list (-1 when not there).
  static int RateIndex(uint32_t rate, bool tapping);
  int PortIndex(const std::string& port) const;

  bool KindFixed() const { return kindFixed_; }
  // The confirmation is enabled: online with a port; off-line with an
  // identification chosen; computed with an expression; tapping with a
  // port and at least one channel.
  bool CanConfirm() const;

  TLinkParams OnlineParams() const;
  TLinkParams TappingParams() const;

  TSessionKind kind = TSessionKind::Online;
  TOnlineFields online;
  std::string offlineId;  // the chosen identification
  std::string expression;
  TTappingFields tapping;

 private:
  std::string PortOrFirst(const std::optional<std::string>& stored) const;

  std::vector<std::string> ports_;
  bool kindFixed_ = false;
};

// Session names: at most 50 characters, every ";" becomes "_".
std::string CleanSessionName(const std::string& name);

// The names proposed for new sessions. The off-line and computed counters
// live for the program run (one namer per run) and start at 0; they count
// the sessions actually created.
class TSessionNamer {
 public:
  // "%s (%s_%s)": the identity's first 12 characters trimmed, the port and
  // the address text.
  std::string Online(const std::string& identity, const std::string& port, bool modbus, int address) const;
  // "%s (OFFLINE%.3d)": the identification's first 13 characters.
  std::string Offline(const std::string& identification) const;
  // "CALC_%.3d".
  std::string Computed() const;
  // "LT_" + port.
  std::string Tapping(const std::string& port) const;
  // A session of that kind was created.
  void Created(TSessionKind kind);

 private:
  int offline_ = 0;
  int computed_ = 0;
};
// The program run's namer.
TSessionNamer& SessionNamer();

// The off-line device tree: the identifications sorted; the device type
// is the first 12 characters, trimmed. Without older versions only the
// last identification of each type is listed; with them, a type with
// several identifications gets a node holding all of them, the last first.
// Grouped by series, the entries hang under nodes named by the first 6
// characters of the device type.
struct TDeviceNode {
  std::string text;
  std::string identification;  // empty for a node that holds others
  std::vector<TDeviceNode> children;
};
std::vector<TDeviceNode> OfflineDeviceTree(std::vector<std::string> identifications, bool groupBySeries,
                                           bool olderVersions);

// The check of a computed expression while it is typed and on
// confirmation.
enum class TExpressionVerdict {
  None,              // empty expression
  Valid,             // compiles, every function and value known
  UnknownFunctions,  // a warning; refused on confirmation
  UnknownValues,     // a warning; the user may accept it
  CompileError,      // refused; message with the position
};
struct TExpressionCheck {
  TExpressionVerdict verdict = TExpressionVerdict::None;
  std::string message;  // the compiler's message (compile errors)
  int line = -1, column = -1;
  std::vector<std::string> functions;      // functions it calls that cannot be resolved
  std::vector<std::string> userFunctions;  // user functions it uses
  std::vector<std::string> unknownValues;  // operands that are no registered value ID
};
TExpressionCheck CheckExpression(const std::string& expression, const TSessionManager& sessions);

}  // namespace tarvio::measure
