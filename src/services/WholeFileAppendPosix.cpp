#include "services/WholeFileAppend.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace station {

AppendOutcome appendWholeEntry(const std::filesystem::path& file, std::string_view bytes)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return errno == ENOENT ? AppendOutcome::FolderMissing : AppendOutcome::Failed;

    // O_APPEND alone keeps one write() together, but a long entry may need several writes;
    // the lock keeps the station's other instances out until the whole entry is down.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // Where the entry starts, so that a write cut short (disk full) takes its part back:
    // the next reader finds whole entries only.
    const off_t start = ::lseek(fd, 0, SEEK_END);
    bool ok = true;
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (!ok && start >= 0) {
        while (::ftruncate(fd, start) != 0 && errno == EINTR) {
        }
    }
    ::flock(fd, LOCK_UN);
    if (::close(fd) != 0) ok = false;
    return ok ? AppendOutcome::Written : AppendOutcome::Failed;
}

} // namespace station
