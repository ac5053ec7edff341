#include "CurtainChannel.h"

#include <modbus.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

using namespace station::fieldio;

// An IO module's answer to the poll the curtain channel sends (read discrete inputs), over a
// socket pair so libmodbus reads it as it would from the network. The first byte chooses how
// many inputs are asked for and which of them are the four curtains.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > 4096) return 0;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    // The whole reply waits in the socket before the poll goes out, then the line closes.
    if (::write(pair[1], data + 1, size - 1) < 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        return 0;
    }
    ::shutdown(pair[1], SHUT_WR);
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", 502);
    modbus_set_socket(ctx, pair[0]);
    modbus_set_response_timeout(ctx, 0, 1000);
    modbus_set_slave(ctx, 1);

    const int count = 1 + data[0] % 16;
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(count));
    if (modbus_read_input_bits(ctx, 0, count, bits.data()) == count) {
        std::array<bool, 4> interrupted{};
        for (int i = 0; i < 4; ++i) interrupted[i] = bits[static_cast<std::size_t>((data[0] / 16 + i) % count)] != 0;
        const int code = curtainCodeOf(interrupted);
        if (code < 0 || code > 15) __builtin_trap();
    }
    modbus_close(ctx);
    modbus_free(ctx);
    ::close(pair[1]);
    return 0;
}
