/*
 * Stamps each text with local time and appends it to that day's file, opened and closed anew for
 * every line.
 */
#include "FieldLog.h"

#include "util/LocalTime.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace station::fieldio {

FieldLog::FieldLog(std::filesystem::path folder, bool echo) : m_folder(std::move(folder)), m_echo(echo) {}

std::filesystem::path FieldLog::fileFor(std::chrono::system_clock::time_point when) const
{
    return m_folder / ("vantoComm_" + formatLocalTime(when, "%Y%m%d") + ".txt");
}

bool FieldLog::write(std::string_view text)
{
    // Read once for both stamp and file name, so a line begun just before midnight stays in its
    // own day's file.
    const auto now = std::chrono::system_clock::now();
    std::string line = formatLocalTime(now, "%Y-%m-%d %H:%M:%S") + " ";
    // "a\r\nb" becomes "a", two blanks, "b": one call, one line.
    for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    line.push_back('\n');

    std::lock_guard lock(m_mutex);
    if (m_echo) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    // The error is dropped here because without the folder the open below fails and returns false.
    std::error_code ec;
    std::filesystem::create_directories(m_folder, ec);
    const int fd = ::open(fileFor(now).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
    return written == static_cast<ssize_t>(line.size());
}

} // namespace station::fieldio
