#pragma once
// A generated test recording as a measurement of its own: the samples go
// into a new recorder without session (filled by import) of a new
// measurement that holds imported data, ready to be shown.
#include <string>

#include "measure/Generator.h"

namespace measure {

class TMsrManager;
class TMeasurement;

// The new measurement, or null (why in error) when the options are wrong
// or the recording cannot be written (nothing is then added).
TMeasurement* AddGeneratedMeasurement(TMsrManager& manager, const TGeneratorOptions& options, std::string& error);

}  // namespace measure
