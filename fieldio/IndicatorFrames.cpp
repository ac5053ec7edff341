#include "IndicatorFrames.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace station::fieldio {

namespace {

constexpr unsigned char kStx = 0x02;
constexpr unsigned char kEtx = 0x03;
constexpr unsigned char kCr = 0x0D;
constexpr unsigned char kLf = 0x0A;

double unitToKg(std::string_view unit)
{
    if (unit == "kg") return 1.0;
    if (unit == "t") return 1000.0;
    if (unit == "g") return 0.001;
    if (unit == "lb") return 0.45359237;
    return 0.0;
}

bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// Digits that may have leading blanks, as indicators pad their fields; at least one digit.
std::optional<long long> paddedDigits(std::string_view field, bool allowAllBlank)
{
    long long value = 0;
    bool seenDigit = false;
    for (unsigned char c : field) {
        if (c == ' ' && !seenDigit) continue;
        if (!isDigit(c)) return std::nullopt;
        seenDigit = true;
        value = value * 10 + (c - '0');
    }
    if (!seenDigit && !allowAllBlank) return std::nullopt;
    return value;
}

// ---- stx18 ------------------------------------------------------------------------------
//
//  byte  0      STX (0x02)
//  byte  1      status A  bits 0-2 decimal point: 0 = ×100, 1 = ×10, 2 = ×1, 3 = 0.1,
//                         4 = 0.01, 5 = 0.001, 6 = 0.0001, 7 = 0.00001 of the digits' value;
//                         bits 3-4 display increment (not used); bit 5 always 1
//  byte  2      status B  bit 0 net, bit 1 negative, bit 2 over or under range, bit 3 motion,
//                         bit 4 kilograms (0: pounds), bit 5 always 1, bit 6 not zeroed since
//                         power-up (not used)
//  byte  3      status C  bits 0-2 unit: 0 as status B says, 1 grams, 2 tonnes (others are
//                         refused); bit 3 print request, bit 4 expanded (not used); bit 5 always 1
//  bytes 4-9    weight, six ASCII digits, leading zeros may be blanks, no decimal point
//  bytes 10-15  tare, six ASCII digits or blanks
//  byte 16      CR
//  byte 17      optional checksum: two's complement of the sum of bytes 0-16, seven bits, so
//               that all 18 bytes add up to 0 modulo 128
//
// Every byte is seven-bit. Whether checksums come is learnt from the line: a byte right after
// CR that is not STX must be a checksum that verifies; once a line has shown that it sends no
// checksum, a frame is taken at its CR without waiting for the next byte.
class Stx18Parser final : public FrameParser {
public:
    FrameFormat format() const override { return FrameFormat::Stx18; }

    void reset() override
    {
        m_frame.clear();
        m_awaitingChecksum = false;
        m_justEnded = false;
        m_checksums = Checksums::Unknown;
    }

    void breakFrame() override
    {
        if (!m_frame.empty() || m_awaitingChecksum) {
            ++m_counters.badFrames;
        } else {
            ++m_counters.noiseBytes;
            // As any byte right after a frame taken at its CR: it may have been a checksum.
            if (m_justEnded) m_checksums = Checksums::Unknown;
        }
        m_frame.clear();
        m_awaitingChecksum = false;
        m_justEnded = false;
    }

    void feed(std::string_view bytes, std::vector<IndicatorReading>& out) override
    {
        for (unsigned char c : bytes) take(c, out);
    }

private:
    static constexpr std::size_t kBodySize = 17;
    enum class Checksums { Unknown, Yes, No };

