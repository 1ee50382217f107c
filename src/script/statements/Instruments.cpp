// Scripts talk to equipment: QX instruments over the instrument link
// (CONNECTQX, SENDCOMMAND, the value reads), plain serial lines (CONNECT,
// SENDCOMMAND) and the statements of the digital I/O cards, which answer
// other connections with the function to use instead. A connection is an
// object of the program's object table; the variable holds it as an object
// value. Ports are shared with sessions through the link's port registry,
// so a script and a recording on one line take turns at its locks.
#include <cctype>
#include <chrono>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/Sleep.h"
#include "core/TextIds.h"
#include "core/UserInterface.h"
#include "link/CommCodes.h"
#include "link/MeasurementPause.h"
#include "link/QXComm.h"
#include "script/detail/Builtins.h"
#include "script/detail/Machine.h"
#include "script/statements/DigitalIo.h"
#include "script/statements/Gpib.h"
#include "script/statements/LastResult.h"
#include "script/statements/Statements.h"
#include "platform/Folders.h"
#include "platform/PortLock.h"
#include "platform/SerialPort.h"

namespace tarvio::script::statements {

namespace {

constexpr const char* kMsgNotConnection = "'%s' is not a connection object.";
constexpr const char* kMsgNotQX = "'%s' is not an QX connection object.";
constexpr const char* kMsgBadAttr = "Invalid value for attribute '%s'.";
constexpr const char* kMsgNotApplicable =
    "Function '%s' is not aplicable to connection of type '%s'.\r\nUse function '%s' instead.\r\n\r\n";

// SENDCOMMAND flags.
constexpr int32_t F_AppendCR = 1;
constexpr int32_t F_StopOnCR = 2;
constexpr int32_t F_DontInsertAddress = 4;

// The enumerated constants of device mode and address.
constexpr uint16_t kDevModeStandard = 2;
constexpr uint16_t kDevModeModbus = 3;
constexpr uint16_t kUniversal = 4;

std::string Format(const char* text, const std::vector<std::string>& args) { return link::FormatText(text, args); }

[[noreturn]] void FailAttr(const char* attr) { TCall::Fail(Format(kMsgBadAttr, {attr})); }

// A QX instrument held by a script, named after its variable; or the
// connection of a session lent to the script, which the script uses but
// never disconnects or replaces (the session keeps its line).
class TQXConnection : public TScriptObject {
 public:
  explicit TQXConnection(std::string name) : name_(std::move(name)) {}
  TQXConnection(std::string name, link::TQXComm& lent) : name_(std::move(name)), comm_(&lent) {}
  ~TQXConnection() override { Close(); }
  EObjectKind Kind() const override { return EObjectKind::QXConnection; }
  void Close() override {
    if (!Lent()) comm_->Disconnect();
  }
  bool Lent() const override { return comm_ != &own_; }
  std::string DisplayName() const override { return name_; }
  link::TQXComm& Comm() { return *comm_; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  link::TQXComm own_;
  link::TQXComm* comm_ = &own_;
};

// One reference to the shared provider of a serial port, named after the
// port as the script gave it.
class TRawPort : public TScriptObject {
 public:
  explicit TRawPort(std::string name) : name_(std::move(name)) {}
  ~TRawPort() override { Release(); }
  EObjectKind Kind() const override { return EObjectKind::RawPort; }
  void Close() override { Release(); }
  std::string DisplayName() const override { return name_; }
  void Release() {
    if (provider_) provider_->Release();
    provider_ = nullptr;
  }
  void Hold(link::TCommProvider* provider) {
    Release();
    provider_ = provider;
  }
  link::TCommProvider* Provider() const { return provider_; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  link::TCommProvider* provider_ = nullptr;
};

// The object a variable's value names; nullptr for no object value.
TScriptObject* ObjectOf(TCall& call, const TValue& v) {
  if (v.Kind() != QXVT_OBJECT) return nullptr;
  return call.Objects().Find(int32_t(v.AsInt()));
}

int32_t HandleOf(const TValue& v) { return int32_t(v.AsInt()); }

// The variable's object: unassigned raises, anything but an object names
// the variable.
TScriptObject& Resolve(TCall& call) {
  const TValue v = call.ReadObjectVariable();
  TScriptObject* o = ObjectOf(call, v);
  if (!o) TCall::Fail(Format(kMsgNotConnection, {call.ObjectName()}));
  return *o;
}

TQXConnection& ResolveQX(TCall& call) {
  auto* c = dynamic_cast<TQXConnection*>(ObjectOf(call, call.PeekObjectVariable()));
  if (!c) TCall::Fail(Format(kMsgNotQX, {call.ObjectName()}));
  return *c;
}

std::string PortArg(TCall& call, size_t slot) {
  const std::string& def = call.Context().defaultPort;
  return call.Str(slot, "Port", def.empty() ? "COM1" : def);
}

// The device to open for a port name: "sim:PROFILE" becomes its simulated
// line through the context.
std::string DevicePath(TCall& call, const std::string& port) {
  const auto& resolve = call.Context().resolvePort;
  if (!resolve) return port;
  try {
    return resolve(port);
  } catch (const std::exception& e) {
    TCall::Fail(e.what());
  }
}

// 1, 1.5 or 2 stop bits as the port's code 0, 1 or 2.
uint8_t StopBitsCode(TCall& call, size_t slot) {
  const TValue v = call.Any(slot);
  double bits = 1;
  if (v.Kind() == QXVT_INTEGER) bits = v.AsInt();
  else if (v.Kind() == QXVT_FLOAT) bits = v.AsFloat();
  else if (!v.IsUnassigned()) FailAttr("StopBits");
  if (bits == 1) return 0;
  if (bits == 1.5) return 1;
  if (bits == 2) return 2;
  FailAttr("StopBits");
}

// The rest of a raw line's settings (our addition): Parity "None", "Odd",
// "Even", "Mark" or "Space" (or its first letter), DataBits 5 to 8,
// FlowControl "None", "RtsCts" or "XonXoff" (without it the driver's own).
platform::TLineSettings LineSettings(TCall& call, uint32_t rate, uint8_t stopBits) {
  platform::TLineSettings line{rate, stopBits, platform::TParity::None};
  const auto is = [](const std::string& v, const char* name) {
    return strcasecmp(v.c_str(), name) == 0 || (v.size() == 1 && std::toupper(static_cast<unsigned char>(v[0])) == name[0]);
  };
  static constexpr struct {
    const char* name;
    platform::TParity parity;
  } kParities[] = {{"None", platform::TParity::None}, {"Odd", platform::TParity::Odd},
                   {"Even", platform::TParity::Even}, {"Mark", platform::TParity::Mark},
                   {"Space", platform::TParity::Space}};
  const std::string parity = call.Str(3, "Parity", "None");
  bool known = false;
  for (const auto& p : kParities)
    if (is(parity, p.name)) {
      line.parity = p.parity;
      known = true;
    }
  if (!known) FailAttr("Parity");
  const int32_t bits = call.Int(4, "DataBits", 8);
  if (bits < 5 || bits > 8) FailAttr("DataBits");
  line.dataBits = uint8_t(bits);
  static constexpr struct {
    const char* name;
    platform::TFlowControl flow;
  } kFlows[] = {{"None", platform::TFlowControl::None}, {"RtsCts", platform::TFlowControl::RtsCts},
                {"XonXoff", platform::TFlowControl::XonXoff}};
  const std::string flow = call.Str(5, "FlowControl", "");
  if (!flow.empty()) {
    known = false;
    for (const auto& f : kFlows)
      if (strcasecmp(flow.c_str(), f.name) == 0) {
        line.flow = f.flow;
        known = true;
      }
    if (!known) FailAttr("FlowControl");
  }
  return line;
}

// Device mode and address of CONNECTQX: the mode's special, then the
// address (Universal only in standard mode, meaning 99; 0 to 31 and 99 in
// standard mode, 1 to 247 in MODBUS mode).
void ModeAndAddress(TCall& call, size_t modeSlot, size_t addrSlot, link::TDeviceMode& mode, uint8_t& address) {
  const TValue m = call.Any(modeSlot);
  uint16_t special = kDevModeStandard;
  if (m.Kind() == QXVT_SPECIAL) special = uint16_t(m.AsInt());
  else if (!m.IsUnassigned()) FailAttr("DeviceMode");
  if (special != kDevModeStandard && special != kDevModeModbus) FailAttr("DeviceMode");
  mode = special == kDevModeModbus ? link::TDeviceMode::Modbus : link::TDeviceMode::Standard;

  const TValue a = call.Any(addrSlot);
  if (a.IsUnassigned() || a.Kind() == QXVT_SPECIAL) {
    if ((a.IsUnassigned() || a.AsInt() == kUniversal) && mode == link::TDeviceMode::Standard) {
      address = link::TConnection::kUniversalAddress;
      return;
    }
    FailAttr("DeviceAddress");
  }
  if (a.Kind() != QXVT_INTEGER) FailAttr("DeviceAddress");
  const int64_t n = a.AsInt();
  const bool ok = mode == link::TDeviceMode::Standard ? (n >= 0 && n <= 31) || n == 99 : n >= 1 && n <= 247;
  if (!ok) FailAttr("DeviceAddress");
  address = uint8_t(n);
}

// A port that could not be opened: the language text with the port and
// its rate, the channel's text and the system's reason (or the program
// that holds the port), raised at level 1 with the channel's code.
[[noreturn]] void FailPort(TCall& call, const std::string& port, const std::string& device, uint32_t rate,
                           int32_t code, std::string reason) {
  if (code == link::ToInt(link::TCode::OpenFailed)) {
    const std::string path = platform::PortDevicePath(device);
    if (const auto holder = platform::FindPortHolder(path, platform::PortLockFolder()))
      reason = platform::InUseText(path, *holder);
  }
  const std::string why = reason.empty() ? link::ErrorText(code) : link::ErrorText(code) + ": " + reason;
  const std::string text =
      link::FormatText(core::App().TextOr(core::text::PortFailed, "Cannot open the port %s: %s"),
                       {port + " at " + std::to_string(rate) + " Bd", why});
  throw core::EQXError(text + call.Machine().LineSuffix(), 1, code);
}

// Opens a new reference to the port, raising the port's error when it
// cannot be had.
link::TCommProvider* OpenPort(TCall& call, const std::string& port, const platform::TLineSettings& line) {
  int32_t code = 0;
  std::string reason;
  const std::string device = DevicePath(call, port);
  link::TCommProvider* p = link::TCommProvider::GetProvider(device, line, 0, code, &reason);
  if (p) return p;
  FailPort(call, port, device, line.rate, code, reason);
}

// A connect that failed: logged and shown through the run's user
// interface, naming the variable, the port and the address, so that of
// several connections the one that failed is known; the run then ends
// without a further message.
[[noreturn]] void FailConnect(TCall& call, const std::string& port, uint8_t address, const std::string& error) {
  const std::string where = address == link::TConnection::kUniversalAddress ? std::string("99 (universal)")
                                                                             : std::to_string(address);
  const std::string text =
      "'" + call.ObjectName() + "' (port " + port + ", address " + where + "): " + error;
  core::Log(text, core::LogKind::Error);
  call.UI().ShowError(text);
  throw core::ESilentAbort();
}

// What is known of a freshly connected instrument starts afresh, as the
// menu's reset after a connect does: the basic-data step (the hardware
// configuration tells, among others, whether the line is RS-232 and needs
// no pause before sending). The measurement thread is paused for it.
void StartAfresh(TQXConnection& qx) {
  const link::TMeasurementPause pause;
  qx.Comm().InitBasicData();
}

// ---- CONNECT, CONNECTQX, DISCONNECT ----

void Connect(TCall& call) {
  const std::string port = PortArg(call, 0);
  const int32_t rate = call.Int(1, "BaudRate", 9600);
  const uint8_t stopBits = StopBitsCode(call, 2);
  const platform::TLineSettings line = LineSettings(call, uint32_t(rate), stopBits);
  const TValue v = call.PeekObjectVariable();
  TScriptObject* o = ObjectOf(call, v);
  if (!v.IsUnassigned() && !o) TCall::Fail(Format(kMsgNotConnection, {call.ObjectName()}));
  if (auto* raw = dynamic_cast<TRawPort*>(o)) {
    if (raw->Name() == port && raw->Provider()) {
      raw->Provider()->SetFraming(line.dataBits, line.flow);
      const int32_t code = raw->Provider()->Open(uint32_t(rate), stopBits, line.parity);
      if (code != 0)
        FailPort(call, port, raw->Provider()->PortName(), uint32_t(rate), code, raw->Provider()->OpenError());
      return;
    }
    raw->Release();
  } else if (o && o->Kind() != EObjectKind::QXConnection) {
    TCall::Fail(Format(kMsgNotConnection, {call.ObjectName()}));
  }
  // A QX connection is disconnected and a port of another name released;
  // the new line takes their place in the variable.
  if (o) {
    call.StoreObjectVariable(TValue());
    if (!o->Lent()) call.Objects().Release(HandleOf(v));
  }
  auto object = std::make_unique<TRawPort>(port);
  object->Hold(OpenPort(call, port, line));
  call.StoreObjectVariable(TValue::Object(uint32_t(call.Objects().Add(std::move(object)))));
}

void ConnectQX(TCall& call) {
  const TValue v = call.PeekObjectVariable();
  TScriptObject* o = ObjectOf(call, v);
  auto* qx = dynamic_cast<TQXConnection*>(o);
  if (!qx && !v.IsUnassigned() && !dynamic_cast<TRawPort*>(o)) TCall::Fail(Format(kMsgNotQX, {call.ObjectName()}));
  if (qx && qx->Lent()) {  // the session's line stays as it is: the variable gets a connection of its own
    qx = nullptr;
    o = nullptr;
  }
  const std::string port = PortArg(call, 0);
  const int32_t rate = call.Int(1, "Rate", 9600);
  call.Any(2);  // STOPBITS is accepted and not used
  link::TDeviceMode mode{};
  uint8_t address = 0;
  ModeAndAddress(call, 3, 4, mode, address);
  if (!qx) {
    if (o) {
      call.StoreObjectVariable(TValue());
      call.Objects().Release(HandleOf(v));
    }
    auto object = std::make_unique<TQXConnection>(call.ObjectName());
    qx = object.get();
    call.StoreObjectVariable(TValue::Object(uint32_t(call.Objects().Add(std::move(object)))));
  }
  const std::string device = DevicePath(call, port);
  if (qx->Comm().Connect(device, uint32_t(rate), true, 1, address, mode) != 0)
    FailConnect(call, port, address, qx->Comm().LastError());
  StartAfresh(*qx);
}

void Disconnect(TCall& call) {
  TScriptObject& o = Resolve(call);
  if (auto* qx = dynamic_cast<TQXConnection*>(&o)) qx->Close();
  else if (auto* raw = dynamic_cast<TRawPort*>(&o)) raw->Release();
  else if (IsDioCard(o)) CardDisconnect(o);
  else if (o.Kind() == EObjectKind::Gpib) o.Close();
}

// ---- SENDCOMMAND ----

// The template of a command for a QX instrument: '#' in front unless it
// begins with '#' or '~', and the universal address after that first
// character unless the script inserts the address itself.
std::string QXTemplate(std::string command, int32_t flags) {
  if (command.empty() || (command[0] != '#' && command[0] != '~')) command.insert(0, "#");
  if (!(flags & F_DontInsertAddress)) command.insert(1, "99");
  return command;
}

void SendCommand(TCall& call) {
  TScriptObject& o = Resolve(call);
  if (IsDioCard(o)) return CardSendCommand(call, o);
  const int32_t flags = call.Int(3, "Flags", 0);
  std::string command = call.Str(0, "Command", "");
  const int32_t length = call.Int(1, "ResponseLength", -1);
  const int32_t timeout = call.Int(2, "Timeout", 0);
  // A stop of the run ends the wait for a reply (and its retries) at once.
  const platform::TReadStopScope watch(&call.StopFlag());
  std::string text;
  if (auto* qx = dynamic_cast<TQXConnection*>(&o)) {
    link::TFlags tf = timeout != 0 ? link::cf::WaitFullTimeout : 0;
    if (call.Machine().pollingMode) tf |= link::cf::QuietSend | link::cf::QuietReply;
    text = QXTemplate(std::move(command), flags);
    const int32_t code = qx->Comm().Transact(text, length, tf, uint32_t(timeout));
    // Nothing was sent on a connection without its line: the template is no reply.
    if (code == link::ToInt(link::TCode::NoProvider)) text.clear();
    NoteResult(call, code);
  } else if (auto* raw = dynamic_cast<TRawPort*>(&o)) {
    text = std::move(command);
    if (flags & F_AppendCR) text += '\r';
    const link::TFlags tf = (flags & F_StopOnCR) ? link::cf::StopOnCR : 0;
    int32_t code = link::ToInt(link::TCode::NotOpen);
    if (raw->Provider()) {
      // A failed exchange leaves what arrived as the reply.
      code = raw->Provider()->Exchange(text, length, 0, nullptr, 0, uint32_t(timeout), tf);
      if (length == 0) text.clear();
      else if (code == 0 && text.empty()) code = link::ToInt(link::TCode::NoAnswer);
    } else {
      text.clear();  // disconnected: nothing is sent, no reply
    }
    NoteResult(call, code);
  } else if (o.Kind() == EObjectKind::Gpib) {
    text = GpibSendCommand(call, o, command, timeout);
  } else {
    TCall::Fail(Format(kMsgNotConnection, {call.ObjectName()}));
  }
  call.Result() = TValue::Str(std::move(text));
}

// ---- value reads ----

std::string ReadItemText(TCall& call) {
  TQXConnection& qx = ResolveQX(call);
  const std::string code = call.Str(0, "ValueId", "1X");
  const platform::TReadStopScope watch(&call.StopFlag());
  std::string text;
  NoteResult(call, qx.Comm().Items().Read(code, text, call.Machine().pollingMode));
  return text;
}

void GetDisplay(TCall& call) { call.Result() = TValue::Str(ReadItemText(call)); }

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number of an instrument's value text, as the sessions read it:
// leading blanks and "vwxyz" status letters, an optional "-", digits with
// one ".", and an exponent of one digit written "e3" or "-3" ("1.5-3" is
// 1.5e-3). False when no number is there.
bool ParseValueNumber(const std::string& text, double& value) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= 'v' && text[i] <= 'z'))) ++i;
  const size_t start = i;
  std::string number;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    const bool nextDigit = i + 1 < text.size() && IsDigit(text[i + 1]);
    if (IsDigit(c) || (c == '-' && i == start)) {
      number += c;
    } else if (c == '.' && !point) {
      point = true;
      number += c;
    } else if ((c == 'e' || c == '-') && nextDigit && i > start) {
      number += c == '-' ? "e-" : "e";
      number += text[i + 1];
      break;
    } else {
      break;
    }
  }
  if (number.empty() || number == "-" || number == "." || number == "-.") return false;
  char* stop = nullptr;
  value = std::strtod(number.c_str(), &stop);
  return stop != number.c_str() && *stop == '\0';
}

