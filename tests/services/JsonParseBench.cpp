// Times the reading of backend replies: one object of many members read into an object that
// keeps its key order (how replies were read before) beside the sorted object parseJson
// reads now, then what the window thread pays for 16 MiB replies of hostile shapes and for
// the largest ones it still reads. Not a test: run it by hand.
//
// Usage: services_bench [--ordered-up-to N] [MEMBERS...]   (default 40000 80000 1500000)
// The ordered read grows with the square of the members: above --ordered-up-to (default
// 200000) it is not run, and its time is extrapolated from the largest one measured.

#include "services/JsonValues.h"
#include "util/JsonScan.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace station;

namespace {

constexpr std::size_t kReplyBytes = 16 * 1024 * 1024;

double secondsOf(const std::function<bool()>& run, bool& read)
{
    const auto start = std::chrono::steady_clock::now();
    read = run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Keys in base 36, as short as they can be: 1.5 million members fit in 16 MiB.
std::string membersObject(std::size_t members)
{
    std::string text = "{";
    text.reserve(members * 10);
    for (std::size_t i = 0; i < members; ++i) {
        if (i) text += ',';
        text += '"';
        std::string key;
        for (std::size_t n = i; key.empty() || n > 0; n /= 36) key += "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36];
        text += key;
        text += "\":0";
    }
    return text + "}";
}

// Repeats `item` inside `open`/`close` until the text is about `bytes` long.
std::string filled(const char* open, const std::string& item, const char* close, std::size_t bytes)
{
    std::string text = open;
    const std::size_t count = (bytes - std::strlen(open) - std::strlen(close)) / (item.size() + 1);
    text.reserve(bytes);
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += ',';
        text += item;
    }
    return text + close;
}

// Members whose keys are all of one length and differ only at their end: every comparison of
// two keys reads them whole.
std::string longKeysObject(std::size_t keyBytes, std::size_t bytes)
{
    std::string text = "{";
    const std::string stem(keyBytes - 8, 'k');
    char suffix[16];
    for (std::size_t i = 0; text.size() + keyBytes + 6 < bytes; ++i) {
        if (i) text += ',';
        std::snprintf(suffix, sizeof suffix, "%08zu", i);
        text += '"' + stem + suffix + "\":0";
    }
    return text + "}";
}

// One order of the vehicle list, fifty fields of the length real ones have.
std::string orderRecord(std::size_t id)
{
    std::string text = "{\"id\":\"" + std::to_string(id) + "\"";
    for (int field = 1; field < 50; ++field)
        text += ",\"field" + std::to_string(field) + "\":\"value of some twenty\"";
    return text + "}";
}

// How replies were read before: nesting checked, then a document that keeps the key order.
bool readsOrdered(const std::string& text)
{
    if (scanJson(text, JsonLimits{kReplyLimits.nesting}).verdict == JsonVerdict::OverLimits) return false;
    return !OrderedJson::parse(text, nullptr, false).is_discarded();
}

bool readsSorted(const std::string& text)
{
    return !Json::parse(text, nullptr, false).is_discarded();
}

bool readsBounded(const std::string& text)
{
    return parseJson(text).has_value();
}

// postJson's pass over the reply, then the caller's document: what the window thread pays.
void shapeRow(const char* name, const std::string& text)
{
    bool read = false;
    const double scan =
        secondsOf([&] { return scanJson(text, kReplyLimits, "code").verdict == JsonVerdict::Valid; }, read);
    const double parse = secondsOf([&] { return readsBounded(text); }, read);
    std::printf("%-32s %8.2f MB %8.3f s %8.3f s %8.3f s  %s\n", name, text.size() / 1e6, scan, parse, scan + parse,
                read ? "read" : "refused");
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t orderedUpTo = 200000;
    std::vector<std::size_t> counts;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ordered-up-to") == 0 && i + 1 < argc) orderedUpTo = std::strtoull(argv[++i], nullptr, 10);
        else counts.push_back(std::strtoull(argv[i], nullptr, 10));
    }
    if (counts.empty()) counts = {40000, 80000, 1500000};
    std::sort(counts.begin(), counts.end());

