#pragma once

#include "FieldConfig.h"
#include "util/Result.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace station::fieldio {

// What one read of a line gave: its data bytes, and where among them a byte arrived damaged
// (a parity or framing error, or a break). A frame that runs across such a place is broken:
// the damaged byte could have been any byte, also one that ends or begins a frame.
struct LineInput {
    std::string bytes;
    std::vector<std::size_t> breaks; // positions in bytes, ascending; a damaged byte stood before bytes[i]

    void clear()
    {
        bytes.clear();
        breaks.clear();
    }
};

// Undoes the kernel's marking of input checked for parity (INPCK and PARMRK, IGNPAR off): a
// damaged byte X arrives as 0xFF 0x00 X (a break as 0xFF 0x00 0x00), a good 0xFF as 0xFF 0xFF.
// A marking cut by the end of one read is finished by the next.
class ParityMarks {
public:
    void decode(std::string_view raw, LineInput& out);
    void reset() { m_state = State::Data; }

private:
    enum class State { Data, AfterFf, AfterFfNul };
    State m_state = State::Data;
};

// Feeds what a read gave to a frame reader, breaking the frame in progress at each damaged byte.
void feedLineInput(FrameReader& reader, const LineInput& input, std::vector<IndicatorReading>& out);

// A serial line opened raw through termios: no echo, no line editing, no translation of CR
// or LF, reads that never block for longer than asked. DTR and RTS are set only when the
// settings ask for it, and closing never drops them (HUPCL is cleared), so that an indicator
// that restarts on a change of either line is not restarted by the service's reopening.
// With parity other than none the input is checked: a byte that fails it is marked, never
// passed on as data.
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
        Data,    // bytes were appended (or damaged ones marked)
        Nothing, // the time passed without a byte
        Lost,    // the device went away (unplugged, hung up, removed); close and open again
    };
    // Waits up to timeoutMs for bytes and appends what is there (at most 4 KiB read). `why`
    // says what happened when the line is lost.
    Read read(LineInput& out, int timeoutMs, std::string& why);
    // Whether the line checks parity on input (the driver took INPCK and PARMRK).
    bool checksParity() const { return m_marked; }

    enum class Write {
        Sent,
        Busy, // the output buffer is full (the line does not drain); nothing or part was sent
        Lost,
    };
    // Never waits: a line that does not take the bytes now is left to the next time.
    Write write(std::string_view bytes, std::string& why);

private:
    int m_fd = -1;
    bool m_marked = false;
    ParityMarks m_marks;
};

} // namespace station::fieldio
