/*
 * Plays a weighing indicator on a pseudo-terminal and an IO module on Modbus TCP, both fed from
 * the yard. Each device runs its own thread: starting prepares the descriptors before the thread
 * exists, and stopping raises a flag and joins. The indicator thread reads weight and motion,
 * encodes them in the chosen format and writes the frame to the terminal's master side. The IO
 * thread answers its clients one request at a time. Modes are atomic, and the tare and the input
 * override sit behind mutexes, so they can change while the threads run.
 */
#include "FieldDevices.h"

#include "Transcript.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace station::sim {

namespace {

constexpr auto kFramePeriod = std::chrono::milliseconds(100);

} // namespace

// The frame is 18 bytes long. A steady 12340 kg without tare gives 0x02, 0x22, 0x30, 0x20,
// "012340", "000000", CR and the checksum 0x35.
std::string stx18Frame(double kg, bool motion, bool overload, std::optional<double> tareKg)
{
    // STX, A (decimal point ×1), B (kg, net, motion, sign, range), C (unit as B), weight, tare, CR, checksum.
    if (tareKg) kg -= *tareKg;
    const long long whole = std::llround(std::fabs(kg));
    std::string frame;
    frame.push_back('\x02');
    frame.push_back(static_cast<char>(0x20 | 0x02));
    frame.push_back(static_cast<char>(0x20 | 0x10 | (motion ? 0x08 : 0) | (overload ? 0x04 : 0) | (kg < 0 ? 0x02 : 0) |
                                      (tareKg ? 0x01 : 0)));
    frame.push_back(static_cast<char>(0x20));
    char digits[16];
    // Clamped because %06lld sets only a minimum width: a seventh digit would shift every byte
    // after it.
    std::snprintf(digits, sizeof digits, "%06lld", std::min(whole, 999999LL));
    frame += digits;
    std::snprintf(digits, sizeof digits, "%06lld", tareKg ? std::min(std::llround(std::fabs(*tareKg)), 999999LL) : 0LL);
    frame += digits;
    frame.push_back('\r');
    unsigned sum = 0;
    for (unsigned char c : frame) sum += c;
    // Makes the low seven bits of the whole frame's sum zero. In the example above the bytes add
    // up to 715, whose low seven bits are 75, so 128 - 75 = 53 (0x35). The outer mask turns 128
    // into 0 when the sum is already a multiple of 128.
    frame.push_back(static_cast<char>((0x80 - (sum & 0x7F)) & 0x7F));
    return frame;
}

// A steady 12340 kg gives "ST,GS,+0012.340t"; with a tare of 2340 kg it gives "ST,NT,+0010.000t".
// Overload takes precedence over motion in the first field.
std::string asciiTonnesLine(double kg, bool motion, bool overload, std::optional<double> tareKg)
{
    if (tareKg) kg -= *tareKg;
    char line[64];
    std::snprintf(line, sizeof line, "%s,%s,%c%08.3ft\r\n", overload ? "OL" : (motion ? "US" : "ST"), tareKg ? "NT" : "GS",
                  kg < 0 ? '-' : '+', std::fabs(kg) / 1000.0);
    return line;
}

std::string eqFrame(double kg, bool reversed)
{
    const long long whole = std::min(std::llround(std::fabs(kg)), 9999999LL);
    char display[16];
    // 12340 kg displays as "00012340" and is sent reversed as "=04321000"; -20 kg displays as
    // "-0000020" and becomes "=0200000-". A weight that rounds to zero gets no minus sign.
    std::snprintf(display, sizeof display, "%c%07lld", whole != 0 && kg < 0 ? '-' : '0', whole);
    std::string text = display;
    if (reversed) text.assign(text.rbegin(), text.rend());
    return "=" + text;
}

namespace {

const char* outputName(SerialIndicator::Output output)
{
    switch (output) {
    case SerialIndicator::Output::Stx18: return "stx18";
    case SerialIndicator::Output::AsciiTonnes: return "ascii";
    case SerialIndicator::Output::EqRev: return "eqrev";
    case SerialIndicator::Output::EqFwd: return "eqfwd";
    }
    return "?";
}

} // namespace

