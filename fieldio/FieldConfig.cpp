/*
 * Turns the service's ini text into a FieldConfig, or into an Error that names the file and, where
 * one applies, the line. Parser goes line by line: a header closes the section before it and opens
 * the next, and a key=value line goes to the handler of the open section. Checks that need several
 * keys wait until the section or the file ends. The first error ends the parse, so no half-filled
 * configuration comes back. The other functions find the default file, read hexadecimal bytes and
 * write settings as text for people.
 */
#include "FieldConfig.h"

#include "util/StationPaths.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace station::fieldio {

namespace {

// Parser::run refuses text longer than this, and loadFieldConfig reads at most one byte more,
// which is enough to tell that a file is too large.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

// Drops '\r' as well, because std::getline leaves it at the end of a line that ends in CR LF. The
// result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s)
{
    std::string out(s);
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // bytes above 127 have where char is signed.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// A comment begins with ';' or '#' at the start of a line or after a blank.
std::string_view withoutComment(std::string_view line)
{
    // The blank before the sign is what counts: "baud=9600 ; desk" becomes "baud=9600 ", while
    // "a;b" stays whole.
    for (std::size_t i = 0; i < line.size(); ++i) {
        if ((line[i] == ';' || line[i] == '#') && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t'))
            return line.substr(0, i);
    }
    return line;
}

// Accepts a number only if it fills the whole text and lies within low to high, both included.
// "9600x" fails as ptr stops before end; an empty text, a leading blank or '+', and a value too
// big for int fail as well.
std::optional<int> integer(std::string_view text, int low, int high)
{
    int value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value < low || value > high) return std::nullopt;
    return value;
}

std::optional<double> decimal(std::string_view text, double low, double high)
{
    double value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The range test is written as a negated "inside" because from_chars also reads "nan": both
    // comparisons are false for NaN, so it is refused here, where "value < low || value > high"
    // would let it through.
    if (ec != std::errc() || ptr != end || !(value >= low && value <= high)) return std::nullopt;
    return value;
}

// Empty text and words outside both lists give nullopt, so the caller reports them instead of
// taking them for false.
std::optional<bool> boolean(std::string_view text)
{
    const auto t = lower(text);
    if (t == "true" || t == "yes" || t == "1" || t == "on") return true;
    if (t == "false" || t == "no" || t == "0" || t == "off") return false;
    return std::nullopt;
}

bool validBaud(int baud)
{
    static constexpr int kRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    return std::find(std::begin(kRates), std::end(kRates), baud) != std::end(kRates);
}

// Slashes, blanks and colons are refused, so a section's path is a single name of 1 to 64
// characters.
bool validPath(std::string_view path)
{
    if (path.empty() || path.size() > 64) return false;
    return std::all_of(path.begin(), path.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-' || c == '.';
    });
}

// What a device path names, for telling two sections on one device apart: the path itself,
// or, for a file that exists, the device behind its links.
using DeviceResolver = std::function<std::string(const std::string& path)>;

std::string lexicalDevice(const std::string& path)
{
    // Works on the text alone and never touches the disk: "/dev//ttyUSB0/" and "/dev/./ttyUSB0"
    // both become "/dev/ttyUSB0". The size test below keeps the root "/" from shrinking to
    // nothing.
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

std::string resolvedDevice(const std::string& path)
{
    // canonical() fails for a path that does not exist, such as an adapter that is unplugged. The
    // error code form avoids an exception, and the path is then compared by its text, so a missing
    // device does not stop the configuration from loading.
    std::error_code ec;
    const auto real = std::filesystem::canonical(path, ec);
    return ec ? lexicalDevice(path) : real.string();
}

// Good for one run() only: the configuration and the records of paths and devices already taken
// grow during the parse and are not reset at its start.
class Parser {
public:
    Parser(std::string fileName, DeviceResolver resolve) : m_file(std::move(fileName)), m_resolve(std::move(resolve)) {}

    Result<FieldConfig> run(const std::string& text)
    {
        m_config.file = m_file;
        if (text.size() > kMaxConfigBytes) return fail(0, "the file is larger than 1 MB");
        std::istringstream in(text);
        std::string raw;
        int number = 0;
        while (std::getline(in, raw)) {
            ++number;
            std::string_view line = raw;
            // An editor may put a UTF-8 byte order mark before the text. Left in place, it would
            // keep a first line "[service]" from beginning with '['.
            if (number == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
            // The comment goes first, so that trim() can then take away the blanks that stood
            // before it.
            line = trim(withoutComment(line));
            if (line.empty()) continue;
            if (line.front() == '[') {
                if (auto r = section(number, line); !r) return r.error();
                continue;
            }
            if (auto r = keyValue(number, line); !r) return r.error();
        }
        // No header follows the last section, so it is checked and stored here; without this call
        // it would be missing from the result.
        if (auto r = finishSection(); !r) return r.error();
        // Tested after the last line because allowRemote may stand below listen. Without a listen
        // key m_listenLine is still 0 and the message names the file alone.
        if (!m_config.allowRemote && !isLoopbackHost(m_config.listenHost))
            return fail(m_listenLine, "listen " + m_config.listenHost +
                                          " is not a loopback address; set allowRemote=true to serve the network");
        if (m_config.scales.empty() && m_config.curtains.empty())
            return fail(0, "no [scale:PATH] or [curtains:PATH] section: nothing to serve");
        return m_config;
    }

private:
    enum class Kind { None, Service, Scale, Curtains };

    Error fail(int line, const std::string& reason) const
    {
        return Error{2, m_file + (line > 0 ? ":" + std::to_string(line) : "") + ": " + reason};
    }

    Result<void> section(int number, std::string_view line)
    {
        // Must come before m_keys.clear() and the new m_sectionLine below, since finishSection()
        // reads both for the section that ends here.
        if (auto r = finishSection(); !r) return r;
        // Also catches a line that is just "[": from here on the line has at least two characters,
        // so size() - 2 in the next statement cannot wrap around.
        if (line.back() != ']') return fail(number, "a section header ends with ']'");
        const std::string name(trim(line.substr(1, line.size() - 2)));
        const auto colon = name.find(':');
        const std::string kind = lower(name.substr(0, colon));
        // Blanks around the path are dropped, so "[scale: yard1 ]" gives "yard1". Without a colon
        // the path is empty, and "[scale]" is then turned away by validPath().
        const std::string path = colon == std::string::npos ? "" : std::string(trim(std::string_view(name).substr(colon + 1)));
        m_keys.clear();
        m_sectionLine = number;
        if (kind == "service" && colon == std::string::npos) {
            if (m_seenService) return fail(number, "[service] appears twice");
            m_seenService = true;
            m_kind = Kind::Service;
            return {};
        }
        // "[service:x]" ends up here too, because the service branch above takes the name only
        // without a colon.
        if (kind != "scale" && kind != "curtains")
            return fail(number, "unknown section [" + name + "]; sections are [service], [scale:PATH] and [curtains:PATH]");
        if (!validPath(path))
            return fail(number, "[" + name + "] needs a path of letters, digits, '-', '_' or '.' after the colon");
        // Scales and curtains share this one set, so a scale and a curtain section cannot have the
        // same path either. Case counts: "Yard" and "yard" are two paths.
        if (!m_paths.insert(path).second) return fail(number, "the path '" + path + "' is answered by an earlier section already");
        if (kind == "scale") {
            m_kind = Kind::Scale;
            // Starts from the defaults again; otherwise keys left out of this section would keep
            // the values of the scale section before it.
            m_scale = ScaleSection{};
            m_scale.path = path;
            m_scale.line = number;
        } else {
            m_kind = Kind::Curtains;
            m_curtain = CurtainSection{};
            m_curtain.path = path;
            m_curtain.line = number;
        }
        return {};
    }

    // Checks what can be known only when a section is complete, then appends it to the
    // configuration. Callers are the next header and the end of the file; while m_kind is None, as
    // at the first header, nothing is stored.
    Result<void> finishSection()
    {
        if (m_kind == Kind::Scale) {
            if (!m_keys.count("device")) return fail(m_sectionLine, "[scale:" + m_scale.path + "] needs device=");
            // Looks at the key, not the value, since pollMs has a value even when the file does
            // not give one.
            if (m_keys.count("pollms") && m_scale.poll.empty())
                return fail(m_sectionLine, "[scale:" + m_scale.path + "] has pollMs= but no poll= bytes to send");
            // The two keys may come in either order, so they are compared here. Equal values are
            // refused as well: with both at 500 an answer would be due no sooner than the last
            // frame goes stale.
            if (!m_scale.poll.empty() && m_scale.pollMs >= m_scale.staleMs)
                return fail(m_sectionLine, "[scale:" + m_scale.path + "] polls every " + std::to_string(m_scale.pollMs) +
                                               " ms but fails after staleMs=" + std::to_string(m_scale.staleMs) +
                                               "; pollMs must be shorter");
            m_config.scales.push_back(m_scale);
        } else if (m_kind == Kind::Curtains) {
            if (!m_keys.count("modbus")) return fail(m_sectionLine, "[curtains:" + m_curtain.path + "] needs modbus=");
            if (std::none_of(m_curtain.inputs.begin(), m_curtain.inputs.end(), [](const auto& i) { return i.has_value(); }))
                return fail(m_sectionLine, "[curtains:" + m_curtain.path + "] wires no curtain");
            m_config.curtains.push_back(m_curtain);
        }
        m_kind = Kind::None;
        return {};
    }

    Result<void> keyValue(int number, std::string_view line)
    {
        // The first '=' splits the line, so a value may contain more of them. An empty value
        // passes this point and is refused by the handler of its key.
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) return fail(number, "expected key=value");
        const std::string key = lower(trim(line.substr(0, eq)));
        const std::string value(trim(line.substr(eq + 1)));
        if (key.empty()) return fail(number, "a key is missing before '='");
        if (m_kind == Kind::None) return fail(number, "'" + key + "' stands before any section");
        // Keys are in lower case by now, so "pollMs" and "POLLMS" count as the same key.
        // finishSection() looks them up in that form, and the handlers compare with it.
        if (!m_keys.insert(key).second) return fail(number, "'" + key + "' is given twice in this section");
        switch (m_kind) {
        case Kind::Service: return serviceKey(number, key, value);
        case Kind::Scale: return scaleKey(number, key, value);
        case Kind::Curtains: return curtainKey(number, key, value);
        case Kind::None: break;
        }
        return {};
    }

    Result<void> serviceKey(int number, const std::string& key, const std::string& value)
    {
        if (key == "listen") {
            // The last colon separates the port, so an IPv6 address keeps its own: "[::1]:44444"
            // splits into "[::1]" and "44444", and the brackets come off below.
            const auto colon = value.rfind(':');
            if (colon == std::string::npos || colon == 0) return fail(number, "listen is HOST:PORT, e.g. 127.0.0.1:44444");
            auto host = value.substr(0, colon);
            if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
            // Port 0 takes any free port (for tests; the log says which).
            const auto port = integer(std::string_view(value).substr(colon + 1), 0, 65535);
            if (!port) return fail(number, "listen needs a port from 1 to 65535");
            in6_addr a6;
            in_addr a4;
            // Names other than localhost are refused, so no name lookup is needed to tell whether
            // the address is a loopback one.
            if (host != "localhost" && inet_pton(AF_INET, host.c_str(), &a4) != 1 && inet_pton(AF_INET6, host.c_str(), &a6) != 1)
                return fail(number, "listen needs a numeric address or localhost, not '" + host + "'");
            m_config.listenHost = host;
            m_config.listenPort = *port;
            m_listenLine = number;
        } else if (key == "allowremote") {
            const auto b = boolean(value);
            if (!b) return fail(number, "allowRemote is true or false");
            m_config.allowRemote = *b;
        } else if (key == "reopenms") {
            const auto ms = integer(value, 200, 60000);
            if (!ms) return fail(number, "reopenMs is a number of milliseconds from 200 to 60000");
            m_config.reopenMs = *ms;
        } else {
            return fail(number, "unknown key '" + key + "' in [service]; keys are listen, allowRemote, reopenMs");
        }
        return {};
    }

    // Handles the keys that belong to the serial line itself. `handled` tells the caller whether
    // the key was one of them; it is true for a bad value too, and false without an error means
    // the caller should try its own keys.
    Result<void> serialKey(int number, const std::string& key, const std::string& value, SerialSettings& serial, bool& handled)
    {
        handled = true;
        if (key == "device") {
            if (value.empty() || value.front() != '/') return fail(number, "device is the path of a serial line, e.g. /dev/ttyUSB0");
            if (auto r = claimDevice(number, value); !r) return r;
            serial.device = value;
        } else if (key == "baud") {
            const auto baud = integer(value, 1, 10000000);
            // The range given to integer() is only a wide bound; validBaud() decides. 9601 passes
            // the first and fails the second.
            if (!baud || !validBaud(*baud)) return fail(number, "baud is one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200");
            serial.baud = *baud;
        } else if (key == "parity") {
            const auto p = lower(value);
            if (p == "none" || p == "n") serial.parity = 'N';
            else if (p == "even" || p == "e") serial.parity = 'E';
            else if (p == "odd" || p == "o") serial.parity = 'O';
            else return fail(number, "parity is none, even or odd");
        } else if (key == "databits") {
            const auto bits = integer(value, 7, 8);
            if (!bits) return fail(number, "databits is 7 or 8");
            serial.dataBits = *bits;
        } else if (key == "stopbits") {
            const auto bits = integer(value, 1, 2);
            if (!bits) return fail(number, "stopbits is 1 or 2");
            serial.stopBits = *bits;
        } else {
            handled = false;
        }
        return {};
    }

    Result<void> scaleKey(int number, const std::string& key, const std::string& value)
    {
        bool handled = false;
        // Returns on an error and on a key already dealt with; only a key that serialKey() does
        // not know goes on to the chain below.
        if (auto r = serialKey(number, key, value, m_scale.serial, handled); !r || handled) return r;
        if (key == "format") {
            const auto f = lower(value);
            // An empty format stands for auto, and describeFieldConfig() prints it as such.
            if (f == "auto") m_scale.format.reset();
            else if (auto format = formatFromName(f)) m_scale.format = format;
            else return fail(number, "format is auto, stx18, ascii, stx12, eqrev or eqfwd");
        } else if (key == "stalems") {
            const auto ms = integer(value, 100, 60000);
            if (!ms) return fail(number, "staleMs is a number of milliseconds from 100 to 60000");
            m_scale.staleMs = *ms;
        } else if (key == "unit") {
            const auto u = lower(value);
            if (u == "kg") m_scale.unit = DisplayUnit::Kg;
            else if (u == "t") m_scale.unit = DisplayUnit::Tonne;
            else return fail(number, "unit is kg or t, what the indicator's display shows");
        } else if (key == "settlems") {
            const auto ms = integer(value, 100, 10000);
            if (!ms) return fail(number, "settleMs is a number of milliseconds from 100 to 10000");
            m_scale.settleMs = *ms;
        } else if (key == "settlekg") {
            const auto kg = decimal(value, 0, 1000);
            if (!kg) return fail(number, "settleKg is a number of kilograms from 0 to 1000");
            m_scale.settleKg = *kg;
        } else if (key == "poll") {
            const auto bytes = parseHexBytes(value);
            if (!bytes) return fail(number, "poll is 1 to 64 bytes in hexadecimal, e.g. poll=02 52 03");
            m_scale.poll = *bytes;
        } else if (key == "pollms") {
            const auto ms = integer(value, 20, 10000);
            if (!ms) return fail(number, "pollMs is a number of milliseconds from 20 to 10000");
            m_scale.pollMs = *ms;
        } else if (key == "dtr" || key == "rts") {
            const auto v = lower(value);
            // A reference, so that one chain of comparisons sets whichever of the two lines the
            // key names.
            auto& line = key == "dtr" ? m_scale.serial.dtr : m_scale.serial.rts;
            if (v == "keep") line = LineControl::Keep;
            else if (v == "on") line = LineControl::On;
            else if (v == "off") line = LineControl::Off;
            else return fail(number, key + " is on, off or keep (left as the port has it)");
        } else {
            return fail(number, "unknown key '" + key + "' in [scale:" + m_scale.path +
                                    "]; keys are device, baud, parity, databits, stopbits, format, staleMs, unit, "
                                    "settleMs, settleKg, poll, pollMs, dtr, rts");
        }
        return {};
    }

    Result<void> curtainKey(int number, const std::string& key, const std::string& value)
    {
        if (key == "modbus") {
            auto endpoint = parseModbus(value);
            if (!endpoint) return fail(number, endpoint.error().message);
            // Only a serial line is claimed. A TCP endpoint is not, so several curtain sections
            // may name the same address.
            if (endpoint.value().rtu)
                if (auto r = claimDevice(number, endpoint.value().serial.device); !r) return r;
            m_curtain.modbus = endpoint.value();
        } else if (key == "unit") {
            const auto unit = integer(value, 0, 247);
            if (!unit) return fail(number, "unit is a Modbus unit number from 0 to 247");
            m_curtain.unit = *unit;
        } else if (key == "inputs") {
            std::array<std::optional<int>, 4> inputs;
            std::istringstream in(value);
            std::string item;
            int count = 0;
            // Position decides the curtain: "10,-,12,13" gives curtain 1 address 10, leaves
            // curtain 2 unwired, and gives curtains 3 and 4 addresses 12 and 13. Four items are
            // required, so an unwired curtain needs its '-'.
            while (std::getline(in, item, ',')) {
                if (count == 4) return fail(number, "inputs lists four addresses, of curtains 1, 2, 3 and 4");
                const auto t = trim(item);
                if (t == "-") {
                    inputs[count++].reset();
                    continue;
                }
                const auto address = integer(t, 0, 65535);
                if (!address) return fail(number, "inputs are discrete-input addresses 0 to 65535, or '-' for a curtain not wired here");
                inputs[count++] = *address;
            }
            if (count != 4) return fail(number, "inputs lists four addresses, of curtains 1, 2, 3 and 4");
            std::set<int> seen;
            for (const auto& i : inputs)
                if (i && !seen.insert(*i).second) return fail(number, "inputs names the address " + std::to_string(*i) + " twice");
            // CurtainChannel::run() reads everything from the lowest to the highest address in one
            // request, and Modbus allows 2000 bits in one. Addresses 0 and 1999 make exactly 2000
            // and pass; 0 and 2000 would make 2001. With four dashes the set is empty and has no
            // ends to compare; finishSection() refuses that case.
            if (!seen.empty() && *seen.rbegin() - *seen.begin() >= 2000)
                return fail(number, "inputs must lie within 2000 addresses of each other");
            m_curtain.inputs = inputs;
        } else if (key == "invert") {
            const auto b = boolean(value);
            if (!b) return fail(number, "invert is true or false");
            m_curtain.invert = *b;
        } else if (key == "pollms") {
            const auto ms = integer(value, 20, 10000);
            if (!ms) return fail(number, "pollMs is a number of milliseconds from 20 to 10000");
            m_curtain.pollMs = *ms;
        } else {
            return fail(number, "unknown key '" + key + "' in [curtains:" + m_curtain.path +
                                    "]; keys are modbus, unit, inputs, invert, pollMs");
        }
        return {};
    }

    // Its errors carry no file or line, as a static method has no access to them; curtainKey()
    // passes the message through fail(), which adds both.
    static Result<ModbusEndpoint> parseModbus(const std::string& value)
    {
        ModbusEndpoint e;
        const auto lowerValue = lower(value);
        if (lowerValue.rfind("tcp:", 0) == 0) {
            // Cut from the value as written: the lower-case copy serves only to recognise the
            // prefix. It has the same length, so position 4 fits both.
            const std::string rest = value.substr(4);
            const auto colon = rest.rfind(':');
            const std::string host = colon == std::string::npos ? rest : rest.substr(0, colon);
            in_addr a4;
            if (inet_pton(AF_INET, host.c_str(), &a4) != 1)
                return Error{2, "modbus tcp: needs an IPv4 address, e.g. tcp:192.168.1.20:502"};
            e.host = host;
            if (colon != std::string::npos) {
                const auto port = integer(std::string_view(rest).substr(colon + 1), 1, 65535);
                if (!port) return Error{2, "modbus tcp: needs a port from 1 to 65535"};
                e.port = *port;
            }
            return e;
        }
        if (lowerValue.rfind("rtu:", 0) == 0) {
            // rtu:DEVICE:BAUD:PARITY:DATABITS:STOPBITS
            std::vector<std::string> parts;
            std::istringstream in(value.substr(4));
            std::string item;
            while (std::getline(in, item, ':')) parts.push_back(item);
            // The colon is the separator, so a device path that contains one yields more than five
            // parts and is refused; such a device has to be named by another path.
            if (parts.size() != 5) return Error{2, "modbus rtu: is rtu:DEVICE:BAUD:PARITY:DATABITS:STOPBITS, e.g. rtu:/dev/ttyUSB2:9600:N:8:1"};
            e.rtu = true;
            if (parts[0].empty() || parts[0].front() != '/') return Error{2, "modbus rtu: needs the path of a serial line"};
            e.serial.device = parts[0];
            const auto baud = integer(parts[1], 1, 10000000);
            if (!baud || !validBaud(*baud)) return Error{2, "modbus rtu: baud is one of 1200 to 115200"};
            e.serial.baud = *baud;
            const auto p = lower(parts[2]);
            if (p != "n" && p != "e" && p != "o") return Error{2, "modbus rtu: parity is N, E or O"};
            // Stored in upper case, the form serialKey() stores as well, so both kinds of section
            // carry 'N', 'E' or 'O'.
            e.serial.parity = static_cast<char>(std::toupper(p[0]));
            const auto data = integer(parts[3], 7, 8);
            const auto stop = integer(parts[4], 1, 2);
            if (!data || !stop) return Error{2, "modbus rtu: data bits 7 or 8, stop bits 1 or 2"};
            e.serial.dataBits = *data;
            e.serial.stopBits = *stop;
            return e;
        }
        return Error{2, "modbus is tcp:HOST:PORT or rtu:DEVICE:BAUD:PARITY:DATABITS:STOPBITS"};
    }

    // Each section reads its device on a thread of its own: two sections on one line would
    // take turns at its bytes and each see torn frames, or two Modbus masters would talk over
    // each other on one bus.
    Result<void> claimDevice(int number, const std::string& path)
    {
        // Compares resolved names, so two spellings of one device meet under one key. The section
        // text relies on m_kind being Scale or Curtains, the two kinds whose handlers lead here.
        const std::string device = m_resolve(path);
        const std::string section = m_kind == Kind::Scale ? "[scale:" + m_scale.path + "]" : "[curtains:" + m_curtain.path + "]";
        // try_emplace leaves an existing entry alone, so `earlier` is the first claim when `fresh`
        // is false, and the message can name its section and line.
        const auto [earlier, fresh] = m_devices.try_emplace(device, Claim{path, section, number});
        if (fresh) return {};
        const Claim& other = earlier->second;
        const std::string same = other.path == path ? "" : " (" + other.path + " there)";
        return fail(number, "the device " + path + " is read by " + other.section + " at line " + std::to_string(other.line) +
                                same + " already; one device serves one section, two would split its bytes");
    }

    // Who took a device first; the path is kept as written in the file, because the map key may be
    // a resolved name the user never typed.
    struct Claim {
        std::string path;
        std::string section;
        int line = 0;
    };

    std::string m_file;
    DeviceResolver m_resolve;
    std::map<std::string, Claim> m_devices;
    FieldConfig m_config;
    Kind m_kind = Kind::None;
    ScaleSection m_scale;
    CurtainSection m_curtain;
    // The keys seen in the open section, in lower case, emptied at each header.
    std::set<std::string> m_keys;
    // The paths of all scale and curtain sections so far, kept for the whole file.
    std::set<std::string> m_paths;
    int m_sectionLine = 0;
    int m_listenLine = 0;
    bool m_seenService = false;
};

} // namespace

bool isLoopbackHost(const std::string& host)
{
    if (host == "localhost" || host == "::1") return true;
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    return false;
}

Result<FieldConfig> parseFieldConfig(const std::string& text, const std::string& fileName)
{
    // Uses the path text only, so the result does not depend on which devices the machine has.
    return Parser(fileName, lexicalDevice).run(text);
}

Result<FieldConfig> loadFieldConfig(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) return Error{2, file.string() + ": cannot be read"};
    std::string text;
    // Room for one byte over the limit: a larger file fills it and run() reports the size, without
    // the whole file being read. A shorter file ends the read early, and gcount() then gives the
    // true length.
    text.resize(kMaxConfigBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    // On the machine itself, links are followed too: /dev/serial/by-id/... and /dev/ttyUSB0
    // may be one adapter.
    return Parser(file.string(), resolvedDevice).run(text);
}

std::filesystem::path defaultFieldConfigFile()
{
    return stationBinFolder() / "vantoComm.ini";
}

std::optional<std::string> parseHexBytes(std::string_view text)
{
    std::string bytes;
    // The first digit of a byte while its second is awaited, or -1 between bytes.
    int high = -1;
    for (unsigned char c : text) {
        if (c == ' ' || c == '\t') {
            if (high >= 0) return std::nullopt; // a byte is two digits together
            continue;
        }
        if (!std::isxdigit(c)) return std::nullopt;
        const int v = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = v;
            continue;
        }
        // For "A5", high is 10 and v is 5, which gives 10 * 16 + 5 = 165. Blanks between bytes are
        // optional, so "0252" and "02 52" give the same two bytes.
        bytes.push_back(static_cast<char>(high * 16 + v));
        high = -1;
    }
    // A digit still waiting means an odd count, as in "02 5"; that is refused like an empty text
    // or more than 64 bytes.
    if (high >= 0 || bytes.empty() || bytes.size() > 64) return std::nullopt;
    return bytes;
}