void GetChannelValue(TCall& call) {
  const std::string text = ReadItemText(call);
  double value = 0;
  if (ParseValueNumber(text, value)) call.Result() = TValue::Float(value);
  else call.Result() = TValue();
}

// The query GETADDRESS sends for its argument (an integer is checked by
// the caller to be 0 to 255).
std::string AddressQuery(const TValue& arg) {
  if (arg.IsUnassigned() || arg.Kind() == QXVT_INTEGER) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%02X", unsigned(arg.IsUnassigned() ? 0 : arg.AsInt()) & 0xFFu);
    return std::string("~99a") + hex;
  }
  const std::string s = arg.AsString();
  if (s.empty()) return s;
  if (s.size() == 2 && IsHex(s[0]) && IsHex(s[1])) return "~99a" + s;
  if (IsDigit(s[0])) return "~99a" + s;
  if (std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_') return "~99" + s;
  if ((s[0] == '#' || s[0] == '~') && (s.size() == 1 || !IsDigit(s[1]))) return s.substr(0, 1) + "99" + s.substr(1);
  return s;
}

constexpr const char* kMsgInvalidArgument = "Invalid argument value.";
constexpr const char* kDetail = "\r\n\r\n Error detail: ";

void GetAddress(TCall& call) {
  TQXConnection& qx = ResolveQX(call);
  const TValue arg = call.Any(0);
  // The argument is an integer or a text; the detail follows the line
  // suffix as for every argument of the wrong kind.
  if (!arg.IsUnassigned() && arg.Kind() != QXVT_INTEGER && arg.Kind() != QXVT_STRING)
    throw detail::ERuntime(kMsgInvalidArgument, std::string(kDetail) + "Integer value expected.");
  // A parameter code is two hexadecimal digits.
  if (arg.Kind() == QXVT_INTEGER && (arg.AsInt() < 0 || arg.AsInt() > 255))
    throw detail::ERuntime(kMsgInvalidArgument,
                           std::string(kDetail) + "The parameter code is 0 to 255 (two hexadecimal digits).");
  const std::string command = AddressQuery(arg);
  const platform::TReadStopScope watch(&call.StopFlag());
  int32_t value = 0;
  const int32_t code = command.empty() ? link::ToInt(link::TCode::CommandError) : qx.Comm().QueryCode(command, value);
  if (code != 0) value = 0;
  NoteResult(call, code);
  call.Result() = TValue::Int(value);
}