    void take(unsigned char c, std::vector<IndicatorReading>& out)
    {
        const bool justEnded = m_justEnded;
        m_justEnded = false;
        if (m_awaitingChecksum) {
            m_awaitingChecksum = false;
            const bool verifies = checksumOk(c);
            if (c == kStx && !(m_checksums == Checksums::Yes && verifies)) {
                // The next frame began right after CR: this one came without a checksum.
                if (m_checksums == Checksums::Yes) {
                    ++m_counters.badFrames;
                    m_checksums = Checksums::Unknown;
                } else {
                    m_checksums = Checksums::No;
                    decode(out);
                }
                m_frame.assign(1, static_cast<char>(kStx));
                return;
            }
            if (verifies) {
                m_checksums = Checksums::Yes;
                decode(out);
            } else {
                ++m_counters.badFrames;
            }
            m_frame.clear();
            return;
        }
        if (m_frame.empty()) {
            if (c == kStx) {
                m_frame.push_back(static_cast<char>(c));
            } else {
                ++m_counters.noiseBytes;
                // A byte straight after a frame taken at its CR: the indicator may have begun
                // to send checksums; learn it again.
                if (justEnded) m_checksums = Checksums::Unknown;
            }
            return;
        }
        if (c == kStx) {
            // No status, digit or CR byte is ever STX: the frame before was cut.
            ++m_counters.badFrames;
            m_frame.assign(1, static_cast<char>(kStx));
            return;
        }
        m_frame.push_back(static_cast<char>(c));
        if (m_frame.size() < kBodySize) return;
        if (c != kCr) {
            ++m_counters.badFrames;
            m_frame.clear();
            return;
        }
        if (m_checksums == Checksums::No) {
            decode(out);
            m_frame.clear();
            m_justEnded = true;
        } else {
            m_awaitingChecksum = true;
        }
    }

    bool checksumOk(unsigned char checksum) const
    {
        unsigned sum = checksum;
        for (unsigned char b : m_frame) sum += b;
        return (sum & 0x7F) == 0 && checksum < 0x80;
    }

    void decode(std::vector<IndicatorReading>& out)
    {
        const auto* f = reinterpret_cast<const unsigned char*>(m_frame.data());
        for (std::size_t i = 1; i < kBodySize; ++i)
            if (f[i] & 0x80) return bad();
        const unsigned char a = f[1], b = f[2], c = f[3];
        if (!(a & 0x20) || !(b & 0x20) || !(c & 0x20)) return bad();
        const auto weight = paddedDigits(std::string_view(m_frame).substr(4, 6), false);
        const auto tare = paddedDigits(std::string_view(m_frame).substr(10, 6), true);
        if (!weight || !tare) return bad();

        IndicatorReading r;
        switch (c & 0x07) {
        case 0: r.unit = (b & 0x10) ? "kg" : "lb"; break;
        case 1: r.unit = "g"; break;
        case 2: r.unit = "t"; break;
        default: return bad();
        }
        static constexpr double kScale[8] = {100, 10, 1, 0.1, 0.01, 0.001, 0.0001, 0.00001};
        r.shown = static_cast<double>(*weight) * kScale[a & 0x07];
        if (b & 0x02) r.shown = -r.shown;
        r.net = b & 0x01;
        r.overload = b & 0x04;
        r.motion = b & 0x08;
        r.kg = r.shown * unitToKg(r.unit);
        ++m_counters.goodFrames;
        out.push_back(r);
    }

    void bad() { ++m_counters.badFrames; }

    std::string m_frame;
    bool m_awaitingChecksum = false;
    bool m_justEnded = false;
    Checksums m_checksums = Checksums::Unknown;
};

// ---- ascii ------------------------------------------------------------------------------
//
//  "ST,GS,+0012.340kg" CR LF
//   ST stable, US unstable (motion), OL over or under range;
//   GS gross, NT net;
//   the weight: optional sign, digits with at most one decimal point, blanks allowed around
//   the number; the unit kg, t, g or lb in either case.
// A line is what ends with LF (a CR before it is dropped). A line that does not read exactly
// like this is a bad frame; an empty line is noise; a line longer than kMaxLine is cut off
// and counted bad once its LF comes. An indicator pads its lines to one length: once
// FrameReader::kLockFrames good lines in a row had the same length, a line of another length
// is bad, since a byte lost on the wire can leave a line that still reads, as another weight.
class AsciiParser final : public FrameParser {
public:
    FrameFormat format() const override { return FrameFormat::Ascii; }

    void reset() override
    {
        m_line.clear();
        m_overlong = false;
        m_broken = false;
        relearn();
    }

    void breakFrame() override
    {
        // The damaged byte belongs to the line that ends at the next LF, however little of it
        // has come; it may have been that LF itself.
        if (!m_overlong) m_broken = true;
        m_line.clear();
    }

