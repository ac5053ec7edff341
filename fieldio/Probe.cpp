/*
 * Finds out how a weighing indicator talks on a serial device, then prints its readings for a
 * while. Rates and framings are tried one by one, each with a newly opened line and a new
 * auto-detecting reader, and the first combination whose format locks ends the search. Both
 * detection and printing pull data through the same short listening step, which polls, reads and
 * feeds the reader. A line that cannot be opened or is lost ends the whole probe, not just the
 * current try.
 */
#include "Probe.h"

#include "IndicatorFrames.h"
#include "SerialLine.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace station::fieldio {

namespace {

// The probe's reader takes unitless frames as kilograms, so such a frame showing 12.34 gives
// "12.34 kg = 12.34 kg (no unit sent; with unit=t: 12340 kg)".
std::string readingText(const IndicatorReading& r)
{
    char shown[64];
    std::snprintf(shown, sizeof shown, "%.5g", r.shown);
    std::string text = std::string(shown) + " " + r.unit + " = " + kilogramText(r.kg) + " kg";
    // The frame names no unit; the engineer compares with the display and chooses.
    if (!r.unitKnown) text += " (no unit sent; with unit=t: " + kilogramText(r.shown * 1000) + " kg)";
    // Over range comes first because the number is then no weight. motionKnown must be tested
    // before motion, whose default of false would print as stable.
    if (r.overload) text += ", over range";
    else if (!r.motionKnown) text += ", no motion flag";
    else text += r.motion ? ", moving" : ", stable";
    if (r.net) text += ", net";
    return text;
}

// The probe's line: read in short slices so that a frame without terminator is taken when the
// line falls quiet, and an indicator that answers only when asked is asked every 100 ms.
class ProbeLine {
public:
    ProbeLine(SerialLine& line, const std::string& poll) : m_line(line), m_poll(poll) {}

    // False when the line was lost (`why` says how).
    bool listen(FrameReader& reader, std::vector<IndicatorReading>& readings, std::size_t& bytes, std::string& why)
    {
        const auto now = std::chrono::steady_clock::now();
        // m_nextPoll starts at the clock's zero, so the first call polls at once. Only a lost line
        // stops here; after any other write result the next attempt still waits 100 ms.
        if (!m_poll.empty() && now >= m_nextPoll) {
            if (m_line.write(m_poll, why) == SerialLine::Write::Lost) return false;
            m_nextPoll = now + std::chrono::milliseconds(100);
        }
        m_buffer.clear();
        const auto outcome = m_line.read(m_buffer, 50, why);
        if (outcome == SerialLine::Read::Lost) return false;
        if (outcome == SerialLine::Read::Data) {
            bytes += m_buffer.bytes.size() + m_buffer.breaks.size();
            feedLineInput(reader, m_buffer, readings);
        } else {
            // A slice without data counts as quiet, which completes a '=' frame.
            reader.idle(readings);
        }
        return true;
    }

private:
    SerialLine& m_line;
    // Held by reference: the caller's string must outlive this object.
    const std::string& m_poll;
    LineInput m_buffer;
    std::chrono::steady_clock::time_point m_nextPoll{};
};

} // namespace

int runProbe(const ProbeOptions& options, std::ostream& out)
{
    // With the default 1500 ms, 8 rates times 2 framings take about 24 s when nothing locks.
    std::vector<int> rates = {9600, 4800, 19200, 2400, 38400, 57600, 115200, 1200};
    if (options.baud) rates = {*options.baud};
    // Eight bits without parity, and seven with even parity, cover nearly every indicator.
    const std::vector<std::pair<int, char>> framings = {{8, 'N'}, {7, 'E'}};

    FrameCounters seen;
    for (int baud : rates) {
        for (const auto& [bits, parity] : framings) {
            SerialSettings settings;
            settings.device = options.device;
            settings.baud = baud;
            settings.dataBits = bits;
            settings.parity = parity;
            SerialLine line;
            if (auto r = line.open(settings); !r) {
                out << "vantoComm: cannot open " << options.device << ": " << r.error().message << "\n";
                return 1;
            }
            out << "listening at " << serialText(settings) << " ..." << std::flush;
            FrameReader reader(std::nullopt);
            ProbeLine probeLine(line, options.poll);
            // Stays empty until a format locks, then holds that format's readings.
            std::vector<IndicatorReading> readings;
            std::string why;
            std::size_t bytes = 0;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.tryMs);
            while (!reader.format() && std::chrono::steady_clock::now() < until) {
                if (!probeLine.listen(reader, readings, bytes, why)) {
                    out << " the line was lost: " << why << "\n";
                    return 1;
                }
            }
            // While detecting, counters are summed over the candidates, so one stray byte can
            // count several times and the totals can exceed the bytes received.
            const auto counters = reader.counters();
            seen.badFrames += counters.badFrames;
            seen.noiseBytes += counters.noiseBytes;
            if (!reader.format()) {
                // Good frames are already arriving, so rate and framing fit and trying others
                // would not settle the direction.
                if (reader.undecided()) {
                    out << " '=' frames that read alike forwards and backwards\n"
                        << "format eqrev or eqfwd at " << serialText(settings)
                        << ", undecided: the weight reads the same both ways (a round weight); put a load "
                           "whose last digit is not 0 on the scale and probe again, or name the format from "
                           "the indicator's manual\n";
                    return 1;
                }
                out << " " << bytes << " bytes, nothing readable\n";
                continue;
            }
            out << " format " << formatName(*reader.format()) << "\n";
            // The framings hold only 'N' and 'E', so anything but 'N' prints as even; another
            // parity would need its own word here.
            out << "format " << formatName(*reader.format()) << " at " << serialText(settings)
                << "; for the configuration: baud=" << baud << " databits=" << bits
                << " parity=" << (parity == 'N' ? "none" : "even") << " format=" << formatName(*reader.format());
            if (!options.poll.empty()) out << " poll=" << options.pollText;
            out << "\n";
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
            auto lastPrinted = std::chrono::steady_clock::time_point{};
            if (!readings.empty()) {
                out << "  " << readingText(readings.back()) << "\n";
                lastPrinted = std::chrono::steady_clock::now();
            }
            while (std::chrono::steady_clock::now() < end) {
                // Cleared for each slice, so that back() is a reading from this slice and an old
                // one is never printed again.
                readings.clear();
                if (!probeLine.listen(reader, readings, bytes, why)) {
                    out << "the line was lost: " << why << "\n";
                    return 1;
                }
                const auto now = std::chrono::steady_clock::now();
                // Five lines a second are enough to watch a load settle.
                if (!readings.empty() && now - lastPrinted >= std::chrono::milliseconds(200)) {
                    out << "  " << readingText(readings.back()) << "\n" << std::flush;
                    lastPrinted = now;
                }
            }
            const auto total = reader.counters();
            out << "good frames " << total.goodFrames << ", bad frames " << total.badFrames << ", noise bytes "
                << total.noiseBytes << "\n";
            // Reached only when the line held for the whole printing time.
            return 0;
        }
    }
    out << "no known format on " << options.device << " (bad frames " << seen.badFrames << ", noise bytes "
        << seen.noiseBytes << "); check the wiring and the indicator's output setting\n";
    return 1;
}

} // namespace station::fieldio
