/*
 * Registers the time-range and CSV options on a CLI11 command and turns their texts into the
 * export's options. AddCsvOptions binds the fields of a TCsvArgs while the command line is parsed.
 * After parsing, BuildCsvOptions checks the separator, converts the range through ParseRange and
 * copies the flags. The first bad value prints a message and makes it return false.
 */
#include "app/CsvArgs.h"

#include <iostream>
#include <tuple>

#include "measure/Recorder.h"

namespace tarvio::app {

void AddRangeOptions(CLI::App* cmd, TRangeArgs& r, const std::string& what) {
  cmd->add_option("--from", r.from, "Only " + what + " from this time on (yyyy-mm-dd hh:nn:ss.zzz, local time)");
  cmd->add_option("--to", r.to, "Only " + what + " up to this time");
}

void AddCsvOptions(CLI::App* cmd, TCsvArgs& c, const std::string& what) {
  cmd->add_option("--separator", c.separator, "Field separator: one character, or tab")->capture_default_str();
  cmd->add_flag("--quote", c.quote, "Put every field in double quotes");
  cmd->add_flag("--locale-decimal", c.localeDecimal, "Use the locale's decimal separator instead of \".\"");
  AddRangeOptions(cmd, c.range, what);
}

bool ParseRange(const TRangeArgs& r, double& from, double& to) {
  from = to = 0;
  // Both bounds go through the same steps; each tuple pairs the option's text, its day-count
  // output and the name used in the message. An empty text leaves its bound at 0, the open end.
  for (auto [text, out, name] : {std::tuple{&r.from, &from, "--from"}, std::tuple{&r.to, &to, "--to"}}) {
    if (text->empty()) continue;
    const auto t = measure::ParseTimeText(*text);
    if (!t) {
      std::cerr << "tarvio: " << name << " must be a time as yyyy-mm-dd[ hh:nn[:ss[.zzz]]] or a day count, not \""
                << *text << "\"\n";
      return false;
    }
    *out = *t;
  }
  // The order is checked only when both ends are set, since 0 means open: an open --from passes
  // with any --to. A time that parses to exactly 0 counts as open too.
  if (from != 0 && to != 0 && to < from) {
    std::cerr << "tarvio: --to is before --from\n";
    return false;
  }
  return true;
}

bool BuildCsvOptions(const TCsvArgs& c, measure::TCsvOptions& out) {
  // Either spelling gives a tab. Any other text must be exactly one character, and a quote or a
  // line end is refused, so "ab" and "\"" both fail here.
  if (c.separator == "tab" || c.separator == "\\t") {
    out.Separator = '\t';
  } else if (c.separator.size() == 1 && c.separator[0] != '"' && c.separator[0] != '\r' && c.separator[0] != '\n') {
    out.Separator = c.separator[0];
  } else {
    std::cerr << "tarvio: --separator must be one character other than a quote or a line end, or \"tab\"\n";
    return false;
  }
  // The range is parsed straight into out, so after a false return out may already hold the new
  // separator and part of the range.
  if (!ParseRange(c.range, out.From, out.To)) return false;
  out.Quote = c.quote;
  out.LocaleDecimal = c.localeDecimal;
  out.UseProgramTexts();
  return true;
}

}  // namespace tarvio::app
