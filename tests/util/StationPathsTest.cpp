#include "util/StationPaths.h"

#include "support/ScopedEnv.h"
#include "support/TempStation.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

using namespace station;
using station::test::ScopedEnv;
using station::test::TempStation;

namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

unsigned modeOf(const fs::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// A machine in a folder: an installed program folder with its data folder under usr/, and a
// build tree beside it, each holding a program file.
class StationPathsTest : public ::testing::Test {
protected:
    StationPathsTest()
    {
        layout = {root.path() / "usr/lib/lanecam", root.path() / "usr/share/lanecam"};
        installedProgram = layout.programFolder / "lanecam";
        builtProgram = root.path() / "work/build/bin/lanecam";
        writeText(installedProgram, "program");
        writeText(builtProgram, "program");
        writeText(layout.dataFolder / "销售出库单.xlsx", "sales template");
        writeText(layout.dataFolder / "装货单.xlsx", "loading template");
        writeText(layout.dataFolder / "DefaultSettings.ini", "[DEFAULTS]\nUSERNO=carLogin\n");
    }

    TempStation root;
    InstallLayout layout;
    fs::path installedProgram;
    fs::path builtProgram;
};

TEST_F(StationPathsTest, StationFolder_HomeThenInstalledDataHomeThenTheProgramsFolder)
{
    const std::string home = (root.path() / "home/op").string();
    struct Case {
        const char* what;
        std::string lanecamHome;
        std::string xdgDataHome;
        bool installed;
        fs::path expected;
    };
    const Case cases[] = {
        {"LANECAM_HOME, build tree", "/srv/station", "", false, "/srv/station"},
        {"LANECAM_HOME, installed", "/srv/station", "/data", true, "/srv/station"},
        {"installed, XDG_DATA_HOME", "", "/data", true, "/data/lanecam"},
        {"installed, no XDG_DATA_HOME", "", "", true, home + "/.local/share/lanecam"},
        {"installed, relative XDG_DATA_HOME is ignored", "", "data", true, home + "/.local/share/lanecam"},
        {"build tree keeps everything beside the program", "", "/data", false, builtProgram.parent_path()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const StationPathInputs inputs{c.lanecamHome, c.xdgDataHome, home, c.installed ? installedProgram : builtProgram};
        EXPECT_EQ(stationFolderFor(inputs, layout), c.expected);
    }
}

TEST_F(StationPathsTest, Installed_OnlyAProgramInTheInstalledFolderItself)
{
    // The folder reached through a link is the same folder; a program beside it, below it or
    // a copy elsewhere is not installed, and an empty layout (a tree without install rules)
    // never is.
    fs::create_directory_symlink(layout.programFolder, root.path() / "linked");
    EXPECT_TRUE(isInstalledProgram(installedProgram, layout));
    EXPECT_TRUE(isInstalledProgram(installedProgram, {root.path() / "linked", layout.dataFolder}));
    EXPECT_FALSE(isInstalledProgram(builtProgram, layout));
    EXPECT_FALSE(isInstalledProgram(layout.programFolder / "old/lanecam", layout));
    EXPECT_FALSE(isInstalledProgram(root.path() / "usr/lib/lanecam2/lanecam", layout));
    EXPECT_FALSE(isInstalledProgram(installedProgram, {}));
    EXPECT_FALSE(isInstalledProgram({}, layout));
}

TEST_F(StationPathsTest, FirstStart_CopiesTheDataFolderPrivatelyAndKeepsWhatIsThere)
{
    // The plant had put its own defaults into the folder before the first start.
    const fs::path station = root.path() / "home/op/.local/share/lanecam";
    writeText(station / "DefaultSettings.ini", "[DEFAULTS]\nUSERNO=plant\n");
    ASSERT_TRUE(prepareStationFolder(station, layout.dataFolder));

    EXPECT_EQ(readText(station / "销售出库单.xlsx"), "sales template");
    EXPECT_EQ(readText(station / "装货单.xlsx"), "loading template");
    EXPECT_EQ(readText(station / "DefaultSettings.ini"), "[DEFAULTS]\nUSERNO=plant\n");
    EXPECT_TRUE(fs::is_directory(station / "Log"));
    EXPECT_TRUE(fs::is_directory(station / "bin"));
    EXPECT_EQ(modeOf(station / "bin"), 0700u);
    EXPECT_EQ(modeOf(station / "Log"), 0700u);
    // Nothing half-written is left beside the copies.
    for (const auto& entry : fs::directory_iterator(station))
        EXPECT_EQ(entry.path().filename().string().find(".xlsx."), std::string::npos) << entry.path();
}

TEST_F(StationPathsTest, LaterStarts_LeaveTheFolderAsThePlantKeepsIt)
{
    // Every folder made on the way is the owner's alone: the settings will be in there.
    const fs::path station = root.path() / "home/op/.local/share/lanecam";
    ASSERT_TRUE(prepareStationFolder(station, layout.dataFolder));
    for (const fs::path& made : {root.path() / "home", root.path() / "home/op/.local/share", station})
        EXPECT_EQ(modeOf(made), 0700u) << made;
    // The plant changes one template and does without the loading ticket; a newer package
    // brings a changed template and a new file.
    writeText(station / "销售出库单.xlsx", "plant's own template");
    fs::remove(station / "装货单.xlsx");
    writeText(layout.dataFolder / "销售出库单.xlsx", "newer template");
    writeText(layout.dataFolder / "采购收货单.xlsx", "new template");

    ASSERT_TRUE(prepareStationFolder(station, layout.dataFolder));
    EXPECT_EQ(readText(station / "销售出库单.xlsx"), "plant's own template");
    EXPECT_FALSE(fs::exists(station / "装货单.xlsx"));
    EXPECT_FALSE(fs::exists(station / "采购收货单.xlsx"));
}

TEST_F(StationPathsTest, FirstStart_WithoutTheDataFolderFailsAndIsFinishedByTheNextStart)
{
    const fs::path station = root.path() / "station";
    const fs::path broken = root.path() / "usr/share/missing";
    const auto failed = prepareStationFolder(station, broken);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("usr/share/missing"), std::string::npos) << failed.error().message;
    EXPECT_FALSE(fs::exists(station / "bin"));

    ASSERT_TRUE(prepareStationFolder(station, layout.dataFolder));
    EXPECT_EQ(readText(station / "装货单.xlsx"), "loading template");
    EXPECT_TRUE(fs::is_directory(station / "bin"));
}

TEST_F(StationPathsTest, FirstStart_ReportsAFolderItCannotMake)
{
    // A file where the folder should be.
    writeText(root.path() / "occupied", "a file");
    const auto failed = prepareStationFolder(root.path() / "occupied/lanecam", layout.dataFolder);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("occupied"), std::string::npos) << failed.error().message;
}

