/*
 * These functions turn command-line channel definitions into tap channels and print each value the
 * channels pick out of the tapped line. PrintTapValues registers the channels with a capture over
 * the link's tap, then polls ReadTap every 20 ms and lets the capture call back once per value
 * found. It keeps going until the stop flag is set, the duration runs out or the link reports an
 * error, then prints per-channel counts.
 */
#include "app/TapChannels.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "app/Commands.h"
#include "core/Sleep.h"

namespace tarvio::app {

namespace {

constexpr uint32_t kPollMs = 20;

// The time of day of a day count, "hh:nn:ss.zzz".
std::string TimeOfDay(double days) {
  // Only the fraction of the day counts: 1.5 days gives 0.5 × 86400000 = 43200000 ms, which prints
  // as 12:00:00.000.
  const double ms = std::round((days - std::floor(days)) * 86400000.0);
  const auto total = static_cast<long long>(ms);
  char text[48];
  // The modulo 24 makes a fraction that rounds up to a full day print as 00:00:00.000.
  std::snprintf(text, sizeof text, "%.2lld:%.2lld:%.2lld.%.3lld", total / 3600000 % 24, total / 60000 % 60,
                total / 1000 % 60, total % 1000);
  return text;
}

}  // namespace

bool ParseTapChannelsOrPrint(const std::vector<std::string>& texts, std::vector<measure::TTapChannel>& channels) {
  for (const auto& text : texts) {
    measure::TTapChannel channel;
    std::string error;
    // Parsing stops at the first bad text; channels parsed before it stay in the vector.
    if (!measure::ParseTapChannelText(text, channel, error)) {
      std::cerr << "tarvio: --channel " << error << "\n";
      return false;
    }
    channels.push_back(std::move(channel));
  }
  return true;
}

int PrintTapValues(link::TQXComm& comm, const std::vector<measure::TTapChannel>& channels, double duration,
                   const std::atomic<bool>& stop) {
  measure::TTapCapture capture(comm.Tap());
  for (const auto& c : channels) capture.AddChannel(c);
  const auto start = std::chrono::steady_clock::now();
  int rc = kExitOk;
  // A duration of 0 or less runs until stop is set.
  while (!stop && (duration <= 0 || std::chrono::steady_clock::now() - start < std::chrono::duration<double>(duration))) {
    const int32_t code = comm.ReadTap();
    // Busy is not treated as an error; capture.Pass still runs and polling goes on.
    if (code != 0 && code != link::ToInt(link::TCode::Busy)) {
      std::cerr << "tarvio: " << link::ErrorText(code) << "\n";
      rc = kExitFailed;
      break;
    }
    capture.Pass([&](size_t channel, const measure::TTapValue& v) {
      // The value with its decimals, then the text it came from.
      char value[64] = "error";
      // A value that is not valid keeps the text "error".
      if (v.record.State == measure::state::kValid)
        std::snprintf(value, sizeof value, "%.*f", v.decimals, static_cast<double>(v.record.Value));
      std::printf("%s  %s  %s  (%s)\n", TimeOfDay(v.record.Time).c_str(), channels[channel].Name.c_str(), value,
                  measure::EscapeText(v.text).c_str());
    });
    std::fflush(stdout);
    core::SleepMs(kPollMs);
  }
  for (size_t i = 0; i < capture.Channels(); ++i) {
    const auto& p = capture.Parser(i);
    // A value counts only when it parsed and converted, so conversion errors are subtracted from
    // the parsed total.
    std::cerr << channels[i].Name << ": " << p.Parsed() - p.ConversionErrors() << " values, " << p.ParseErrors()
              << " parse errors\n";
  }
  if (capture.DroppedBytes())
    std::cerr << "tarvio: " << capture.DroppedBytes() << " bytes dropped unsearched to keep the capture short\n";
  return rc;
}

}  // namespace tarvio::app
