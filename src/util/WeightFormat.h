#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace station {

// Weights shown as "0.####": at least one integer digit, up to four decimals, no trailing
// zeros; the fourth decimal is rounded half away from zero. 35.78 -> "35.78", 0 -> "0".
std::string formatWeight(double tonnes);

// The same for a weight held as text (as orders and the scale carry them); the decimal
// text is rounded as written, so "2.00005" gives "2.0001". Unparsable text gives "0".
std::string formatWeightText(std::string_view text);

// A plain decimal number after trimming blanks: optional sign, digits, optional '.' and
// digits. Anything else (exponents, units, hex, empty text) is nullopt.
std::optional<double> parseDecimal(std::string_view text);

// Tolerant conversion used wherever the station computes with a weight: unparsable is 0.
double decimalOrZero(std::string_view text);

// A plain integer after trimming blanks (optional sign, digits, in int range), else nullopt.
std::optional<int> parseInteger(std::string_view text);

} // namespace station
