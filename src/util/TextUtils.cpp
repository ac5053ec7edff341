#include "util/TextUtils.h"

#include "util/TextCodec.h"
#include "util/Utf8.h"

#include <openssl/evp.h>

#include <algorithm>

namespace station {
namespace {

char asciiUpper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
    return true;
}

// Digit value as the services' escape decoder has always read it: anything that is not a
// decimal digit counts as its low four bits plus 9, which is right for a-f/A-F.
unsigned escapeDigit(char32_t c)
{
    if (c >= U'0' && c <= U'9') return static_cast<unsigned>(c - U'0');
    return (static_cast<unsigned>(c) & 0x0F) + 9;
}

bool isAsciiDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

} // namespace

std::string md5LowerHex(std::string_view utf8)
{
    const std::string bytes = utf8ToGbk(utf8);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0F]);
    }
    return out;
}

std::string filterChars(std::string_view utf8)
{
    std::string out;
    // Multi-byte characters (province characters, the middle dot) are dropped whole since
    // every byte of them is 128 or more.
    for (const char c : trimBlanks(utf8)) {
        if ((c >= '0' && c <= '9') || c == '.' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            out.push_back(c);
    }
    return out;
}

std::string unescapeText(std::string_view utf8)
{
    // "\U" is taken for "\u" first, once, as the services have always done.
    std::u32string input = utf8ToCodePoints(utf8);
    for (std::size_t i = 0; i + 1 < input.size(); ++i)
        if (input[i] == U'\\' && input[i + 1] == U'U') input[i + 1] = U'u';

    // A decoded backslash or 'u' can form a new escape with its neighbours; such text goes
    // back into the input so it is decoded again, exactly like a repeated search would.
    // Every decode shortens the text, so this ends.
    std::u32string pending(input.rbegin(), input.rend()); // next character at the back
    std::u32string out;
    out.reserve(input.size());

    auto readEscape = [&pending](char32_t& unit) {
        // pending ends with "u\" (reversed); consume it plus up to four digits.
        pending.pop_back();
        pending.pop_back();
        unsigned value = 0;
        for (int k = 0; k < 4; ++k) {
            unsigned digit = 0;
            if (!pending.empty()) {
                digit = escapeDigit(pending.back());
                pending.pop_back();
            }
            value = value * 16 + digit;
        }
        unit = static_cast<char32_t>(value & 0xFFFF);
    };
    auto escapeAhead = [&pending]() {
        return pending.size() >= 2 && pending[pending.size() - 1] == U'\\' && pending[pending.size() - 2] == U'u';
    };
    auto lowSurrogateAhead = [&pending]() {
        if (pending.size() < 6) return false;
        unsigned value = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char32_t c = pending[pending.size() - 3 - k];
            const bool hex = isAsciiDigit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
            if (!hex) return false;
            value = value * 16 + escapeDigit(c);
        }
        return value >= 0xDC00 && value <= 0xDFFF;
    };

    while (!pending.empty()) {
        if (!escapeAhead()) {
            out.push_back(pending.back());
            pending.pop_back();
            continue;
        }
        char32_t unit = 0;
        readEscape(unit);
        char32_t decoded = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF && escapeAhead() && lowSurrogateAhead()) {
            char32_t low = 0;
            readEscape(low);
            decoded = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            decoded = U'?'; // half a pair is no character
        }
        if (decoded == U'\\') {
            pending.push_back(decoded);
        } else if (decoded == U'u' && !out.empty() && out.back() == U'\\') {
            out.pop_back();
            pending.push_back(U'u');
            pending.push_back(U'\\');
        } else {
            out.push_back(decoded);
        }
    }
    return codePointsToUtf8(out);
}