    bool relearn() override
    {
        const bool learnt = m_length.has_value();
        m_length.reset();
        m_sameLength = 0;
        return learnt;
    }

    void feed(std::string_view bytes, std::vector<IndicatorReading>& out) override
    {
        for (unsigned char c : bytes) {
            if (c != kLf) {
                if (m_overlong) continue;
                if (m_line.size() >= kMaxLine) {
                    m_overlong = true;
                    ++m_counters.badFrames;
                    m_line.clear();
                    continue;
                }
                m_line.push_back(static_cast<char>(c));
                continue;
            }
            if (m_overlong) {
                m_overlong = false;
                m_sameLength = 0;
                continue;
            }
            if (m_broken) {
                m_broken = false;
                m_sameLength = 0;
                ++m_counters.badFrames;
                m_line.clear();
                continue;
            }
            std::string_view line = m_line;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            const bool otherLength = m_length && line.size() != *m_length;
            const auto r = line.empty() || otherLength ? std::nullopt : parseLine(line);
            if (line.empty()) {
                m_counters.noiseBytes += m_line.size() + 1;
            } else if (r) {
                learnLength(line.size());
                ++m_counters.goodFrames;
                out.push_back(*r);
            } else {
                m_sameLength = 0;
                ++m_counters.badFrames;
            }
            m_line.clear();
        }
    }

private:
    static constexpr std::size_t kMaxLine = 48;

    void learnLength(std::size_t length)
    {
        if (m_length) return;
        m_sameLength = m_sameLength > 0 && length == m_lastLength ? m_sameLength + 1 : 1;
        m_lastLength = length;
        if (m_sameLength >= FrameReader::kLockFrames) m_length = length;
    }

    static std::optional<IndicatorReading> parseLine(std::string_view line)
    {
        const auto first = line.find(',');
        if (first == std::string_view::npos) return std::nullopt;
        const auto second = line.find(',', first + 1);
        if (second == std::string_view::npos) return std::nullopt;
        const auto status = line.substr(0, first);
        const auto kind = line.substr(first + 1, second - first - 1);
        std::string_view rest = line.substr(second + 1);

        IndicatorReading r;
        if (status == "ST") r.motion = false;
        else if (status == "US") r.motion = true;
        else if (status == "OL") r.overload = true;
        else return std::nullopt;
        if (kind == "GS") r.net = false;
        else if (kind == "NT") r.net = true;
        else return std::nullopt;

        // The unit: trailing letters.
        std::size_t unitStart = rest.size();
        while (unitStart > 0 && std::isalpha(static_cast<unsigned char>(rest[unitStart - 1]))) --unitStart;
        std::string unit;
        for (char c : rest.substr(unitStart)) unit.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (unitToKg(unit) == 0) return std::nullopt;
        r.unit = unit;
        rest = rest.substr(0, unitStart);

        const auto number = parseNumber(rest);
        if (!number) {
            // An overloaded indicator often sends dashes or blanks instead of digits.
            if (!r.overload) return std::nullopt;
            r.shown = 0;
        } else {
            r.shown = *number;
        }
        r.kg = r.shown * unitToKg(r.unit);
        return r;
    }

    static std::optional<double> parseNumber(std::string_view text)
    {
        std::size_t i = 0;
        auto skipBlanks = [&] {
            while (i < text.size() && text[i] == ' ') ++i;
        };
        skipBlanks();
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            negative = text[i] == '-';
            ++i;
        }
        skipBlanks();
        double value = 0;
        double fraction = 0.1;
        bool point = false;
        int digits = 0;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '.' && !point) {
                point = true;
            } else if (isDigit(static_cast<unsigned char>(c))) {
                ++digits;
                if (point) {
                    value += (c - '0') * fraction;
                    fraction /= 10;
                } else {
                    value = value * 10 + (c - '0');
                }
            } else {
                break;
            }
        }
        skipBlanks();
        if (digits == 0 || digits > 12 || i != text.size()) return std::nullopt;
        return negative ? -value : value;
    }

    std::string m_line;
    bool m_overlong = false;
    bool m_broken = false;                // a damaged byte came since the last LF
    std::optional<std::size_t> m_length;  // the learnt line length, without CR LF
    std::size_t m_lastLength = 0;
    int m_sameLength = 0;                 // good lines in a row of m_lastLength
};

