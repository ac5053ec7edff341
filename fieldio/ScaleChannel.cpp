#include "ScaleChannel.h"

#include "SerialLine.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace station::fieldio {

namespace {

// A format without motion flag counts as steady when its readings of this long agree.
constexpr auto kSteadyWindow = std::chrono::milliseconds(500);
// An auto-detected format that gives nothing for this many stale times is detected anew
// (the indicator was set to another output).
constexpr int kRedetectStaleTimes = 3;

std::string failure(int code, const std::string& message)
{
    return nlohmann::json{{"code", code}, {"value", 0}, {"message", message}}.dump();
}

} // namespace

std::string scaleReply(const ScaleState& state, const ScaleSection& section, SteadyTime now)
{
    const auto stale = std::chrono::milliseconds(section.staleMs);
    if (!state.open)
        return failure(kReplyDeviceAbsent, "称重仪表未连接: " + section.serial.device +
                                               (state.openError.empty() ? "" : " (" + state.openError + ")"));
    const bool fresh = state.last && state.lastGood != SteadyTime{} && now - state.lastGood <= stale;
    if (!fresh) {
        if (state.lastBytes != SteadyTime{} && now - state.lastBytes <= stale)
            return failure(kReplyUnreadable, "称重仪表数据无法识别");
        return failure(kReplyStale, "称重仪表无数据");
    }
    if (state.last->overload) return failure(kReplyOverload, "称重仪表超出量程");
    return "{\"code\":0,\"value\":" + kilogramText(state.last->kg) + ",\"stable\":" + (state.stable ? "true" : "false") +
           "}";
}

ScaleChannel::ScaleChannel(ScaleSection section, int reopenMs, FieldLog& log)
    : m_section(std::move(section)), m_reopenMs(reopenMs), m_log(log)
{
    m_state.format = m_section.format;
}

ScaleChannel::~ScaleChannel()
{
    stop();
}

ScaleState ScaleChannel::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

void ScaleChannel::note(const std::string& text)
{
    m_log.write(m_section.path + " " + text);
}

void ScaleChannel::take(const std::vector<IndicatorReading>& readings, SteadyTime now)
{
    std::lock_guard lock(m_mutex);
    m_state.lastBytes = now;
    for (const auto& r : readings) {
        m_state.last = r;
        m_state.lastGood = now;
        ++m_state.readings;
        if (r.motionKnown) {
            m_state.stable = !r.motion;
            m_recent.clear();
            continue;
        }
        m_recent.emplace_back(now, r.kg);
        while (!m_recent.empty() && now - m_recent.front().first > kSteadyWindow) m_recent.pop_front();
        bool steady = m_recent.size() >= 2;
        for (const auto& [when, kg] : m_recent) steady = steady && std::fabs(kg - r.kg) < 1e-9;
        m_state.stable = steady;
    }
}

void ScaleChannel::run()
{
    SerialLine line;
    FrameReader reader(m_section.format);
    std::string lastOpenError;
    bool wasFresh = false;
    bool everOpen = false;
    std::string buffer;
    std::vector<IndicatorReading> readings;
    const auto stale = std::chrono::milliseconds(m_section.staleMs);
    const std::string device = m_section.serial.device;

    while (true) {
        if (stopping()) break;
        if (!line.isOpen()) {
            auto opened = line.open(m_section.serial);
            if (!opened) {
                if (opened.error().message != lastOpenError)
                    note("仪表 " + device + " 无法打开: " + opened.error().message);
                lastOpenError = opened.error().message;
                {
                    std::lock_guard lock(m_mutex);
                    m_state.openError = lastOpenError;
                }
                if (!pause(std::chrono::milliseconds(m_reopenMs))) break;
                continue;
            }
            lastOpenError.clear();
            reader.reset();
            note(std::string("仪表 ") + device + (everOpen ? " 已重新打开 (" : " 已打开 (") + serialText(m_section.serial) +
                 ", 格式 " + (m_section.format ? formatName(*m_section.format) : "auto") + ")");
            everOpen = true;
            wasFresh = false;
            std::lock_guard lock(m_mutex);
            m_state.open = true;
            m_state.openError.clear();
            m_state.format = reader.format();
            m_state.last.reset();
            m_recent.clear();
        }

        buffer.clear();
        std::string why;
        const auto outcome = line.read(buffer, 200, why);
        const auto now = std::chrono::steady_clock::now();
        if (outcome == SerialLine::Read::Lost) {
            line.close();
            note("仪表 " + device + " 已断开: " + why);
            {
                std::lock_guard lock(m_mutex);
                m_state.open = false;
                m_state.openError = why;
                m_state.last.reset();
            }
            lastOpenError = why;
            if (!pause(std::chrono::milliseconds(m_reopenMs))) break;
            continue;
        }
        if (outcome == SerialLine::Read::Data) {
            const auto before = reader.format();
            readings.clear();
            reader.feed(buffer, readings);
            take(readings, now);
            const auto after = reader.format();
            if (after && after != before && reader.automatic()) note(std::string("识别为 ") + formatName(*after) + " 格式");
            std::lock_guard lock(m_mutex);
            m_state.format = after;
            m_state.counters = reader.counters();
        }

        const auto state = this->state();
        const bool fresh = state.lastGood != SteadyTime{} && now - state.lastGood <= stale;
        if (fresh && !wasFresh) note("读数正常");
        if (!fresh && wasFresh) {
            const bool bytes = state.lastBytes != SteadyTime{} && now - state.lastBytes <= stale;
            note(std::string("超过 ") + std::to_string(m_section.staleMs) + " ms 无有效读数" +
                 (bytes ? " (数据无法识别)" : " (无数据)"));
        }
        wasFresh = fresh;
        if (reader.automatic() && reader.format() && state.lastGood != SteadyTime{} &&
            now - state.lastGood > kRedetectStaleTimes * stale && now - state.lastBytes <= stale) {
            reader.unlock();
            note("数据格式已变化, 重新识别");
            std::lock_guard lock(m_mutex);
            m_state.format.reset();
        }
    }
    line.close();
}

} // namespace station::fieldio
