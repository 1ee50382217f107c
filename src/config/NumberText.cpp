/*
 * Turns doubles into display or file text and reads them back. Both directions work with '.'
 * internally and swap in the caller's decimal separator, after formatting or before parsing.
 */
#include "config/NumberText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/Text.h"

namespace tarvio::config {

std::string NumberText(double value, char decimalSeparator, int precision) {
  // Example: 0.1234567 rounds to 0.12346; "%.6f" then gives "0.123460", and stripping the trailing
  // zeros leaves "0.12346".
  if (std::isfinite(value) && std::fabs(value) < 1e15) value = std::round(value * 1e5) / 1e5;
  if (value == 0) value = 0;  // no "-0" for values that round to zero
  char buf[64];
  // Infinities and NaN also take the "%g" branch, because only finite values below 1 in magnitude
  // are formatted with "%f".
  if (!std::isfinite(value) || std::fabs(value) >= 1) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, value);
  } else {
    std::snprintf(buf, sizeof buf, "%.*f", precision, value);
    std::string s = buf;
    if (s.find('.') != std::string::npos) {
      while (!s.empty() && s.back() == '0') s.pop_back();
      if (!s.empty() && s.back() == '.') s.pop_back();
    }
    if (s == "-0") s = "0";
    std::snprintf(buf, sizeof buf, "%s", s.c_str());
  }
  std::string out = buf;
  if (decimalSeparator != '.')
    for (char& c : out)
      if (c == '.') c = decimalSeparator;
  return out;
}

std::optional<double> ParseNumber(std::string_view text, char decimalSeparator) {
  std::string s = core::Trimmed(text);
  if (s.empty()) return std::nullopt;
  for (char& c : s) {
    if (c == decimalSeparator) c = '.';
    else if (c == '.' && decimalSeparator != '.') return std::nullopt;
    else if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'e' || c == 'E')) return std::nullopt;
  }
  // strtod follows the C locale, which the program keeps: '.' is the point.
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace tarvio::config