// ---- QXUPLOAD ----

constexpr int32_t F_SecondaryChip = 1;
constexpr int32_t F_AutoRun = 2;
constexpr int32_t F_AutoClose = 4;
constexpr int32_t F_SilentMode = 8;
constexpr int32_t F_BackupEE = 16;
constexpr uint32_t kReconnectPauseMs = 500;  // between attempts to reach a restarting instrument

// The chip specials as the upload procedure's chip codes.
int32_t ChipCode(TCall& call, size_t slot) {
  const TValue v = call.Any(slot);
  if (v.IsUnassigned()) return 128;
  if (v.Kind() == QXVT_SPECIAL) {
    switch (v.AsInt()) {
      case 5: return 0;          // ChipTypeAtmel
      case 6: return 0x1000000;  // ChipTypeAtmelEmpty
      case 7: return 1;          // ChipTypeNec
      case 8: return 2;          // ChipTypeNec78K
      case 9: return 128;        // ChipTypeAuto
      default: break;
    }
  }
  FailAttr("ChipType");
}

// Stores the backup file's name into the EEBackup argument when it is a
// variable declared with VAR (or an element of one), or a function's local.
void StoreBackupName(TCall& call, size_t slot, const std::string& name) {
  using namespace detail;
  auto& item = call.Item();
  const TExpr* target = slot < item.args.size() ? item.args[slot].get() : nullptr;
  if (!target || target->flags != 0) return;
  TMachine& m = call.Machine();
  const auto declared = [&m](EScope scope, int32_t index) {
    if (scope == EScope::Local) return true;
    if (scope != EScope::Global || index < 0 || size_t(index) >= m.varNames.size()) return false;
    for (const auto& g : m.declaredGlobals)
      if (strcasecmp(g.c_str(), m.varNames[size_t(index)].c_str()) == 0) return true;
    return false;
  };
  if (target->op == EOp::Global || target->op == EOp::Local) {
    const auto* v = static_cast<const TVarExpr*>(target);
    if (declared(v->scope, v->slot)) m.VarRef(v->scope, v->slot) = TValue::Str(name);
  } else if (target->op == EOp::Element) {
    const auto* e = static_cast<const TElementExpr*>(target);
    if (declared(e->scope, e->slot)) m.StoreIndexed(e->scope, e->slot, e->indices, TValue::Str(name));
  }
}

