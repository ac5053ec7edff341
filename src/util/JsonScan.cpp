/*
 * Checks a JSON text against the grammar and the limits in one pass and picks out one member of
 * the outermost object. Scanner moves a position over the text and checks one token at a time;
 * scanJson drives it and keeps the open brackets on its own stack instead of recursing. The two
 * functions at the end turn accepted tokens into values. The scan uses them too: jsonNumberValue
 * to find overflowing numbers, decodeJsonString to compare member names that contain escapes.
 */
#include "util/JsonScan.h"

#include "util/Utf8.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

namespace station {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits of a \u escape at `at` (just after the "u").
int escapeUnit(std::string_view text, std::size_t at)
{
    // The position is compared first, since the unsigned subtraction would wrap for one past the
    // end.
    if (at > text.size() || text.size() - at < 4) return -1;
    int unit = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int digit = hexDigit(text[at + k]);
        if (digit < 0) return -1;
        // "00e9" gives 0, 0, 14 and then 14 * 16 + 9 = 233.
        unit = unit * 16 + digit;
    }
    return unit;
}

// A position in the text with one check per kind of token. After a failed string() or number() the
// position may be in the middle of the token, so the scan has to end there.
class Scanner {
public:
    explicit Scanner(std::string_view text) : m_text(text) {}

    std::size_t pos() const { return m_pos; }
    // The NUL the library takes for the end of the text, or the end itself.
    char peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }
    // May step past the end; peek() then still gives NUL.
    void advance() { ++m_pos; }

    bool byteOrderMark()
    {
        if (peek() != '\xEF') return true;
        if (m_text.substr(0, 3) != "\xEF\xBB\xBF") return false;
        m_pos = 3;
        return true;
    }

    void blanks()
    {
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++m_pos;
        }
    }

    // At the opening quote.
    bool string()
    {
        for (++m_pos; m_pos < m_text.size();) {
            const auto c = static_cast<unsigned char>(m_text[m_pos]);
            if (c == '"') {
                ++m_pos;
                return true;
            }
            // Control characters, line breaks and NUL among them, are allowed in a string only as
            // escapes.
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!escape()) return false;
            } else if (c < 0x80) {
                ++m_pos;
            } else {
                const auto character = decodeUtf8(m_text, m_pos);
                if (!character) return false;
                m_pos += character->length;
            }
        }
        return false;
    }

    // At '-' or a digit.
    bool number()
    {
        const std::size_t start = m_pos;
        if (peek() == '-') ++m_pos;
        // A leading zero stands alone: in "01" the number ends after the 0, and the caller fails
        // on the 1.
        if (peek() == '0') {
            ++m_pos;
        } else if (isDigit(peek())) {
            while (isDigit(peek())) ++m_pos;
        } else {
            return false;
        }
        // Decided before the fraction and exponent are read, while the position is still just
        // after the integer digits.
        const bool integral = peek() != '.' && peek() != 'e' && peek() != 'E';
        if (peek() == '.') {
            ++m_pos;
            if (!isDigit(peek())) return false;
            while (isDigit(peek())) ++m_pos;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_pos;
            if (peek() == '+' || peek() == '-') ++m_pos;
            if (!isDigit(peek())) return false;
            while (isDigit(peek())) ++m_pos;
        }
        // An integer of up to 308 digits stays below the largest double; longer ones are read
        // as doubles, like integers beyond 64 bits.
        const std::string_view text = m_text.substr(start, m_pos - start);
        if (integral && text.size() - (text[0] == '-' ? 1 : 0) <= 308) return true;
        return std::isfinite(jsonNumberValue(text));
    }

    bool literal(std::string_view word)
    {
        // A mismatch leaves the position unchanged, so the caller can try one word after another.
        if (m_text.substr(m_pos, word.size()) != word) return false;
        m_pos += word.size();
        return true;
    }

private:
    // At the backslash.
    bool escape()
    {
        ++m_pos;
        const char kind = peek();
        if (kind != 'u') {
            ++m_pos;
            return kind == '"' || kind == '\\' || kind == '/' || kind == 'b' || kind == 'f' || kind == 'n'
                || kind == 'r' || kind == 't';
        }
        const int unit = escapeUnit(m_text, m_pos + 1);
        // A low surrogate is refused here because it may only follow a high one.
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
        // Skips the "u" and four digits; the second half of a pair below takes 6 with its
        // backslash.
        m_pos += 5;
        if (unit < 0xD800 || unit > 0xDBFF) return true;
        if (m_text.substr(m_pos, 2) != "\\u") return false;
        const int low = escapeUnit(m_text, m_pos + 2);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        m_pos += 6;
        return true;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

} // namespace

