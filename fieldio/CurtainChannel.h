#pragma once

#include "DeviceThread.h"
#include "FieldConfig.h"
#include "FieldLog.h"
#include "ScaleChannel.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace station::fieldio {

// The station's curtain code (0 to 15) for curtains 1 to 4 interrupted or not.
int curtainCodeOf(const std::array<bool, 4>& interrupted);

struct CurtainState {
    bool connected = false;
    std::string error;                // why the last connect or read failed
    bool lastReadOk = false;
    SteadyTime lastGood{};            // when the inputs were last read
    std::array<bool, 4> interrupted{}; // curtains 1 to 4 as last read
    std::uint64_t reads = 0;
    std::uint64_t failedReads = 0;
};

// {"code":0,"value":<0..15>} only while the last read succeeded and is recent; otherwise a
// non-zero code. An old code is never served as a current one.
std::string curtainReply(const CurtainState& state, const CurtainSection& section, SteadyTime now);

// One Modbus IO module, polled on a thread of its own; lost connections are made again every
// reopenMs. Each change is one log line; failed reads of the same kind are counted
// (failedReads) and told once, with their number when reading works again.
class CurtainChannel final : public DeviceThread {
public:
    CurtainChannel(CurtainSection section, int reopenMs, FieldLog& log);
    ~CurtainChannel() override;

    CurtainState state() const;
    std::string reply() const { return curtainReply(state(), m_section, std::chrono::steady_clock::now()); }
    const CurtainSection& section() const { return m_section; }

private:
    void run() override;
    void note(const std::string& text);

    CurtainSection m_section;
    int m_reopenMs;
    FieldLog& m_log;
    CurtainState m_state;
};

} // namespace station::fieldio
