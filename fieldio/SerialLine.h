#pragma once

#include "FieldConfig.h"
#include "util/Result.h"

#include <string>
#include <string_view>

namespace station::fieldio {

// A serial line opened raw through termios: no echo, no line editing, no translation of CR
// or LF, reads that never block for longer than asked. DTR and RTS are set only when the
// settings ask for it, and closing never drops them (HUPCL is cleared), so that an indicator
// that restarts on a change of either line is not restarted by the service's reopening.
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

    enum class Write {
        Sent,
        Busy, // the output buffer is full (the line does not drain); nothing or part was sent
        Lost,
    };
    // Never waits: a line that does not take the bytes now is left to the next time.
    Write write(std::string_view bytes, std::string& why);

private:
    int m_fd = -1;
};

} // namespace station::fieldio
