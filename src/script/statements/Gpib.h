// GPIB devices in scripts: CONNECTGPIB, and the part of DISCONNECT,
// SENDCOMMAND and RECEIVE that talks to a GPIB device.
#pragma once

#include <cstdint>
#include <string>

#include "script/Statement.h"

namespace tarvio::script::statements {

// CONNECTGPIB (Address, Workstation): a new device, opened, in the variable.
void ConnectGpib(TCall& call);
// The command written, then the device polled for its answer every 50 ms
// for up to timeoutMs: the answer, empty when none came.
std::string GpibSendCommand(TCall& call, TScriptObject& device, const std::string& command, int32_t timeoutMs);
// RECEIVE (Timeout): an empty write, then polled as SENDCOMMAND.
void GpibReceive(TCall& call, TScriptObject& device);
// Our additions, on a GPIB device only: DEVICECLEAR; SERIALPOLL, the
// status byte; SETTERMINATION (ReadChar default 10, -1 for EOI only;
// SendEnd default 1: 0 no EOI, 1 NL with EOI, 2 EOI with the last byte).
void DeviceClear(TCall& call);
void SerialPoll(TCall& call);
void SetTermination(TCall& call);

}  // namespace tarvio::script::statements
