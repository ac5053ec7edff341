#include "util/StationSettings.h"

#include "util/IniFile.h"
#include "util/StationPaths.h"
#include "util/TextUtils.h"
#include "util/Utf8.h"
#include "util/WeightFormat.h"

#include <algorithm>
#include <variant>

namespace station {
namespace {

std::filesystem::path settingsFile()
{
    // The error code overload keeps a filesystem failure from throwing; the path is returned
    // whether or not the folder could be made.
    std::error_code ec;
    std::filesystem::create_directories(stationBinFolder(), ec);
    return stationBinFolder() / "FormLayout.ini";
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return upperName(a) == upperName(b);
}

// Works only on the loaded copy: it sets changed when the copy was altered, and the caller must
// then save. On a read that returns false, value is left as it came in.
bool settingsValueIn(IniFile& file, bool& changed, std::string_view section, std::string_view key,
                     std::string& value, int mode)
{
    const std::string sectionName = upperName(section);
    const std::string keyName = upperName(key);
    switch (mode) {
    case 0: {
        // The marker is checked before every read, and a missing one counts as "0", which does not
        // match. In a bulk read the first key meets the marker and erases the section, so the
        // later keys find nothing and the record keeps the values it had.
        const std::string flag(trimBlanks(file.value(sectionName, kSettingsDelFlagKey).value_or("0")));
        if (flag == kSettingsDelFlagValue) {
            file.eraseSection(sectionName);
            changed = true;
            return false;
        }
        const auto stored = file.value(sectionName, keyName);
        if (!stored) return false;
        value = std::string(trimBlanks(*stored));
        return true;
    }
    case 1:
        file.setValue(sectionName, keyName, value);
        changed = true;
        return true;
    case 2:
        // A missing key leaves the copy untouched and sets no marker, so deleting something that
        // is not there cannot trigger a reset.
        if (!file.hasKey(sectionName, keyName)) return false;
        file.removeKey(sectionName, keyName);
        // The marker covers the whole section, not just this key: after one key is deleted, the
        // next read of any key in the section discards its remaining keys too.
        file.setValue(sectionName, kSettingsDelFlagKey, kSettingsDelFlagValue);
        changed = true;
        return true;
    default:
        return false;
    }
}

// How a key is written and how a read value is normalised into the record.
enum class Kind {
    Text,          // trimmed text
    OffWhenEmpty,  // trimmed text; empty (off) is not written, so a file stays as it was
    OneZero,       // "1" when the value is "1", else "0"
    TrueOnly,      // true only for "true" in any case; written "true"/"false"
    OffWhenFalse,  // as TrueOnly, but false (off) is not written, so a file stays as it was
    FalseOnly,     // false only for "false" in any case; written "true"/"false"
    OneFlag,       // true only for "1"; written "1"/"0"
    ListHeight,    // panel sizes: integer with a fallback, then clamped
    LaneWidth,
    CameraHeight,
};

using Field = std::variant<std::string StationSettings::*, bool StationSettings::*, int StationSettings::*>;

// The member type must suit the kind, since applyRead fetches it with std::get, which throws
// std::bad_variant_access on a mismatch: the text kinds and OneZero need a string, the true/false
// kinds and OneFlag a bool. The three panel kinds name their members directly in applyRead, while
// writtenForm still goes through field.
struct Key {
    std::string_view name;
    Kind kind;
    Field field;
};

// Every station key in the order it is read and written.
const Key kKeys[] = {
    {"debug", Kind::TrueOnly, &StationSettings::debug},
    {"serverIp", Kind::Text, &StationSettings::serverIp},
    {"imageUrl", Kind::Text, &StationSettings::imageUrl},
    {"userNo", Kind::Text, &StationSettings::userNo},
    {"password", Kind::Text, &StationSettings::password},
    {"printModel", Kind::OneZero, &StationSettings::printModel},
    {"printFlag", Kind::OneZero, &StationSettings::printFlag},
    {"printImage", Kind::OneZero, &StationSettings::printImage},
    {"inputIp", Kind::Text, &StationSettings::inputIp},
    {"inputIp2", Kind::Text, &StationSettings::inputIp2},
    {"outputIp", Kind::Text, &StationSettings::outputIp},
    {"outputIp2", Kind::Text, &StationSettings::outputIp2},
    {"raster11", Kind::Text, &StationSettings::raster11},
    {"raster12", Kind::Text, &StationSettings::raster12},
    {"raster21", Kind::Text, &StationSettings::raster21},
    {"raster22", Kind::Text, &StationSettings::raster22},
    {"weight11", Kind::Text, &StationSettings::weight11},
    {"weight22", Kind::Text, &StationSettings::weight22},
    {"weighNumber11", Kind::Text, &StationSettings::weighNumber11},
    {"weighNumber22", Kind::Text, &StationSettings::weighNumber22},
    {"inputLike", Kind::Text, &StationSettings::inputLike},
    {"inputTimer", Kind::Text, &StationSettings::inputTimer},
    {"outputTimer", Kind::Text, &StationSettings::outputTimer},
    {"outputLike", Kind::Text, &StationSettings::outputLike},
    {"outputOpenGate", Kind::TrueOnly, &StationSettings::outputOpenGate},
    {"inputBagPrint", Kind::FalseOnly, &StationSettings::inputBagPrint},
    {"outputNoBagPrint", Kind::FalseOnly, &StationSettings::outputNoBagPrint},
    {"inputPrinter", Kind::Text, &StationSettings::inputPrinter},
    {"outputPrinter", Kind::Text, &StationSettings::outputPrinter},
    {"handWorkArrive", Kind::OneFlag, &StationSettings::handWorkArrive},
    {"pnl_showList", Kind::ListHeight, &StationSettings::pnl_showList},
    {"pnl_client_left", Kind::LaneWidth, &StationSettings::pnl_client_left},
    {"rzpnl_inputCamera", Kind::CameraHeight, &StationSettings::rzpnl_inputCamera},
    // Keys added after the original layout; a file without them reads as before.
    {"stableWeigh", Kind::TrueOnly, &StationSettings::stableWeigh},
    {"stableSeconds", Kind::Text, &StationSettings::stableSeconds},
    {"stableKg", Kind::Text, &StationSettings::stableKg},
    {"retentionDays", Kind::Text, &StationSettings::retentionDays},
    {"minFreeGb", Kind::Text, &StationSettings::minFreeGb},
    {"journalDays", Kind::Text, &StationSettings::journalDays},
    {"journalMaxMb", Kind::Text, &StationSettings::journalMaxMb},
    {"metricsAddress", Kind::Text, &StationSettings::metricsAddress},
    {"arrivalPlateVideo", Kind::Text, &StationSettings::arrivalPlateVideo},
    {"arrivalPanoramaVideo", Kind::Text, &StationSettings::arrivalPanoramaVideo},
    {"leavePlateVideo", Kind::Text, &StationSettings::leavePlateVideo},
    {"leavePanoramaVideo", Kind::Text, &StationSettings::leavePanoramaVideo},
    {"videoUdp", Kind::TrueOnly, &StationSettings::videoUdp},
    {"autoStart", Kind::TrueOnly, &StationSettings::autoStart},
    {"zeroKg", Kind::OffWhenEmpty, &StationSettings::zeroKg},
    {"tareCheckPercent", Kind::OffWhenEmpty, &StationSettings::tareCheckPercent},
    {"jumpKg", Kind::OffWhenEmpty, &StationSettings::jumpKg},
    {"mqttAddress", Kind::OffWhenEmpty, &StationSettings::mqttAddress},
    {"mqttUser", Kind::OffWhenEmpty, &StationSettings::mqttUser},
    {"mqttPassword", Kind::OffWhenEmpty, &StationSettings::mqttPassword},
    {"mqttCa", Kind::OffWhenEmpty, &StationSettings::mqttCa},
    {"siteName", Kind::OffWhenEmpty, &StationSettings::siteName},
    {"stationName", Kind::OffWhenEmpty, &StationSettings::stationName},
    {"mqttCommands", Kind::OffWhenFalse, &StationSettings::mqttCommands},
};

std::string writtenForm(const StationSettings& settings, const Key& key)
{
    if (const auto* text = std::get_if<std::string StationSettings::*>(&key.field)) {
        // Matched by key name, not by kind: if the table entry were renamed without this test, the
        // password would be written as typed. The record itself is not changed by a write.
        if (key.name == "password") return storedPasswordForm(settings.*(*text));
        return settings.*(*text);
    }
    if (const auto* flag = std::get_if<bool StationSettings::*>(&key.field)) {
        const bool on = settings.*(*flag);
        // OneFlag needs its own spelling because applyRead accepts only "1" for it; a written
        // "true" would read back as off.
        if (key.kind == Kind::OneFlag) return on ? "1" : "0";
        return on ? "true" : "false";
    }
    return std::to_string(settings.*std::get<int StationSettings::*>(key.field));
}

void applyRead(StationSettings& settings, const Key& key, const std::string& value)
{
    switch (key.kind) {
    case Kind::Text:
    case Kind::OffWhenEmpty:
        settings.*std::get<std::string StationSettings::*>(key.field) = value;
        break;
    case Kind::OneZero:
        settings.*std::get<std::string StationSettings::*>(key.field) = value == "1" ? "1" : "0";
        break;
    case Kind::TrueOnly:
    case Kind::OffWhenFalse:
        settings.*std::get<bool StationSettings::*>(key.field) = equalsIgnoringCase(value, "true");
        break;
    case Kind::FalseOnly:
        settings.*std::get<bool StationSettings::*>(key.field) = !equalsIgnoringCase(value, "false");
        break;
    case Kind::OneFlag:
        settings.*std::get<bool StationSettings::*>(key.field) = value == "1";
        break;
    case Kind::ListHeight:
        settings.pnl_showList = std::clamp(parseInteger(value).value_or(200), 100, 400);
        break;
    case Kind::LaneWidth:
        settings.pnl_client_left = std::max(parseInteger(value).value_or(600), 600);
        break;
    case Kind::CameraHeight:
        settings.rzpnl_inputCamera = std::clamp(parseInteger(value).value_or(200), 100, 600);
        settings.rzpnl_outputCamera = settings.rzpnl_inputCamera;
        break;
    }
}

} // namespace

bool settingsValue(std::string_view section, std::string_view key, std::string& value, int mode)
{
    IniFile file(settingsFile());
    file.load();
    bool changed = false;
    const bool result = settingsValueIn(file, changed, section, key, value, mode);
    // In mode 0 the only possible change is the erased section, so a failed save does not alter
    // the answer to the read.
    if (changed && !file.save()) return mode == 0 ? result : false;
    return result;
}

bool loadSaveSettings(StationSettings& settings, int mode, bool withHandWorkArrive)
{
    if (mode >= 3 && mode <= 5) mode -= 3;
    if (mode < 0 || mode > 2) return false;

    // One pass over an in-memory copy of the file, saved once: the same outcome as key-by-key
    // profile calls, with a single atomic write instead of thirty.
    IniFile file(settingsFile());
    file.load();
    bool changed = false;
    for (const Key& key : kKeys) {
        if (!withHandWorkArrive && key.name == "handWorkArrive") continue;
        std::string value = writtenForm(settings, key);
        const bool off = (key.kind == Kind::OffWhenEmpty && value.empty()) || (key.kind == Kind::OffWhenFalse && value == "false");
        if (mode == 1 && off) {
            const std::string sectionName = upperName(kSettingsSection);
            const std::string keyName = upperName(key.name);
            if (file.hasKey(sectionName, keyName)) {
                file.removeKey(sectionName, keyName);
                changed = true;
            }
            continue;
        }
        if (settingsValueIn(file, changed, kSettingsSection, key.name, value, mode) && mode == 0)
            applyRead(settings, key, value);
    }
    if (!changed) return true;
    return file.save() || mode == 0;
}

// Unlike storedPasswordForm, this hashes an empty password too instead of returning empty text.
std::string passwordDigest(const StationSettings& settings)
{
    const std::string_view password = settings.password;
    if (password.starts_with(kPasswordDigestPrefix)) return std::string(password.substr(kPasswordDigestPrefix.size()));
    return md5LowerHex(password);
}

std::string storedPasswordForm(std::string_view password)
{
    if (password.empty()) return {};
    // Makes the conversion repeatable: a digest loaded from the file and saved again passes
    // through unchanged instead of being hashed a second time.
    if (password.starts_with(kPasswordDigestPrefix)) return std::string(password);
    return std::string(kPasswordDigestPrefix) + md5LowerHex(password);
}

} // namespace station
