// What a serial line checked for parity gives the frame readers. The kernel marks a damaged
// byte X as 0xFF 0x00 X and doubles a good 0xFF; a pseudo-terminal carries no parity and never
// marks a byte, but it does double 0xFF once PARMRK is set. So the doubling is read through a
// real pseudo-terminal here, and the marks as the kernel writes them, through the line's decoder.
#include "FrameFixtures.h"
#include "IndicatorFrames.h"
#include "SerialLine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace station::fieldio {
namespace {

using test::checked;

const std::string kMark("\xFF\x00", 2);

std::string stx18(const std::string& weight)
{
    return checked("\x02\"0 " + weight + "000000\r");
}

// A marked byte in place of bytes[at]: the kernel's report of it arriving damaged.
std::string markedAt(const std::string& bytes, std::size_t at)
{
    return bytes.substr(0, at) + kMark + bytes[at] + bytes.substr(at + 1);
}

struct Outcome {
    std::vector<double> kg;
    FrameCounters counters;
};

// The raw bytes as reads deliver them (cut into pieces of `piece` bytes), through the decoder
// into a reader of `format`.
Outcome readMarked(std::optional<FrameFormat> format, const std::string& raw, std::size_t piece)
{
    ParityMarks marks;
    FrameReader reader(format);
    Outcome outcome;
    std::vector<IndicatorReading> readings;
    for (std::size_t at = 0; at < raw.size(); at += piece) {
        LineInput input;
        marks.decode(std::string_view(raw).substr(at, piece), input);
        feedLineInput(reader, input, readings);
    }
    reader.idle(readings);
    for (const auto& r : readings) outcome.kg.push_back(r.kg);
    outcome.counters = reader.counters();
    return outcome;
}

TEST(ParityMarks, DecodesWhatTheKernelMarks)
{
    struct Case {
        const char* what;
        std::string raw;
        std::string bytes;
        std::vector<std::size_t> breaks;
    } cases[] = {
        {"plain bytes", "AB\r\n", "AB\r\n", {}},
        {"a good 0xFF arrives doubled", "A\xFF\xFF" "B", "A\xFF" "B", {}},
        {"a damaged byte is dropped and breaks there", "AB" + kMark + "C" + "D", "ABD", {2}},
        {"a break arrives as a damaged 0", "A" + kMark + std::string(1, '\0') + "B", "AB", {1}},
        {"a damaged 0xFF is no data either", kMark + "\xFF" + "A", "A", {0}},
        {"two damaged bytes in a row break once", "A" + kMark + "x" + kMark + "y" + "B", "AB", {1}},
        {"damaged at the end", "AB" + kMark + "C", "AB", {2}},
        {"0xFF followed by another byte (not the kernel's) is kept as data", "A\xFF" "B", "A\xFF" "B", {}},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {c.raw.size(), std::size_t{1}, std::size_t{2}}) {
            ParityMarks marks;
            LineInput input;
            for (std::size_t at = 0; at < c.raw.size(); at += piece)
                marks.decode(std::string_view(c.raw).substr(at, piece), input);
            EXPECT_EQ(input.bytes, c.bytes) << c.what << ", reads of " << piece;
            EXPECT_EQ(input.breaks, c.breaks) << c.what << ", reads of " << piece;
        }
    }
}

