// The exchange flags: one 32-bit word passed with every exchange. The serial
// channel acts on its bits; the protocol bits (marked P) belong to the
// transaction layer and the channel ignores them.
#pragma once

#include <array>
#include <cstdint>

namespace tarvio::link {

using TFlags = uint32_t;

namespace cf {
constexpr TFlags QuietSend = 0x00000001;        // log sent data only with the communication trace
constexpr TFlags QuietReply = 0x00000002;       // the same for received data
constexpr TFlags LogHex = 0x00000004;           // log data as hexadecimal
constexpr TFlags LogError = 0x00000008;         // on failure log the error text
constexpr TFlags ShowError = 0x00000010;        // the caller shows the returned code's text (the link shows nothing)
constexpr TFlags Pause20 = 0x00000020;          // 20 ms before sending
constexpr TFlags PauseAfterSend25 = 0x00000040; // 25 ms after sending
constexpr TFlags Pause50 = 0x00000080;          // 50 ms before sending (wins over Pause20)
constexpr TFlags PauseAfter50 = 0x00000100;     // 50 ms at the end of the exchange
constexpr TFlags NoPurge = 0x00000200;          // keep the driver buffers before sending
constexpr TFlags ChunkedWrite = 0x00000400;     // write 32-byte pieces, 10 ms apart
constexpr TFlags StopOnQuestion = 0x00000800;   // stop reading on a first byte '?'
constexpr TFlags StopOnCR = 0x00001000;         // stop reading on a CR
constexpr TFlags ModbusFrame = 0x00002000;      // the reply is a MODBUS RTU frame
constexpr TFlags LongTimeout = 0x00004000;      // slow replies; an empty read ends the exchange
constexpr TFlags WaitFullTimeout = 0x00008000;  // only length or deadline end the reading
constexpr TFlags NoWait = 0x00010000;           // try the port lock for 2 ms only
constexpr TFlags NoRetry = 0x00020000;          // P: no retry
constexpr TFlags Silent = 0x00040000;           // P: no error log, no validation exception
constexpr TFlags TolerateMiss = 0x00080000;     // P: one missed answer is tolerated
constexpr TFlags RestoreRate = 0x00100000;      // after sending, return to the saved rate
constexpr TFlags Rate38400 = 0x00200000;        // after sending, switch to 38400 Bd
constexpr TFlags Rate76800 = 0x00400000;
constexpr TFlags Rate115200 = 0x00800000;
constexpr TFlags Rate230400 = 0x01000000;
constexpr TFlags Rate460800 = 0x02000000;
constexpr TFlags ValidateProduct = 0x04000000;  // P: check the product number in the reply
constexpr TFlags ClaimLastObject = 0x08000000;  // record the caller as the port's last user
constexpr TFlags NoTrim = 0x10000000;           // P: keep the reply untrimmed
constexpr TFlags LengthPrefixed = 0x20000000;   // P: reply framed by a length byte and a CRC
}  // namespace cf

// The rate switches in the order their bits are tested; the index is the
// turbo rate index of a connection. Rate 0 stands for "back to the saved
// rate".
struct TRateSwitch {
  TFlags flag;
  uint32_t rate;
};
inline constexpr std::array<TRateSwitch, 6> kRateSwitches = {{
    {cf::Rate76800, 76800},
    {cf::Rate38400, 38400},
    {cf::RestoreRate, 0},
    {cf::Rate115200, 115200},
    {cf::Rate230400, 230400},
    {cf::Rate460800, 460800},
}};

constexpr TFlags kRateSwitchMask =
    cf::RestoreRate | cf::Rate38400 | cf::Rate76800 | cf::Rate115200 | cf::Rate230400 | cf::Rate460800;

}  // namespace tarvio::link
