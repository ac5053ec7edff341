/*
 * Parses the fuzzer's bytes as configuration text and describes whatever is accepted, as --check
 * does.
 */
#include "FieldConfig.h"

#include <cstddef>
#include <cstdint>

using namespace station::fieldio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto config = parseFieldConfig(std::string(reinterpret_cast<const char*>(data), size), "vantoComm.ini");
    if (config) (void)describeFieldConfig(config.value());
    return 0;
}
