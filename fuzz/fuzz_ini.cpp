#include "util/GridWidthStore.h"
#include "util/IniFile.h"
#include "util/StationSettings.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

using namespace station;

namespace {

// A grid of many columns, so that saved widths of any count are tried against it.
class Columns final : public GridColumns {
public:
    int columnCount() const override { return 40; }
    int columnWidth(int column) const override { return m_widths[column]; }
    void setColumnWidth(int column, int width) override { m_widths.at(column) = width; }

private:
    std::array<int, 40> m_widths{};
};

} // namespace

// Settings and grid widths are read from the station folder; the fuzzer's bytes are that file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::filesystem::path home = [] {
        auto folder = std::filesystem::temp_directory_path() / ("lanecam-fuzz-ini-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder / "bin");
        ::setenv("LANECAM_HOME", folder.c_str(), 1);
        return folder;
    }();
    for (const char* name : {"FormLayout.ini", "Gridswidth.ini"}) {
        std::ofstream(home / "bin" / name, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                                     static_cast<std::streamsize>(size));
    }
    StationSettings settings;
    (void)loadSaveSettings(settings, 0);
    Columns grid;
    for (const char* section : {"grid_present", "FRMMAIN_LANECAM"}) (void)gridWidthStore(grid, kGridWidthLoad, section);
    IniFile file(home / "bin" / "Gridswidth.ini");
    file.load();
    return 0;
}
