/*
 * Feeds byte strings to the frame parsers and compares weights, flags and counters with what the
 * bytes should give. makeFrameParser yields a parser for one given format; FrameReader takes a
 * format or, given none, finds it from the traffic. Both append to a vector the caller owns, and
 * idle() tells them that the line has gone quiet, which ends a frame still waiting for its end.
 * Parsers and readers remember what they have seen, so a fresh one is made wherever earlier bytes
 * must not count.
 */
#include "FrameFixtures.h"
#include "IndicatorFrames.h"

#include <gtest/gtest.h>

#include <random>

namespace station::fieldio {
namespace {

using test::checked;
using test::stx12;


// status A: decimal point code; B: flags; C: unit extension.
std::string stx18(char a, char b, char c, const std::string& weight, const std::string& tare = "000000")
{
    // STX, three status characters, six weight digits, six tare digits and CR make 17 bytes;
    // checked() appends the eighteenth. Starting from a std::string matters, because adding a char
    // to a bare literal would move a pointer instead of appending.
    return std::string("\x02") + a + b + c + weight + tare + "\r";
}


// The weight is in kilograms after sign, decimals and unit have been applied. The flags default to
// false, so {15380} stands for a steady gross weight within range.
struct Expect {
    double kg;
    bool motion = false;
    bool overload = false;
    bool net = false;
};

// One row of the table. The weights can be worked out from the bytes: stx12 +0153803 is 015380
// with three decimals, 15.380, which is 15380 kg on a display in tonnes. An eqrev frame is read
// from its end, so 00.1000- turns into -0001.00.
struct FrameCase {
    const char* name;
    FrameFormat format;
    std::string bytes;
    // Over-range frames are listed too, since they give a reading with the overload flag. Its
    // number is compared as well: 999999 from stx18 digits, 0 from ascii dashes.
    std::vector<Expect> readings;
    // Counts refused frames, not stray bytes: the zz before a cut stx18 frame adds nothing, and
    // neither does an eqrev stream picked up in the middle. An overlong run counts once, so
    // sixteen digits after one '=' are a single bad frame and the second half is not read as a
    // weight.
    std::uint64_t bad = 0;
    // Needed for formats whose frames name no unit. stx18 and ascii frames state theirs in the
    // status characters or the suffix.
    DisplayUnit unit = DisplayUnit::Kg;
};

// gtest finds this function through the type's namespace and uses it to show a case; without it a
// failure would print the raw bytes of the struct.
void PrintTo(const FrameCase& c, std::ostream* os)
{
    *os << c.name;
}

// ' ' = 0x20 (nothing set), '"' = 0x22 (×1), '%' = 0x25 (0.001), '0' = 0x30 (kg),
// '8' = 0x38 (kg, motion), '2' = 0x32 (kg, negative), '4' = 0x34 (kg, range), '1' = 0x31 (kg, net).
const std::vector<FrameCase> kCases = {
    {"stx18 with checksums", FrameFormat::Stx18,
     checked(stx18('"', '0', ' ', "015380")) + checked(stx18('"', '8', ' ', "015390")), {{15380}, {15390, true}}},
    {"stx18 without checksums: the frame before the next STX", FrameFormat::Stx18,
     stx18('"', '0', ' ', "015380") + stx18('"', '0', ' ', "015380") + "\x02", {{15380}, {15380}}},
    {"stx18 decimals, blanks for leading zeros, negative, net", FrameFormat::Stx18,
     checked(stx18('%', '2', ' ', " 12340")) + checked(stx18('"', '1', ' ', "   500", "  1200")),
     {{-12.34}, {500, false, false, true}}},
    {"stx18 pounds and tonnes converted", FrameFormat::Stx18,
     checked(stx18('"', ' ', ' ', "001000")) + checked(stx18('%', '0', '"', "015380")), {{453.59237}, {15380}}},
    {"stx18 over range is no weight", FrameFormat::Stx18, checked(stx18('"', '4', ' ', "999999")),
     {{999999, false, true}}},
    {"stx18 wrong checksum", FrameFormat::Stx18,
     checked(stx18('"', '0', ' ', "015380")) + stx18('"', '0', ' ', "015390") + "\x11" +
         checked(stx18('"', '0', ' ', "015400")),
     {{15380}, {15400}}, 1},
    {"stx18 cut frame, noise and a digit that is none", FrameFormat::Stx18,
     "zz\x02\"0 0153" + checked(stx18('"', '0', ' ', "015380")) + checked(stx18('"', '0', ' ', "01X380")),
     {{15380}}, 2},
    {"stx18 eighth bit set (parity read as data)", FrameFormat::Stx18, checked(stx18('"', '0', ' ', "01538\xB0")), {}, 1},
    {"ascii gross, net, motion and units", FrameFormat::Ascii,
     "ST,GS,+0012.340kg\r\nUS,NT,-  0.500t\r\nST,GS,+2204.62lb\r\nST,GS,+15380 KG\r\n",
     {{12.34}, {-500, true, false, true}, {999.9988, false}, {15380}}},
    {"ascii over range with dashes", FrameFormat::Ascii, "OL,GS,+------kg\r\n", {{0, false, true}}},
    {"ascii lines that are not frames", FrameFormat::Ascii,
     "XX,GS,+1.0kg\r\nST,GS,+1.0\r\nST,GS,+1.0.0kg\r\nST,GS,+1kgx\r\n\r\n" + std::string(200, 'A') +
         "\r\nST,GS,+0012.340kg\r\n",
     {{12.34}}, 5},
    {"stx12 good frames", FrameFormat::Stx12, stx12("+0153800") + stx12("-0123453"), {{15380}, {-12.345}}},
    {"stx12 wrong XOR, no ETX, cut frame", FrameFormat::Stx12,
     "\x02+015380000\x03" + stx12("+0153800").substr(0, 11) + "X" + "\x02+01" + stx12("+0000100"), {{10}}, 3},
    {"stx12 on a display in tonnes", FrameFormat::Stx12, stx12("+0153803"), {{15380}}, 0, DisplayUnit::Tonne},

    // '=' frames end at the next '=' or when the line falls quiet (the test ends quiet).
    {"eqrev positive, negative, decimals, back to back", FrameFormat::EqRev, "=000.3000=00.1000-=08753000=00000000",
     {{3}, {-1}, {35780}, {0}}},
    {"eqrev begun mid-frame", FrameFormat::EqRev, "3000=08753000", {{35780}}},
    {"eqrev on a display in tonnes", FrameFormat::EqRev, "=087.5300=00.1000-", {{35780}, {-1000}}, 0, DisplayUnit::Tonne},
    {"eqrev: a letter, two points, a '+' sign, a cut frame, one run into the next", FrameFormat::EqRev,
     "=00A.3000=0.0.3000=00.1000+=000.3=000.30000=08753000", {{35780}}, 5},
    {"eqrev: what follows a frame run into the next is no frame", FrameFormat::EqRev, "=0875300008753000=08753000",
     {{35780}}, 1},
    {"eqfwd positive, negative, decimals, back to back", FrameFormat::EqFwd, "=0003.000=-0001.00=00035780",
     {{3}, {-1}, {35780}}},
    {"eqfwd on a display in tonnes", FrameFormat::EqFwd, "=0035.780=-0001.00", {{35780}, {-1000}}, 0, DisplayUnit::Tonne},
    {"eqfwd: a letter, two points, a '+' sign, a cut frame, one run into the next", FrameFormat::EqFwd,
     "=000X.000=00.3.000=+0001.00=0003.=0003.0000=\x80\x80\x80\x80\x80\x80\x80\x80=00035780", {{35780}}, 6},
};

// Carries nothing but the parameter. The plain TESTs below use the same suite name without this
// class; they do not clash because gtest registers the parameterized ones as Formats/FrameParsing.
class FrameParsing : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameParsing, GivesTheFramesWeightsAndCountsTheRest)
{
    const auto& c = GetParam();
    // Whole, and byte by byte as a slow line delivers it: the same readings.
    for (bool byteByByte : {false, true}) {
        // New for each pass: the parser keeps counters and what it has learnt, and the vector is
        // appended to, so reuse would mix the two passes.
        std::vector<IndicatorReading> out;
        auto parser = makeFrameParser(c.format, c.unit);
        if (byteByByte)
            for (char b : c.bytes) parser->feed(std::string_view(&b, 1), out);
        else
            parser->feed(c.bytes, out);
        // Ends the last '=' frame, which has no following '=' to close it.
        parser->idle(out);
        // Has to stop the test, because the loop below indexes the expected readings by the size
        // of the actual ones.
        ASSERT_EQ(out.size(), c.readings.size()) << (byteByByte ? "byte by byte" : "whole");
        for (std::size_t i = 0; i < out.size(); ++i) {
            // The tolerance absorbs unit conversion: 2204.62 lb is 999.9988 kg only after
            // rounding.
            EXPECT_NEAR(out[i].kg, c.readings[i].kg, 0.001) << i;
            EXPECT_EQ(out[i].motion, c.readings[i].motion) << i;
            EXPECT_EQ(out[i].overload, c.readings[i].overload) << i;
            EXPECT_EQ(out[i].net, c.readings[i].net) << i;
        }
        // Each reading comes from one good frame, over-range ones included, so the counter and the
        // list must agree.
        EXPECT_EQ(parser->counters().goodFrames, c.readings.size());
        EXPECT_EQ(parser->counters().badFrames, c.bad);
    }
}

// Without a name generator the cases are numbered in table order, and a row put in the middle
// renumbers those after it. The row names could not serve as test names, as gtest allows only
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Formats, FrameParsing, ::testing::ValuesIn(kCases));

