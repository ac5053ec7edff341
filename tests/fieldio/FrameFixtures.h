#pragma once

#include <cstdio>
#include <string>

namespace station::fieldio::test {

// An stx18 body (STX..CR) with its checksum byte: all bytes add up to 0 modulo 128.
inline std::string checked(std::string body)
{
    unsigned sum = 0;
    for (unsigned char c : body) sum += c;
    body.push_back(static_cast<char>((128 - sum % 128) % 128));
    return body;
}

// An stx12 frame around sign, six digits and the decimals, with its XOR as two hex characters.
inline std::string stx12(const std::string& signDigitsDecimals)
{
    unsigned char x = 0;
    for (unsigned char c : signDigitsDecimals) x ^= c;
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", x);
    return "\x02" + signDigitsDecimals + hex + "\x03";
}

} // namespace station::fieldio::test
