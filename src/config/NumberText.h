// The one rule that turns numbers into text: files use '.', the screen the
// user's decimal separator.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvio::config {

inline constexpr int kNumberPrecision = 6;

// Rounded to 5 decimal places; a magnitude of at least 1 is written with
// "%.*g", a smaller one with "%.*f" and its trailing zeros and point removed.
std::string NumberText(double value, char decimalSeparator = '.', int precision = kNumberPrecision);
// Reads a number written with the given separator (blanks around it
// allowed); empty optional on anything else.
std::optional<double> ParseNumber(std::string_view text, char decimalSeparator = '.');

}  // namespace tarvio::config
