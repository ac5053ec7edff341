/*
 * Parses ini texts with parseFieldConfig, and one file on disk with loadFieldConfig, then checks
 * either the configuration that comes out or the message that refuses the text. A result is first
 * tested as a truth value; value() is read after success and error() after a refusal. kGuideLayout
 * is the shared good text: one test reads it as it stands and another appends sections to it, so a
 * change there moves both. describeFieldConfig gets the parsed value, which ties its wording to
 * the same settings.
 */
#include "FieldConfig.h"

#include "support/TempStation.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace station::fieldio {
namespace {

// The layout commissioning guides give, comments and all.
const char* kGuideLayout = R"(; vantoComm.ini
[service]
listen=127.0.0.1:44444      ; a non-loopback address is refused unless allowRemote=true

[scale:getcomm]             ; answers http://<listen>/getcomm
device=/dev/ttyUSB0         ; a path; it is opened again by path after it vanished
baud=9600
parity=none                 ; none | even | odd
databits=8
stopbits=1
format=auto                 ; auto | stx18 | ascii | stx12
staleMs=1000                ; no good frame for this long: the reading fails

[scale:getcomm2]
device=/dev/ttyUSB1
baud=4800
parity=even
databits=7
format=ascii
staleMs=1500

[curtains:getraster]        ; answers the curtain code of all four curtains
modbus=tcp:127.0.0.1:1502   ; or rtu:/dev/ttyUSB2:9600:N:8:1
unit=1
inputs=0,1,2,3              ; discrete-input addresses of curtains 1, 2, 3, 4
invert=false                ; true when an input reads 0 while a beam is interrupted
pollMs=100

[curtains:getraster2]
modbus=rtu:/dev/ttyUSB2:19200:E:8:1
unit=3
inputs=-, -, 10, 11
invert=true
)";

// Keys the layout leaves out show their defaults here: getcomm2 has no stopbits key and still
// reads as 4800 7E1, so one stop bit is assumed.
TEST(FieldConfig, ReadsTheCommissioningLayout)
{
    const auto config = parseFieldConfig(kGuideLayout, "vantoComm.ini");
    // ASSERT, because value() below needs a successful parse. The streamed error() is evaluated
    // only when the check fails, so it is not called on a good result.
    ASSERT_TRUE(config) << config.error().message;
    const auto& c = config.value();
    EXPECT_EQ(c.listenHost, "127.0.0.1");
    EXPECT_EQ(c.listenPort, 44444);
    ASSERT_EQ(c.scales.size(), 2u);
    EXPECT_EQ(c.scales[0].path, "getcomm");
    EXPECT_EQ(c.scales[0].serial.device, "/dev/ttyUSB0");
    // Rate first, then data bits, parity letter and stop bits: 9600, 8, none and 1 become 9600
    // 8N1.
    EXPECT_EQ(serialText(c.scales[0].serial), "9600 8N1");
    // format=auto is stored as an empty optional rather than as a format of its own, so this
    // checks absence, not a zero value.
    EXPECT_FALSE(c.scales[0].format) << "auto";
    EXPECT_EQ(c.scales[0].staleMs, 1000);
    EXPECT_EQ(serialText(c.scales[1].serial), "4800 7E1");
    EXPECT_EQ(c.scales[1].format, FrameFormat::Ascii);
    ASSERT_EQ(c.curtains.size(), 2u);
    EXPECT_EQ(modbusText(c.curtains[0].modbus), "tcp 127.0.0.1:1502");
    // The position in the list is the curtain: the first address belongs to curtain 1 and sits at
    // index 0.
    EXPECT_EQ(c.curtains[0].inputs, (std::array<std::optional<int>, 4>{0, 1, 2, 3}));
    EXPECT_FALSE(c.curtains[0].invert);
    EXPECT_EQ(c.curtains[0].pollMs, 100);
    // The setting is written rate:parity:databits:stopbits, but the text puts the data bits before
    // the parity, so 19200:E:8:1 reads back as 19200 8E1.
    EXPECT_EQ(modbusText(c.curtains[1].modbus), "rtu /dev/ttyUSB2 19200 8E1");
    EXPECT_EQ(c.curtains[1].unit, 3);
    // A dash keeps its place as an empty entry; dropping it would move inputs 10 and 11 from
    // curtains 3 and 4 to curtains 1 and 2.
    EXPECT_EQ(c.curtains[1].inputs, (std::array<std::optional<int>, 4>{std::nullopt, std::nullopt, 10, 11}));
    EXPECT_TRUE(c.curtains[1].invert);

    // The description numbers curtains from 1, so the entry at index 2 appears as 3=10 and an
    // unwired curtain as a dash.
    const auto text = describeFieldConfig(c);
    EXPECT_NE(text.find("/getcomm  weight from /dev/ttyUSB0 9600 8N1, format auto"), std::string::npos) << text;
    EXPECT_NE(text.find("/getraster2  curtain code from Modbus rtu /dev/ttyUSB2 19200 8E1 unit 3, discrete inputs 1=- 2=- 3=10 4=11"),
              std::string::npos)
        << text;
}

