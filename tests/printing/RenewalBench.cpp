// Memory of a long run of tickets through the warm office, two ways in one run: the office
// started afresh every R tickets, and one office kept for all of them. Prints, every tenth
// ticket, this process's resident memory (what each renewal leaves behind in the instance:
// the pipe, the bridge, the threads) and the office's (what the renewal holds down).
// Not a test: it only prints figures.
//
// Usage: renewal_bench [TICKETS] [R]   (default 100 and 5; STATION_BINARY_DIR names the build folder)
#include "printing/WarmOfficeRenderer.h"

#include "TicketFixture.h"
#include "support/OwnMemory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace station;
using namespace station::test;

namespace {

// Tickets through one renderer; false when the office did not come up.
bool run(const char* way, int tickets, int renewEvery)
{
    TempStation station;
    copyTemplates(station);
    WarmOfficeRenderer::Options options;
    options.stationFolder = station.path();
    options.renewAfterRenders = renewEvery;
    options.renewAboveKiB = 0;
    WarmOfficeRenderer renderer(options);
    if (!renderer.waitUntilWarm(std::chrono::seconds(120))) {
        std::fprintf(stderr, "the warm office did not come up\n");
        return false;
    }
    std::printf("%-14s %7d %9d %12.1f %12.1f\n", way, 0, 0, ownResidentKiB() / 1024.0,
                renderer.officeResidentKiB() / 1024.0);
    // Growth is counted after the first ten tickets, past what the first ones set up once.
    long tenthOwn = 0, tenthOffice = 0;
    int failed = 0;
    for (int i = 1; i <= tickets; ++i) {
        const auto result = renderer.renderPdf(station.path() / "装货单.xlsx", station.path() / "out.pdf", {});
        if (result.status != RenderStatus::Ok) ++failed;
        // A renewal runs between tickets; the next ticket would wait for it anyway.
        renderer.waitUntilWarm(std::chrono::seconds(120));
        if (i == 10) {
            tenthOwn = ownResidentKiB();
            tenthOffice = renderer.officeResidentKiB();
        }
        if (i % 10 == 0 || i == tickets)
            std::printf("%-14s %7d %9d %12.1f %12.1f\n", way, i, renderer.counters().renewals,
                        ownResidentKiB() / 1024.0, renderer.officeResidentKiB() / 1024.0);
    }
    if (tickets > 10)
        std::printf("%-14s per ticket after the first ten: this process %+.2f KiB, office %+.1f KiB\n", way,
                    static_cast<double>(ownResidentKiB() - tenthOwn) / (tickets - 10),
                    static_cast<double>(renderer.officeResidentKiB() - tenthOffice) / (tickets - 10));
    std::printf("%-14s %d tickets failed\n", way, failed);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const int tickets = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    const int every = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::printf("way            tickets renewals  process_MiB   office_MiB\n");
    const std::string renewed = "renew every " + std::to_string(every);
    if (!run(renewed.c_str(), tickets, every)) return 1;
    if (!run("never renewed", tickets, 0)) return 1;
    return 0;
}