// ---- stx12 ------------------------------------------------------------------------------
//
//  byte  0      STX (0x02)
//  byte  1      sign, '+' or '-'
//  bytes 2-7    weight, six ASCII digits
//  byte  8      number of decimals, '0' to '5'
//  bytes 9-10   XOR of bytes 1 to 8 as two hexadecimal characters, high nibble first
//  byte 11      ETX (0x03)
// No unit (the display's, from the configuration), no motion or range flags.
class Stx12Parser final : public FrameParser {
public:
    explicit Stx12Parser(DisplayUnit unit) : m_unit(unit) {}
    FrameFormat format() const override { return FrameFormat::Stx12; }

    void reset() override { m_frame.clear(); }

    void breakFrame() override
    {
        if (m_frame.empty()) ++m_counters.noiseBytes;
        else ++m_counters.badFrames;
        m_frame.clear();
    }

    void feed(std::string_view bytes, std::vector<IndicatorReading>& out) override
    {
        for (unsigned char c : bytes) {
            if (m_frame.empty()) {
                if (c == kStx) m_frame.push_back(static_cast<char>(c));
                else ++m_counters.noiseBytes;
                continue;
            }
            if (c == kStx) {
                ++m_counters.badFrames;
                m_frame.assign(1, static_cast<char>(kStx));
                continue;
            }
            m_frame.push_back(static_cast<char>(c));
            if (m_frame.size() < kSize) continue;
            if (auto r = decode()) {
                ++m_counters.goodFrames;
                out.push_back(*r);
            } else {
                ++m_counters.badFrames;
            }
            m_frame.clear();
        }
    }

private:
    static constexpr std::size_t kSize = 12;

    static int hexValue(unsigned char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }

    std::optional<IndicatorReading> decode() const
    {
        const auto* f = reinterpret_cast<const unsigned char*>(m_frame.data());
        if (f[11] != kEtx) return std::nullopt;
        if (f[1] != '+' && f[1] != '-') return std::nullopt;
        long long digits = 0;
        for (int i = 2; i < 8; ++i) {
            if (!isDigit(f[i])) return std::nullopt;
            digits = digits * 10 + (f[i] - '0');
        }
        if (f[8] < '0' || f[8] > '5') return std::nullopt;
        const int high = hexValue(f[9]), low = hexValue(f[10]);
        if (high < 0 || low < 0) return std::nullopt;
        unsigned char x = 0;
        for (int i = 1; i <= 8; ++i) x ^= f[i];
        if (x != high * 16 + low) return std::nullopt;

        IndicatorReading r;
        r.shown = static_cast<double>(digits) / std::pow(10.0, f[8] - '0');
        if (f[1] == '-') r.shown = -r.shown;
        r.unit = unitName(m_unit);
        r.kg = r.shown * unitToKg(r.unit);
        r.motionKnown = false;
        r.unitKnown = false;
        return r;
    }

    DisplayUnit m_unit;
    std::string m_frame;
};

// ---- eqrev, eqfwd -----------------------------------------------------------------------
//
//  byte  0      '='
//  bytes 1-8    the display text: a sign ('0' positive, '-' negative) and seven characters,
//               digits with at most one decimal point; eqfwd sends it in reading order
//               (=0003.000 is 3.000), eqrev backwards, lowest digit first (=000.3000)
// No terminator, no unit, no motion or range flags. A frame is complete when the next '='
// follows its eighth character, or when the line falls quiet after it: anything else there
// means bytes were lost or run together, and the digits may belong to two readings.
class EqParser final : public FrameParser {
public:
    EqParser(bool reversed, DisplayUnit unit) : m_reversed(reversed), m_unit(unit) {}
    FrameFormat format() const override { return m_reversed ? FrameFormat::EqRev : FrameFormat::EqFwd; }

    void reset() override
    {
        m_inFrame = false;
        m_body.clear();
    }

