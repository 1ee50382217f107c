// Identifiers of the language texts (the language file's index), by name.
// Every library names the texts it shows here, in one table, so that a text
// is found by its name and no number is written twice.
#pragma once

#include <cstdint>

namespace tarvio::core::text {

// Program-wide texts, taken when the language is set.
constexpr uint32_t Yes = 0x1000000;
constexpr uint32_t No = 0x1000001;
constexpr uint32_t CaptionInformation = 0x1000002;
constexpr uint32_t CaptionWarning = 0x1000003;
constexpr uint32_t CaptionError = 0x1000004;
constexpr uint32_t CaptionQuestion = 0x1000005;
constexpr uint32_t Ok = 0x1000006;
constexpr uint32_t Save = 0x1000007;
constexpr uint32_t Close = 0x1000008;
constexpr uint32_t Cancel = 0x1000009;

// The wait window: default message, the waiting line, the Esc hint.
constexpr uint32_t WaitMessage = 0x1050000;
constexpr uint32_t WaitLine = 0x1050001;
constexpr uint32_t WaitStopHint = 0x1050002;

// Shown when the update finisher cannot be started at shutdown.
constexpr uint32_t FinisherFailed = 0x108000C;

// The application title ("Tarvio").
constexpr uint32_t AppTitle = 0x2000000;

// The instrument link (append-only: language files refer to these numbers).
constexpr uint32_t NotHexadecimal = 0x1080200;
constexpr uint32_t DeviceTestFailed = 0x1080201;
constexpr uint32_t PortFailed = 0x1080202;
constexpr uint32_t PreFunctionFailed = 0x1080203;
constexpr uint32_t PostFunctionFailed = 0x1080204;
constexpr uint32_t WorkAreaScattered = 0x1080206;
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

}  // namespace tarvio::core::text
