// Figures of the scale and IO service, run by hand (not a test):
//   build/tests/bin/fieldio_bench [SAMPLES]
// The built vantoComm reads two pseudo-terminal indicators (stx18 and ascii) and a Modbus TCP
// IO module on loopback. Printed: frame written → weight served (per format, side by side),
// reply times of one client against 50 parallel clients, resident memory, and CPU while
// frames flow against CPU with silent lines.
#include "FieldDevices.h"
#include "FieldProcess.h"
#include "FrameFixtures.h"
#include "Transcript.h"
#include "support/TempStation.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace station::fieldio::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {


// Weight as six digits, 10000 becoming 010000. The text built here is 17 bytes long and checked()
// completes the frame with its checksum.
std::string stx18(int kg)
{
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06d", kg);
    return checked(std::string("\x02\"0 ") + digits + "000000\r");
}

// Tonnes with three decimals, padded to eight characters: 10000 kg gives ST,GS,+0010.000t.
std::string ascii(int kg)
{
    char line[40];
    std::snprintf(line, sizeof line, "ST,GS,+%08.3ft\r\n", kg / 1000.0);
    return line;
}

struct Figures {
    double median, p90, p99, max;
};

// Sorts its own copy and picks by rank: of 300 values the median is index 150, p90 index 270 and
// p99 index 297. The list must not be empty, since the last element is read as the maximum.
Figures figures(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    return {at(0.5), at(0.9), at(0.99), ms.back()};
}

void print(const char* what, const Figures& f)
{
    std::printf("  %-34s median %7.3f ms  p90 %7.3f  p99 %7.3f  max %7.3f\n", what, f.median, f.p90, f.p99, f.max);
}

// No reply, a body that is not a JSON object and a code other than 0 all become -1, which no
// weight sent here equals, so the caller simply polls on.
double valueOf(httplib::Client& client, const char* path)
{
    auto res = client.Get(path);
    if (!res) return -1;
    const auto j = nlohmann::json::parse(res->body, nullptr, false);
    return j.is_object() && j.value("code", -1) == 0 ? j.value("value", -1.0) : -1;
}

// Frame written into the line → the new weight in a reply, polled as fast as one client can.
std::vector<double> frameToServed(PtyLine& line, const char* path, std::string (*frame)(int), int samples, int port)
{
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(false);
    std::vector<double> ms;
    for (int i = 0; i < samples; ++i) {
        const int kg = 10000 + (i % 2 ? 10 : 20) * (i + 1);
        const auto start = Clock::now();
        line.write(frame(kg));
        while (valueOf(client, path) != kg) {
            // A frame that is not served within 2 s ends the wait and is recorded as about 2000
            // ms, so it shows up in the maximum instead of hanging the run.
            if (Clock::now() - start > 2s) break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(20ms); // an indicator's frame period is longer still
    }
    return ms;
}

// Each request on a connection of its own, as the station asks.
std::vector<double> requests(int port, int clients, int each)
{
    // One list per thread, sized before the threads start, so each writes to its own element
    // without a lock; they are joined before the lists are merged.
    std::vector<std::vector<double>> per(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            for (int i = 0; i < each; ++i) {
                httplib::Client client("127.0.0.1", port);
                const auto start = Clock::now();
                auto res = client.Post("/getcomm", "", "application/x-www-form-urlencoded");
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                // A failed request counts as 1e9 ms. It sorts behind the real times and stands out
                // in the maximum instead of vanishing from the figures.
                per[c].push_back(res && res->status == 200 ? ms : 1e9);
            }
        });
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& p : per) all.insert(all.end(), p.begin(), p.end());
    return all;
}

long cpuTicks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The program name stands in parentheses and may itself hold spaces or a parenthesis, so
    // counting fields starts behind the last one. Two characters on is the state, field 3;
    // skipping 11 fields leads to utime and stime, fields 14 and 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip; // state .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

std::string status(pid_t pid, const char* key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return line.substr(line.find(':') + 1);
    return "?";
}

