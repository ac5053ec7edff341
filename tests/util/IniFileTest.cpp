/*
 * Tests reading, editing and saving of ini files: lookups that ignore case, edits that leave
 * foreign lines alone, GBK text on disk, and a save that replaces the file without leaving debris.
 * Most tests edit one IniFile in memory, save it, and then either compare the raw bytes or load
 * the file into a second object, which proves that the result came from disk. Each test has its
 * own station folder through the fixture.
 */
#include "util/IniFile.h"

#include "support/TempStation.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

using namespace station;
using station::test::TempStation;

namespace {

unsigned modeOf(const std::filesystem::path& path)
{
    // Zeroed first, so a file that cannot be examined yields mode 0 and fails the comparison.
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// Counts folders as well as files, but does not descend into them.
int filesIn(const std::filesystem::path& folder)
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

class IniFileTest : public ::testing::Test {
protected:
    // Must stay above file, whose initialiser calls station.path(); members are initialised in the
    // order they are declared.
    TempStation station;
    std::filesystem::path file = station.path() / "bin" / "Test.ini";
};

} // namespace

TEST_F(IniFileTest, NamesMatchWithoutRegardToCase)
{
    station.writeFile("bin/Test.ini", "[frmMain_Lanecam]\r\nserverIp= http://10.1.1.1/ \r\n");
    IniFile ini(file);
    ASSERT_TRUE(ini.load());
    EXPECT_TRUE(ini.hasSection("FRMMAIN_LANECAM"));
    EXPECT_TRUE(ini.hasKey("frmmain_lanecam", "SERVERIP"));
    // The line ending is cut off but the blanks around the value stay, so trimming is left to the
    // caller.
    EXPECT_EQ(ini.value("FRMMAIN_LANECAM", "SERVERIP"), " http://10.1.1.1/ ");
    EXPECT_EQ(ini.value("FRMMAIN_LANECAM", "missing"), std::nullopt);
    EXPECT_EQ(ini.value("other", "serverIp"), std::nullopt);
}

TEST_F(IniFileTest, WriteKeepsEverythingElseAndUpperCasesTheKey)
{
    station.writeFile("bin/Test.ini",
                      "; written by hand\r\n"
                      "[Main]\r\n"
                      "serverIp=old\r\n"
                      "; keep me\r\n"
                      "userNo=7\r\n"
                      "\r\n"
                      "[Other]\r\n"
                      "x=1\r\n");
    IniFile ini(file);
    ASSERT_TRUE(ini.load());
    // Three different paths: an existing key is replaced where it stands, a new key goes after the
    // section's last key and before the blank line, and an unknown section is added at the end.
    // New names are written in capitals, but the existing [Main] header keeps its spelling.
    ini.setValue("MAIN", "SERVERIP", "new");
    ini.setValue("main", "debug", "true");
    ini.setValue("NewSection", "key", "v");
    ASSERT_TRUE(ini.save());
    EXPECT_EQ(station.readFile("bin/Test.ini"),
              "; written by hand\r\n"
              "[Main]\r\n"
              "SERVERIP=new\r\n"
              "; keep me\r\n"
              "userNo=7\r\n"
              "DEBUG=true\r\n"
              "\r\n"
              "[Other]\r\n"
              "x=1\r\n"
              "[NEWSECTION]\r\n"
              "KEY=v\r\n");
}

TEST_F(IniFileTest, TextIsGbkOnDisk)
{
    IniFile ini(file);
    ini.setValue("S", "printer", "入口打印机");
    // 癩 ends in the byte of ']' in GBK: the name must survive a reload whole.
    ini.setValue("癩", "k", "吴");
    ASSERT_TRUE(ini.save());
    const std::string bytes = station.readFile("bin/Test.ini");
    // Five characters at two bytes each in GBK; UTF-8 would need three bytes for each.
    EXPECT_NE(bytes.find("PRINTER=\xC8\xEB\xBF\xDA\xB4\xF2\xD3\xA1\xBB\xFA\r\n"), std::string::npos);
    EXPECT_NE(bytes.find("K=\xCE\xE2"), std::string::npos);

    IniFile again(file);
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.value("s", "PRINTER"), "入口打印机");
    EXPECT_EQ(again.value("癩", "k"), "吴");
}

TEST_F(IniFileTest, ValueStaysOneLine)
{
    IniFile ini(file);
    // Written as it stands, this value would open a section and add a key. Each CR and each LF
    // becomes one blank instead, so \r\n leaves two blanks and the lone \n one.
    ini.setValue("S", "serverIp", "http://a/\r\n[INJECTED]\nDEBUG=true");
    ASSERT_TRUE(ini.save());
    IniFile again(file);
    ASSERT_TRUE(again.load());
    EXPECT_FALSE(again.hasSection("INJECTED"));
    EXPECT_FALSE(again.hasKey("S", "DEBUG"));
    EXPECT_EQ(again.value("S", "serverIp"), "http://a/  [INJECTED] DEBUG=true");
}

TEST_F(IniFileTest, RemoveKeyAndEraseSection)
{
    station.writeFile("bin/Test.ini", "[A]\nk1=1\nk2=2\n[B]\nk=3\n[a]\nk1=dup\n");
    IniFile ini(file);
    ASSERT_TRUE(ini.load());
    EXPECT_EQ(ini.value("A", "k1"), "1"); // the first of duplicate sections counts
    ini.removeKey("a", "K1");
    // The later [a] section still held k1=dup, and that copy must not show up once the first is
    // removed.
    EXPECT_FALSE(ini.hasKey("A", "k1"));
    EXPECT_EQ(ini.value("A", "k2"), "2");
    ini.eraseSection("a");
    // Erasing takes both spellings of the section; if only the first went, [a] would still be
    // found.
    EXPECT_FALSE(ini.hasSection("A"));
    EXPECT_EQ(ini.value("B", "k"), "3");
}

TEST_F(IniFileTest, NewFileIsPrivateAndExistingKeepsItsMode)
{
    IniFile ini(file);
    // A failed load leaves the object usable, so settings can be added and saved from nothing.
    EXPECT_FALSE(ini.load()); // no file yet: empty, and the folder is made on save
    ini.setValue("S", "k", "v");
    ASSERT_TRUE(ini.save());
    EXPECT_EQ(modeOf(file), 0600u);

    ::chmod(file.c_str(), 0644);
    ini.setValue("S", "k", "w");
    ASSERT_TRUE(ini.save());
    // The existing file's mode has to survive the replacement; the 0600 of a new file must not
    // come back.
    EXPECT_EQ(modeOf(file), 0644u);
    EXPECT_EQ(filesIn(file.parent_path()), 1); // no temporary file left behind
}

TEST_F(IniFileTest, FailedSaveLeavesNoTemporaryFile)
{
    // A folder where the file should be: the rename cannot replace it.
    std::filesystem::create_directories(file);
    IniFile ini(file);
    ini.setValue("S", "k", "v");
    EXPECT_FALSE(ini.save());
    EXPECT_TRUE(std::filesystem::is_directory(file));
    // The one entry is the folder named Test.ini itself; a leftover temporary file would make it
    // 2.
    EXPECT_EQ(filesIn(file.parent_path()), 1);
}