// ---- SerialIndicator ------------------------------------------------------------------------

SerialIndicator::SerialIndicator(Yard& yard, LaneId lane, Output output, std::filesystem::path link, Transcript& transcript)
    : m_yard(yard), m_lane(lane), m_output(output), m_link(std::move(link)), m_transcript(transcript)
{
}

// The thread must be joined before its member is destroyed, since destroying a joinable
// std::thread ends the process.
SerialIndicator::~SerialIndicator()
{
    stop();
}

// Calling this on a running indicator succeeds and changes nothing. The members are set only after
// every step has worked, so each failing path has just its local descriptors to close.
Result<void> SerialIndicator::start()
{
    if (m_thread.joinable()) return {};
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        if (master >= 0) ::close(master);
        return Error{2, std::string("cannot create a pseudo-terminal: ") + std::strerror(errno)};
    }
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) {
        ::close(master);
        return Error{2, "cannot name the pseudo-terminal"};
    }
    // The simulator holds the slave open itself, raw, so that the line discipline never
    // rewrites a frame's CR and the line stays up while the service reopens it.
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (slave < 0 || ::tcgetattr(slave, &tio) != 0) {
        ::close(master);
        if (slave >= 0) ::close(slave);
        return Error{2, std::string("cannot open ") + name};
    }
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    ::tcsetattr(slave, TCSANOW, &tio);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    std::error_code ec;
    // The link is built under a side name and renamed over the final one, so a reader opening the
    // path finds the old link or the new one, never a gap. A leftover side link is removed first,
    // because create_symlink() fails on an existing name.
    const auto part = m_link.string() + ".part";
    std::filesystem::remove(part, ec);
    std::filesystem::create_symlink(name, part, ec);
    if (!ec) std::filesystem::rename(part, m_link, ec);
    if (ec) {
        ::close(master);
        ::close(slave);
        return Error{2, "cannot link " + m_link.string() + ": " + ec.message()};
    }
    m_master = master;
    m_slave = slave;
    m_ptyName = name;
    // An earlier stop() leaves the flag set, and the new thread would then end at once. The
    // descriptors are stored before the thread starts because run() reads them without a lock.
    m_stopping = false;
    m_thread = std::thread([this] { run(); });
    m_transcript.record(laneName(m_lane), "indicator", "service",
                        std::string("仪表 ") + outputName(m_output) + " 在 " + m_link.string() +
                            " (" + name + ")");
    return {};
}

void SerialIndicator::stop()
{
    m_stopping = true;
    // Joined before the descriptors are closed, so that run() cannot write to a closed or reused
    // number. The wait is normally about one frame period.
    if (m_thread.joinable()) m_thread.join();
    if (m_master >= 0) ::close(m_master);
    if (m_slave >= 0) ::close(m_slave);
    m_master = m_slave = -1;
    std::error_code ec;
    // Only a symbolic link is removed; a regular file at this path is left alone.
    if (!m_link.empty() && std::filesystem::is_symlink(m_link, ec)) std::filesystem::remove(m_link, ec);
}

void SerialIndicator::setTare(std::optional<double> kg)
{
    {
        // The lock covers only the comparison and the change, not the transcript call. Setting the
        // same tare again leaves no entry.
        std::lock_guard lock(m_tareMutex);
        if (m_tareKg == kg) return;
        m_tareKg = kg;
    }
    char text[96];
    if (kg) std::snprintf(text, sizeof text, "仪表 %s 去皮 %.0f kg, 发送净重", outputName(m_output), *kg);
    else std::snprintf(text, sizeof text, "仪表 %s 清除皮重, 发送毛重", outputName(m_output));
    m_transcript.record(laneName(m_lane), "indicator", "tare", text);
}

