// vantoComm: the station's local scale and IO service. Reads weighing indicators on serial
// lines and light curtains on Modbus IO modules, and answers the station's questions about
// them on a loopback HTTP port.
#include "FieldConfig.h"
#include "FieldLog.h"
#include "FieldService.h"
#include "Probe.h"
#include "util/StationPaths.h"

#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

using namespace station::fieldio;

namespace {

const char* kUsage = R"(vantoComm — the station's scale and IO service

  vantoComm [--config FILE]            serve the devices of the configuration
  vantoComm --check [--config FILE]    read the configuration and say what is read from where
  vantoComm --probe DEVICE [--baud N] [--seconds N] [--poll HEX]
                                       find an indicator's format on a serial line and show
                                       its readings (the commissioning tool); --poll asks an
                                       indicator that answers only when asked, e.g. "02 52 03"

The configuration is <station folder>/bin/vantoComm.ini; the station folder is LANECAM_HOME,
else, when installed from the package, ~/.local/share/lanecam ($XDG_DATA_HOME/lanecam), else
the folder of this program. Daily log: <station folder>/Log/vantoComm_YYYYMMDD.txt.
)";

// Takes the text only if all of it is a number: std::stoi stops at the first character it can't
// use, so "96x" gives 96 with used at 2 against a size of 3 and is refused. Empty or out-of-range
// text makes it throw, which ends in nullopt as well. A minus sign passes, so callers check the
// range.
std::optional<int> number(const std::string& text)
{
    try {
        std::size_t used = 0;
        const int value = std::stoi(text, &used);
        if (used == text.size()) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

} // namespace

// Exits with 0 after help, a good check or a stop by signal, 2 for bad arguments or configuration,
// and 1 when the service can't start; a probe returns its own result.
int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<std::string> configFile;
    bool check = false;
    std::optional<ProbeOptions> probe;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        // Moves i on to the option's value, so the loop doesn't read it as an option; a still
        // refers to the option itself. The next argument is taken whatever it looks like:
        // "--config --check" names a file called --check.
        auto value = [&](const char* what) -> std::optional<std::string> {
            if (i + 1 >= args.size()) {
                std::cerr << "vantoComm: " << a << " needs " << what << "\n";
                return std::nullopt;
            }
            return args[++i];
        };
        if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (a == "--config") {
            if (!(configFile = value("a file"))) return 2;
        } else if (a == "--check") {
            check = true;
        } else if (a == "--probe") {
            const auto device = value("a device");
            if (!device) return 2;
            // Fresh options each time, so a second --probe forgets the --baud, --seconds and
            // --poll given before it.
            probe = ProbeOptions{};
            probe->device = *device;
        } else if (a == "--poll") {
            const auto v = value("bytes in hexadecimal");
            if (!v) return 2;
            const auto bytes = parseHexBytes(*v);
            if (!bytes) {
                std::cerr << "vantoComm: --poll needs 1 to 64 bytes in hexadecimal, e.g. \"02 52 03\"\n";
                return 2;
            }
            // The options are filled in as they are read, so --probe has to come before those that
            // belong to it.
            if (!probe) {
                std::cerr << "vantoComm: " << a << " belongs to --probe\n";
                return 2;
            }
            probe->poll = *bytes;
            probe->pollText = *v;
        } else if (a == "--baud" || a == "--seconds") {
            const auto v = value("a number");
            const auto n = v ? number(*v) : std::nullopt;
            // A missing value ends here too, after the message value() has already printed.
            if (!n || *n <= 0) {
                std::cerr << "vantoComm: " << a << " needs a positive number\n";
                return 2;
            }
            if (!probe) {
                std::cerr << "vantoComm: " << a << " belongs to --probe\n";
                return 2;
            }
            if (a == "--baud") probe->baud = *n;
            else probe->seconds = *n;
        } else {
            std::cerr << "vantoComm: unknown option " << a << "\n" << kUsage;
            return 2;
        }
    }
    // A probe goes ahead of --check and needs no configuration, so it runs before the file is
    // loaded.
    if (probe) return runProbe(*probe, std::cout);

    const auto file = configFile ? std::filesystem::path(*configFile) : defaultFieldConfigFile();
    const auto config = loadFieldConfig(file);
    if (check) {
        if (!config) {
            std::cerr << config.error().message << "\n";
            return 2;
        }
        std::cout << describeFieldConfig(config.value());
        return 0;
    }

    // Opened before the configuration is tested, so that a failed start leaves its reason in the
    // daily log.
    FieldLog log(station::stationFolder() / "Log");
    if (!config) {
        log.write("配置错误, 未启动: " + config.error().message);
        return 2;
    }

    // Signals are taken by this thread alone; the device and HTTP threads never see them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // New threads inherit the mask of the thread that makes them, so this must come before
    // service.start(). A signal that arrives during the start stays pending until sigwait takes
    // it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection the other end has closed then fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    FieldService service(config.value(), log);
    if (auto started = service.start(); !started) {
        log.write("未启动: " + started.error().message);
        return 1;
    }
    int signal = 0;
    // Sleeps until one of the three signals comes; SIGHUP stops the service like the others and
    // reloads nothing.
    sigwait(&signals, &signal);
    service.stop();
    return 0;
}
