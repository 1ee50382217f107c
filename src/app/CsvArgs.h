// The options the export commands share: a time range (--from, --to) and the
// CSV format (--separator, --quote, --locale-decimal).
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "measure/Export.h"

namespace tarvio::app {

struct TRangeArgs {
  std::string from, to;
};

struct TCsvArgs {
  std::string separator = ";";
  bool quote = false;
  bool localeDecimal = false;
  TRangeArgs range;
};

// what: "samples" or "rows", for the help texts.
void AddRangeOptions(CLI::App* cmd, TRangeArgs& r, const std::string& what);
void AddCsvOptions(CLI::App* cmd, TCsvArgs& c, const std::string& what);

// --from/--to as day counts (0 open); false after the message when one is
// not a time or the range is reversed.
bool ParseRange(const TRangeArgs& r, double& from, double& to);
// The export's options with the program's column labels; false after the
// message on a bad separator or range.
bool BuildCsvOptions(const TCsvArgs& c, measure::TCsvOptions& out);

}  // namespace tarvio::app