void SerialIndicator::run()
{
    const char* format = outputName(m_output);
    double recordedKg = -1;
    bool recordedMotion = false;
    std::uint32_t noise = 12345;
    auto next = std::chrono::steady_clock::now();
    while (!m_stopping) {
        // Stepping an absolute time keeps the average rate at ten frames a second, whatever each
        // round costs. After a delay, the missed rounds follow without sleeping.
        next += kFramePeriod;
        std::this_thread::sleep_until(next);
        // Nobody reads the master's input, but the service may write; keep it from filling.
        char drain[256];
        // The master is non-blocking, so the loop ends when the input is empty. It also runs in
        // silent mode, because the mode is tested afterwards.
        while (::read(m_master, drain, sizeof drain) > 0) {
        }
        const FieldMode mode = m_mode;
        if (mode == FieldMode::Silent) continue;
        std::string bytes;
        if (mode == FieldMode::Garbage) {
            // What a line at the wrong rate or with a broken wire gives: bytes without frames.
            for (int i = 0; i < 18; ++i) {
                // Unsigned arithmetic wraps by definition, and the fixed seed gives the same noise
                // after each start.
                noise = noise * 1103515245u + 12345u;
                unsigned char c = static_cast<unsigned char>(noise >> 16);
                // Replaces the byte that opens an stx18 frame and the one that ends an ASCII line,
                // so the noise contains neither.
                if (c == 0x02 || c == '\n') c = 0xFF;
                bytes.push_back(static_cast<char>(c));
            }
        } else {
            const double kg = m_yard.readWeightKg(m_lane);
            const bool motion = m_yard.moving(m_lane);
            std::optional<double> tare;
            {
                std::lock_guard lock(m_tareMutex);
                tare = m_tareKg;
            }
            switch (m_output) {
            case Output::Stx18: bytes = stx18Frame(kg, motion, false, tare); break;
            case Output::AsciiTonnes: bytes = asciiTonnesLine(kg, motion, false, tare); break;
            // eqFrame() takes no tare, so the net weight is formed here; the other two encoders
            // subtract it themselves.
            case Output::EqRev: bytes = eqFrame(kg - tare.value_or(0), true); break;
            case Output::EqFwd: bytes = eqFrame(kg - tare.value_or(0), false); break;
            }
            // The weight is compared with the last recorded one, not the last frame, so slow
            // changes add up: from 10000 kg in steps of 100, the next entry comes at 10600. The
            // starting value -1 makes the first frame count. The weight here is gross.
            const bool worthNoting = recordedKg < 0 || motion != recordedMotion || (kg == 0) != (recordedKg == 0) ||
                                     std::fabs(kg - recordedKg) > 500;
            if (worthNoting) {
                char text[128];
                std::snprintf(text, sizeof text, "仪表 %s 帧: %.0f kg%s", format, kg, motion ? " 晃动" : " 稳定");
                m_transcript.record(laneName(m_lane), "indicator", "frame", text,
                                    {{"kg", kg}, {"motion", motion}, {"format", format}});
                recordedKg = kg;
                recordedMotion = motion;
            }
        }
        // A full buffer (nobody reading) drops the frame, as a real line would.
        [[maybe_unused]] const ssize_t written = ::write(m_master, bytes.data(), bytes.size());
    }
}

// ---- ModbusIoModule ---------------------------------------------------------------------------

ModbusIoModule::ModbusIoModule(Yard& yard, Transcript& transcript) : m_yard(yard), m_transcript(transcript) {}

ModbusIoModule::~ModbusIoModule()
{
    stop();
}

void ModbusIoModule::overrideInputs(std::optional<std::array<bool, 4>> inputs)
{
    std::lock_guard lock(m_mutex);
    m_override = inputs;
}

// An override replaces all four inputs together; without one, input 0 is curtain 1 and input 3 is
// curtain 4.
std::array<bool, 4> ModbusIoModule::inputs()
{
    std::lock_guard lock(m_mutex);
    if (m_override) return *m_override;
    return {m_yard.curtain(1), m_yard.curtain(2), m_yard.curtain(3), m_yard.curtain(4)};
}

