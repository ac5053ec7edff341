// Times the voice codes of many plates, each character of which goes through a GBK
// conversion, and the plain conversions of the same plates both ways. Not a test: run it by
// hand. Usage: util_bench [plates]   (default 100000)

#include "util/TextCodec.h"
#include "util/TextUtils.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace station;

namespace {

double seconds(const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const std::vector<std::string> provinces{"闽", "京", "沪", "粤", "苏", "浙", "鲁", "豫"};
    const std::string letters = "ABCDEFGHJKLMNPQRSTUVWXYZ0123456789";
    std::vector<std::string> plates;
    plates.reserve(count);
    unsigned seed = 7;
    for (std::size_t i = 0; i < count; ++i) {
        std::string plate = provinces[i % provinces.size()];
        for (int k = 0; k < 6; ++k) {
            seed = seed * 1103515245u + 12345u;
            plate += letters[(seed >> 16) % letters.size()];
        }
        plates.push_back(plate);
    }

    std::size_t bytes = 0;
    const double voice = seconds([&] {
        for (const auto& plate : plates) bytes += voicePhraseCodes(plate).size();
    });
    std::vector<std::string> gbk;
    gbk.reserve(count);
    const double toGbk = seconds([&] {
        for (const auto& plate : plates) gbk.push_back(utf8ToGbk(plate));
    });
    const double toUtf8 = seconds([&] {
        for (const auto& text : gbk) bytes += gbkToUtf8(text).size();
    });
    std::printf("%zu plates (%zu bytes of output)\n", count, bytes);
    std::printf("voice codes     %8.3f s  %6.2f us a plate\n", voice, voice * 1e6 / count);
    std::printf("UTF-8 to GBK    %8.3f s  %6.2f us a plate\n", toGbk, toGbk * 1e6 / count);
    std::printf("GBK to UTF-8    %8.3f s  %6.2f us a plate\n", toUtf8, toUtf8 * 1e6 / count);
    return 0;
}
