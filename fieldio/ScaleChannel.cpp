#include "ScaleChannel.h"

#include "SerialLine.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace station::fieldio {

namespace {

// stx12 without settle keys counts as steady when its readings of this long agree, as it
// always has.
constexpr auto kSteadyWindow = std::chrono::milliseconds(500);
// After bytes, a read waits this long at most: a quiet line of this long has ended its frame
// ('=' frames have no terminator, and a polled answer is followed by nothing).
constexpr int kQuietMs = 50;
constexpr int kReadMs = 200;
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
    // A tare taken at the indicator stays until someone clears it: every later truck would
    // be weighed short by it.
    if (state.last->net) return failure(kReplyNet, "仪表处于净重状态");
    return "{\"code\":0,\"value\":" + kilogramText(state.last->kg) + ",\"stable\":" + (state.stable ? "true" : "false") +
           "}";
}

bool SettleWindow::add(SteadyTime when, double kg)
{
    const Sample sample{when, kg, m_next++};
    m_samples.push_back(sample);
    while (!m_low.empty() && m_low.back().kg >= kg) m_low.pop_back();
    m_low.push_back(sample);
    while (!m_high.empty() && m_high.back().kg <= kg) m_high.pop_back();
    m_high.push_back(sample);
    // Keep the last reading at or before the window's start: it stood until the next one.
    const auto start = when - m_window;
    while (m_samples.size() >= 2 && m_samples[1].when <= start) m_samples.pop_front();
    const auto first = m_samples.front().seq;
    while (m_low.front().seq < first) m_low.pop_front();
    while (m_high.front().seq < first) m_high.pop_front();
    return m_samples.front().when <= start && m_high.front().kg - m_low.front().kg <= m_spreadKg + 1e-9;
}

void SettleWindow::clear()
{
    m_samples.clear();
    m_low.clear();
    m_high.clear();
}

ScaleChannel::ScaleChannel(ScaleSection section, int reopenMs, FieldLog& log)
    : m_section(std::move(section)),
      m_reopenMs(reopenMs),
      m_log(log),
      m_settle(std::chrono::milliseconds(m_section.settleMs.value_or(kDefaultSettleMs)),
               m_section.settleKg.value_or(kDefaultSettleKg))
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

void ScaleChannel::take(const std::vector<IndicatorReading>& readings, SteadyTime now, std::optional<FrameFormat> format,
                        bool bytes)
{
    const bool olderRule = format == FrameFormat::Stx12 && !m_section.settleMs && !m_section.settleKg;
    std::unique_lock lock(m_mutex);
    const bool netBefore = m_state.last && m_state.last->net;
    if (bytes) m_state.lastBytes = now;
    for (const auto& r : readings) {
        // After a gap that failed the reading the load was not watched: start the window anew.
        if (m_state.lastGood != SteadyTime{} && now - m_state.lastGood > std::chrono::milliseconds(m_section.staleMs)) {
            m_recent.clear();
            m_settle.clear();
        }
        m_state.last = r;
        m_state.lastGood = now;
        ++m_state.readings;
        if (r.motionKnown) {
            m_state.stable = !r.motion;
            m_recent.clear();
            m_settle.clear();
            continue;
        }
        if (!olderRule) {
            m_state.stable = m_settle.add(now, r.kg);
            continue;
        }
        m_recent.emplace_back(now, r.kg);
        while (!m_recent.empty() && now - m_recent.front().first > kSteadyWindow) m_recent.pop_front();
        bool steady = m_recent.size() >= 2;
        for (const auto& [when, kg] : m_recent) steady = steady && std::fabs(kg - r.kg) < 1e-9;
        m_state.stable = steady;
    }
    const bool netAfter = m_state.last && m_state.last->net;
    lock.unlock();
    if (!readings.empty() && netAfter != netBefore) note(netAfter ? "仪表处于净重状态" : "仪表回到毛重状态");
}

