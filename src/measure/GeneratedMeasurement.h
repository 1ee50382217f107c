#pragma once
// A generated test recording as a measurement of its own: the samples go
// into a new recorder without session (filled by import) of a new
// measurement that holds imported data, ready to be shown.
#include <memory>
#include <string>

#include "measure/Generator.h"

namespace tarvio::measure {

class TMsrManager;
class TMeasurement;
class TValueMeter;
struct TMsrEnvironment;

// The recorder alone, its recording written: touches no manager, so it
// may run on a worker thread. Null (why in error) when the options are
// wrong or the recording cannot be written.
std::unique_ptr<TValueMeter> GenerateRecorder(const TMsrEnvironment& env, const TGeneratorOptions& options,
                                              std::string& error);
// Puts a generated recorder into a new measurement of imported data.
TMeasurement& AddGeneratedMeasurement(TMsrManager& manager, std::unique_ptr<TValueMeter> recorder);
// The new measurement, or null (why in error) when the options are wrong
// or the recording cannot be written (nothing is then added).
TMeasurement* AddGeneratedMeasurement(TMsrManager& manager, const TGeneratorOptions& options, std::string& error);

}  // namespace tarvio::measure