TEST(ParityMarks, ADamagedByteBreaksItsFrameInEveryFormat)
{
    const std::string good = stx18("015380");
    const std::string ascii = "ST,GS,+0012.340kg\r\n";
    struct Case {
        const char* what;
        std::optional<FrameFormat> format;
        std::string raw;
        std::vector<double> kg;
        std::uint64_t bad;
    } cases[] = {
        {"stx18: a damaged digit", FrameFormat::Stx18, good + markedAt(good, 6) + good, {15380, 15380}, 1},
        {"stx18: a damaged CR", FrameFormat::Stx18, good + markedAt(good, 16) + good, {15380, 15380}, 1},
        {"stx18: a damaged STX leaves the rest of the frame as noise", FrameFormat::Stx18, good + markedAt(good, 0) + good,
         {15380, 15380}, 0},
        {"stx18: a damaged byte between frames", FrameFormat::Stx18, good + kMark + "\x02" + good, {15380, 15380}, 0},
        {"stx18: a good 0xFF between frames", FrameFormat::Stx18, good + "\xFF\xFF" + good, {15380, 15380}, 0},
        // Without the mark this line reads, as 2.34 kg: the lost '1' leaves a good-looking line.
        {"ascii: a damaged digit", FrameFormat::Ascii, ascii + markedAt(ascii, 8) + ascii, {12.34, 12.34}, 1},
        {"ascii: a damaged LF runs two lines into one bad one", FrameFormat::Ascii,
         ascii + markedAt(ascii, ascii.size() - 1) + ascii + ascii, {12.34, 12.34}, 1},
        {"ascii: damaged at the start of a line", FrameFormat::Ascii, ascii + kMark + "S" + ascii.substr(1) + ascii,
         {12.34, 12.34}, 1},
        {"stx12: a damaged digit", FrameFormat::Stx12,
         test::stx12("+0153800") + markedAt(test::stx12("+0153800"), 4) + test::stx12("+0153800"), {15380, 15380}, 1},
        {"eqfwd: a damaged digit", FrameFormat::EqFwd, "=00035780" + markedAt("=00035780", 5) + "=00035780",
         {35780, 35780}, 1},
        // The damaged byte may have been a ninth character as well as the next '=': the frame
        // before it is not taken either.
        {"eqfwd: a damaged '=' leaves its digits as noise", FrameFormat::EqFwd,
         "=00035780" + markedAt("=00035780", 0) + "=00035780", {35780}, 1},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {c.raw.size(), std::size_t{1}, std::size_t{3}}) {
            const Outcome outcome = readMarked(c.format, c.raw, piece);
            ASSERT_EQ(outcome.kg.size(), c.kg.size()) << c.what << ", reads of " << piece;
            for (std::size_t i = 0; i < c.kg.size(); ++i) EXPECT_NEAR(outcome.kg[i], c.kg[i], 0.001) << c.what;
            EXPECT_EQ(outcome.counters.badFrames, c.bad) << c.what << ", reads of " << piece;
        }
    }
}

TEST(ParityMarks, DetectionStartsItsRowAgainAfterADamagedByte)
{
    const std::string good = stx18("015380");
    // Three good frames in a row lock the format; a damaged one between them is no good frame.
    FrameReader reader(std::nullopt);
    ParityMarks marks;
    std::vector<IndicatorReading> readings;
    LineInput input;
    marks.decode(good + good + markedAt(good, 5) + good, input);
    feedLineInput(reader, input, readings);
    EXPECT_FALSE(reader.format()) << "two, a broken one, one: no three in a row";
    input.clear();
    marks.decode(good + good, input);
    feedLineInput(reader, input, readings);
    EXPECT_EQ(reader.format(), FrameFormat::Stx18);
}

// The slave of a pseudo-terminal as a SerialLine opens it, the master as the indicator's end.
class PtyPair {
public:
    PtyPair()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0 || ::ptsname_r(m_master, name, sizeof name) != 0)
            return;
        termios tio{};
        ::tcgetattr(m_master, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(m_master, TCSANOW, &tio);
        slave = name;
    }
    ~PtyPair()
    {
        if (m_master >= 0) ::close(m_master);
    }
    bool write(const std::string& bytes) { return ::write(m_master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()); }

    std::string slave;

private:
    int m_master = -1;
};

// Everything the line gives within a short while.
LineInput readAll(SerialLine& line)
{
    LineInput input;
    std::string why;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) line.read(input, 20, why);
    return input;
}

TEST(SerialLineParity, ACheckedLineTakesTheKernelsMarkingAndGivesPlainData)
{
    PtyPair pty;
    ASSERT_FALSE(pty.slave.empty());
    // 0xFF among the bytes: the kernel doubles it on a checked line, the line undoes that.
    const std::string bytes = std::string("\xFF\x00", 2) + stx18("015380") + "\xFF";
    for (char parity : {'E', 'O', 'N'}) {
        SerialSettings settings;
        settings.device = pty.slave;
        settings.parity = parity;
        settings.dataBits = parity == 'N' ? 8 : 7;
        SerialLine line;
        ASSERT_TRUE(line.open(settings)) << parity;
        EXPECT_EQ(line.checksParity(), parity != 'N') << parity;
        termios tio{};
        const int fd = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::tcgetattr(fd, &tio);
        ::close(fd);
        EXPECT_EQ((tio.c_iflag & (INPCK | PARMRK | IGNPAR)) == (INPCK | PARMRK), parity != 'N') << parity;

        ASSERT_TRUE(pty.write(bytes));
        const LineInput input = readAll(line);
        EXPECT_EQ(input.bytes, bytes) << parity;
        EXPECT_TRUE(input.breaks.empty()) << parity;
    }
}

} // namespace
} // namespace station::fieldio