void ScaleChannel::run()
{
    SerialLine line;
    FrameReader reader(m_section.format, m_section.unit);
    std::string lastOpenError;
    bool wasFresh = false;
    bool everOpen = false;
    bool bytesLastRead = false;
    bool pollBusy = false;
    SteadyTime nextPoll{};
    // The good frame before the gap in which what was learnt of the line was last given up.
    SteadyTime relearnedAfter{};
    LineInput buffer;
    std::vector<IndicatorReading> readings;
    const auto stale = std::chrono::milliseconds(m_section.staleMs);
    const auto pollEvery = std::chrono::milliseconds(m_section.pollMs);
    const bool polled = !m_section.poll.empty();
    const std::string device = m_section.serial.device;

    // The line went away (unplugged, hung up): forget what it said and open it again later.
    auto lose = [&](const std::string& why) {
        line.close();
        note("仪表 " + device + " 已断开: " + why);
        {
            std::lock_guard lock(m_mutex);
            m_state.open = false;
            m_state.openError = why;
            m_state.last.reset();
        }
        lastOpenError = why;
        return pause(std::chrono::milliseconds(m_reopenMs));
    };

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
                 ", 格式 " + (m_section.format ? formatName(*m_section.format) : "auto") + (polled ? ", 轮询" : "") +
                 (line.checksParity() ? ", 校验" : "") + ")");
            everOpen = true;
            wasFresh = false;
            bytesLastRead = false;
            nextPoll = std::chrono::steady_clock::now();
            std::lock_guard lock(m_mutex);
            m_state.open = true;
            m_state.openError.clear();
            m_state.format = reader.format();
            m_state.last.reset();
            m_recent.clear();
            m_settle.clear();
        }

        int timeoutMs = bytesLastRead ? kQuietMs : kReadMs;
        if (polled) {
            auto now = std::chrono::steady_clock::now();
            if (now >= nextPoll) {
                std::string why;
                const auto sent = line.write(m_section.poll, why);
                if (sent == SerialLine::Write::Lost) {
                    if (!lose(why)) break;
                    continue;
                }
                // A line that takes no bytes is said once, not at every poll.
                const bool busy = sent == SerialLine::Write::Busy;
                if (busy && !pollBusy) note("仪表 " + device + " 无法发送轮询命令 (发送缓冲区已满)");
                pollBusy = busy;
                nextPoll += pollEvery;
                if (nextPoll <= now) nextPoll = now + pollEvery;
            }
            const auto untilPoll = std::chrono::duration_cast<std::chrono::milliseconds>(nextPoll - now).count() + 1;
            timeoutMs = static_cast<int>(std::clamp<long long>(untilPoll, 1, timeoutMs));
        }

        buffer.clear();
        std::string why;
        const auto outcome = line.read(buffer, timeoutMs, why);
        const auto now = std::chrono::steady_clock::now();
        if (outcome == SerialLine::Read::Lost) {
            if (!lose(why)) break;
            continue;
        }
        const auto before = reader.format();
        readings.clear();
        if (outcome == SerialLine::Read::Data) feedLineInput(reader, buffer, readings);
        else if (bytesLastRead) reader.idle(readings);
        const bool fed = outcome == SerialLine::Read::Data || bytesLastRead;
        bytesLastRead = outcome == SerialLine::Read::Data;
        if (fed) {
            const auto after = reader.format();
            take(readings, now, after, outcome == SerialLine::Read::Data);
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
        const bool formatLost = reader.format() && state.lastGood != SteadyTime{} &&
                                now - state.lastGood > kRedetectStaleTimes * stale && now - state.lastBytes <= stale;
        if (formatLost && reader.automatic()) {
            reader.unlock();
            note("数据格式已变化, 重新识别");
            std::lock_guard lock(m_mutex);
            m_state.format.reset();
        } else if (formatLost && state.lastGood != relearnedAfter) {
            // A named format keeps its format, but what it learnt of the line (the length of
            // an ascii line) may be what now refuses every frame.
            relearnedAfter = state.lastGood;
            if (reader.relearn()) note("数据格式已变化, 重新学习");
        }
    }
    line.close();
}

} // namespace station::fieldio
