/*
 * Turns command-line arguments and an optional key=value file into one SimConfig. The arguments
 * are first only split into key and value pairs. Then the file's lines are applied over the
 * struct's defaults, and the collected pairs over the file, so that options win. Both sources go
 * through the same apply(), which knows the keys, checks the values and sets the fields. The first
 * error ends parsing, and a config filled halfway never reaches the caller. No state is kept
 * between calls.
 */
#include "SimConfig.h"

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

namespace station::sim {

namespace {

// Strips blanks, tabs and line ends from both ends and keeps those inside: " a b " has its first
// other character at 1 and its last at 3, so three characters from 1 are returned, "a b". Taking
// off '\r' lets config files with Windows line ends read alike.
std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text of nothing but white space ends here; past this point the search from the back is sure
    // to find a character.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Reads the whole text as one number, with both limits included. On failure `out` keeps its old
// value, so callers can pass a setting directly. All arguments must agree on T, or the caller has
// to name it, as with long long and uint32_t below.
template <typename T>
bool readNumber(const std::string& text, T& out, T min, T max)
{
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it can't use, so the end is compared too: "15s"
    // yields 15 but stops before the 's' and is refused. Empty text, a leading blank and a leading
    // '+' fail as well.
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return false;
    out = value;
    return true;
}

bool readFlag(const std::string& text, bool& out)
{
    // Empty text counts as true because a bare --keep arrives here with an empty value; "keep=" in
    // a file has the same effect. Only these lower-case spellings are known, and others leave
    // `out` as it was.
    if (text.empty() || text == "1" || text == "true" || text == "yes" || text == "on") out = true;
    else if (text == "0" || text == "false" || text == "no" || text == "off") out = false;
    else return false;
    return true;
}

// Sets the one setting that `key` names, given without its leading dashes. A refused value leaves
// that setting unchanged. Errors carry code 2, while the help text travels under code 1.
Result<void> apply(SimConfig& c, const std::string& key, const std::string& value)
{
    auto bad = [&](const char* what) { return Error{2, "--" + key + ": " + what}; };
    auto ms = [&](std::chrono::milliseconds& target) -> Result<void> {
        long long v = 0;
        if (!readNumber<long long>(value, v, 0, 3600000)) return bad("milliseconds from 0 to 3600000");
        target = std::chrono::milliseconds(v);
        return {};
    };
    // Addresses, file names and the scenario name are stored as typed; only keys with a fixed form
    // or range are checked in this chain.
    if (key == "data") c.dataFolder = value;
    else if (key == "backend") c.backend = value;
    else if (key == "scale") c.scale = value;
    else if (key == "admin") c.admin = value;
    else if (key == "modbus") c.modbus = value;
    else if (key == "field-devices") {
        // The braces around this inner test matter: without them the next else would belong to it,
        // and the keys that follow would no longer be reached.
        if (!readFlag(value, c.fieldDevices)) return bad("true or false");
    }
    else if (key == "field-format") {
        if (value != "eqrev" && value != "eqfwd") return bad("eqrev or eqfwd");
        c.fieldFormat = value;
    }
    else if (key == "arrival-camera") c.arrivalCamera = value;
    else if (key == "leave-camera") c.leaveCamera = value;
    else if (key == "rtsp") c.rtsp = value;
    else if (key == "rtsp-codec") {
        if (value != "h264" && value != "h265") return bad("h264 or h265");
        c.rtspH265 = value == "h265";
    }
    else if (key == "rtsp-user") {
        // An empty value is let through, so an option can clear the credentials that the config
        // file set.
        if (!value.empty() && value.find(':') == std::string::npos) return bad("user:password");
        c.rtspUser = value;
    }
    else if (key == "seed") c.seedFile = value;
    else if (key == "scenario") c.scenario = value;
    else if (key == "random-seed") {
        // T is unsigned here, so from_chars refuses "-1" instead of wrapping it, and 4294967296
        // fails as out of range.
        if (!readNumber<std::uint32_t>(value, c.randomSeed, 0, 0xFFFFFFFFu)) return bad("a whole number");
    } else if (key == "keep") {
        if (!readFlag(value, c.keep)) return bad("true or false");
    } else if (key == "reset") {
        if (!readFlag(value, c.reset)) return bad("true or false");
    } else if (key == "quiet") {
        if (!readFlag(value, c.quiet)) return bad("true or false");
    } else if (key == "token-lifetime") {
        if (!readNumber(value, c.tokenLifetimeSeconds, 1, 86400 * 30)) return bad("seconds from 1 to 2592000");
    } else if (key == "noise-kg") {
        double v = 0;
        if (!readNumber(value, v, 0.0, 1000.0)) return bad("kilograms from 0 to 1000");
        c.noiseKg = v;
    } else if (key == "swing-percent") {
        double v = 0;
        if (!readNumber(value, v, 0.0, 20.0)) return bad("percent from 0 to 20");
        c.swingPercent = v;
    } else if (key == "scenario-timeout") {
        if (!readNumber(value, c.scenarioTimeoutSeconds, 1, 86400)) return bad("seconds from 1 to 86400");
    } else if (key == "cross-ms") return ms(c.timing.crossCurtain);
    else if (key == "barrier-wait-ms") return ms(c.timing.barrierWait);
    else if (key == "weigh-wait-ms") return ms(c.timing.guidanceWait);
    else if (key == "refused-wait-ms") return ms(c.timing.refusedWait);
    else if (key == "loading-ms") return ms(c.timing.loading);
    else if (key == "headway-ms") return ms(c.timing.headway);
    else if (key == "station-wait-ms") return ms(c.timing.stationWait);
    else if (key == "operator-wait-ms") return ms(c.timing.operatorWait);
    else if (key == "fault-ms") return ms(c.timing.faultHold);
    else if (key == "spill-clean-ms") return ms(c.timing.spillCleaning);
    else if (key == "step-after-ms") return ms(c.timing.stepAfter);
    else if (key == "station-checks") {
        // Starts with all checks off, so a later list replaces an earlier one rather than adding
        // to it: "zeroKg" in the file and --station-checks jumpKg leave only jumpKg on. An empty
        // list turns all three off.
        SimConfig::StationChecks checks;
        std::string item;
        std::istringstream items(value);
        while (std::getline(items, item, ',')) {
            item = trimmed(item);
            if (item == "all") checks = {true, true, true};
            else if (item == "none" || item.empty()) continue;
            else if (item == "zeroKg") checks.zeroKg = true;
            else if (item == "tareCheckPercent") checks.tareCheckPercent = true;
            else if (item == "jumpKg") checks.jumpKg = true;
            else return bad("all, none, or zeroKg, tareCheckPercent, jumpKg joined by ','");
        }
        // Stored only once the whole list has been read, so an unknown item changes nothing.
        c.stationChecks = checks;
    }
    else if (key == "mqtt-stations") {
        if (!readNumber(value, c.mqttStations, 0, 20000)) return bad("a count from 0 to 20000");
    }
    else if (key == "mqtt-address") c.mqttAddress = value;
    else if (key == "mqtt-user") c.mqttUser = value;
    else if (key == "mqtt-password-file") c.mqttPasswordFile = value;
    else if (key == "mqtt-ca") c.mqttCa = value;
    else if (key == "plate-reads") {
        if (!readNumber(value, c.timing.platePresentations, 1, 20)) return bad("a count from 1 to 20");
    } else return Error{2, "unknown option --" + key};
    return {};
}

// Keys that take no separate value: "--keep false" leaves "false" behind as an unexpected
// argument, and turning a flag off needs --keep=false. Each key that apply() reads with readFlag
// has to be listed here, or its bare form would swallow the next argument.
bool isFlagKey(const std::string& key)
{
    return key == "keep" || key == "reset" || key == "quiet" || key == "field-devices";
}

// Applies the file line by line and stops at the first bad one, with the lines before it already
// in `c`; the caller then drops the config. "config" and "help" are unknown keys here, so one file
// can't name another.
Result<void> applyFile(SimConfig& c, const std::filesystem::path& file)
{
    std::ifstream in(file);
    if (!in) return Error{2, "cannot read config file " + file.string()};
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so that the number in an error
        // matches what an editor shows.
        ++number;
        line = trimmed(line);
        // '#' and ';' start a comment only at the beginning of a line; further on they are part of
        // the value.
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            return Error{2, file.string() + ":" + std::to_string(number) + ": expected key=value"};
        // Splits at the first '=', so a value may contain more of them. The place goes before
        // apply()'s own message, as in "yard.conf:3: --quiet: true or false".
        if (auto r = apply(c, trimmed(line.substr(0, eq)), trimmed(line.substr(eq + 1))); !r)
            return Error{2, file.string() + ":" + std::to_string(number) + ": " + r.error().message};
    }
    return {};
}

} // namespace

