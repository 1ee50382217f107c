/*
 * Builds a measurement from generated samples. GenerateRecorder checks the options, generates the
 * samples, imports them into a new recorder without session and gives it a caption.
 * AddGeneratedMeasurement adds a new measurement to the manager and hands the recorder over to it.
 * The form that takes options does both steps, and adds nothing when generation fails.
 */
#include "measure/GeneratedMeasurement.h"

#include <memory>

#include "measure/Measurement.h"

namespace tarvio::measure {

std::unique_ptr<TValueMeter> GenerateRecorder(const TMsrEnvironment& env, const TGeneratorOptions& options,
                                              std::string& error) {
  error = CheckGeneratorOptions(options);
  if (!error.empty()) return nullptr;
  const auto samples = GenerateSamples(options);
  auto meter = std::make_unique<TValueMeter>("", TMeterState::Rtc, "", env);
  if (!meter->ImportSamples(samples, false, kImportSetRange)) {
    // A generic text is used when the meter reports no error of its own.
    error = meter->Error().empty() ? "the recording cannot be written" : meter->Error();
    return nullptr;
  }
  // Without session and value the recorder has no caption of its own: the
  // legend and the table's heading name the curve and the file.
  static const char* const kCurves[] = {"sine", "random", "constant"};
  // The curve's enum value indexes kCurves, so the array must keep TCurve's order. Random gives
  // "Generated random (" plus the file name and ")".
  meter->Caption = std::string("Generated ") + kCurves[static_cast<int>(options.Curve)] + " (" + meter->FileName() + ")";
  return meter;
}

TMeasurement& AddGeneratedMeasurement(TMsrManager& manager, std::unique_ptr<TValueMeter> recorder) {
  TMeasurement& m = manager.AddMeasurement(TMsrState::Rtc);
  m.AddMeter(std::move(recorder), nullptr);
  return m;
}

TMeasurement* AddGeneratedMeasurement(TMsrManager& manager, const TGeneratorOptions& options, std::string& error) {
  auto recorder = GenerateRecorder(manager.Environment(), options, error);
  return recorder ? &AddGeneratedMeasurement(manager, std::move(recorder)) : nullptr;
}

}  // namespace tarvio::measure