TEST(FrameParsing, NoiseOfEveryKindNeverGivesAWeight)
{
    // Line noise, and what a line set to the wrong rate makes of real frames.
    std::mt19937 random(7);
    // The seed is fixed and the generator is defined by the standard, so the same 200000 bytes
    // come on each run and a failure can be repeated.
    std::string noise;
    for (int i = 0; i < 200000; ++i) noise.push_back(static_cast<char>(random() & 0xFF));
    std::string wrongRate;
    const std::string frame = checked(stx18('"', '0', ' ', "015380"));
    // Turns each byte left by one bit and flips alternate bits, so the damage is regular and
    // repeats 2000 times. STX, 0x02, becomes 0x04 and then 0x51, so the frame start is gone. The
    // cast drops the bits shifted above the eighth.
    for (int i = 0; i < 2000; ++i)
        for (unsigned char c : frame) wrongRate.push_back(static_cast<char>((c << 1 | c >> 7) ^ 0x55));
    for (const auto& bytes : {noise, wrongRate}) {
        for (auto format : {FrameFormat::Stx18, FrameFormat::Ascii, FrameFormat::Stx12, FrameFormat::EqRev, FrameFormat::EqFwd}) {
            auto parser = makeFrameParser(format);
            std::vector<IndicatorReading> out;
            parser->feed(bytes, out);
            parser->idle(out);
            // Random bytes could form a valid frame by chance (a checksum is one byte); what
            // must hold is that what came is counted, not read.
            EXPECT_LE(out.size(), 3u) << formatName(format);
            // Silence is not enough: refused input has to show in one of the two counters, or a
            // wrongly set line would look like a dead one.
            EXPECT_GT(parser->counters().badFrames + parser->counters().noiseBytes, 0u) << formatName(format);
        }
        // With no format given the reader wants three good frames in a row before it gives a
        // weight, so a single frame formed by chance cannot lock it, and here the limit is none
        // rather than three.
        FrameReader reader(std::nullopt);
        std::vector<IndicatorReading> out;
        reader.feed(bytes, out);
        EXPECT_FALSE(reader.format());
        EXPECT_TRUE(out.empty());
    }
}

