#include "Probe.h"

#include "IndicatorFrames.h"
#include "SerialLine.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace station::fieldio {

namespace {

std::string readingText(const IndicatorReading& r)
{
    char shown[64];
    std::snprintf(shown, sizeof shown, "%.5g", r.shown);
    std::string text = std::string(shown) + " " + r.unit + " = " + kilogramText(r.kg) + " kg";
    if (r.overload) text += ", over range";
    else if (!r.motionKnown) text += ", no motion flag";
    else text += r.motion ? ", moving" : ", stable";
    if (r.net) text += ", net";
    return text;
}

} // namespace

int runProbe(const ProbeOptions& options, std::ostream& out)
{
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
            std::vector<IndicatorReading> readings;
            std::string buffer, why;
            std::size_t bytes = 0;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.tryMs);
            while (!reader.format() && std::chrono::steady_clock::now() < until) {
                buffer.clear();
                if (line.read(buffer, 100, why) == SerialLine::Read::Lost) {
                    out << " the line was lost: " << why << "\n";
                    return 1;
                }
                bytes += buffer.size();
                reader.feed(buffer, readings);
            }
            const auto counters = reader.counters();
            seen.badFrames += counters.badFrames;
            seen.noiseBytes += counters.noiseBytes;
            if (!reader.format()) {
                out << " " << bytes << " bytes, nothing readable\n";
                continue;
            }
            out << " format " << formatName(*reader.format()) << "\n";
            out << "format " << formatName(*reader.format()) << " at " << serialText(settings)
                << "; for the configuration: baud=" << baud << " databits=" << bits
                << " parity=" << (parity == 'N' ? "none" : "even") << " format=" << formatName(*reader.format()) << "\n";
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
            auto lastPrinted = std::chrono::steady_clock::time_point{};
            if (!readings.empty()) {
                out << "  " << readingText(readings.back()) << "\n";
                lastPrinted = std::chrono::steady_clock::now();
            }
            while (std::chrono::steady_clock::now() < end) {
                buffer.clear();
                readings.clear();
                if (line.read(buffer, 100, why) == SerialLine::Read::Lost) {
                    out << "the line was lost: " << why << "\n";
                    return 1;
                }
                reader.feed(buffer, readings);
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
            return 0;
        }
    }
    out << "no known format on " << options.device << " (bad frames " << seen.badFrames << ", noise bytes "
        << seen.noiseBytes << "); check the wiring and the indicator's output setting\n";
    return 1;
}

} // namespace station::fieldio