// Clock ticks used, turned into seconds and divided by the time that really passed, since the last
// call of during may overrun the span. With 100 ticks a second, 50 ticks over 10 s are 5 %.
double cpuPercent(pid_t pid, std::chrono::seconds span, const std::function<void()>& during)
{
    const long before = cpuTicks(pid);
    const auto start = Clock::now();
    while (Clock::now() - start < span) during();
    const long after = cpuTicks(pid);
    return 100.0 * (after - before) / ::sysconf(_SC_CLK_TCK) / std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    // Text that is no number reads as 0 and is raised to 10, so the percentiles always have values
    // to pick from.
    const int samples = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    station::test::TempStation station;
    station::sim::Yard yard(station::sim::Yard::Options{1, 0, 10});
    station::sim::Transcript transcript;
    station::sim::ModbusIoModule module(yard, transcript);
    const auto modbus = module.start("127.0.0.1", 0);
    // Both lines exist before the service starts and are declared before it, so the service is
    // ended before they close.
    PtyLine a(station.path() / "tty-a"), b(station.path() / "tty-b");
    station.writeFile("bin/vantoComm.ini",
                      "[service]\nlisten=127.0.0.1:0\n"
                      "[scale:getcomm]\ndevice=" + (station.path() / "tty-a").string() + "\nformat=auto\n"
                      "[scale:getcomm2]\ndevice=" + (station.path() / "tty-b").string() + "\nformat=auto\n"
                      "[curtains:getraster]\nmodbus=tcp:127.0.0.1:" + std::to_string(modbus.value()) + "\n");
    FieldProcess service({}, station.path() / "service.err");
    const auto port = service.waitForPort(10s);
    if (!modbus || !port) {
        std::fprintf(stderr, "fieldio_bench: the service did not start\n%s", service.errorText().c_str());
        return 1;
    }
    // Let both lines be opened and their formats found.
    for (int i = 0; i < 10; ++i) {
        a.write(stx18(10000));
        b.write(ascii(10000));
        std::this_thread::sleep_for(100ms);
    }

    std::printf("vantoComm, %d samples per format, pid %d\n", samples, service.pid());
    std::printf("frame written to the pseudo-terminal → weight served:\n");
    print("stx18 (checksum byte ends a frame)", figures(frameToServed(a, "/getcomm", stx18, samples, *port)));
    print("ascii (LF ends a line)", figures(frameToServed(b, "/getcomm2", ascii, samples, *port)));

    std::printf("reply time, a new connection per request:\n");
    print("1 client, 400 requests", figures(requests(*port, 1, 400)));
    print("50 parallel clients, 40 each", figures(requests(*port, 50, 40)));

    std::printf("memory: resident%s, peak%s\n", status(service.pid(), "VmRSS").c_str(), status(service.pid(), "VmHWM").c_str());

    int kg = 20000;
    auto flowing = [&] {
        a.write(stx18(kg));
        b.write(ascii(kg));
        // Alternating between 20000 and 20010 makes every frame a changed weight.
        kg = kg == 20000 ? 20010 : 20000;
        std::this_thread::sleep_for(100ms);
    };
    // Sleeps as long as the flowing case, so the two CPU figures differ by the frames alone.
    auto silent = [] { std::this_thread::sleep_for(100ms); };
    const double busy = cpuPercent(service.pid(), 10s, flowing);
    const double quiet = cpuPercent(service.pid(), 10s, silent);
    std::printf("CPU of one core over 10 s, IO module polled every 100 ms:\n");
    std::printf("  two indicators at 10 frames/s      %6.2f %%\n", busy);
    std::printf("  both lines silent                  %6.2f %%\n", quiet);
    std::printf("memory after: resident%s\n", status(service.pid(), "VmRSS").c_str());
    // Asks for a normal end and collects it, so the destructor finds nothing left to kill.
    service.terminate();
    service.wait(5s);
    return 0;
}