TEST(FrameDetection, LocksOntoTheFirstFormatWithThreeGoodFramesInARow)
{
    // One frame of each kind, each complete by its own last bytes, which is why the readers below
    // need no idle() call.
    const std::string ascii = "ST,GS,+0012.340kg\r\n";
    const std::string s18 = checked(stx18('"', '0', ' ', "015380"));
    const std::string s12 = stx12("+0153800");
    struct Case {
        std::string bytes;
        std::optional<FrameFormat> locked;
        // The third frame locks the format and is itself read, while the two before it are not
        // given afterwards: five stx12 frames give 3 readings, three give 1. In the row with the
        // bad frame there are four good ones, but never three together.
        std::size_t readings;
    } cases[] = {
        {ascii + ascii, std::nullopt, 0},
        {ascii + ascii + ascii + ascii, FrameFormat::Ascii, 2},
        {s18 + s18 + s18, FrameFormat::Stx18, 1},
        {s12 + s12 + s12 + s12 + s12, FrameFormat::Stx12, 3},
        // A bad frame between good ones starts the count again.
        {s12 + s12 + "\x02+015380000\x03" + s12 + s12, std::nullopt, 0},
        {"garbage\x02\x03\r\n" + s12 + s12 + s12, FrameFormat::Stx12, 1},
    };
    for (const auto& c : cases) {
        FrameReader reader(std::nullopt);
        std::vector<IndicatorReading> out;
        reader.feed(c.bytes, out);
        EXPECT_EQ(reader.format(), c.locked);
        EXPECT_EQ(out.size(), c.readings);
    }

    // Once locked, other formats' frames are not read; after unlock they are detected again.
    FrameReader reader(std::nullopt);
    std::vector<IndicatorReading> out;
    reader.feed(s12 + s12 + s12, out);
    ASSERT_EQ(reader.format(), FrameFormat::Stx12);
    // feed() appends and does not clear, so the reading from locking has to go before the check
    // for none.
    out.clear();
    // Four lines, one more than detection would need, so a reader that still looked for other
    // formats would switch here.
    reader.feed(ascii + ascii + ascii + ascii, out);
    EXPECT_TRUE(out.empty());
    reader.unlock();
    // After unlock the count begins at zero, and three lines are again just enough.
    reader.feed(ascii + ascii + ascii, out);
    EXPECT_EQ(reader.format(), FrameFormat::Ascii);
}

