/*
 * Formats and parses decimal numbers on their written digits, so that rounding does not suffer
 * from binary fractions. splitDecimal is the common gate: it accepts or rejects the text and hands
 * sign, integer digits and fraction digits to formatDecimal for output or to parseDecimal for a
 * double. formatWeight first turns its double into such text. parseInteger goes its own way
 * through from_chars.
 */
#include "util/WeightFormat.h"

#include "util/Utf8.h"

#include <charconv>
#include <climits>
#include <cmath>

namespace station {
namespace {

struct DecimalText {
    bool negative = false;
    std::string integer;
    std::string fraction;
};

std::optional<DecimalText> splitDecimal(std::string_view text)
{
    text = trimBlanks(text);
    DecimalText out;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        out.negative = text[i] == '-';
        ++i;
    }
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') out.integer.push_back(text[i++]);
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') out.fraction.push_back(text[i++]);
    }
    // Leftover characters or a lack of digits reject the text: "5." and ".5" pass, "." and "12t"
    // do not.
    if (i != text.size() || (out.integer.empty() && out.fraction.empty())) return std::nullopt;
    return out;
}

// Rounds the decimal digits to four places, half away from zero, and writes "0.####".
std::string formatDecimal(DecimalText number)
{
    bool roundUp = false;
    if (number.fraction.size() > 4) {
        roundUp = number.fraction[4] >= '5';
        number.fraction.resize(4);
    }
    // The carry runs over integer and fraction as one digit string. "9.99995" keeps 9999 and
    // rounds up: 99999 turns to 00000, a 1 goes in front, and cutting off four fraction digits
    // leaves 10 and 0000, written as "10".
    if (roundUp) {
        std::string digits = number.integer + number.fraction;
        int i = static_cast<int>(digits.size()) - 1;
        while (i >= 0 && digits[static_cast<std::size_t>(i)] == '9') digits[static_cast<std::size_t>(i--)] = '0';
        if (i >= 0) ++digits[static_cast<std::size_t>(i)];
        else digits.insert(digits.begin(), '1');
        number.integer = digits.substr(0, digits.size() - number.fraction.size());
        number.fraction = digits.substr(digits.size() - number.fraction.size());
    }
    while (!number.fraction.empty() && number.fraction.back() == '0') number.fraction.pop_back();
    const auto firstNonZero = number.integer.find_first_not_of('0');
    number.integer = firstNonZero == std::string::npos ? "0" : number.integer.substr(firstNonZero);

    std::string out;
    // A value that rounds to nothing loses its sign, so "-0.00001" gives "0" and not "-0".
    const bool zero = number.integer == "0" && number.fraction.empty();
    if (number.negative && !zero) out.push_back('-');
    out += number.integer;
    if (!number.fraction.empty()) out += "." + number.fraction;
    return out;
}

} // namespace

std::string formatWeight(double tonnes)
{
    if (!std::isfinite(tonnes)) return "0";
    // The shortest text that reads back as the same double is the decimal the value was
    // meant to be (1.00005 rather than 1.0000499999...), so rounding it is what people expect.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, tonnes, std::chars_format::fixed);
    if (result.ec != std::errc()) return "0";
    const auto number = splitDecimal(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
    return number ? formatDecimal(*number) : "0";
}

std::string formatWeightText(std::string_view text)
{
    const auto number = splitDecimal(text);
    return number ? formatDecimal(*number) : "0";
}

std::optional<double> parseDecimal(std::string_view text)
{
    const auto number = splitDecimal(text);
    if (!number) return std::nullopt;
    // Both sides of the point get a digit, so ".5" becomes "0.50" and "5." becomes "5.0"; the sign
    // is applied at the end.
    const std::string plain = (number->integer.empty() ? "0" : number->integer) + "." + number->fraction + "0";
    double value = 0;
    const auto result = std::from_chars(plain.data(), plain.data() + plain.size(), value);
    if (result.ec != std::errc() || !std::isfinite(value)) return std::nullopt;
    return number->negative ? -value : value;
}

double decimalOrZero(std::string_view text)
{
    return parseDecimal(text).value_or(0.0);
}

std::optional<int> parseInteger(std::string_view text)
{
    text = trimBlanks(text);
    // from_chars takes a minus but no plus, so a plus is stripped here; "+-5" must then be refused
    // by hand.
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    int value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // Stopping before the end means trailing characters, as in "12t"; overflow comes back as an
    // error.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace station
