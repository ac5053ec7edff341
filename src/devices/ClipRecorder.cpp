#include "devices/ClipRecorder.h"

#include "devices/ClipWriter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace station {

namespace {

// Before the oldest second of a clip the buffer keeps a key-frame interval or two more, so the
// clip starts with a whole picture; and when the seconds after are cut, the group of pictures
// the weighing fell in is still there to join them to the seconds before.
constexpr std::int64_t kKeyFrameMarginMs = 3000;

std::string stateWord(StreamState state)
{
    switch (state) {
    case StreamState::Connecting: return "连接中";
    case StreamState::Playing: return "已连接";
    case StreamState::Offline: return "离线";
    case StreamState::Unauthorized: return "离线 用户名或密码错误";
    case StreamState::NotFound: return "离线 视频地址错误";
    case StreamState::BadAddress: return "视频地址错误";
    }
    return "离线";
}

// A name beside `target` that no file has yet.
std::filesystem::path freeName(const std::filesystem::path& target)
{
    std::error_code ec;
    if (!std::filesystem::exists(target, ec)) return target;
    for (int n = 2; n < 1000; ++n) {
        std::filesystem::path other = target;
        other.replace_filename(target.stem().string() + "-" + std::to_string(n) + target.extension().string());
        if (!std::filesystem::exists(other, ec)) return other;
    }
    return target;
}

} // namespace

std::size_t clipBufferBytes(std::int64_t keepMs)
{
    // 16 Mbit/s, two megabytes a second.
    return static_cast<std::size_t>(std::max<std::int64_t>(keepMs / 1000 + 1, 1)) * (2u << 20);
}

std::int64_t ClipRecorder::nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ClipRecorder::ClipRecorder(std::int64_t clipMs)
    : m_clipMs(clipMs)
    , m_buffer(std::make_shared<ClipBuffer>(clipMs + kKeyFrameMarginMs, clipBufferBytes(clipMs + kKeyFrameMarginMs)))
{
}

ClipRecorder::~ClipRecorder()
{
    stop();
    if (m_player) m_player->stop();
}

void ClipRecorder::play(const RtspOptions& options, Log log)
{
    if (m_player) return;
    auto shown = std::make_shared<std::string>();
    m_player = std::make_unique<RtspPlayer>(
        options, nullptr, [log = std::move(log), shown](StreamState state, const std::string& reason) {
            if (!log || state == StreamState::Connecting) return;
            std::string line = "录像视频 " + *shown + " " + stateWord(state);
            if (state != StreamState::Playing && !reason.empty()) line += ": " + reason;
            log(line);
        });
    *shown = m_player->shownAddress();
    m_player->recordInto(m_buffer);
    m_player->start();
}

ClipRecorder::Pending ClipRecorder::begin() const
{
    Pending pending;
    pending.weighMs = nowMs();
    pending.before = m_buffer->slice(pending.weighMs - m_clipMs, pending.weighMs);
    return pending;
}

ClipOutcome ClipRecorder::finish(const Pending& pending, const std::filesystem::path& target)
{
    const std::int64_t endMs = pending.weighMs + m_clipMs;
    bool stopped = false;
    {
        std::unique_lock lock(m_mutex);
        const auto deadline = std::chrono::steady_clock::time_point(std::chrono::milliseconds(endMs + kSettleMs));
        m_wake.wait_until(lock, deadline, [this] { return m_stopping; });
        stopped = m_stopping && nowMs() < endMs + kSettleMs;
    }
    const ClipBuffer::Slice after = m_buffer->slice(pending.weighMs, endMs);

    ClipBuffer::Slice clip;
    clip.caps = pending.before.caps;
    clip.units = pending.before.units;
    const bool startedLate = clip.units.empty() || clip.units.front()->receivedMs > pending.weighMs - m_clipMs;
    bool lost = false;
    if (clip.units.empty()) {
        clip = after;
    } else if (!after.units.empty()) {
        const std::shared_ptr<const EncodedUnit> last = clip.units.back();
        const auto joint = std::find(after.units.begin(), after.units.end(), last);
        if (joint != after.units.end()) {
            clip.units.insert(clip.units.end(), joint + 1, after.units.end());
        } else {
            // The stream was lost and came back meanwhile: a new session with a time line of its
            // own. Its pictures follow the last one before the loss, after a pause as long as the
            // loss; of another format they cannot join the same file.
            lost = true;
            if (after.caps == clip.caps) {
                const std::uint64_t gapNs =
                    static_cast<std::uint64_t>(std::max<std::int64_t>(after.units.front()->receivedMs - last->receivedMs, 1))
                    * 1'000'000;
                const std::uint64_t base = after.units.front()->ptsNs;
                for (const auto& unit : after.units) {
                    auto moved = std::make_shared<EncodedUnit>(*unit);
                    moved->ptsNs = last->ptsNs + gapNs + (unit->ptsNs >= base ? unit->ptsNs - base : 0);
                    clip.units.push_back(std::move(moved));
                }
            }
        }
    } else {
        lost = true;
    }
    if (!clip.units.empty() && clip.units.back()->receivedMs < endMs - ClipBuffer::kLiveGapMs) lost = true;

    ClipOutcome outcome;
    if (clip.units.empty()) {
        outcome.reason = stopped ? "录像前退出" : "无视频";
        return outcome;
    }
    // The picture beside it may be missing, and its date folder with it.
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    const std::filesystem::path file = freeName(target);
    const Result<void> written = writeClip(clip, file);
    if (!written) {
        outcome.reason = "录像无法写入: " + written.error().message;
        return outcome;
    }
    outcome.file = file;
    outcome.seconds = static_cast<double>(clip.units.back()->receivedMs - clip.units.front()->receivedMs) / 1000.0;
    std::string reason;
    auto add = [&reason](const char* text) { reason += reason.empty() ? text : std::string(", ") + text; };
    if (startedLate) add("录像开始较晚");
    if (stopped) add("录像提前结束");
    else if (lost) add("视频中断");
    outcome.kept = reason.empty() ? ClipOutcome::Kept::Whole : ClipOutcome::Kept::Partial;
    outcome.reason = reason;
    return outcome;
}

void ClipRecorder::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
}

} // namespace station
