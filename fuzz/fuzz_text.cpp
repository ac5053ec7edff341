/*
 * Runs one fuzzer input through the text helpers and drops their results, so a finding is a crash,
 * a hang or a sanitizer report.
 */
#include "util/TextCodec.h"
#include "util/TextUtils.h"
#include "util/Utf8.h"

#include <cstddef>
#include <cstdint>

using namespace station;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)unescapeText(text);
    (void)filterChars(text);
    (void)voicePhraseCodes(text);
    // Converting this result back gives the decoder encoder output as well as raw bytes.
    const std::string gbk = utf8ToGbk(text);
    (void)gbkToUtf8(gbk);
    (void)gbkToUtf8(text);
    (void)cutGbk(text, size / 2);
    (void)cutUtf8(text, size / 2);
    (void)utf8ToCodePoints(text);
    return 0;
}