TEST_F(StationPathsTest, SupervisedPrograms_StationFolderFirstThenTheInstalledOnes)
{
    const fs::path station = root.path() / "station";
    writeText(station / "vantoRaster", "the plant's curtain service");
    writeText(station / "vantoComm", "a vantoComm of the station's own");
    writeText(layout.programFolder / "vantoComm", "installed");
    writeText(layout.programFolder / "lanecam_input", "installed");
    fs::create_directories(station / "lanecam_output");

    struct Case {
        const char* name;
        bool installed;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"vantoComm", true, station / "vantoComm"},
        {"vantoRaster", true, station / "vantoRaster"},
        {"lanecam_input", true, layout.programFolder / "lanecam_input"},
        // A build tree's station supervises only what its folder holds.
        {"lanecam_input", false, std::nullopt},
        {"lanecam_output", true, std::nullopt},
        {"../usr/lib/lanecam/lanecam", true, std::nullopt},
        {"..", true, std::nullopt},
        {"", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.installed ? " installed" : " build tree"));
        std::optional<fs::path> installedFolder;
        if (c.installed) installedFolder = layout.programFolder;
        EXPECT_EQ(findStationProgram(c.name, station, installedFolder), c.expected);
    }
}

TEST(StationPathsOfThisProcess, BuildTreeUsesLanecamHomeOrItsOwnFolderAndPreparesNothing)
{
    // This test program lies in the build tree: never installed, whatever the environment.
    EXPECT_FALSE(runsInstalled());
    EXPECT_EQ(programDataFolder(), programFolder());
    {
        TempStation station;
        EXPECT_EQ(stationFolder(), station.path());
        EXPECT_EQ(stationBinFolder(), station.path() / "bin");
        ASSERT_TRUE(prepareInstalledStationFolder());
        EXPECT_TRUE(fs::is_empty(station.path()));
    }
    const ScopedEnv noHome("LANECAM_HOME", std::nullopt);
    EXPECT_EQ(stationFolder(), programFolder());
}

} // namespace