Result<SimConfig> parseSimConfig(const std::vector<std::string>& args)
{
    // Held back until the file has been applied, so --config may stand anywhere among the
    // arguments. Order is kept, and of a repeated option the last one wins.
    std::vector<std::pair<std::string, std::string>> options;
    std::string configFile;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Refuses words without leading dashes, and a bare "--", which would leave an empty key.
        if (arg.rfind("--", 0) != 0 || arg.size() == 2) return Error{2, "unexpected argument " + arg};
        std::string key = arg.substr(2);
        std::string value;
        if (const auto eq = key.find('='); eq != std::string::npos) {
            value = key.substr(eq + 1);
            key = key.substr(0, eq);
        } else if (!isFlagKey(key) && key != "help") {
            if (i + 1 >= args.size()) return Error{2, "--" + key + " needs a value"};
            // Takes the next argument whatever it looks like: in "--seed --quiet" the seed file
            // becomes "--quiet".
            value = args[++i];
        }
        // Help leaves as an error with code 1 and the usage text as its message. Values aren't
        // checked until later, so "--rtsp-codec x --help" still gives the help.
        if (key == "help") return Error{1, simUsage()};
        if (key == "config") configFile = value;
        else options.emplace_back(key, value);
    }
    SimConfig config;
    if (!configFile.empty())
        if (auto r = applyFile(config, configFile); !r) return r.error();
    for (const auto& [key, value] : options)
        if (auto r = apply(config, key, value); !r) return r.error();
    return config;
}

