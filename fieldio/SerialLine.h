#pragma once

#include "FieldConfig.h"
#include "util/Result.h"

#include <string>

namespace station::fieldio {

// A serial line opened raw through termios: no echo, no line editing, no translation of CR
// or LF, reads that never block for longer than asked.
class SerialLine {
public:
    SerialLine() = default;
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    Result<void> open(const SerialSettings& settings);
    void close();
    bool isOpen() const { return m_fd >= 0; }

    enum class Read {
        Data,    // bytes were appended
        Nothing, // the time passed without a byte
        Lost,    // the device went away (unplugged, hung up, removed); close and open again
    };
    // Waits up to timeoutMs for bytes and appends what is there (at most 4 KiB). `why` says
    // what happened when the line is lost.
    Read read(std::string& out, int timeoutMs, std::string& why);

private:
    int m_fd = -1;
};

} // namespace station::fieldio
