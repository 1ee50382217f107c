// The language texts of the instrument link, by name. The numbers are the
// language file's text ids (append-only: language files refer to them).
#pragma once

#include <cstdint>

namespace tarvio::link::text {

constexpr uint32_t NotHexadecimal = 0x1080200;
constexpr uint32_t DeviceTestFailed = 0x1080201;
constexpr uint32_t PortFailed = 0x1080202;
constexpr uint32_t PreFunctionFailed = 0x1080203;
constexpr uint32_t PostFunctionFailed = 0x1080204;
constexpr uint32_t TurboBlockFailed = 0x1080207;
constexpr uint32_t OffsetOutOfRange = 0x108020B;
constexpr uint32_t OffsetOutOfRangeAgain = 0x108020D;
constexpr uint32_t KeepWaitingAfterRestart = 0x108020E;
constexpr uint32_t ValidatedIdFailed = 0x108020F;
constexpr uint32_t UnexpectedTextSuffix = 0x108000D;
constexpr uint32_t ReadingValidatedId = 0x1050301;
constexpr uint32_t StatusNames = 0x10C0000;  // + the status number
// The command console's window.
constexpr uint32_t ConsoleWindow = 0xB000000;
constexpr uint32_t ConsoleCommandLabel = 0xB000001;
constexpr uint32_t ConsoleSendButton = 0xB000002;
constexpr uint32_t ConsolePortLabel = 0xB000003;

}  // namespace tarvio::link::text