// The defaults in parentheses are typed by hand, so a changed default in SimConfig or DriverTiming
// has to be changed here too. The text ends at the first closing parenthesis followed directly by
// a double quote, a pair that must not occur within it.
std::string simUsage()
{
    return R"(lanecam-sim: the weighbridge yard for commissioning, training and tests.

  --config FILE          key=value lines with the option names below (without --)
  --data DIR             data folder: orders.sqlite, transcript.jsonl, summary.json
  --backend H:P          weighing backend API         (127.0.0.1:8090)
  --scale H:P            scale and IO service         (127.0.0.1:44444)
  --admin H:P            admin endpoint               (127.0.0.1:8119)
  --field-devices        play the scale's field devices instead of the scale service: indicators
                         on pseudo-terminals DIR/tty-scale1 (stx18, arrival) and DIR/tty-scale2
                         (ascii, leave), and an IO module whose discrete inputs 0-3 are curtains 1-4
  --field-format F       both indicators send '=' frames instead: eqrev (digits backwards) or eqfwd
  --modbus H:P           that IO module, Modbus TCP   (127.0.0.1:1502)
  --arrival-camera H:P   arrival lane camera          (127.0.0.11:8117)
  --leave-camera H:P     leave lane camera            (127.0.0.12:8117)
  --rtsp H:P             live video of cameras 1, 2, 11, 12 (H.264 over RTSP at /cam1 ... on this
                         port and the next three; port 0: free ports, listed by /admin/health)
  --rtsp-user U:P        the video streams ask for this user and password
  --rtsp-codec C         h264 (the default) or h265
  --seed FILE            users, orders and trucks     (lanecam-sim-seed.json beside the program,
                                                      installed: in /usr/share/lanecam-sim)
  --random-seed N        weight noise                 (1)
  --mqtt-stations N      publish as N simulated stations to an MQTT broker instead of running the
                         yard: online with last will, both lanes' state each second, events,
                         weighing pictures, alarms, answers to commands
  --mqtt-address A       that broker: host:port or mqtts://host:port      (127.0.0.1:1883)
  --mqtt-user U          its user for every station; @station: each as <site>.<station>
  --mqtt-password-file F the user's password, the file's first line
  --mqtt-ca FILE         the broker's CA certificate: TLS, the broker verified
  --scenario NAME        none, demo, full, curtainstop, restless, cheats, or truck roles joined by ',' (none)
  --station-checks LIST  the station's lane checks that are on, for what cheats expects: all, none, or
                         zeroKg, tareCheckPercent, jumpKg joined by ',' (none)
  --keep                 keep serving after the scenario
  --reset                start again from the seed
  --quiet                no transcript on standard output
  --token-lifetime S     seconds a login token lives  (10800)
  --noise-kg KG          largest weight noise         (5)
  --swing-percent P      swing of a stopping truck    (1.5, decays within about 2 s; 0: none)
  --scenario-timeout S   give up on a scenario after  (900)
  --cross-ms, --barrier-wait-ms, --weigh-wait-ms, --refused-wait-ms, --loading-ms, --headway-ms, --station-wait-ms,
                         --plate-reads, --operator-wait-ms (60000), --fault-ms (10000), --spill-clean-ms (20000),
                         --step-after-ms (2500)
                         how drivers behave in time
All addresses must be loopback (127.0.0.0/8). Port 0 picks a free port.
)";
}

} // namespace station::sim