    std::printf("One reply object of N members; seconds per read\n");
    std::printf("%10s %9s %14s %14s %14s\n", "members", "MB", "ordered (old)", "sorted", "parseJson");
    std::size_t measuredMembers = 0;
    double measuredSeconds = 0;
    for (const std::size_t members : counts) {
        const std::string text = membersObject(members);
        bool read = false;
        char ordered[32];
        if (members <= orderedUpTo) {
            measuredSeconds = secondsOf([&] { return readsOrdered(text); }, read);
            measuredMembers = members;
            std::snprintf(ordered, sizeof ordered, "%.3f", measuredSeconds);
        } else if (measuredMembers > 0) {
            const double ratio = static_cast<double>(members) / static_cast<double>(measuredMembers);
            std::snprintf(ordered, sizeof ordered, "~%.0f (est.)", measuredSeconds * ratio * ratio);
        } else {
            std::snprintf(ordered, sizeof ordered, "not run");
        }
        const double sorted = secondsOf([&] { return readsSorted(text); }, read);
        const double bounded = secondsOf([&] { return readsBounded(text); }, read);
        std::printf("%10zu %9.2f %14s %14.3f %9.3f %s\n", members, text.size() / 1e6, ordered, sorted, bounded,
                    read ? "read" : "refused");
    }

    std::printf("\nWhole replies (limit %zu values, nesting %zu): postJson's scan, the caller's parseJson, both\n",
                kReplyLimits.values, kReplyLimits.nesting);
    std::printf("%-32s %11s %10s %10s %10s\n", "shape", "size", "scan", "parseJson", "together");
    const std::size_t underLimit = kReplyLimits.values - 2;
    shapeRow("16 MiB object of members", membersObject(1700000));
    shapeRow("16 MiB array of 0", filled("[", "0", "]", kReplyBytes));
    shapeRow("16 MiB array of {}", filled("[", "{}", "]", kReplyBytes));
    shapeRow("16 MiB array of \"\"", filled("[", "\"\"", "]", kReplyBytes));
    shapeRow("16 MiB array of 1.5e-300", filled("[", "1.5e-300", "]", kReplyBytes));
    shapeRow("16 MiB object, 256-byte keys", longKeysObject(256, kReplyBytes));
    shapeRow("16 MiB one string", "{\"code\":0,\"pad\":\"" + std::string(kReplyBytes - 20, 'a') + "\"}");
    shapeRow("16 MiB nested [", std::string(kReplyBytes, '['));
    shapeRow("at the limit: object of members", membersObject(underLimit));
    shapeRow("at the limit: array of {}", filled("[", "{}", "]", underLimit * 3));
    shapeRow("at the limit: array of [0]", filled("[", "[0]", "]", underLimit / 2 * 4));
    shapeRow("at the limit: array of 1.5e-300", filled("[", "1.5e-300", "]", underLimit * 9));
    shapeRow("at the limit: 20-byte keys", longKeysObject(20, underLimit * 25));
    shapeRow("at the limit: 80-byte keys", longKeysObject(80, std::min(kReplyBytes, underLimit * 85)));
    shapeRow("16 MiB object, 30-byte keys", longKeysObject(30, kReplyBytes));
    for (const std::size_t orders : {std::size_t{3900}, std::size_t{9999}}) {
        std::string list = "{\"code\":0,\"msg\":\"\",\"result\":{\"list\":[";
        for (std::size_t id = 1; id <= orders; ++id) list += (id > 1 ? "," : "") + orderRecord(id);
        shapeRow(("vehicle list of " + std::to_string(orders) + " orders").c_str(), list + "]}}");
    }
    return 0;
}
