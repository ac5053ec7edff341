#pragma once

#include "IndicatorFrames.h"
#include "util/Result.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace station::fieldio {

// What is done to a modem control line (DTR, RTS) when the line is opened.
enum class LineControl {
    Keep, // left as the port has it, never changed by the service
    On,
    Off,
};

// A serial line's settings, as the indicator is set up.
struct SerialSettings {
    std::string device;
    int baud = 9600;
    char parity = 'N'; // N, E or O
    int dataBits = 8;
    int stopBits = 1;
    // Some indicators restart when DTR or RTS changes; only scale sections set these.
    LineControl dtr = LineControl::Keep;
    LineControl rts = LineControl::Keep;
};

// [scale:PATH]: one weighing indicator on a serial line.
struct ScaleSection {
    std::string path; // answers http://<listen>/PATH
    int line = 0;     // of the section header, for messages
    SerialSettings serial;
    std::optional<FrameFormat> format; // nothing: auto
    int staleMs = 1000;
    DisplayUnit unit = DisplayUnit::Kg; // of formats whose frames carry none
    // Formats without a motion flag: stable while every reading of the last settleMs lies
    // within settleKg. Nothing: 1000 ms and 10 kg, except that stx12 keeps its older rule
    // (equal readings for 500 ms) unless one of the two is given.
    std::optional<int> settleMs;
    std::optional<double> settleKg;
    std::string poll; // bytes sent every pollMs to an indicator that answers only when asked
    int pollMs = 100;
};

constexpr int kDefaultSettleMs = 1000;
constexpr double kDefaultSettleKg = 10;

// Where an IO module is reached.
struct ModbusEndpoint {
    bool rtu = false;
    std::string host; // tcp
    int port = 502;
    SerialSettings serial; // rtu
};

// [curtains:PATH]: the four light curtains as discrete inputs of a Modbus IO module.
struct CurtainSection {
    std::string path;
    int line = 0;
    ModbusEndpoint modbus;
    int unit = 1;
    // Discrete-input address of curtains 1 to 4; nothing: that curtain is not wired here.
    std::array<std::optional<int>, 4> inputs{0, 1, 2, 3};
    bool invert = false;
    int pollMs = 100;
};

struct FieldConfig {
    std::string listenHost = "127.0.0.1";
    int listenPort = 44444;
    bool allowRemote = false;
    int reopenMs = 2000; // a lost device or module is tried again this often
    std::vector<ScaleSection> scales;
    std::vector<CurtainSection> curtains;
    std::filesystem::path file;
};

// Reads vantoComm.ini (UTF-8; ';' or '#' begin a comment, also after a value). Any mistake
// fails the whole file with "FILE:LINE: reason", so nothing starts on a half-understood file.
// A device (a scale's serial line, an IO module's RTU line) is named by one section only.
Result<FieldConfig> parseFieldConfig(const std::string& text, const std::string& fileName);
// The same for a file of this machine; device paths that exist are compared by the device
// behind their links as well.
Result<FieldConfig> loadFieldConfig(const std::filesystem::path& file);

// <station folder>/bin/vantoComm.ini
std::filesystem::path defaultFieldConfigFile();

// "9600 8N1"
std::string serialText(const SerialSettings& serial);
// "tcp 127.0.0.1:1502" / "rtu /dev/ttyUSB2 9600 8N1"
std::string modbusText(const ModbusEndpoint& modbus);
// What --check prints: where each path is read from.
std::string describeFieldConfig(const FieldConfig& config);

bool isLoopbackHost(const std::string& host);

// "02 52 03" or "025203": 1 to 64 bytes, two hexadecimal digits each.
std::optional<std::string> parseHexBytes(std::string_view text);

} // namespace station::fieldio