    void breakFrame() override
    {
        // Up to the next '=' nothing belongs to a frame: the damaged byte may have been the '='.
        if (m_inFrame) ++m_counters.badFrames;
        else ++m_counters.noiseBytes;
        reset();
    }

    void feed(std::string_view bytes, std::vector<IndicatorReading>& out) override
    {
        for (char c : bytes) {
            if (!m_inFrame) {
                if (c == '=') m_inFrame = true;
                else ++m_counters.noiseBytes;
                continue;
            }
            if (c == '=') {
                // The next frame begins: this one ends here, whole or cut.
                if (m_body.size() == kBody) complete(out);
                else ++m_counters.badFrames;
                m_body.clear();
                continue;
            }
            if (m_body.size() == kBody) {
                // A ninth character: run into whatever follows. What comes up to the next
                // '=' belongs to no frame.
                ++m_counters.badFrames;
                reset();
                continue;
            }
            m_body.push_back(c);
        }
    }

    void idle(std::vector<IndicatorReading>& out) override
    {
        if (m_inFrame && m_body.size() == kBody) {
            complete(out);
            reset();
        }
    }

private:
    static constexpr std::size_t kBody = 8;

    // The display text in reading order: sign, then seven digits with at most one point.
    static std::optional<double> displayValue(std::string_view text)
    {
        if (text[0] != '0' && text[0] != '-') return std::nullopt;
        double value = 0;
        int decimals = -1;
        for (std::size_t i = 1; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c == '.') {
                if (decimals >= 0) return std::nullopt;
                decimals = 0;
            } else if (isDigit(c)) {
                value = value * 10 + (c - '0');
                if (decimals >= 0) ++decimals;
            } else {
                return std::nullopt;
            }
        }
        if (decimals > 0) value /= std::pow(10.0, decimals);
        return text[0] == '-' ? -value : value;
    }

    void complete(std::vector<IndicatorReading>& out)
    {
        const std::string forward = m_body;
        const std::string backward(m_body.rbegin(), m_body.rend());
        const auto mine = displayValue(m_reversed ? backward : forward);
        if (!mine) {
            ++m_counters.badFrames;
            return;
        }
        IndicatorReading r;
        r.shown = *mine;
        r.unit = unitName(m_unit);
        r.kg = r.shown * unitToKg(r.unit);
        r.motionKnown = false;
        r.unitKnown = false;
        r.ambiguous = displayValue(m_reversed ? forward : backward).has_value();
        ++m_counters.goodFrames;
        out.push_back(r);
    }

    bool m_reversed;
    DisplayUnit m_unit;
    bool m_inFrame = false;
    std::string m_body; // the characters after '=', at most kBody
};

} // namespace

const char* formatName(FrameFormat format)
{
    switch (format) {
    case FrameFormat::Stx18: return "stx18";
    case FrameFormat::Ascii: return "ascii";
    case FrameFormat::Stx12: return "stx12";
    case FrameFormat::EqRev: return "eqrev";
    case FrameFormat::EqFwd: return "eqfwd";
    }
    return "?";
}

const char* unitName(DisplayUnit unit)
{
    return unit == DisplayUnit::Tonne ? "t" : "kg";
}

std::optional<FrameFormat> formatFromName(std::string_view name)
{
    if (name == "stx18") return FrameFormat::Stx18;
    if (name == "ascii") return FrameFormat::Ascii;
    if (name == "stx12") return FrameFormat::Stx12;
    if (name == "eqrev") return FrameFormat::EqRev;
    if (name == "eqfwd") return FrameFormat::EqFwd;
    return std::nullopt;
}

std::unique_ptr<FrameParser> makeFrameParser(FrameFormat format, DisplayUnit unit)
{
    switch (format) {
    case FrameFormat::Stx18: return std::make_unique<Stx18Parser>();
    case FrameFormat::Ascii: return std::make_unique<AsciiParser>();
    case FrameFormat::Stx12: return std::make_unique<Stx12Parser>(unit);
    case FrameFormat::EqRev: return std::make_unique<EqParser>(true, unit);
    case FrameFormat::EqFwd: return std::make_unique<EqParser>(false, unit);
    }
    return nullptr;
}

