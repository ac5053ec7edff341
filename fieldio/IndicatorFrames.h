#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace station::fieldio {

// The continuous outputs of weighing indicators that the service understands. Each parser is
// fed the bytes of a serial line as they come and hands back a reading per good frame; any
// byte that does not belong to a good frame is counted, never turned into a weight.
enum class FrameFormat {
    Stx18, // STX, status A B C, six weight digits, six tare digits, CR, optional checksum
    Ascii, // "ST,GS,+0012.340kg" CR LF
    Stx12, // STX, sign, six weight digits, decimals, XOR as two hex characters, ETX
    EqRev, // '=', the display's sign and seven characters written backwards, no terminator
    EqFwd, // '=', the display's sign and seven characters in reading order, no terminator
};

const char* formatName(FrameFormat format);
// "stx18", "ascii", "stx12", "eqrev", "eqfwd"; anything else (also "auto") is nothing.
std::optional<FrameFormat> formatFromName(std::string_view name);

// What the display shows, for formats whose frames carry no unit (stx12, eqrev, eqfwd).
enum class DisplayUnit { Kg, Tonne };
const char* unitName(DisplayUnit unit); // "kg", "t"

struct IndicatorReading {
    double kg = 0;            // converted from the indicator's unit
    double shown = 0;         // the number as the indicator sent it, in `unit`
    std::string unit = "kg";  // kg, t, g or lb
    bool motion = false;      // the indicator says the load is moving
    bool motionKnown = true;  // false for formats without a motion flag (stx12, eqrev, eqfwd)
    bool overload = false;    // over or under range: the number is not a weight
    bool net = false;         // net weight (a tare is taken)
    bool unitKnown = true;    // false: `unit` is the configured one, the frame names none
    // The same bytes read as a good frame of another format too ('=' frames both ways), so
    // auto detection must not decide on this frame.
    bool ambiguous = false;
};

struct FrameCounters {
    std::uint64_t goodFrames = 0;
    std::uint64_t badFrames = 0;  // began like a frame but was cut, malformed or failed its checksum
    std::uint64_t noiseBytes = 0; // bytes outside any frame
};

class FrameParser {
public:
    virtual ~FrameParser() = default;
    virtual FrameFormat format() const = 0;
    // Appends a reading to `out` for every good frame these bytes complete.
    virtual void feed(std::string_view bytes, std::vector<IndicatorReading>& out) = 0;
    // The line has been quiet for a while: a frame that only its end of transmission
    // completes (the '=' formats have no terminator) is complete now.
    virtual void idle(std::vector<IndicatorReading>& out) { (void)out; }
    // A byte arrived damaged here (parity or framing error): the frame in progress is broken
    // and counted bad; what was learnt of the line stays.
    virtual void breakFrame() = 0;
    // Drops a frame in progress (after the line was reopened) and forgets what was learnt.
    virtual void reset() = 0;
    // Forgets what was learnt of the line, keeping the frame in progress; true when there was
    // anything to forget.
    virtual bool relearn() { return false; }
    const FrameCounters& counters() const { return m_counters; }

protected:
    FrameCounters m_counters;
};

std::unique_ptr<FrameParser> makeFrameParser(FrameFormat format, DisplayUnit unit = DisplayUnit::Kg);

// A fixed format, or "auto": every parser reads the same bytes until one of them yields
// kLockFrames good frames in a row, at least one of which reads in that format alone; from
// then on only that one counts. The lock is dropped by `unlock` (the owner does so after the
// line was reopened or stayed unreadable for long).
class FrameReader {
public:
    static constexpr int kLockFrames = 3;

    explicit FrameReader(std::optional<FrameFormat> fixed, DisplayUnit unit = DisplayUnit::Kg);

    void feed(std::string_view bytes, std::vector<IndicatorReading>& out);
    // The line has been quiet for a while (see FrameParser::idle).
    void idle(std::vector<IndicatorReading>& out);
    // A damaged byte arrived (see FrameParser::breakFrame).
    void breakFrame();
    void unlock();
    void reset();
    // A fixed format forgets what it learnt of the line (see FrameParser::relearn).
    bool relearn();

    bool automatic() const { return !m_fixed.has_value(); }
    // The format being read: the fixed one, or the one auto detection locked onto.
    std::optional<FrameFormat> format() const;
    // Counters of the format being read, or summed over the candidates while detecting.
    FrameCounters counters() const;
    // Detecting, and good frames keep coming that read in more than one format alike.
    bool undecided() const;

private:
    struct Candidate {
        std::unique_ptr<FrameParser> parser;
        int inARow = 0;
        bool decisive = false; // the row holds a frame that reads in this format alone
        std::uint64_t lastBad = 0;
    };

    // Counts what one candidate just gave; true when it locked (its readings are then in `out`).
    bool tally(std::size_t index, const std::vector<IndicatorReading>& readings, std::vector<IndicatorReading>& out);

    std::optional<FrameFormat> m_fixed;
    std::vector<Candidate> m_candidates;
    int m_locked = -1; // index into m_candidates
    FrameCounters m_beforeLock; // what detection counted, kept in the totals
};

// The weight as JSON number text in kilograms: at most three decimals, no trailing zeros.
std::string kilogramText(double kg);

} // namespace station::fieldio