TEST(FrameDetection, EqFramesDecideOnlyOnAFrameThatReadsOneWayAlone)
{
    // "=08753000" is 35780 backwards and 8753000 forwards; "=000.3000" is 3.000 backwards and
    // 0.3 forwards. Only a sign or a digit other than 0 at an end tells the direction.
    struct Case {
        // The direction is settled by one telling frame among the good ones in the row. After
        // 08753000 twice, 58753000 is the third good frame and can only be backwards, so it locks
        // eqrev and reads 35785; the next 08753000, open by itself, then reads 35780.
        const char* what;
        std::string bytes;
        std::optional<FrameFormat> locked;
        std::vector<double> kg; // what the locking frame and those after it read
        // True when good '=' frames keep coming but fit both directions. It stays false in the
        // last row, where the frames do tell the direction and only the run of three is missing.
        bool undecided = false;
    } cases[] = {
        {"round weights both ways", "=08753000=08753000=08753000=08753000=08753000", std::nullopt, {}, true},
        {"a decimal point inside reads both ways", "=000.3000=000.3000=000.3000=000.3000", std::nullopt, {}, true},
        {"a last digit other than 0 decides backwards", "=08753000=08753000=58753000=08753000", FrameFormat::EqRev,
         {35785, 35780}},
        {"a last digit other than 0 decides forwards", "=00035780=00035785=00035780=00035780", FrameFormat::EqFwd,
         {35780, 35780}},
        {"a '-' sign decides", "=-0001.00=-0001.00=-0001.00", FrameFormat::EqFwd, {-1}},
        {"a '-' sign decides backwards", "=00.1000-=00.1000-=00.1000-=000.3000", FrameFormat::EqRev, {-1, 3}},
        {"a bad frame starts the row again", "=58753000=58753000=5875X000=58753000=58753000", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        for (bool byteByByte : {false, true}) {
            FrameReader reader(std::nullopt);
            std::vector<IndicatorReading> out;
            if (byteByByte)
                for (char b : c.bytes) reader.feed(std::string_view(&b, 1), out);
            else
                reader.feed(c.bytes, out);
            // The last frame has no '=' after it, so the row of three minus frames reaches its
            // third frame, and thus the lock, only through this call.
            reader.idle(out);
            EXPECT_EQ(reader.format(), c.locked) << c.what;
            EXPECT_EQ(reader.undecided(), c.undecided) << c.what;
            // ASSERT protects the indexing of the expected weights in the loop below.
            ASSERT_EQ(out.size(), c.kg.size()) << c.what;
            for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i].kg, c.kg[i], 0.001) << c.what << " " << i;
        }
    }
}

TEST(FrameParsing, Stx18WithoutChecksumIsTakenAtItsCrOnceLearnt)
{
    // Waiting for the next frame's STX would delay every weight by a whole frame period.
    auto parser = makeFrameParser(FrameFormat::Stx18);
    std::vector<IndicatorReading> out;
    const std::string frame = stx18('"', '0', ' ', "015380");
    // After the CR either a checksum or the next frame's STX may follow, and the parser cannot
    // tell which until that byte arrives.
    parser->feed(frame, out);
    EXPECT_EQ(out.size(), 0u) << "the first frame waits for the byte after its CR";
    // The leading STX shows that no checksum was sent, which releases the first frame; the second
    // then needs no waiting, so two readings come from this one call.
    parser->feed(frame, out);
    EXPECT_EQ(out.size(), 2u) << "the second is read at its own CR";
    // The indicator starts sending checksums: learnt again, no frame lost.
    parser->feed(checked(frame) + checked(frame) + checked(frame), out);
    // Two from before and three new ones. The seventeen bytes add up to 722, which is 82 modulo
    // 128, so the checksum byte is 46; coming after a CR that already ended a frame, it must not
    // be taken for a bad one.
    EXPECT_EQ(out.size(), 5u);
    EXPECT_EQ(parser->counters().badFrames, 0u);
}