// On a running module the arguments are ignored and the port already bound is returned.
Result<int> ModbusIoModule::start(const std::string& host, int port)
{
    if (m_thread.joinable()) return m_port;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error{2, "cannot create a socket"};
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton() accepts only a numeric IPv4 address, so a host name such as "localhost" ends in
    // the error below.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return Error{2, "cannot listen on " + host + ":" + std::to_string(port)};
    }
    // With port 0 the system chooses the port at bind, so the real number has to be read back.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_stopping = false;
    {
        std::lock_guard lock(m_mutex);
        m_lastServed.reset();
    }
    // The listening socket now belongs to the thread; run() closes it on its way out.
    m_thread = std::thread([this, fd] { run(fd); });
    m_transcript.record("yard", "io", "service", "IO模块 Modbus TCP " + host + ":" + std::to_string(m_port));
    return m_port;
}

void ModbusIoModule::stop()
{
    m_stopping = true;
    if (m_thread.joinable()) m_thread.join();
}

void ModbusIoModule::run(int listenFd)
{
    // This context neither connects nor listens. It is pointed at one client socket after another
    // and only reads requests and writes replies.
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", m_port);
    // Only four discrete inputs exist; modbus_reply() answers requests outside them with an
    // exception.
    modbus_mapping_t* mapping = modbus_mapping_new(0, 4, 0, 0);
    // A client that sends half a request must not hold the module for long.
    modbus_set_byte_timeout(ctx, 0, 500000);
    modbus_set_response_timeout(ctx, 0, 500000);
    std::vector<int> clients;
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!m_stopping) {
        // select() overwrites the set, so it is rebuilt from the open sockets each round.
        fd_set read;
        FD_ZERO(&read);
        FD_SET(listenFd, &read);
        int highest = listenFd;
        for (int c : clients) {
            FD_SET(c, &read);
            highest = std::max(highest, c);
        }
        timeval slice{0, 100000};
        // The 100 ms limit lets an idle loop notice m_stopping.
        if (::select(highest + 1, &read, nullptr, nullptr, &slice) <= 0) continue;
        if (FD_ISSET(listenFd, &read)) {
            const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0 && clients.size() < 16) clients.push_back(c);
            else if (c >= 0) ::close(c);
        }
        for (auto it = clients.begin(); it != clients.end();) {
            // A client accepted in this round is not in the set yet, so its first request is read
            // in the next round.
            if (!FD_ISSET(*it, &read)) {
                ++it;
                continue;
            }
            modbus_set_socket(ctx, *it);
            const int size = modbus_receive(ctx, query);
            // The peer has closed or its request could not be read. erase() returns the following
            // client, so the iterator must not be advanced again.
            if (size <= 0) {
                ::close(*it);
                it = clients.erase(it);
                continue;
            }
            if (m_mode == FieldMode::Garbage) {
                // The request is read first even in this mode, because the exception reply takes
                // its header from it.
                modbus_reply_exception(ctx, query, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
                ++it;
                continue;
            }
            const auto now = inputs();
            for (int i = 0; i < 4; ++i) mapping->tab_input_bits[i] = now[i] ? 1 : 0;
            bool changed = false;
            {
                std::lock_guard lock(m_mutex);
                // An unset m_lastServed differs from any inputs, so the first request after a
                // start is recorded. Changes that come and go between two requests leave no entry.
                changed = m_lastServed != now;
                m_lastServed = now;
            }
            if (changed) {
                std::string text = "IO模块输入";
                for (int i = 0; i < 4; ++i) text += " " + std::to_string(i) + ":" + (now[i] ? "1" : "0");
                m_transcript.record("yard", "io", "inputs", text);
            }
            modbus_reply(ctx, query, size, mapping);
            ++it;
        }
    }
    for (int c : clients) ::close(c);
    ::close(listenFd);
    // The context still holds the number of the client served last, which is closed by now.
    modbus_set_socket(ctx, -1);
    modbus_mapping_free(mapping);
    modbus_free(ctx);
}

} // namespace station::sim