FrameReader::FrameReader(std::optional<FrameFormat> fixed, DisplayUnit unit) : m_fixed(fixed)
{
    if (fixed) {
        m_candidates.push_back({makeFrameParser(*fixed, unit)});
        m_locked = 0;
        return;
    }
    for (auto format : {FrameFormat::Stx18, FrameFormat::Ascii, FrameFormat::Stx12, FrameFormat::EqRev, FrameFormat::EqFwd})
        m_candidates.push_back({makeFrameParser(format, unit)});
}

bool FrameReader::tally(std::size_t index, const std::vector<IndicatorReading>& readings, std::vector<IndicatorReading>& out)
{
    auto& candidate = m_candidates[index];
    const auto bad = candidate.parser->counters().badFrames;
    if (bad != candidate.lastBad) {
        candidate.lastBad = bad;
        candidate.inARow = 0;
        candidate.decisive = false;
    }
    for (const auto& r : readings) {
        ++candidate.inARow;
        if (!r.ambiguous) candidate.decisive = true;
    }
    if (candidate.inARow < kLockFrames || !candidate.decisive) return false;
    m_locked = static_cast<int>(index);
    out.insert(out.end(), readings.begin(), readings.end());
    return true;
}

void FrameReader::feed(std::string_view bytes, std::vector<IndicatorReading>& out)
{
    if (m_locked >= 0) {
        m_candidates[m_locked].parser->feed(bytes, out);
        return;
    }
    // Detecting: byte by byte, so that "in a row" follows the order of good and bad frames.
    std::vector<IndicatorReading> readings;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        for (std::size_t k = 0; k < m_candidates.size(); ++k) {
            readings.clear();
            m_candidates[k].parser->feed(bytes.substr(i, 1), readings);
            if (tally(k, readings, out)) {
                m_candidates[k].parser->feed(bytes.substr(i + 1), out);
                return;
            }
        }
    }
}

void FrameReader::idle(std::vector<IndicatorReading>& out)
{
    if (m_locked >= 0) {
        m_candidates[m_locked].parser->idle(out);
        return;
    }
    std::vector<IndicatorReading> readings;
    for (std::size_t k = 0; k < m_candidates.size(); ++k) {
        readings.clear();
        m_candidates[k].parser->idle(readings);
        if (tally(k, readings, out)) return;
    }
}

void FrameReader::breakFrame()
{
    if (m_locked >= 0) {
        m_candidates[m_locked].parser->breakFrame();
        return;
    }
    // Detecting: each candidate counts the broken frame, which ends its row of good ones.
    for (auto& candidate : m_candidates) candidate.parser->breakFrame();
}

bool FrameReader::relearn()
{
    return m_locked >= 0 && m_candidates[m_locked].parser->relearn();
}

bool FrameReader::undecided() const
{
    if (m_locked >= 0) return false;
    return std::any_of(m_candidates.begin(), m_candidates.end(),
                       [](const Candidate& c) { return c.inARow >= kLockFrames && !c.decisive; });
}

void FrameReader::unlock()
{
    if (m_fixed) return;
    m_locked = -1;
    for (auto& candidate : m_candidates) {
        candidate.parser->reset();
        candidate.inARow = 0;
        candidate.decisive = false;
        candidate.lastBad = candidate.parser->counters().badFrames;
    }
}

void FrameReader::reset()
{
    if (m_fixed) m_candidates[0].parser->reset();
    else unlock();
}

std::optional<FrameFormat> FrameReader::format() const
{
    if (m_locked < 0) return std::nullopt;
    return m_candidates[m_locked].parser->format();
}

FrameCounters FrameReader::counters() const
{
    if (m_locked >= 0) return m_candidates[m_locked].parser->counters();
    FrameCounters sum;
    for (const auto& candidate : m_candidates) {
        const auto& c = candidate.parser->counters();
        sum.goodFrames += c.goodFrames;
        sum.badFrames += c.badFrames;
        sum.noiseBytes += c.noiseBytes;
    }
    return sum;
}

std::string kilogramText(double kg)
{
    if (!std::isfinite(kg)) return "0";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", kg);
    std::string text = buffer;
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    if (text == "-0" || text.empty()) text = "0";
    return text;
}

} // namespace station::fieldio