// The place in a message depends on the mistake. A bad value, an unknown key or a repeated key
// names that key's line; a missing key or a clash between keys names the section header; a file
// without any scale or curtain section gets the file name alone.
TEST(FieldConfig, AMistakeNamesItsLineAndNothingIsTaken)
{
    // Each text is meant to hold one mistake, so that the expected message is the first one found.
    // Several rows sit right at a limit: 130 hex digits are 65 poll bytes, one above the 64
    // allowed, and pollMs=1000 equals the staleMs default of 1000, which is refused because
    // polling has to be quicker than the time to failure. The poll values 5 2 and 520 fail because
    // digits must come in whole pairs.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"[scale:a]\ndevice=/dev/x\nbaud=9601\n", "f.ini:3: baud is one of"},
        {"[scale:a]\ndevice=/dev/x\nbaudrate=9600\n", "f.ini:3: unknown key 'baudrate' in [scale:a]"},
        {"[scale:a]\nformat=auto\n", "f.ini:1: [scale:a] needs device="},
        {"[scale:a]\ndevice=ttyUSB0\n", "f.ini:2: device is the path"},
        {"[scale:a]\ndevice=/dev/x\nformat=stx17\n", "f.ini:3: format is auto"},
        {"[scale:a]\ndevice=/dev/x\nparity=mark\n", "f.ini:3: parity is none, even or odd"},
        {"[scale:a]\ndevice=/dev/x\ndevice=/dev/y\n", "f.ini:3: 'device' is given twice"},
        {"[scale:a]\ndevice=/dev/x\n[curtains:a]\nmodbus=tcp:127.0.0.1\n", "f.ini:3: the path 'a' is answered by an earlier section"},
        {"[scale:]\ndevice=/dev/x\n", "f.ini:1: [scale:] needs a path"},
        {"[scale:a/b]\ndevice=/dev/x\n", "f.ini:1: [scale:a/b] needs a path"},
        {"[scales:a]\n", "f.ini:1: unknown section [scales:a]"},
        {"device=/dev/x\n", "f.ini:1: 'device' stands before any section"},
        {"[service]\nlisten 127.0.0.1:44444\n", "f.ini:2: expected key=value"},
        {"[service]\nlisten=192.168.1.5:44444\n[scale:a]\ndevice=/dev/x\n", "f.ini:2: listen 192.168.1.5 is not a loopback address"},
        {"[service]\nlisten=127.0.0.1:99999\n", "f.ini:2: listen needs a port"},
        {"[service]\nlisten=plant-pc:44444\n", "f.ini:2: listen needs a numeric address"},
        {"[curtains:r]\nmodbus=udp:1.2.3.4\n", "f.ini:2: modbus is tcp:HOST:PORT or rtu:"},
        {"[curtains:r]\nmodbus=rtu:/dev/x:9600:N:8\n", "f.ini:2: modbus rtu: is rtu:DEVICE"},
        {"[curtains:r]\nmodbus=tcp:127.0.0.1\ninputs=0,1,2\n", "f.ini:3: inputs lists four addresses"},
        {"[curtains:r]\nmodbus=tcp:127.0.0.1\ninputs=0,1,1,3\n", "f.ini:3: inputs names the address 1 twice"},
        {"[curtains:r]\nmodbus=tcp:127.0.0.1\ninputs=0,1,2,x\n", "f.ini:3: inputs are discrete-input addresses"},
        {"[curtains:r]\nmodbus=tcp:127.0.0.1\ninputs=-,-,-,-\n", "f.ini:1: [curtains:r] wires no curtain"},
        {"[curtains:r]\nmodbus=tcp:127.0.0.1\npollMs=5\n", "f.ini:3: pollMs is a number"},
        {"[service]\nlisten=127.0.0.1:44444\n", "f.ini: no [scale:PATH] or [curtains:PATH] section"},
        {"[service]\n[service]\n", "f.ini:2: [service] appears twice"},
        {"[scale:a]\ndevice=/dev/x\nunit=lb\n", "f.ini:3: unit is kg or t"},
        {"[scale:a]\ndevice=/dev/x\nsettleMs=50\n", "f.ini:3: settleMs is a number"},
        {"[scale:a]\ndevice=/dev/x\nsettleKg=-1\n", "f.ini:3: settleKg is a number"},
        {"[scale:a]\ndevice=/dev/x\nsettleKg=5kg\n", "f.ini:3: settleKg is a number"},
        {"[scale:a]\ndevice=/dev/x\npoll=0x52\n", "f.ini:3: poll is 1 to 64 bytes"},
        {"[scale:a]\ndevice=/dev/x\npoll=5 2\n", "f.ini:3: poll is 1 to 64 bytes"},
        {"[scale:a]\ndevice=/dev/x\npoll=520\n", "f.ini:3: poll is 1 to 64 bytes"},
        {"[scale:a]\ndevice=/dev/x\npoll=" + std::string(130, 'A') + "\n", "f.ini:3: poll is 1 to 64 bytes"},
        {"[scale:a]\ndevice=/dev/x\npollMs=200\n", "f.ini:1: [scale:a] has pollMs= but no poll="},
        {"[scale:a]\ndevice=/dev/x\npoll=52\npollMs=1000\n", "f.ini:1: [scale:a] polls every 1000 ms but fails after staleMs=1000"},
        {"[scale:a]\ndevice=/dev/x\ndtr=high\n", "f.ini:3: dtr is on, off or keep"},
        {"[scale:a]\ndevice=/dev/x\nrts=\n", "f.ini:3: rts is on, off or keep"},
    };
    for (const auto& c : cases) {
        const auto config = parseFieldConfig(c.text, "f.ini");
        // A text that is accepted by mistake ends the test here, since error() may not be read on
        // a success; the rows after it then do not run.
        ASSERT_FALSE(config) << c.text;
        // rfind with position 0 can match only at the start, so this is a prefix test: the file
        // and line must be exact, while the wording after the expected part may change freely.
        EXPECT_EQ(config.error().message.rfind(c.message, 0), 0u) << "got: " << config.error().message;
    }
}