TEST(FrameParsing, AsciiLearnsItsLineLengthAndRefusesOthers)
{
    // A byte lost on the wire can leave a line that still reads, as another weight.
    const std::string line = "ST,GS,+0012.340kg\r\n";
    // Still a well-formed line, 16 characters instead of 17 before the CR LF, but it reads 2.34
    // instead of 12.34. Only the length gives it away.
    const std::string lostDigit = "ST,GS,+002.340kg\r\n";
    // One character longer than the usual line, with the weight unchanged, so a refusal can come
    // from the length alone.
    const std::string lostBlank = "ST,GS,+0012.340 kg\r\n";
    struct Case {
        const char* what;
        std::optional<FrameFormat> format; // nothing: detected
        std::string bytes;
        // Lines seen before the length is learnt are read as they come, even the short one as
        // 2.34. In the restart row, XX breaks the run after two lines, so one more good line does
        // not complete it and the short line is still read.
        std::vector<double> kg;
        std::uint64_t bad;
    } cases[] = {
        {"before three lines of one length any length reads", FrameFormat::Ascii, line + lostDigit + line, {12.34, 2.34, 12.34}, 0},
        {"learnt: a shorter line is bad", FrameFormat::Ascii, line + line + line + lostDigit + line, {12.34, 12.34, 12.34, 12.34}, 1},
        {"learnt: a longer line is bad", FrameFormat::Ascii, line + line + line + lostBlank, {12.34, 12.34, 12.34}, 1},
        {"a bad line starts the count again", FrameFormat::Ascii, line + line + "XX\r\n" + line + lostDigit,
         {12.34, 12.34, 12.34, 2.34}, 1},
        {"learnt while detecting too", std::nullopt, line + line + line + lostDigit + line, {12.34, 12.34}, 0},
    };
    for (const auto& c : cases) {
        FrameReader reader(c.format);
        std::vector<IndicatorReading> out;
        reader.feed(c.bytes, out);
        ASSERT_EQ(out.size(), c.kg.size()) << c.what;
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i].kg, c.kg[i], 0.001) << c.what << " " << i;
        // Compared only when the format was given; the detecting row checks its readings alone.
        if (c.format) EXPECT_EQ(reader.counters().badFrames, c.bad) << c.what;
    }

    // What was learnt goes with a relearn (the indicator was set to another output) or a reset.
    for (const bool byReset : {false, true}) {
        FrameReader reader(FrameFormat::Ascii);
        std::vector<IndicatorReading> out;
        // Three lines of one length are just enough to teach the reader that length.
        reader.feed(line + line + line, out);
        if (byReset) reader.reset();
        else EXPECT_TRUE(reader.relearn());
        // relearn() reports whether there was anything to forget, so it returns false after a
        // first relearn and after a reset alike.
        EXPECT_FALSE(reader.relearn()) << "nothing left to forget";
        out.clear();
        // The longer line would be refused while 17 characters were still expected, so one reading
        // proves that the length was forgotten.
        reader.feed(lostBlank, out);
        EXPECT_EQ(out.size(), 1u);
    }
    FrameReader stx18Reader(FrameFormat::Stx18);
    EXPECT_FALSE(stx18Reader.relearn()) << "stx18 learns nothing a relearn gives up";
}

TEST(KilogramText, NumbersAsTheStationReadsThem)
{
    EXPECT_EQ(kilogramText(15380), "15380");
    EXPECT_EQ(kilogramText(12.34), "12.34");
    // At most three decimals are kept, and trailing zeros are dropped: 453.59237 becomes 453.592,
    // while 15380 has no point at all.
    EXPECT_EQ(kilogramText(453.59237), "453.592");
    // Rounds to zero at three decimals and must lose its sign too, or the text would be -0.
    EXPECT_EQ(kilogramText(-0.0001), "0");
    EXPECT_EQ(kilogramText(-500), "-500");
}

} // namespace
} // namespace station::fieldio