// Gives the short form "9600 8N1": baud rate, then data bits, parity and stop bits run together.
std::string serialText(const SerialSettings& serial)
{
    return std::to_string(serial.baud) + " " + std::to_string(serial.dataBits) + serial.parity +
           std::to_string(serial.stopBits);
}

std::string modbusText(const ModbusEndpoint& modbus)
{
    if (modbus.rtu) return "rtu " + modbus.serial.device + " " + serialText(modbus.serial);
    return "tcp " + modbus.host + ":" + std::to_string(modbus.port);
}

std::string describeFieldConfig(const FieldConfig& config)
{
    std::ostringstream out;
    out << "configuration " << config.file.string() << "\n";
    // serviceKey() stores the host without brackets, so they are put back around an IPv6 address
    // to keep its colons apart from the port.
    const bool v6 = config.listenHost.find(':') != std::string::npos;
    out << "listen " << (v6 ? "[" : "") << config.listenHost << (v6 ? "]" : "") << ":" << config.listenPort
        << (isLoopbackHost(config.listenHost) ? "" : " (serves the network)") << "\n";
    for (const auto& s : config.scales) {
        out << "/" << s.path << "  weight from " << s.serial.device << " " << serialText(s.serial) << ", format "
            << (s.format ? formatName(*s.format) : "auto") << ", fails after " << s.staleMs << " ms without a good frame";
        if (s.unit != DisplayUnit::Kg) out << ", display in " << unitName(s.unit);
        // These tests ask whether a value was given, so settleKg=0 is still shown. The two eq
        // formats print the rule even when neither key is set, with the defaults filled in.
        if (s.settleMs || s.settleKg || s.format == FrameFormat::EqRev || s.format == FrameFormat::EqFwd)
            out << ", stable when within " << s.settleKg.value_or(kDefaultSettleKg) << " kg for "
                << s.settleMs.value_or(kDefaultSettleMs) << " ms";
        if (!s.poll.empty()) {
            out << ", asked with";
            // Taken as unsigned char so that bytes from 0x80 up give an index from 0 to 15; a
            // negative char shifted right would point before the table. 0xA5 prints as "A5".
            for (unsigned char b : s.poll) {
                static const char* kHex = "0123456789ABCDEF";
                out << ' ' << kHex[b >> 4] << kHex[b & 15];
            }
            out << " every " << s.pollMs << " ms";
        }
        auto control = [&](const char* name, LineControl c) {
            // Keep prints nothing, since the line is then left as the port has it.
            if (c != LineControl::Keep) out << ", " << name << (c == LineControl::On ? " on" : " off");
        };
        control("DTR", s.serial.dtr);
        control("RTS", s.serial.rts);
        out << "\n";
    }
    for (const auto& c : config.curtains) {
        out << "/" << c.path << "  curtain code from Modbus " << modbusText(c.modbus) << " unit " << c.unit
            << ", discrete inputs";
        for (int i = 0; i < 4; ++i) {
            // Numbers the curtains from 1, as the file does, while the array counts from 0.
            out << " " << (i + 1) << "=";
            if (c.inputs[i]) out << *c.inputs[i];
            else out << "-";
        }
        out << (c.invert ? ", inverted (0 = interrupted)" : ", 1 = interrupted") << ", every " << c.pollMs << " ms\n";
    }
    out << "a lost device is opened again every " << config.reopenMs << " ms\n";
    return out.str();
}

} // namespace station::fieldio