void QXUpload(TCall& call) {
  TQXConnection* qx = nullptr;
  if (call.HasObjectVariable()) {
    qx = dynamic_cast<TQXConnection*>(ObjectOf(call, call.PeekObjectVariable()));
    if (!qx) TCall::Fail(Format(kMsgNotQX, {call.ObjectName()}));
  }
  const int32_t flags = call.Int(8, "Flags", 0);
  const TValue backupArg = call.Any(9);
  if (!backupArg.IsUnassigned() && backupArg.Kind() != QXVT_STRING) TCall::Fail("Incompatible operand type(s).");
  TUploadRequest r;
  r.backupFile = backupArg.IsUnassigned() ? std::string() : backupArg.AsString();
  r.hexFile = call.Str(0, "HexFile", "");
  if (!r.hexFile.empty() && r.hexFile[0] != '/') r.hexFile = call.ScriptFolder() + r.hexFile;
  r.uploadRate = uint32_t(call.Int(3, "UploadRate", 115200));
  r.chipType = ChipCode(call, 6);
  r.actionFlags = call.Int(7, "ActionFlags", 7);
  r.secondaryChip = flags & F_SecondaryChip;
  r.autoRun = flags & F_AutoRun;
  r.autoClose = flags & F_AutoClose;
  r.silent = flags & F_SilentMode;
  bool wasConnected = false;
  if (qx) {
    link::TQXComm& comm = qx->Comm();
    r.port = comm.PortName();
    r.currentRate = comm.Rate();
    r.address = comm.Address();
    r.deviceMode = comm.Mode() == link::TDeviceMode::Modbus ? 1 : 0;
    wasConnected = comm.HasPort();
    if (wasConnected) comm.Disconnect();
    if (r.port.empty()) TCall::Fail(Format(kMsgNotQX, {call.ObjectName()}));
  } else {
    r.port = DevicePath(call, PortArg(call, 1));
    r.currentRate = uint32_t(call.Int(2, "CurrentRate", 9600));
    link::TDeviceMode mode{};
    ModeAndAddress(call, 4, 5, mode, r.address);
    r.deviceMode = mode == link::TDeviceMode::Modbus ? 1 : 0;
  }
  IScriptUploader* uploader = call.Context().uploader;
  if (!uploader) TCall::Fail("The statement 'QXUPLOAD' is not available in this version of Tarvio.");
  const int32_t result = uploader->Upload(r);
  if (r.actionFlags & F_BackupEE) StoreBackupName(call, 9, r.backupFile);
  call.Result() = TValue::Int(result);
  if (qx) {
    link::TQXComm& comm = qx->Comm();
    const auto mode = r.deviceMode == 1 ? link::TDeviceMode::Modbus : link::TDeviceMode::Standard;
    // An upload may end by restarting the instrument, which is silent for
    // a while: a good upload waits for it as a restart does.
    const auto connect = [&] { return comm.Connect(r.port, r.currentRate, true, wasConnected ? 1 : 0, r.address, mode); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(link::TQXComm::kRestartAnswerWithinMs);
    bool connected = connect() == 0;
    while (!connected && result == 0 && !call.Stopped() && std::chrono::steady_clock::now() < deadline) {
      core::SleepMs(kReconnectPauseMs);
      connected = connect() == 0;
    }
    if (!connected) FailConnect(call, r.port, r.address, comm.LastError());
    StartAfresh(*qx);
  }
}

// ---- LASTRESULT ----

class TLastResult : public TScriptObject {
 public:
  EObjectKind Kind() const override { return EObjectKind::LastResult; }
  int32_t code = 0;
  std::string text = "OK";
};

TLastResult* FindLastResult(TCall& call) { return static_cast<TLastResult*>(call.Objects().FindKind(EObjectKind::LastResult)); }

}  // namespace