// Adds two sections to the guide layout: getcomm3 sets each of the indicator keys, getcomm4 hardly
// any, so given values and defaults are seen side by side. EQFWD and DTR are in capitals to show
// that case does not matter in format names and keys.
TEST(FieldConfig, IndicatorKeysAfterTheOriginalOnesAndTheirDefaults)
{
    const auto config = parseFieldConfig(std::string(kGuideLayout) + R"(
[scale:getcomm3]
device=/dev/ttyUSB3
format=eqrev
staleMs=1500
unit=t
settleMs=800
settleKg=2.5
poll=02 52 03                ; asked, not sent continuously
pollMs=250
dtr=on
rts=off

[scale:getcomm4]
device=/dev/ttyUSB4
format=EQFWD
DTR=keep
)",
                                         "vantoComm.ini");
    ASSERT_TRUE(config) << config.error().message;
    const auto& scales = config.value().scales;
    // Two sections from the guide and two appended, in file order; the indexes below rely on that
    // order.
    ASSERT_EQ(scales.size(), 4u);
    // The sections written before these keys existed read as they always did.
    for (int i : {0, 1}) {
        EXPECT_EQ(scales[i].unit, DisplayUnit::Kg);
        // Left empty rather than filled with a number, so that code using the configuration can
        // tell "not given" from a chosen value.
        EXPECT_FALSE(scales[i].settleMs);
        EXPECT_FALSE(scales[i].settleKg);
        EXPECT_TRUE(scales[i].poll.empty());
        // Keep is the default for both control lines, the same as writing keep in the file.
        EXPECT_EQ(scales[i].serial.dtr, LineControl::Keep);
        EXPECT_EQ(scales[i].serial.rts, LineControl::Keep);
    }
    const auto& polled = scales[2];
    EXPECT_EQ(polled.format, FrameFormat::EqRev);
    EXPECT_EQ(polled.unit, DisplayUnit::Tonne);
    EXPECT_EQ(polled.settleMs, 800);
    // settleKg stays in kilograms even though this display shows tonnes; the description below
    // also says 2.5 kg.
    EXPECT_EQ(polled.settleKg, 2.5);
    // The hex pairs become three raw bytes; the blanks between them and the comment after them are
    // not part of the request.
    EXPECT_EQ(polled.poll, std::string("\x02\x52\x03"));
    EXPECT_EQ(polled.pollMs, 250);
    EXPECT_EQ(polled.serial.dtr, LineControl::On);
    EXPECT_EQ(polled.serial.rts, LineControl::Off);
    EXPECT_EQ(scales[3].format, FrameFormat::EqFwd);
    // pollMs has its default of 100 even without poll=. Only a pollMs written in the file without
    // a poll is refused.
    EXPECT_EQ(scales[3].pollMs, 100);

    const auto text = describeFieldConfig(config.value());
    // The expected text runs up to the newline, so an extra part added at the end of the
    // description would fail here.
    EXPECT_NE(text.find("/getcomm3  weight from /dev/ttyUSB3 9600 8N1, format eqrev, fails after 1500 ms without a good "
                        "frame, display in t, stable when within 2.5 kg for 800 ms, asked with 02 52 03 every 250 ms, "
                        "DTR on, RTS off\n"),
              std::string::npos)
        << text;
    // No settle keys were given, yet the description states the values in use for this format, 10
    // kg and 1000 ms. dtr=keep leaves no trace in the text, just like a key that was not written.
    EXPECT_NE(text.find("/getcomm4  weight from /dev/ttyUSB4 9600 8N1, format eqfwd, fails after 1000 ms without a good "
                        "frame, stable when within 10 kg for 1000 ms\n"),
              std::string::npos)
        << text;
    // With format auto and no settle keys the settling part is absent, and so are the parts on
    // unit, polling and control lines: the description names those only when there is something to
    // tell.
    EXPECT_NE(text.find("/getcomm  weight from /dev/ttyUSB0 9600 8N1, format auto, fails after 1000 ms without a good frame\n"),
              std::string::npos)
        << text;
}

