/*
 * Checks on a really full file system that replacing a file either succeeds completely or changes
 * nothing. A tiny tmpfs is mounted, a first state is written, and a filler file then uses up the
 * space so that the next replacement must fail. Freeing the space shows that the same call works
 * again.
 */
#include "util/WholeFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <cstdlib>
#include <sys/mount.h>
#include <unistd.h>

namespace station::test {
namespace {

std::string contentOf(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A file that others read for their decisions (the office's state) is replaced whole or kept
// as it was: a full disk leaves neither an empty nor a cut file, nor a temporary one.
TEST(WholeFile, FullDisk_KeepsTheOldFileAndLeavesNothingBehind)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and the
    // folder path is taken only afterwards.
    std::string made = (std::filesystem::temp_directory_path() / "lanecam-whole-XXXXXX").string();
    ASSERT_NE(::mkdtemp(made.data()), nullptr);
    const std::filesystem::path folder = made;
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const std::filesystem::path state = folder / "state";
    ASSERT_TRUE(replaceFileWhole(state, "7 1234 1700000000000 5000\n"));
    EXPECT_EQ(contentOf(state), "7 1234 1700000000000 5000\n");

    {
        // The inner scope closes the filler before the replacement is tried; writing stops at the
        // first block the stream cannot store.
        std::ofstream filler(folder / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
            ;
    }
    EXPECT_FALSE(replaceFileWhole(state, std::string(8192, '8')));
    EXPECT_EQ(contentOf(state), "7 1234 1700000000000 5000\n");
    // Only the state and the filler may remain.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++files;
    EXPECT_EQ(files, 2u) << "a temporary file was left behind";

    std::filesystem::remove(folder / "filler");
    EXPECT_TRUE(replaceFileWhole(state, "8 99 1700000000001 6000\n"));
    EXPECT_EQ(contentOf(state), "8 99 1700000000001 6000\n");
    // Unmounting comes before remove_all because a directory in use as a mount point cannot be
    // removed.
    EXPECT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace station::test