void NoteResult(TCall& call, int32_t code, const std::string& text) {
  TLastResult* r = FindLastResult(call);
  if (!r) {
    auto made = std::make_unique<TLastResult>();
    r = made.get();
    call.Objects().Add(std::move(made));
  }
  r->code = code;
  r->text = !text.empty() ? text : code == 0 ? std::string("OK") : link::ErrorText(code);
}

void LastResult(TCall& call) {
  const bool asText = call.Bool(0, "AsText", false);
  const TLastResult* r = FindLastResult(call);
  if (asText) call.Result() = TValue::Str(r ? r->text : std::string("OK"));
  else call.Result() = TValue::Int(r ? r->code : 0);
}

namespace {

// ---- statements of digital I/O cards and GPIB devices ----

// The card statements on a card; any other connection names the statement to use.
void CardOr(TCall& call, void (*onCard)(TCall&, TScriptObject&), const char* function, const char* instead) {
  TScriptObject& o = Resolve(call);
  if (IsDioCard(o)) return onCard(call, o);
  TCall::Fail(Format(kMsgNotApplicable, {function, call.ObjectName(), instead}));
}

void ReadByte(TCall& call) { CardOr(call, CardReadByte, "ReadByte()", "Receive()"); }
void WriteByte(TCall& call) { CardOr(call, CardWriteByte, "WriteByte()", "SendCommand()"); }
void GetBitState(TCall& call) { CardOr(call, CardGetBitState, "GetBitState()", "** No available function **"); }

// RECEIVE answers GPIB devices and cards only.
void Receive(TCall& call) {
  TScriptObject& o = Resolve(call);
  if (IsDioCard(o)) return CardReceive(call, o);
  if (o.Kind() == EObjectKind::Gpib) return GpibReceive(call, o);
  TCall::Fail(Format(kMsgNotConnection, {call.ObjectName()}));
}

const TStatementReg kRows[] = {
    {"CONNECT", Connect},
    {"CONNECTQX", ConnectQX},
    {"DISCONNECT", Disconnect},
    {"SENDCOMMAND", SendCommand},
    {"GETDISPLAY", GetDisplay},
    {"GETRSVALUE", GetDisplay},
    {"GETCHANNELVALUE", GetChannelValue},
    {"GETADDRESS", GetAddress},
    {"QXUPLOAD", QXUpload},
    {"CONNECTGPIB", ConnectGpib},
    {"RECEIVE", Receive},
    {"READBYTE", ReadByte},
    {"WRITEBYTE", WriteByte},
    {"GETBITSTATE", GetBitState},
    {"LASTRESULT", LastResult},
    {"DEVICECLEAR", DeviceClear},
    {"SERIALPOLL", SerialPoll},
    {"SETTERMINATION", SetTermination},
};

}  // namespace

void RegisterInstruments(THost& host) {
  host.Register(kRows);
  SetLentConnectionMaker([](link::TQXComm& comm, const std::string& name) -> std::unique_ptr<TScriptObject> {
    return std::make_unique<TQXConnection>(name, comm);
  });
}

TValue LendConnection(TObjectTable& objects, link::TQXComm& comm, const std::string& name) {
  return TValue::Object(uint32_t(objects.Add(std::make_unique<TQXConnection>(name, comm))));
}

}  // namespace tarvio::script::statements
