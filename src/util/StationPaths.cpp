#include "util/StationPaths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

// The install rules give both folders; a tree configured without them (an old cache) still
// builds and simply never counts as installed.
#ifndef STATION_INSTALL_PROGRAM_DIR
#define STATION_INSTALL_PROGRAM_DIR ""
#endif
#ifndef STATION_INSTALL_DATA_DIR
#define STATION_INSTALL_DATA_DIR ""
#endif

namespace station {

namespace fs = std::filesystem;

namespace {


std::string accountHome()
{
    if (std::string home = environmentText("HOME"); !home.empty()) return home;
    // A service started without HOME still belongs to an account with a home folder.
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

fs::path runningExecutable()
{
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

// Every missing folder on the way is made private to its owner, as the base-directory rules
// ask for the data home and as a folder that will hold the settings should be.
Result<void> makePrivateFolders(const fs::path& folder)
{
    fs::path partial;
    for (const fs::path& part : folder) {
        partial /= part;
        if (partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return Error{errno, "无法创建目录 " + partial.string() + ": " + std::strerror(errno)};
    }
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return Error{ENOTDIR, folder.string() + " 不是目录"};
    return {};
}

// A copy appears whole or not at all, and never in place of a file that is already there:
// it is written beside the target and linked in under the target's name, which fails when
// that name exists (another instance starting at the same moment, or the plant's own file).
Result<void> copyIfMissing(const fs::path& source, const fs::path& target)
{
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) return {};
    std::ifstream in(source, std::ios::binary);
    if (!in) return Error{errno, "无法读取 " + source.string()};
    std::string temp = target.string() + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return Error{errno, "无法写入 " + target.parent_path().string() + ": " + std::strerror(errno)};
    bool written = true;
    char buffer[65536];
    while (written && in) {
        in.read(buffer, sizeof buffer);
        const char* at = buffer;
        for (std::streamsize left = in.gcount(); written && left > 0;) {
            const ssize_t n = ::write(fd, at, static_cast<std::size_t>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                written = false;
                break;
            }
            at += n;
            left -= n;
        }
    }
    written = written && !in.bad() && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    const int writeError = errno;
    if (::close(fd) != 0) written = false;
    if (!written) {
        ::unlink(temp.c_str());
        return Error{writeError, "无法写入 " + target.string() + ": " + std::strerror(writeError)};
    }
    int linked = ::link(temp.c_str(), target.c_str());
    // A file system without hard links: the name was free a moment ago.
    if (linked != 0 && (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS) &&
        !fs::exists(fs::symlink_status(target, ec)))
        linked = ::rename(temp.c_str(), target.c_str());
    const int linkError = errno;
    ::unlink(temp.c_str());
    if (linked != 0 && linkError != EEXIST)
        return Error{linkError, "无法写入 " + target.string() + ": " + std::strerror(linkError)};
    return {};
}

} // namespace

InstallLayout installLayout()
{
    return {fs::path(STATION_INSTALL_PROGRAM_DIR), fs::path(STATION_INSTALL_DATA_DIR)};
}

StationPathInputs currentPathInputs()
{
    return {environmentText("LANECAM_HOME"), environmentText("XDG_DATA_HOME"), accountHome(), runningExecutable()};
}

// Installed or not is read from where the program's file lies, because that is the one fact
// nothing else can fake: /proc/self/exe names the real file, so a program started through
// the /usr/bin links, or through a link in some station folder, is still seen for what it is;
// a build tree is never the install prefix's program folder; and a copy of an installed
// program elsewhere keeps everything beside itself, as a build tree does. A marker file next
// to the program could be copied along with it or left behind after it.
bool isInstalledProgram(const fs::path& executable, const InstallLayout& layout)
{
    if (executable.empty() || layout.programFolder.empty()) return false;
    std::error_code ec;
    const fs::path folder = fs::weakly_canonical(layout.programFolder, ec);
    if (ec) return false;
    const fs::path programIn = fs::weakly_canonical(executable, ec).parent_path();
    return !ec && programIn == folder;
}

namespace {

fs::path chooseStationFolder(const StationPathInputs& inputs, bool installed)
{
    if (!inputs.lanecamHome.empty()) return fs::path(inputs.lanecamHome);
    if (installed) {
        // A relative XDG_DATA_HOME is invalid and is to be ignored.
        fs::path dataHome;
        if (!inputs.xdgDataHome.empty() && fs::path(inputs.xdgDataHome).is_absolute())
            dataHome = inputs.xdgDataHome;
        else if (!inputs.home.empty())
            dataHome = fs::path(inputs.home) / ".local" / "share";
        if (!dataHome.empty()) return dataHome / "lanecam";
        // An account without any home folder: the old rule is all that is left.
    }
    if (inputs.executable.empty()) {
        std::error_code ec;
        return fs::current_path(ec);
    }
    return inputs.executable.parent_path();
}

} // namespace

fs::path stationFolderFor(const StationPathInputs& inputs, const InstallLayout& layout)
{
    return chooseStationFolder(inputs, isInstalledProgram(inputs.executable, layout));
}

bool runsInstalled()
{
    static const bool installed = isInstalledProgram(runningExecutable(), installLayout());
    return installed;
}

fs::path stationFolder()
{
    // Where the program lies does not change while it runs; the environment may.
    return chooseStationFolder(currentPathInputs(), runsInstalled());
}

fs::path stationBinFolder()
{
    return stationFolder() / "bin";
}

fs::path programFolder()
{
    const fs::path exe = runningExecutable();
    if (exe.empty()) {
        std::error_code ec;
        return fs::current_path(ec);
    }
    return exe.parent_path();
}

fs::path programDataFolder()
{
    return runsInstalled() ? installLayout().dataFolder : programFolder();
}

std::optional<fs::path> findStationProgram(std::string_view name, const fs::path& stationFolder,
                                           const std::optional<fs::path>& installedFolder)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return std::nullopt;
    std::error_code ec;
    if (fs::is_regular_file(stationFolder / name, ec)) return stationFolder / name;
    if (installedFolder && fs::is_regular_file(*installedFolder / name, ec)) return *installedFolder / name;
    return std::nullopt;
}

std::optional<fs::path> stationProgram(std::string_view name)
{
    // The station folder comes first, so a plant can put a program of its own there (the
    // curtain service, which is not ours to ship).
    std::optional<fs::path> installed;
    if (runsInstalled()) installed = installLayout().programFolder;
    return findStationProgram(name, stationFolder(), installed);
}

Result<void> prepareStationFolder(const fs::path& folder, const fs::path& dataFolder)
{
    std::error_code ec;
    if (fs::is_directory(folder / "bin", ec)) return {};
    if (auto made = makePrivateFolders(folder); !made) return made;
    fs::directory_iterator file(dataFolder, ec);
    for (; !ec && file != fs::directory_iterator(); file.increment(ec)) {
        std::error_code kind;
        if (!file->is_regular_file(kind)) continue;
        if (auto copied = copyIfMissing(file->path(), folder / file->path().filename()); !copied) return copied;
    }
    if (ec) return Error{ec.value(), "无法读取 " + dataFolder.string() + ": " + ec.message()};
    if (auto made = makePrivateFolders(folder / "Log"); !made) return made;
    // bin/ says the first start is complete; one cut short is finished by the next start.
    return makePrivateFolders(folder / "bin");
}

Result<void> prepareInstalledStationFolder()
{
    if (!runsInstalled()) return {};
    return prepareStationFolder(stationFolder(), installLayout().dataFolder);
}

std::string environmentText(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

} // namespace station
