// Times tickets through the real chain with both renderers in one run: fill the template
// copy, render it to PDF, spool it to a cups-pdf queue of a private CUPS scheduler. N loading
// tickets and N outbound notes go through the warm office (started and warmed before the
// clock runs) and then through one office process per ticket. Prints median and maximum of
// fill, render and spool per renderer and ticket kind, the warm office's resident memory,
// and how many times longer the per-ticket render takes than the warm one (medians).
// Needs root (for the scheduler). Not a test: it only prints figures.
//
// Usage: printing_bench [N]   (default 10; STATION_BINARY_DIR names the build folder)
#include "printing/CupsPrintSpooler.h"
#include "printing/LibreOfficeRenderer.h"
#include "printing/TemplateTicketPrinter.h"
#include "printing/WarmOfficeRenderer.h"

#include "PrintingTools.h"
#include "TicketFixture.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

using namespace station;
using namespace station::test;

namespace {

using Micros = std::chrono::microseconds;

struct Series {
    std::vector<Micros> fill, render, spool;
};

double ms(Micros us) { return us.count() / 1000.0; }

Micros median(std::vector<Micros> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? Micros(0) : values[values.size() / 2];
}

Micros maximum(const std::vector<Micros>& values)
{
    return values.empty() ? Micros(0) : *std::max_element(values.begin(), values.end());
}

// Prints `count` tickets of one kind; false on the first that fails.
bool run(SpreadsheetRenderer& renderer, PrivateCups& cups, bool loading, int count, Series& series)
{
    StationSettings settings;
    RecordingPrintUi ui;
    CupsPrintSpooler spooler;
    TemplateTicketPrinter printer(settings, 0, ui, renderer, spooler);
    const WeighOrder order(salesOrder());
    for (int i = 0; i < count; ++i) {
        static int serial = 0;
        ui.caption = "lanecam-bench-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
        const bool ok = loading ? printer.printLoadingTicket("PrintOut", &order, false)
                                : printer.printOutboundTicket("PrintOut", &order, false);
        if (!ok) {
            std::fprintf(stderr, "ticket %d failed\n", i + 1);
            return false;
        }
        const auto& t = printer.lastTimings();
        series.fill.push_back(t.fill);
        series.render.push_back(t.render);
        series.spool.push_back(t.spool);
        // The queue's own work (cups-pdf) is done before the next ticket is timed.
        cups.waitForOutput(ui.caption);
    }
    return true;
}

void report(const char* renderer, const char* kind, const Series& s)
{
    std::printf("%-12s %-9s %3zu %9.1f %9.1f %11.1f %11.1f %10.1f %10.1f\n", renderer, kind, s.render.size(),
                ms(median(s.fill)), ms(maximum(s.fill)), ms(median(s.render)), ms(maximum(s.render)),
                ms(median(s.spool)), ms(maximum(s.spool)));
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    PrivateCups cups;
    if (!cups.running() || !cups.addPdfQueue("BenchPdf")) {
        std::fprintf(stderr, "no private CUPS: %s\n", cups.failure().c_str());
        return 1;
    }
    TempStation station;
    copyTemplates(station);

    Series warmLoading, warmOutbound, coldLoading, coldOutbound;
    long residentKiB = 0;
    WarmOfficeRenderer::Counters counters;
    {
        const auto start = std::chrono::steady_clock::now();
        WarmOfficeRenderer::Options options;
        options.stationFolder = station.path();
        WarmOfficeRenderer warm(options);
        if (!warm.waitUntilWarm(std::chrono::seconds(120))) {
            std::fprintf(stderr, "the warm office did not come up\n");
            return 1;
        }
        std::printf("warm office up and warmed in %.1f s\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!run(warm, cups, true, count, warmLoading) || !run(warm, cups, false, count, warmOutbound)) return 1;
        residentKiB = warm.officeResidentKiB();
        counters = warm.counters();
    }
    {
        LibreOfficeRenderer perTicket;
        if (!run(perTicket, cups, true, count, coldLoading) || !run(perTicket, cups, false, count, coldOutbound)) return 1;
    }

    std::printf("\nrenderer     ticket      n  fill_med  fill_max  render_med  render_max  spool_med  spool_max  (ms)\n");
    report("warm office", "loading", warmLoading);
    report("warm office", "outbound", warmOutbound);
    report("per ticket", "loading", coldLoading);
    report("per ticket", "outbound", coldOutbound);
    std::printf("\nwarm office: resident %.1f MiB after %d tickets (%d warm, %d by a process of their own, %d restarts)\n",
                residentKiB / 1024.0, 2 * count, counters.warm, counters.fallback, counters.restarts);
    auto ratio = [](const Series& cold, const Series& warm) {
        return static_cast<double>(median(cold.render).count()) / std::max<long long>(1, median(warm.render).count());
    };
    Series allWarm = warmLoading, allCold = coldLoading;
    allWarm.render.insert(allWarm.render.end(), warmOutbound.render.begin(), warmOutbound.render.end());
    allCold.render.insert(allCold.render.end(), coldOutbound.render.begin(), coldOutbound.render.end());
    std::printf("render, per ticket ÷ warm (medians): loading %.1fx, outbound %.1fx, all %.1fx\n",
                ratio(coldLoading, warmLoading), ratio(coldOutbound, warmOutbound), ratio(allCold, allWarm));
    return 0;
}