// The clash is reported at the later section's device or modbus line and points back to the line
// of the first. It holds across section kinds too: a scale and an rtu curtain section cannot share
// a port.
TEST(FieldConfig, ADeviceIsReadByOneSectionOnly)
{
    // Two sections on one line would each take part of its bytes: torn frames on both.
    struct Case {
        // The second row spells the same port as /dev/./ttyUSB0/, so paths are compared after
        // tidying. The message then adds the first spelling in brackets, since the two lines look
        // different to the reader.
        std::string text;
        std::string message; // empty: accepted
    } cases[] = {
        {"[scale:a]\ndevice=/dev/ttyUSB0\n[scale:b]\ndevice=/dev/ttyUSB0\n",
         "f.ini:4: the device /dev/ttyUSB0 is read by [scale:a] at line 2 already"},
        {"[scale:a]\ndevice=/dev/ttyUSB0\n[scale:b]\ndevice=/dev/./ttyUSB0/\n",
         "f.ini:4: the device /dev/./ttyUSB0/ is read by [scale:a] at line 2 (/dev/ttyUSB0 there) already"},
        {"[scale:a]\ndevice=/dev/ttyUSB2\n[curtains:r]\nmodbus=rtu:/dev/ttyUSB2:9600:N:8:1\n",
         "f.ini:4: the device /dev/ttyUSB2 is read by [scale:a] at line 2 already"},
        {"[curtains:r]\nmodbus=rtu:/dev/ttyUSB2:9600:N:8:1\n[curtains:s]\nunit=2\nmodbus=rtu:/dev/ttyUSB2:9600:N:8:1\n",
         "f.ini:5: the device /dev/ttyUSB2 is read by [curtains:r] at line 2 already"},
        // One IO module on the network answers several sections; only a line is one reader's.
        {"[curtains:r]\nmodbus=tcp:10.0.0.5:502\n[curtains:s]\nmodbus=tcp:10.0.0.5:502\ninputs=-,-,2,3\n", ""},
        {"[scale:a]\ndevice=/dev/ttyUSB0\n[scale:b]\ndevice=/dev/ttyUSB1\n", ""},
    };
    for (const auto& c : cases) {
        const auto config = parseFieldConfig(c.text, "f.ini");
        if (c.message.empty()) {
            EXPECT_TRUE(config) << c.text << config.error().message;
            // Accepted rows stop here because the checks below read error(), which exists only
            // after a refusal.
            continue;
        }
        ASSERT_FALSE(config) << c.text;
        EXPECT_EQ(config.error().message.rfind(c.message, 0), 0u) << "got: " << config.error().message;
    }

    // On the machine, two names of one device (a by-id link and the port) are one device.
    station::test::TempStation station;
    // An ordinary empty file plays the port: what matters is that both names lead to one existing
    // file, not that it is a serial line.
    const auto port = station.path() / "ttyUSB7";
    station.writeFile("ttyUSB7", "");
    std::filesystem::create_directories(station.path() / "by-id");
    std::filesystem::create_symlink(port, station.path() / "by-id" / "usb-scale-port0");
    // The second section goes through the link, so the two texts differ and the clash shows only
    // once the link is followed.
    station.writeFile("vantoComm.ini", "[scale:a]\ndevice=" + port.string() + "\n[scale:b]\ndevice=" +
                                           (station.path() / "by-id" / "usb-scale-port0").string() + "\n");
    const auto linked = loadFieldConfig(station.path() / "vantoComm.ini");
    ASSERT_FALSE(linked);
    // Searched for anywhere in the message, so a folder in front of the file name does no harm.
    // The device is quoted as written in the file, by its link, not by the port it leads to.
    EXPECT_NE(linked.error().message.find("vantoComm.ini:4: the device " + (station.path() / "by-id").string()),
              std::string::npos)
        << linked.error().message;
    // Equal last names are not enough: ttyUSB7 in the temporary folder and /dev/ttyUSB7 are
    // different paths and both are accepted.
    EXPECT_TRUE(parseFieldConfig("[scale:a]\ndevice=" + port.string() + "\n[scale:b]\ndevice=/dev/ttyUSB7\n", "f.ini"));
}

TEST(FieldConfig, RemoteListeningOnlyWhenAllowedAndBlanksAroundEverything)
{
    // The text starts with a UTF-8 byte order mark and ends its lines with CR LF, as some editors
    // save it. allowRemote comes after listen, so the loopback check has to wait until both are
    // known; judging listen on its own line would refuse this file.
    const auto remote = parseFieldConfig("\xEF\xBB\xBF[service]\r\n  listen = 0.0.0.0:44444 \r\nallowRemote = true\r\n"
                                         "[Scale:getcomm]\r\n DEVICE = /dev/ttyS0 # first port\r\n",
                                         "f.ini");
    ASSERT_TRUE(remote) << remote.error().message;
    EXPECT_EQ(remote.value().listenHost, "0.0.0.0");
    EXPECT_TRUE(remote.value().allowRemote);
    // A # starts a comment as a semicolon does, and the blank before it is trimmed from the path.
    // at() throws on an empty list, which gtest reports as a failure instead of reading past the
    // end.
    EXPECT_EQ(remote.value().scales.at(0).serial.device, "/dev/ttyS0");
}

} // namespace
} // namespace station::fieldio
