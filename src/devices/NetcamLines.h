#pragma once

#include "devices/CameraSdk.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace station {

// Where the messages of one camera line go once decoded. Calls come from the thread that
// reads the line.
class NetcamMessageSink {
public:
    virtual ~NetcamMessageSink() = default;
    virtual void onStatus(bool online) = 0;
    virtual void onFrame(const std::string& jpeg) = 0;
    // The data points into buffers that live only for the call; context is left to the sink.
    virtual void onPlate(PlateCallbackData& data) = 0;
};

// One line of the netcam protocol: a well-formed message becomes one call on the sink,
// anything else (not JSON, too deep, an unknown type, fields of the wrong kind) is dropped.
void readNetcamLine(std::string_view line, NetcamMessageSink& sink);

// Cuts the byte stream of a camera into lines. What was searched once for a line end is not
// searched again, so a long line arriving in small pieces costs linear time.
class NetcamLineBuffer {
public:
    explicit NetcamLineBuffer(std::size_t maxLineBytes) : m_maxLineBytes(maxLineBytes) {}

    // Hands every complete line to onLine, which answers false to stop reading. False when
    // reading stops: onLine said so, or a line grew past the limit and the stream can no
    // longer be trusted.
    bool add(std::string_view bytes, const std::function<bool(std::string_view line)>& onLine);

private:
    std::string m_buffer;
    std::size_t m_scanned = 0;
    const std::size_t m_maxLineBytes;
};

} // namespace station
