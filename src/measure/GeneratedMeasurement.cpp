#include "measure/GeneratedMeasurement.h"

#include <memory>

#include "measure/Measurement.h"

namespace measure {

TMeasurement* AddGeneratedMeasurement(TMsrManager& manager, const TGeneratorOptions& options, std::string& error) {
  error = CheckGeneratorOptions(options);
  if (!error.empty()) return nullptr;
  const auto samples = GenerateSamples(options);
  auto meter = std::make_unique<TValueMeter>("", TMeterState::Rtc, "", manager.Environment());
  if (!meter->ImportSamples(samples, false, kImportSetRange)) {
    error = meter->Error().empty() ? "the recording cannot be written" : meter->Error();
    return nullptr;
  }
  TMeasurement& m = manager.AddMeasurement(TMsrState::Rtc);
  m.AddMeter(std::move(meter), nullptr);
  return &m;
}

}  // namespace measure