const std::vector<std::string>& voicePhraseTable()
{
    static const std::vector<std::string> table{
        "0", "1", "2", "3", "4", "5", "6", "7",
        "8", "9", "十", "百", "千", "年", "月", "日",
        "小时", "分钟", "秒", "元", "有卡请刷卡, 无卡请取卡", "请刷卡", "请刷卡，临时卡请交卡", "有效期到",
        "您的卡快到期，请及时充值", "您的卡已过期，请充值", "您的卡被当作临时卡使用", "卡未开通", "重新读卡", "无效卡", "挂失卡", "此卡已过期",
        "已进场", "已出场", "停车", "消费", "call in", "call out", "对方忙", "对方无应答",
        "系统时间错误", "未出子区", "未进主区", "未出主区", "网络通讯失败", "欢迎光临", "一路顺风", "余额不足，卡上余额只有",
        "本机禁止读卡", "本机处于禁止状态", "请插卡", "补交收费", "带卡进场", "带卡出场", "卡上余额", "收费",
        "读卡成功", "摩托车", "小型车", "中型车", "大型车", "超大车", "预留车", "无授权",
        "值班员请确认放行", "操作卡", "值班员请选择车型", "天", "临时卡请交卡", "请刷卡入场", "未注册用户卡", "当前时间段未授权",
        "请取票入场", "车位已满", "非工作时间段", "小型车，请交费", "A", "B", "C", "D",
        "E", "F", "G", "H", "J", "K", "L", "M",
        "N", "O", "P", "Q", "R", "S", "T", "U",
        "V", "W", "X", "Y", "Z", "澳", "川", "鄂",
        "甘", "赣", "港", "挂", "贵", "黑", "沪", "吉",
        "冀", "津", "晋", "京", "警", "辽", "领", "鲁",
        "蒙", "闽", "宁", "青", "琼", "陕", "使", "苏",
        "皖", "湘", "新", "学", "渝", "豫", "粤", "云",
        "藏", "浙", "月租车", "免费车", "临时车", "储值车", "角", "请缴费",
        "请尽快延期", "此卡可用日期",
    };
    return table;
}

std::string voicePhraseCode(std::string_view phraseUtf8)
{
    const auto& table = voicePhraseTable();
    for (std::size_t i = 0; i < table.size(); ++i)
        if (equalsIgnoringAsciiCase(table[i], phraseUtf8)) return std::to_string(i);
    return " ";
}

std::string voicePhraseCodes(std::string_view utf8)
{
    // The voice device has always been fed by a walk over the GBK bytes in which a byte of
    // 160 or more starts a two-byte character; the walk is kept so the device hears the
    // same codes for the same text.
    const std::string gbk = utf8ToGbk(utf8);
    std::string out;
    std::size_t i = 0;
    while (i < gbk.size()) {
        const auto lead = static_cast<unsigned char>(gbk[i]);
        const std::size_t length = (lead >= 160 && i + 1 < gbk.size()) ? 2 : 1;
        if (i > 0) out.push_back(',');
        out += voicePhraseCode(gbkToUtf8(std::string_view(gbk).substr(i, length)));
        i += length;
    }
    return out;
}

char32_t numericKeyFilter(std::string_view text, int caret, int selStart, int selLength,
                          char32_t typed, int kind)
{
    if (typed < U' ') return typed;
    if (typed == U'\'') return 0;
    const bool numeric = (kind >= 2 && kind <= 7) || (kind >= 22 && kind <= 27);
    if (!numeric) return typed;
    if (!isAsciiDigit(typed) && typed != U'-' && typed != U'.') return 0;

    const std::u32string chars = utf8ToCodePoints(trimBlanks(text));
    const long size = static_cast<long>(chars.size());
    const int decimals = kind % 20 - 2;
    const long selectionStart = std::clamp<long>(selStart, 0, size);
    const long selectionEnd = std::clamp<long>(static_cast<long>(selStart) + std::max(selLength, 0), selectionStart, size);
    const bool hasSelection = selectionEnd > selectionStart;
    const auto minusAt = chars.find(U'-');
    const auto dotAt = chars.find(U'.');
    const bool hasDot = dotAt != std::u32string::npos;

    if (typed == U'-') {
        if (caret != 0) return 0;
        if (minusAt == std::u32string::npos) return typed;
        return (selStart == 0 && hasSelection) ? typed : 0;
    }

    if (typed == U'.') {
        if (decimals <= 0) return 0;
        const bool dotSelected = hasDot && static_cast<long>(dotAt) >= selectionStart && static_cast<long>(dotAt) < selectionEnd;
        if (hasDot && !dotSelected) return 0;
        if (!hasSelection && caret >= 0 && caret < size && chars[static_cast<std::size_t>(caret)] == U'-') return 0;
        if (!hasDot) {
            const long after = size - std::max<long>(caret, selectionEnd);
            if (after > decimals) return 0;
        }
        return typed;
    }

    // A digit.
    if (hasDot && caret > static_cast<long>(dotAt)) {
        long digitsAfter = size - static_cast<long>(dotAt) - 1;
        // Selected characters after the '.' are replaced by the typed digit.
        const long replaced = std::max<long>(0, selectionEnd - std::max<long>(selectionStart, static_cast<long>(dotAt) + 1));
        digitsAfter -= replaced;
        if (digitsAfter + 1 > decimals) return 0;
    }
    return typed;
}

} // namespace station
