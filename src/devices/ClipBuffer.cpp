#include "devices/ClipBuffer.h"

namespace station {

ClipBuffer::ClipBuffer(std::int64_t keepMs, std::size_t maxBytes)
    : m_keepMs(keepMs)
    , m_maxBytes(maxBytes)
{
}

void ClipBuffer::setFormat(const std::string& caps)
{
    std::lock_guard lock(m_mutex);
    if (caps == m_caps) return;
    m_caps = caps;
    m_units.clear();
    m_bytes = 0;
    m_waitKey = true;
}

void ClipBuffer::clear()
{
    std::lock_guard lock(m_mutex);
    m_units.clear();
    m_bytes = 0;
    m_waitKey = true;
}

void ClipBuffer::push(EncodedUnit unit)
{
    std::lock_guard lock(m_mutex);
    if (m_waitKey && !unit.key) return;
    m_waitKey = false;
    m_bytes += unit.bytes.size();
    m_units.push_back(std::make_shared<const EncodedUnit>(std::move(unit)));
    trim();
}

// Drops whole groups of pictures from the front: the oldest key frame goes only when the next
// one is old enough to start every slice that may still be asked for, or when the bytes run over.
void ClipBuffer::trim()
{
    const std::int64_t newest = m_units.back()->receivedMs;
    for (;;) {
        std::size_t nextKey = 1;
        while (nextKey < m_units.size() && !m_units[nextKey]->key) ++nextKey;
        if (nextKey >= m_units.size()) break; // one group only: it stays
        const bool tooOld = m_units[nextKey]->receivedMs <= newest - m_keepMs;
        if (!tooOld && m_bytes <= m_maxBytes) break;
        for (std::size_t i = 0; i < nextKey; ++i) {
            m_bytes -= m_units.front()->bytes.size();
            m_units.pop_front();
        }
    }
    // A single group larger than the limit (a camera without key frames): begin again.
    if (m_bytes > m_maxBytes) {
        m_units.clear();
        m_bytes = 0;
        m_waitKey = true;
    }
}

ClipBuffer::Slice ClipBuffer::slice(std::int64_t fromMs, std::int64_t toMs) const
{
    std::lock_guard lock(m_mutex);
    Slice out;
    out.caps = m_caps;
    if (m_units.empty()) return out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < m_units.size() && m_units[i]->receivedMs <= fromMs; ++i)
        if (m_units[i]->key) start = i;
    for (std::size_t i = start; i < m_units.size() && m_units[i]->receivedMs <= toMs; ++i)
        out.units.push_back(m_units[i]);
    out.complete = !out.units.empty() && out.units.front()->receivedMs <= fromMs
                   && m_units.back()->receivedMs >= toMs - kLiveGapMs;
    return out;
}

std::size_t ClipBuffer::bytes() const
{
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

std::size_t ClipBuffer::units() const
{
    std::lock_guard lock(m_mutex);
    return m_units.size();
}

} // namespace station
