#include "CurtainChannel.h"

#include <modbus/modbus.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace station::fieldio {

namespace {

struct ModbusFree {
    void operator()(modbus_t* ctx) const
    {
        modbus_close(ctx);
        modbus_free(ctx);
    }
};
using ModbusContext = std::unique_ptr<modbus_t, ModbusFree>;

// A module that answers slower than this is taken as gone; the poll thread must stay lively.
int responseTimeoutMs(const CurtainSection& section)
{
    return std::clamp(section.pollMs * 5, 300, 1000);
}

// The last reading stands until the next one is due and has had its time to come; after
// that it is no reading, so a module that went away is never served as curtains at rest.
std::chrono::milliseconds freshFor(const CurtainSection& section)
{
    return std::chrono::milliseconds(section.pollMs + responseTimeoutMs(section) + 100);
}

} // namespace

int curtainCodeOf(const std::array<bool, 4>& c)
{
    const int mask = (c[0] ? 1 : 0) | (c[1] ? 2 : 0) | (c[2] ? 4 : 0) | (c[3] ? 8 : 0);
    // Index: bit mask of the interrupted curtains 1 to 4; value: the station's code.
    static constexpr int kCodes[16] = {0, 1, 2, 5, 3, 6, 8, 11, 4, 7, 9, 12, 10, 13, 14, 15};
    return kCodes[mask];
}

std::string curtainReply(const CurtainState& state, const CurtainSection& section, SteadyTime now)
{
    auto failure = [](int code, const std::string& message) {
        return nlohmann::json{{"code", code}, {"value", 0}, {"message", message}}.dump();
    };
    if (!state.connected)
        return failure(kReplyDeviceAbsent, "光栅模块未连接: " + modbusText(section.modbus) +
                                               (state.error.empty() ? "" : " (" + state.error + ")"));
    if (!state.lastReadOk || state.lastGood == SteadyTime{} || now - state.lastGood > freshFor(section))
        return failure(kReplyModbusFailed, "光栅模块读取失败" + (state.error.empty() ? "" : ": " + state.error));
    return "{\"code\":0,\"value\":" + std::to_string(curtainCodeOf(state.interrupted)) + "}";
}

CurtainChannel::CurtainChannel(CurtainSection section, int reopenMs, FieldLog& log)
    : m_section(std::move(section)), m_reopenMs(reopenMs), m_log(log)
{
}

CurtainChannel::~CurtainChannel()
{
    stop();
}

CurtainState CurtainChannel::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

void CurtainChannel::note(const std::string& text)
{
    m_log.write(m_section.path + " " + text);
}

void CurtainChannel::run()
{
    const auto& modbus = m_section.modbus;
    const std::string where = modbusText(modbus);
    int low = 65535, high = 0;
    for (const auto& input : m_section.inputs) {
        if (!input) continue;
        low = std::min(low, *input);
        high = std::max(high, *input);
    }
    const int count = high - low + 1;
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(count));
    const int timeoutMs = responseTimeoutMs(m_section);

    ModbusContext ctx;
    // The trouble last logged ("connect ..." or "read ..."), empty while all is well: a module
    // with a wrong unit id fails every read, twice a second, and the log says so once.
    std::string trouble;
    std::uint64_t failedSinceGood = 0;
    bool everConnected = false;
    while (true) {
        if (stopping()) break;
        if (!ctx) {
            modbus_t* raw = modbus.rtu ? modbus_new_rtu(modbus.serial.device.c_str(), modbus.serial.baud, modbus.serial.parity,
                                                         modbus.serial.dataBits, modbus.serial.stopBits)
                                       : modbus_new_tcp(modbus.host.c_str(), modbus.port);
            std::string error;
            if (!raw) {
                error = modbus_strerror(errno);
            } else {
                ctx.reset(raw);
                modbus_set_slave(raw, m_section.unit);
                modbus_set_response_timeout(raw, 0, static_cast<uint32_t>(timeoutMs) * 1000);
                if (modbus_connect(raw) != 0) {
                    error = modbus_strerror(errno);
                    ctx.reset();
                }
            }
            if (!ctx) {
                if ("connect " + error != trouble) note("光栅模块 " + where + " 无法连接: " + error);
                trouble = "connect " + error;
                {
                    std::lock_guard lock(m_mutex);
                    m_state.connected = false;
                    m_state.lastReadOk = false;
                    m_state.error = error;
                }
                if (!pause(std::chrono::milliseconds(m_reopenMs))) break;
                continue;
            }
            // After a failed read the connection is made afresh each time; that is no news.
            if (!trouble.starts_with("read ")) {
                note("光栅模块 " + where + (everConnected ? " 已重新连接" : " 已连接") + ", 站号 " +
                     std::to_string(m_section.unit));
                trouble.clear();
            }
            everConnected = true;
            std::lock_guard lock(m_mutex);
            m_state.connected = true;
            m_state.error.clear();
        }

        const int got = modbus_read_input_bits(ctx.get(), low, count, bits.data());
        const auto now = std::chrono::steady_clock::now();
        if (got != count) {
            const std::string error = got < 0 ? modbus_strerror(errno) : "short reply";
            if ("read " + error != trouble) note("光栅模块 " + where + " 读取失败: " + error);
            trouble = "read " + error;
            ++failedSinceGood;
            ctx.reset();
            {
                std::lock_guard lock(m_mutex);
                m_state.lastReadOk = false;
                m_state.error = error;
                ++m_state.failedReads;
            }
            // Straight back to connecting: a module that rebooted is usually there again.
            if (!pause(std::chrono::milliseconds(std::min(m_reopenMs, 500)))) break;
            continue;
        }
        if (failedSinceGood > 0) {
            note("光栅模块 " + where + " 读取恢复正常 (失败 " + std::to_string(failedSinceGood) + " 次)");
            failedSinceGood = 0;
            trouble.clear();
        }
        {
            std::lock_guard lock(m_mutex);
            for (int i = 0; i < 4; ++i) {
                const auto& input = m_section.inputs[i];
                m_state.interrupted[i] = input ? ((bits[*input - low] != 0) != m_section.invert) : false;
            }
            m_state.lastReadOk = true;
            m_state.lastGood = now;
            ++m_state.reads;
        }
        if (!pause(std::chrono::milliseconds(m_section.pollMs))) break;
    }
}

} // namespace station::fieldio
