/*
 * Builds the command line that starts the station and writes or removes the desktop entry that
 * runs it at login. startCommandOfThisProgram gives the words, and setAutostart passes such words
 * through desktopExecValue before it touches the disk. The text then goes to a temporary file that
 * is renamed into place. Failures come back as an Error with an errno value and a message.
 */
#include "util/DesktopAutostart.h"

#include "util/StationPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace station {

namespace fs = std::filesystem;

namespace {


// Reads the bytes as unsigned: as signed chars, the bytes of UTF-8 text from 0x80 up would be
// negative and pass for control characters.
bool hasControlCharacter(std::string_view text)
{
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Characters that make a word of an Exec key need quotes (desktop entry format, "The Exec key").
bool needsQuotes(std::string_view word)
{
    // An empty word is quoted as well; bare, it would vanish between the blanks.
    return word.empty() || word.find_first_of(" \t\"'\\><~|&;$*?#()`") != std::string_view::npos;
}

// The general escapes of a string value come on top of the Exec quoting: a backslash is
// written twice once more.
std::string escapedValue(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes written counts as failure, so the loop cannot spin without progress.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

fs::path autostartFileFor(std::string_view xdgConfigHome, std::string_view home)
{
    // A relative XDG_CONFIG_HOME is invalid and is to be ignored.
    fs::path config;
    if (!xdgConfigHome.empty() && fs::path(xdgConfigHome).is_absolute())
        config = fs::path(xdgConfigHome);
    else
        config = fs::path(home) / ".config";
    return config / "autostart" / "lanecam.desktop";
}

fs::path autostartFile()
{
    return autostartFileFor(environmentText("XDG_CONFIG_HOME"), currentPathInputs().home);
}

// Escapes in three layers whose order matters: shell-like quoting of each word, doubling of '%',
// then the string escapes over the joined line. The word a$b becomes "a\$b" after quoting and
// "a\\$b" in the file; a single backslash inside a word ends up as four.
Result<std::string> desktopExecValue(const std::vector<std::string>& words)
{
    if (words.empty()) return Error{EINVAL, "没有要启动的程序"};
    std::string exec;
    for (const std::string& word : words) {
        if (hasControlCharacter(word)) return Error{EINVAL, "无法写入启动项: " + word};
        std::string quoted;
        if (needsQuotes(word)) {
            quoted += '"';
            for (const char c : word) {
                if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
                quoted += c;
            }
            quoted += '"';
        } else {
            quoted = word;
        }
        std::string field;
        // A lone '%' starts a field code in an Exec key, so 50% is written as 50%%.
        for (const char c : quoted) {
            if (c == '%') field += '%';
            field += c;
        }
        if (!exec.empty()) exec += ' ';
        exec += field;
    }
    return escapedValue(exec);
}

std::vector<std::string> startCommandOfThisProgram(std::string_view installedName)
{
    std::vector<std::string> command;
    // The variable is passed through the env program, giving words such as env, LANECAM_HOME=/data
    // and then the program.
    if (const std::string home = environmentText("LANECAM_HOME"); !home.empty()) {
        command.push_back("env");
        command.push_back("LANECAM_HOME=" + home);
    }
    // An installed program is started by its name, which outlives a move of its file in a
    // later package; a build tree's program only exists where it is.
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // The installed name also serves when the link to the running program cannot be read.
    if (runsInstalled() || ec) command.emplace_back(installedName);
    else command.push_back(exe.string());
    return command;
}

Result<void> setAutostart(bool on, const std::vector<std::string>& command, std::string_view name)
{
    const fs::path file = autostartFile();
    if (!on) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            return Error{errno, "无法删除 " + file.string() + ": " + std::strerror(errno)};
        return {};
    }
    // Command and name are checked before any folder or file is created, so refused input leaves
    // an existing entry as it was.
    const auto exec = desktopExecValue(command);
    if (!exec) return exec.error();
    if (hasControlCharacter(name)) return Error{EINVAL, "无法写入启动项名称"};
    const std::string text = "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=" +
                             escapedValue(name) +
                             "\n"
                             "Exec=" +
                             exec.value() +
                             "\n"
                             "Icon=lanecam\n"
                             "Terminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n";

    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return Error{ec.value(), "无法创建目录 " + file.parent_path().string() + ": " + ec.message()};
    // The temporary file lies in the same folder because rename() replaces a file in one step only
    // within one file system.
    std::string temp = file.string() + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return Error{errno, "无法写入 " + file.string() + ": " + std::strerror(errno)};
    // mkstemp creates the file for its owner only, hence the fchmod. The data is synced before the
    // rename, so the final name is not given to content still unwritten. The chain stops at the
    // first failure and leaves its errno.
    const bool written = writeAll(fd, text) && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    // Saved now because close() may overwrite it.
    const int error = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.c_str(), file.c_str()) != 0) {
        // With the file written and closed, it was rename() that failed and errno is its own; it
        // is read before unlink() can change it.
        const int failure = written && closed ? errno : error;
        ::unlink(temp.c_str());
        return Error{failure, "无法写入 " + file.string() + ": " + std::strerror(failure)};
    }
    return {};
}

} // namespace station
