#include "util/TextCodec.h"

#include <cerrno>
#include <iconv.h>

namespace station {
namespace {

std::size_t utf8SequenceLength(unsigned char lead)
{
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

std::size_t gbkSequenceLength(std::string_view gbk, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(gbk[at]);
    if (lead >= 0x81 && lead <= 0xFE && at + 1 < gbk.size()) return 2;
    return 1;
}

// One conversion descriptor per direction and thread, opened at the thread's first use and
// closed when it ends: opening one costs far more than converting a plate, voice codes
// convert once per character, and camera callback threads convert beside the window thread.
class Converter {
public:
    Converter(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~Converter()
    {
        if (valid()) iconv_close(m_cd);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t descriptor() const { return m_cd; }

private:
    iconv_t m_cd;
};

// Converts with iconv; on an unconvertible or invalid sequence writes '?' and skips one
// source character, so a single bad character never loses the rest of the text.
std::string convert(std::string_view in, const Converter& converter, bool sourceIsUtf8)
{
    std::string out;
    if (in.empty()) return out;
    if (!converter.valid()) return std::string(in);
    const iconv_t cd = converter.descriptor();
    // The descriptor outlives each call: whatever an earlier text left in it is dropped.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    out.reserve(in.size() * 2);
    std::size_t pos = 0;
    char buffer[4096];
    while (pos < in.size()) {
        char* src = const_cast<char*>(in.data() + pos);
        std::size_t srcLeft = in.size() - pos;
        char* dst = buffer;
        std::size_t dstLeft = sizeof buffer;
        const std::size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        const int err = errno;
        out.append(buffer, static_cast<std::size_t>(dst - buffer));
        pos = in.size() - srcLeft;
        if (rc != static_cast<std::size_t>(-1)) continue;
        if (err == E2BIG) continue;
        // EILSEQ or EINVAL: replace the offending character and go on.
        out.push_back('?');
        const std::size_t skip = sourceIsUtf8 ? utf8SequenceLength(static_cast<unsigned char>(in[pos]))
                                              : gbkSequenceLength(in, pos);
        pos += std::min(skip, in.size() - pos);
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

} // namespace

std::string utf8ToGbk(std::string_view utf8)
{
    thread_local const Converter toGbk("GBK", "UTF-8");
    return convert(utf8, toGbk, true);
}

std::string gbkToUtf8(std::string_view gbk)
{
    thread_local const Converter toUtf8("UTF-8", "GBK");
    return convert(gbk, toUtf8, false);
}

bool fitsGbk(std::string_view utf8)
{
    return gbkToUtf8(utf8ToGbk(utf8)) == utf8;
}

std::string cutGbk(std::string_view gbk, std::size_t maxBytes)
{
    std::size_t end = 0;
    while (end < gbk.size()) {
        const std::size_t len = gbkSequenceLength(gbk, end);
        if (end + len > maxBytes) break;
        end += len;
    }
    return std::string(gbk.substr(0, end));
}

std::string cutUtf8(std::string_view utf8, std::size_t maxBytes)
{
    std::size_t end = 0;
    while (end < utf8.size()) {
        const std::size_t len = utf8SequenceLength(static_cast<unsigned char>(utf8[end]));
        if (end + len > maxBytes) break;
        end += len;
    }
    return std::string(utf8.substr(0, std::min(end, utf8.size())));
}

} // namespace station
