// Result codes of the instrument link: 0 is success, 0x1000x the serial
// channel, 0x2000x the command protocol. Codes are returned, not raised.
#pragma once

#include <cstdint>
#include <string>

namespace tarvio::link {

enum class TCode : int32_t {
  Ok = 0,
  // Serial channel.
  OpenFailed = 0x10001,
  SetupFailed = 0x10002,
  GetStateFailed = 0x10003,
  SetStateFailed = 0x10004,
  SetTimeoutsFailed = 0x10005,
  OtherRate = 0x10006,
  OtherStopBits = 0x10007,
  OtherParity = 0x10008,
  RestoreNotOpen = 0x10009,
  NotOpen = 0x1000A,
  Busy = 0x1000B,
  WriteFailed = 0x1000C,
  ReadFailed = 0x1000D,
  // Command protocol.
  DeviceTestFailed = 0x20001,
  NoProvider = 0x20002,
  NoAnswer = 0x20003,
  LockFailed = 0x20004,
  SwitchFailed = 0x20005,
  ValueReadFailed = 0x20006,
  CommandError = 0x20007,
  InvalidResponse = 0x20008,
  ChecksumError = 0x20009,
  ValidatedIdFailed = 0x2000A,
  ValidityCheckFailed = 0x2000B,
  BlockReadFailed = 0x2000C,
  BlockReadFailed2 = 0x2000D,
  OffsetOutOfRange = 0x2000E,
  OffsetOutOfRange2 = 0x2000F,
};

constexpr int32_t ToInt(TCode code) { return static_cast<int32_t>(code); }

struct TCodeText {
  TCode code;
  const char* text;
};

// The texts logged and shown for the codes (spelling as the instruments'
// users have always seen it).
inline constexpr TCodeText kCodeTexts[] = {
    {TCode::OpenFailed, "Error openning comm port"},
    {TCode::SetupFailed, "SetupComm error"},
    {TCode::GetStateFailed, "GetCommState error"},
    {TCode::SetStateFailed, "SetCommState error"},
    {TCode::SetTimeoutsFailed, "SetCommTimeouts error"},
    {TCode::OtherRate, "Comm port is already open at different baud rate"},
    {TCode::OtherStopBits, "Comm port is already open with different stop-bits setting"},
    {TCode::OtherParity, "Comm port is already open with different parity setting"},
    {TCode::RestoreNotOpen, "RestoreRate failed - comm port not open yet"},
    {TCode::NotOpen, "Comm port not open"},
    {TCode::Busy, "Comm port is busy"},
    {TCode::WriteFailed, "WriteFile error"},
    {TCode::ReadFailed, "ReadFile error"},
    {TCode::DeviceTestFailed, "Device test failed"},
    {TCode::NoProvider, "No COMM provider"},
    {TCode::NoAnswer, "No answer from device"},
    {TCode::LockFailed, "Device locking failed"},
    {TCode::SwitchFailed, "Error switching the value"},
    {TCode::ValueReadFailed, "Error reading the value"},
    {TCode::CommandError, "Command error"},
    {TCode::InvalidResponse, "Invalid response"},
    {TCode::ChecksumError, "Checksum error"},
    {TCode::ValidatedIdFailed, "Validated identification failed"},
    {TCode::ValidityCheckFailed, "Validity check failed"},
};

// The text of a code of the tables; nullptr for other codes.
const char* FindCodeText(int32_t code);
// The text of a code; other codes give "Communication error (" + decimal
// code + ")".
std::string ErrorText(int32_t code);
inline std::string ErrorText(TCode code) { return ErrorText(ToInt(code)); }

}  // namespace tarvio::link
