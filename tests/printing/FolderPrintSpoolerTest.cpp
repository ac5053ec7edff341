/*
 * Runs the folder spooler against a temporary station folder: a printed document must end up as a
 * separate PDF in the spooler's folder, and a missing source or unusable folder must come back as
 * an error result.
 */
#include "printing/FolderPrintSpooler.h"

#include "support/TempStation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace station::test {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact; a file that cannot be opened gives an empty string.
std::string contents(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FolderPrintSpoolerTest, EveryTicketKeepsAFileOfItsOwn)
{
    TempStation station;
    const fs::path pdf = station.path() / "render.pdf";
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // printFile runs.
    std::ofstream(pdf, std::ios::binary) << "%PDF-1.4 first";
    FolderPrintSpooler spooler(station.path() / "tickets" / "today");

    const auto first = spooler.printFile(pdf, "", "装货单");
    ASSERT_TRUE(first.ok()) << first.error().message;
    // Rewriting the same source path shows that the first ticket holds its own copy, not a link to
    // the render.
    std::ofstream(pdf, std::ios::binary | std::ios::trunc) << "%PDF-1.4 second";
    const auto second = spooler.printFile(pdf, "any printer", "销售出库单");
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(first.value(), 1);
    EXPECT_EQ(second.value(), 2);

    // A set, because directory iteration has no fixed order.
    std::set<std::string> texts;
    for (const auto& entry : fs::directory_iterator(spooler.folder())) {
        EXPECT_EQ(entry.path().extension(), ".pdf");
        texts.insert(contents(entry.path()));
    }
    EXPECT_EQ(texts, (std::set<std::string>{"%PDF-1.4 first", "%PDF-1.4 second"}))
        << "the second ticket does not replace the first";
    EXPECT_TRUE(spooler.printerNames().empty());
}

TEST(FolderPrintSpoolerTest, MissingDocumentOrUnusableFolderIsAnError)
{
    TempStation station;
    FolderPrintSpooler spooler(station.path() / "tickets");
    EXPECT_FALSE(spooler.printFile(station.path() / "none.pdf", "", "").ok());

    const fs::path pdf = station.path() / "render.pdf";
    std::ofstream(pdf) << "%PDF";
    // A regular file holds this path, so no directory can be made there.
    std::ofstream(station.path() / "blocked") << "a file where the folder should be";
    FolderPrintSpooler blocked(station.path() / "blocked");
    const auto job = blocked.printFile(pdf, "", "");
    ASSERT_FALSE(job.ok());
    EXPECT_NE(job.error().message.find("blocked"), std::string::npos);
}

} // namespace
} // namespace station::test
