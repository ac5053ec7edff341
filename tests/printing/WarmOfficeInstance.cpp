// Another station instance for the warm office tests, as a process of its own: joins the
// office of the station folder that LANECAM_HOME names and, once that accepts and is warm,
// says "joined"; on a line "go"
// prints the loading tickets of the given orders (numberedOrder) into the ticket folder
// and says "printed <warm> <by a process of their own>"; ends, leaving the office, when its
// input closes.
//
// Usage: printing_warm_instance <ticket folder> <order number>...
#include "printing/FolderPrintSpooler.h"
#include "printing/TemplateTicketPrinter.h"
#include "printing/WarmOfficeRenderer.h"
#include "util/StationPaths.h"

#include "TicketFixture.h"

#include <cstdio>
#include <iostream>
#include <string>

using namespace station;
using namespace station::test;

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <ticket folder> <order number>...\n", argv[0]);
        return 2;
    }
    WarmOfficeRenderer::Options options;
    options.stationFolder = stationFolder();
    WarmOfficeRenderer renderer(options);
    FolderPrintSpooler spooler(argv[1]);
    StationSettings settings;
    RecordingPrintUi ui;
    TemplateTicketPrinter printer(settings, 1, ui, renderer, spooler);
    if (!renderer.waitUntilWarm(std::chrono::seconds(120))) return 4;
    std::cout << "joined" << std::endl;

    std::string line;
    if (!std::getline(std::cin, line) || line != "go") return 3;
    bool ok = true;
    for (int i = 2; i < argc; ++i) {
        const WeighOrder order(numberedOrder(std::atoi(argv[i])));
        ok = printer.printLoadingTicket("PrintOut", &order, false) && ok;
    }
    const auto counters = renderer.counters();
    std::cout << "printed " << counters.warm << ' ' << counters.fallback << std::endl;
    while (std::getline(std::cin, line)) {
    }
    return ok ? 0 : 1;
}
