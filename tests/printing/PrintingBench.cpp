// Times one loading ticket through the real chain: fill the template copy, render it with
// LibreOffice, spool it to a cups-pdf queue of a private CUPS scheduler. Needs root (for the
// scheduler). Usage: printing_bench [runs]   (STATION_BINARY_DIR names the build folder)
#include "printing/CupsPrintSpooler.h"
#include "printing/LibreOfficeRenderer.h"
#include "printing/TemplateTicketPrinter.h"

#include "PrintingTools.h"
#include "TicketFixture.h"

#include <cstdio>

using namespace station;
using namespace station::test;

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    PrivateCups cups;
    if (!cups.running() || !cups.addPdfQueue("BenchPdf")) {
        std::fprintf(stderr, "no private CUPS: %s\n", cups.failure().c_str());
        return 1;
    }
    TempStation station;
    copyTemplates(station);
    StationSettings settings;
    RecordingPrintUi ui;
    LibreOfficeRenderer renderer;
    CupsPrintSpooler spooler;
    TemplateTicketPrinter printer(settings, 1, ui, renderer, spooler);
    const WeighOrder order(salesOrder());

    auto ms = [](std::chrono::microseconds us) { return us.count() / 1000.0; };
    std::printf("run  fill_ms  render_ms  spool_ms\n");
    for (int i = 0; i < runs; ++i) {
        ui.caption = "lanecam-bench-" + std::to_string(i);
        if (!printer.printLoadingTicket("PrintOut", &order, false)) {
            std::fprintf(stderr, "print failed\n");
            return 1;
        }
        const auto& t = printer.lastTimings();
        std::printf("%3d  %7.1f  %9.1f  %8.1f%s\n", i + 1, ms(t.fill), ms(t.render), ms(t.spool),
                    i == 0 ? "   (first run creates the office profile)" : "");
        cups.waitForOutput(ui.caption);
    }
    return 0;
}
