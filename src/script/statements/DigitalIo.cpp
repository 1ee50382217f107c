// Scripts read and set the digital inputs and outputs of an I/O card, for
// example the relays of a test bench: CONNECTADVANTECH makes the card
// object of a device number (its backend by DioCardName: comedi, or the
// simulated card), the port statements go through its adapter. A card is
// an object of the program's table, closed by DISCONNECT, by Clear and at
// the end of a run.
#include "script/statements/DigitalIo.h"

#include "devices/DigitalIo.h"

namespace tarvio::script::statements {

namespace {

class TCardObject : public TScriptObject {
 public:
  explicit TCardObject(std::unique_ptr<devices::TDioCard> card) : card_(std::move(card)) {}
  EObjectKind Kind() const override { return EObjectKind::DigitalIO; }
  void Close() override { card_->Close(); }
  devices::TDioCard& Card() { return *card_; }

 private:
  std::unique_ptr<devices::TDioCard> card_;
};

devices::TDioCard& CardOf(TScriptObject& o) { return static_cast<TCardObject&>(o).Card(); }

// The card's own errors become the script's, with the line.
template <class F>
auto Guard(F f) {
  try {
    return f();
  } catch (const devices::EDioError& e) {
    TCall::Fail(e.what());
  }
}

// A script's integer as a byte argument of the adapter: its low 8 bits.
uint8_t Low8(int32_t n) { return uint8_t(n & 0xFF); }

// Ports and bits outside a byte reach no port: the adapter's "none" answers.
int32_t PortOrNone(int32_t n) { return n >= 0 && n <= 255 ? n : 256; }

void ConnectAdvantech(TCall& call) {
  const int32_t device = call.Int(0, "Port", 0);
  auto card = Guard([&] { return devices::OpenDioCard(device, devices::DioCardName(device)); });
  const int32_t handle = call.Objects().Add(std::make_unique<TCardObject>(std::move(card)));
  call.StoreObjectVariable(TValue::Object(uint32_t(handle)));
}

const TStatementReg kRows[] = {
    {"CONNECTADVANTECH", ConnectAdvantech},
};

}  // namespace

bool IsDioCard(const TScriptObject& object) { return object.Kind() == EObjectKind::DigitalIO; }

void CardReadByte(TCall& call, TScriptObject& card) {
  const int32_t port = call.Int(0, "Port", 0);
  call.Result() = TValue::Int(Guard([&] { return CardOf(card).ReadPortByte(PortOrNone(port)); }));
}

void CardWriteByte(TCall& call, TScriptObject& card) {
  const int32_t value = call.Int(0, "Value", 0);
  const int32_t mask = call.Int(1, "Mask", 0);
  const int32_t port = call.Int(2, "Port", 0);
  Guard([&] { CardOf(card).WritePortByte(PortOrNone(port), Low8(mask), Low8(value)); });
  call.Result() = TValue::Int(1);
}

void CardGetBitState(TCall& call, TScriptObject& card) {
  const int32_t port = call.Int(0, "Port", 0);
  const int32_t bit = call.Int(1, "Bit", 0);
  call.Result() = TValue::Int(CardOf(card).GetBitState(PortOrNone(port), bit));
}

void CardReceive(TCall& call, TScriptObject& card) {
  const int32_t port = call.Int(0, "Timeout", 0);
  call.Result() = TValue::Int(Guard([&] { return CardOf(card).ReadPortByte(PortOrNone(port)); }));
}

// SENDCOMMAND on a card is a port write: Command the port, the low bytes of
// ResponseLength and Timeout the mask and the value.
void CardSendCommand(TCall& call, TScriptObject& card) {
  call.Int(3, "Flags", 0);
  const int32_t port = call.Int(0, "Command", 0);
  const int32_t mask = call.Int(1, "ResponseLength", -1);
  const int32_t value = call.Int(2, "Timeout", 0);
  Guard([&] { CardOf(card).WritePortByte(PortOrNone(port), Low8(mask), Low8(value)); });
  call.Result() = TValue::Str("1");
}

void CardDisconnect(TScriptObject& card) {
  Guard([&] { CardOf(card).Close(); });
}

void RegisterDigitalIo(THost& host) { host.Register(kRows); }

}  // namespace tarvio::script::statements
