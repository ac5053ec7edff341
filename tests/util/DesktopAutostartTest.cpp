/*
 * Checks how a command line becomes the Exec value of a desktop entry, where the autostart entry
 * is placed, how it is written and removed, and which command starts the running program. The
 * tests that touch files work inside a TempStation and point XDG_CONFIG_HOME into it, so the real
 * session's autostart folder stays out of play. Several expectations compare whole text byte for
 * byte, so any change in key order or escaping shows up here.
 */
#include "util/DesktopAutostart.h"

#include "support/ScopedEnv.h"
#include "support/TempStation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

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

TEST(DesktopAutostart, ExecValue_QuotesWhatTheEntryFormatReservesAndEscapesForTheValue)
{
    struct Case {
        std::vector<std::string> words;
        const char* exec;
    };
    // Two layers of escaping add up in the fourth case. Quoting turns $ into \$, and the value
    // layer doubles that backslash, giving \\$; a literal backslash first becomes two and then
    // four. A word with nothing reserved in it stays unquoted, while a blank is enough to bring in
    // the quotes.
    const Case cases[] = {
        {{"lanecam"}, "lanecam"},
        {{"/opt/station/build/bin/lanecam"}, "/opt/station/build/bin/lanecam"},
        {{"env", "LANECAM_HOME=/home/op/地磅 站", "/usr/bin/lanecam"},
         "env \"LANECAM_HOME=/home/op/地磅 站\" /usr/bin/lanecam"},
        // Inside quotes ", `, $ and \ take a backslash; the value escapes every backslash again.
        {{"/srv/a\"b`c$d\\e/lanecam"}, "\"/srv/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e/lanecam\""},
        // A field code would be expanded by the session: a literal % is doubled, quoted or not.
        {{"/srv/100%/lanecam", "/srv/100% full/lanecam"}, "/srv/100%%/lanecam \"/srv/100%% full/lanecam\""},
        {{"/srv/it's/lanecam", "/srv/(a);b|c&d>e<f~g*h?i#j"}, "\"/srv/it's/lanecam\" \"/srv/(a);b|c&d>e<f~g*h?i#j\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exec);
        const auto exec = desktopExecValue(c.words);
        // Stops before value() is asked of a failed result.
        ASSERT_TRUE(exec) << exec.error().message;
        EXPECT_EQ(exec.value(), c.exec);
    }
    // A line break would end the key and start another: such a path is refused, never written.
    EXPECT_FALSE(desktopExecValue({"/srv/a\nExec=rm -rf ~/lanecam"}));
    EXPECT_FALSE(desktopExecValue({"/srv/a\tb"}));
    // An empty word list has no program to start, so it is refused too.
    EXPECT_FALSE(desktopExecValue({}));
}

TEST(DesktopAutostart, EntryFile_InTheConfigHomeOrUnderHome)
{
    EXPECT_EQ(autostartFileFor("/cfg", "/home/op"), fs::path("/cfg/autostart/lanecam.desktop"));
    EXPECT_EQ(autostartFileFor("", "/home/op"), fs::path("/home/op/.config/autostart/lanecam.desktop"));
    // A relative configuration home is passed over just like an empty one, and the path under the
    // home folder is used.
    EXPECT_EQ(autostartFileFor("cfg", "/home/op"), fs::path("/home/op/.config/autostart/lanecam.desktop"));
}

TEST(DesktopAutostart, SetAutostart_WritesAWholeEntryAndRemovesIt)
{
    TempStation folder;
    // Declared after the folder it points into, so it is also destroyed before that folder is
    // removed.
    const ScopedEnv config("XDG_CONFIG_HOME", (folder.path() / "config").string());
    const fs::path file = folder.path() / "config/autostart/lanecam.desktop";

    // Neither config nor config/autostart exists yet, so the call has to create both.
    ASSERT_TRUE(setAutostart(true, {"env", "LANECAM_HOME=/srv/地磅", "/opt/lanecam"}, "车辆管理系统(监控)"));
    EXPECT_EQ(readText(file), "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=车辆管理系统(监控)\n"
                              "Exec=env LANECAM_HOME=/srv/地磅 /opt/lanecam\n"
                              "Icon=lanecam\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n");
    // The mask leaves the nine permission bits, which must be exactly 0644.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // Written again over itself, with nothing left beside it.
    ASSERT_TRUE(setAutostart(true, {"lanecam"}, "lanecam"));
    EXPECT_NE(readText(file).find("\nExec=lanecam\n"), std::string::npos);
    // A temporary file left behind would raise this count to 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

    ASSERT_TRUE(setAutostart(false, {"lanecam"}, "lanecam"));
    EXPECT_FALSE(fs::exists(file));
    // Removing an entry that is already gone counts as success.
    EXPECT_TRUE(setAutostart(false, {"lanecam"}, "lanecam"));
}

TEST(DesktopAutostart, SetAutostart_ReportsWhatItCannotWriteAndWritesNothing)
{
    TempStation folder;
    // A file stands where the configuration folder should be.
    folder.writeFile("config", "not a folder");
    const ScopedEnv config("XDG_CONFIG_HOME", (folder.path() / "config").string());
    const auto failed = setAutostart(true, {"lanecam"}, "lanecam");
    ASSERT_FALSE(failed);
    // The message must name the path at fault, not merely say that something failed.
    EXPECT_NE(failed.error().message.find("config"), std::string::npos) << failed.error().message;
    EXPECT_FALSE(setAutostart(true, {"/srv/a\nb"}, "lanecam"));
    // Neither failed call may have replaced the file that stands in the way.
    EXPECT_EQ(folder.readFile("config"), "not a folder");
}

TEST(DesktopAutostart, StartCommand_AProgramOfTheBuildTreeByItsPathWithItsStationFolder)
{
    TempStation station;
    // On Linux this link leads to the running executable, here the test program itself. The
    // expected command therefore holds that path and not the name passed in.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(startCommandOfThisProgram("lanecam"),
              (std::vector<std::string>{"env", "LANECAM_HOME=" + station.path().string(), self.string()}));
    // An empty LANECAM_HOME counts as unset, so the command loses its env prefix and is the bare
    // path.
    const ScopedEnv noHome("LANECAM_HOME", "");
    EXPECT_EQ(startCommandOfThisProgram("lanecam"), std::vector<std::string>{self.string()});
}

} // namespace