JsonScan scanJson(std::string_view text, const JsonLimits& limits, std::string_view memberName)
{
    // The verdict starts as NotJson, so a plain return reports a fault. A member may already be
    // set by then, as in {"a":1,}, so the verdict has to be looked at first.
    JsonScan scan;
    const auto over = [&scan] {
        scan.verdict = JsonVerdict::OverLimits;
        return scan;
    };
    Scanner in(text);
    if (!in.byteOrderMark()) return scan;

    std::vector<char> open; // '{' or '[' of each container the scan is in
    std::size_t values = 0;
    bool memberWanted = false; // the outermost object's member being read has the name asked for
    std::size_t memberStart = 0;

    // Reads a member name and its colon; at the opening quote after blanks.
    const auto memberNameAndColon = [&] {
        in.blanks();
        if (in.peek() != '"') return false;
        const std::size_t start = in.pos();
        if (!in.string()) return false;
        // Only names directly in the outermost object change memberWanted, so it keeps its value
        // while nested members are read.
        if (open.size() == 1 && !memberName.empty()) {
            const std::string_view quoted = text.substr(start, in.pos() - start);
            memberWanted = quoted.find('\\') == std::string_view::npos
                             ? quoted.substr(1, quoted.size() - 2) == memberName
                             : decodeJsonString(quoted) == memberName;
        }
        in.blanks();
        if (in.peek() != ':') return false;
        in.advance();
        return true;
    };

    for (;;) {
        // A value.
        in.blanks();
        // {"a":[1,2]} counts 4 values: the object, the array and two numbers. With a limit of 3
        // the scan stops at the 2.
        if (++values > limits.values) return over();
        if (open.size() == 1) memberStart = in.pos();
        const char c = in.peek();
        bool done = true;
        if (c == '{' || c == '[') {
            if (open.size() >= limits.nesting) return over();
            if (open.empty()) scan.object = c == '{';
            open.push_back(c);
            in.advance();
            in.blanks();
            // An empty container is closed here, because the next round demands a value. That is
            // also why "[1,]" fails.
            if (in.peek() == (c == '{' ? '}' : ']')) {
                in.advance();
                open.pop_back();
            } else {
                if (c == '{' && !memberNameAndColon()) return scan;
                done = false;
            }
        } else if (c == '"') {
            if (!in.string()) return scan;
        } else if (c == '-' || isDigit(c)) {
            if (!in.number()) return scan;
        } else if (!(in.literal("true") || in.literal("false") || in.literal("null"))) {
            return scan;
        }
        if (!done) continue;

        // After a value: close what it completes, then on to the next one or the end.
        for (;;) {
            // Taken before the blanks, so none trail the member. In {"a":[1]} depth 1 is reached
            // again only after the "]", which gives "[1]". A later member of the same name
            // overwrites it.
            if (open.size() == 1 && memberWanted) scan.member = text.substr(memberStart, in.pos() - memberStart);
            in.blanks();
            if (open.empty()) {
                if (in.peek() == '\0') scan.verdict = JsonVerdict::Valid;
                return scan;
            }
            const char next = in.peek();
            in.advance();
            if (next == ',') {
                if (open.back() == '{' && !memberNameAndColon()) return scan;
                break;
            }
            if (next != (open.back() == '{' ? '}' : ']')) return scan;
            // The closed container is itself a finished value, so the loop goes round again for
            // its parent.
            open.pop_back();
        }
    }
}

// Expects a number that follows the JSON grammar; an empty one would break the reads of its first
// character.
double jsonNumberValue(std::string_view number)
{
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // from_chars leaves the value untouched when out of range, so the result has to be worked out
    // below.
    if (error != std::errc::result_out_of_range) return value;
    // Out of range one way or the other: the place of the first significant digit against
    // the point, moved by the exponent, tells overflow from underflow.
    long long exponent = 0;
    std::size_t i = number[0] == '-' ? 1 : 0;
    bool significant = false;
    bool afterPoint = false;
    for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
        if (number[i] == '.') {
            afterPoint = true;
        } else if (!significant) {
            significant = number[i] != '0';
            // Digits before the point count up and zeros after it count down: "123e400" gives 3 +
            // 400 = 403, so infinity; "0.001e-400" gives -2 - 400 = -402, so zero.
            if (significant && !afterPoint) ++exponent;
            if (!significant && afterPoint) --exponent;
        } else if (!afterPoint) {
            ++exponent;
        }
    }
    if (i + 1 < number.size()) {
        std::size_t k = i + 1;
        const bool negative = number[k] == '-';
        if (number[k] == '+' || number[k] == '-') ++k;
        long long explicitExponent = 0;
        // Stopping at a billion keeps a very long exponent from overflowing the integer.
        for (; k < number.size() && explicitExponent < 1'000'000'000; ++k)
            explicitExponent = explicitExponent * 10 + (number[k] - '0');
        exponent += negative ? -explicitExponent : explicitExponent;
    }
    const double magnitude = exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return number[0] == '-' ? -magnitude : magnitude;
}

// Meant for strings that scanJson accepted: the hex digits of an escape are not checked again
// here.
std::string decodeJsonString(std::string_view quoted)
{
    std::string out;
    if (quoted.size() < 2) return out;
    const std::string_view inner = quoted.substr(1, quoted.size() - 2);
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] != '\\' || i + 1 >= inner.size()) {
            out += inner[i];
            continue;
        }
        const char kind = inner[++i];
        switch (kind) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            char32_t cp = static_cast<char32_t>(escapeUnit(inner, i + 1));
            // Moves to the last hex digit; the loop's own step goes past it.
            i += 4;
            if (cp >= 0xD800 && cp <= 0xDBFF && inner.substr(i + 1, 2) == "\\u") {
                const int low = escapeUnit(inner, i + 3);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
                    i += 6;
                }
            }
            appendUtf8(out, cp);
            break;
        }
        // Quote, backslash and slash stand for themselves.
        default: out += kind; break;
        }
    }
    return out;
}

} // namespace station
