#include "SerialLine.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace station::fieldio {

namespace {

speed_t speedOf(int baud)
{
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
    }
}

// A pseudo-terminal has no wire: it keeps eight data bits whatever is asked, and the C library
// reports that as a failed setting. Its framing does not matter, so it is no failure.
bool isPseudoTerminal(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}

Result<void> setControlLines(int fd, const SerialSettings& settings)
{
    int raise = 0, drop = 0;
    for (auto [control, bit] : {std::pair{settings.dtr, TIOCM_DTR}, std::pair{settings.rts, TIOCM_RTS}}) {
        if (control == LineControl::On) raise |= bit;
        if (control == LineControl::Off) drop |= bit;
    }
    if ((raise && ::ioctl(fd, TIOCMBIS, &raise) != 0) || (drop && ::ioctl(fd, TIOCMBIC, &drop) != 0)) {
        const int e = errno;
        // A pseudo-terminal has no control lines; there is nothing to set.
        if (isPseudoTerminal(fd)) return {};
        return Error{e, std::string("cannot set DTR/RTS: ") + std::strerror(e)};
    }
    return {};
}

} // namespace

void ParityMarks::decode(std::string_view raw, LineInput& out)
{
    for (const char ch : raw) {
        const auto c = static_cast<unsigned char>(ch);
        switch (m_state) {
        case State::Data:
            if (c == 0xFF) m_state = State::AfterFf;
            else out.bytes.push_back(ch);
            break;
        case State::AfterFf:
            if (c == 0x00) {
                m_state = State::AfterFfNul;
            } else {
                // 0xFF 0xFF is one good 0xFF; anything else after 0xFF cannot come from the
                // kernel, and the 0xFF is taken as the data byte it most likely was.
                out.bytes.push_back(static_cast<char>(0xFF));
                m_state = State::Data;
                if (c == 0xFF) break;
                out.bytes.push_back(ch);
            }
            break;
        case State::AfterFfNul:
            // The damaged byte itself (or the 0 of a break) is dropped: its value is unknown.
            if (out.breaks.empty() || out.breaks.back() != out.bytes.size()) out.breaks.push_back(out.bytes.size());
            m_state = State::Data;
            break;
        }
    }
}

void feedLineInput(FrameReader& reader, const LineInput& input, std::vector<IndicatorReading>& out)
{
    std::size_t from = 0;
    for (const std::size_t at : input.breaks) {
        if (at > from) reader.feed(std::string_view(input.bytes).substr(from, at - from), out);
        reader.breakFrame();
        from = at;
    }
    if (from < input.bytes.size()) reader.feed(std::string_view(input.bytes).substr(from), out);
}

SerialLine::~SerialLine()
{
    close();
}

Result<void> SerialLine::open(const SerialSettings& settings)
{
    close();
    const speed_t speed = speedOf(settings.baud);
    if (speed == B0) return Error{2, "unsupported baud rate " + std::to_string(settings.baud)};
    const int fd = ::open(settings.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Error{errno, std::strerror(errno)};
    if (!::isatty(fd)) {
        ::close(fd);
        return Error{ENOTTY, "not a serial line"};
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        const int e = errno;
        ::close(fd);
        return Error{e, std::strerror(e)};
    }
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= settings.dataBits == 7 ? CS7 : CS8;
    if (settings.parity != 'N') tio.c_cflag |= PARENB;
    if (settings.parity == 'O') tio.c_cflag |= PARODD;
    // Parity is worth setting only when it is checked: a byte changed on the wire would
    // otherwise pass as data, a digit of a weight among them. Damaged bytes come marked.
    tio.c_iflag &= ~(INPCK | PARMRK | IGNPAR | ISTRIP);
    if (settings.parity != 'N') tio.c_iflag |= INPCK | PARMRK;
    if (settings.stopBits == 2) tio.c_cflag |= CSTOPB;
    tio.c_cflag &= ~HUPCL; // closing must not drop DTR and RTS
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0 && !isPseudoTerminal(fd)) {
        const int e = errno;
        ::close(fd);
        return Error{e, std::strerror(e)};
    }
    if (auto r = setControlLines(fd, settings); !r) {
        ::close(fd);
        return r;
    }
    // What the driver took decides how the input reads: marked or plain.
    termios taken{};
    m_marked = ::tcgetattr(fd, &taken) == 0 && (taken.c_iflag & PARMRK) && (taken.c_iflag & INPCK) &&
               !(taken.c_iflag & IGNPAR);
    m_marks.reset();
    // Whatever waited in the buffer was sent before we listened: an old weight is no weight.
    ::tcflush(fd, TCIFLUSH);
    m_fd = fd;
    return {};
}

SerialLine::Write SerialLine::write(std::string_view bytes, std::string& why)
{
    if (m_fd < 0) {
        why = "not open";
        return Write::Lost;
    }
    const ssize_t sent = ::write(m_fd, bytes.data(), bytes.size());
    if (sent == static_cast<ssize_t>(bytes.size())) return Write::Sent;
    if (sent >= 0 || errno == EAGAIN || errno == EINTR) return Write::Busy;
    why = std::strerror(errno);
    return Write::Lost;
}

void SerialLine::close()
{
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

SerialLine::Read SerialLine::read(LineInput& out, int timeoutMs, std::string& why)
{
    if (m_fd < 0) {
        why = "not open";
        return Read::Lost;
    }
    pollfd p{m_fd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeoutMs);
    if (n < 0) {
        if (errno == EINTR) return Read::Nothing;
        why = std::strerror(errno);
        return Read::Lost;
    }
    if (n == 0) return Read::Nothing;
    char buffer[4096];
    const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
    if (got > 0) {
        if (m_marked) m_marks.decode(std::string_view(buffer, static_cast<std::size_t>(got)), out);
        else out.bytes.append(buffer, static_cast<std::size_t>(got));
        return Read::Data;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            why = "hung up";
            return Read::Lost;
        }
        return Read::Nothing;
    }
    // Readable yet nothing to read: the other end hung up or the device is gone.
    why = got < 0 ? std::strerror(errno) : "hung up";
    return Read::Lost;
}

} // namespace station::fieldio
