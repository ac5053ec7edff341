#include "workflow/CurtainWatch.h"

namespace station::lane {

bool CurtainWatch::failed()
{
    const bool begins = !m_fault;
    m_fault = true;
    return begins;
}

bool CurtainWatch::read()
{
    const bool ends = m_fault;
    m_fault = false;
    m_shownAt.reset();
    return ends;
}

bool CurtainWatch::dueToShow(std::chrono::steady_clock::time_point now, std::chrono::milliseconds interval)
{
    if (!m_fault)
        return false;
    // A steady clock never runs back; a time before the last showing is no reason to wait.
    if (m_shownAt && now >= *m_shownAt && now - *m_shownAt < interval)
        return false;
    m_shownAt = now;
    return true;
}

} // namespace station::lane
