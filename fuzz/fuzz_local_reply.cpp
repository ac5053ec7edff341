/*
 * Hands the fuzzer's bytes to the scale and curtain readers as the body of an HTTP reply, then
 * applies the curtain code to a set of flags.
 */
#include "services/HttpTransport.h"
#include "services/ScaleReaders.h"

#include <cstddef>
#include <cstdint>

using namespace station;

namespace {

// The local service's reply is the fuzzer's bytes; everything above the socket is real.
class BytesTransport final : public HttpTransport {
public:
    std::string body;
    HttpResponse post(const HttpRequest&) override
    {
        HttpResponse response;
        // Always 200, so the input varies the body alone.
        response.status = 200;
        response.body = body;
        return response;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    BytesTransport transport;
    transport.body.assign(reinterpret_cast<const char*>(data), size);
    (void)readScaleReading(transport, "http://127.0.0.1:44444/getcomm");
    const auto code = readCurtainCode(transport, "http://127.0.0.1:44444/getraster");
    std::string c1 = "0", c1Seen = "0", c2 = "0", c2Seen = "0";
    // The code is applied unchecked, so whatever readCurtainCode makes of a malformed body is
    // tried here too.
    applyCurtainCode(code, ScaleSide::Arrival, CurtainFlags{c1, c1Seen, c2, c2Seen});
    return 0;
}
