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

}  // namespace tarvio::core::text
