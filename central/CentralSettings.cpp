#include "central/CentralSettings.h"

#include "util/IniFile.h"
#include "util/StationPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <system_error>

namespace station::central {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSection = "CENTRAL";

// Ties a key in the file to the member it fills; a new setting needs one more row in kKeys to be
// both loaded and saved.
struct Key {
    const char* name;
    std::string CentralSettings::*field;
};
// In the order they are written.
constexpr Key kKeys[] = {
    {"mqttAddress", &CentralSettings::mqttAddress},   {"mqttUser", &CentralSettings::mqttUser},
    {"mqttPassword", &CentralSettings::mqttPassword}, {"mqttCa", &CentralSettings::mqttCa},
    {"operatorName", &CentralSettings::operatorName},
};

// As a mode mask this is 077: a file of mode 644 gives 044 under it, so it is tightened to 600.
constexpr auto kOthers = fs::perms::group_all | fs::perms::others_all;

} // namespace

fs::path centralFolderFor(const CentralPathInputs& inputs)
{
    if (!inputs.centralHome.empty())
        return inputs.centralHome;
    fs::path dataHome;
    if (!inputs.xdgDataHome.empty())
        dataHome = inputs.xdgDataHome;
    else if (!inputs.home.empty())
        dataHome = fs::path(inputs.home) / ".local" / "share";
    else
        dataHome = fs::temp_directory_path();
    return dataHome / "lanecam-central";
}

fs::path centralFolder()
{
    CentralPathInputs inputs{environmentText("LANECAM_CENTRAL_HOME"), environmentText("XDG_DATA_HOME"),
                             environmentText("HOME")};
    // HOME may be unset, so the account's entry in the user database is asked next.
    if (inputs.home.empty())
        if (const passwd* account = getpwuid(getuid()); account && account->pw_dir)
            inputs.home = account->pw_dir;
    return centralFolderFor(inputs);
}

fs::path centralSettingsFile(const fs::path& folder)
{
    return folder / "central.ini";
}

Result<CentralSettings> loadCentralSettings(const fs::path& file, bool* tightened)
{
    if (tightened)
        *tightened = false;
    CentralSettings settings;
    std::error_code ec;
    if (!fs::exists(file, ec))
        return settings;
    IniFile ini(file);
    if (!ini.load())
        return Error{1, "无法读取 " + file.string()};
    // A key missing from the file gives an empty string, not an error.
    for (const Key& key : kKeys)
        settings.*key.field = ini.value(kSection, key.name).value_or("");
    const auto status = fs::status(file, ec);
    if (!ec && (status.permissions() & kOthers) != fs::perms::none) {
        fs::permissions(file, kOthers, fs::perm_options::remove, ec);
        // The caller hears of a change only when it worked; a failure to tighten does not stop the
        // load.
        if (tightened)
            *tightened = !ec;
    }
    return settings;
}

Result<void> saveCentralSettings(const fs::path& file, const CentralSettings& settings)
{
    IniFile ini(file);
    // The result is not checked, since on the first save there is no file to load.
    ini.load();
    for (const Key& key : kKeys)
        ini.setValue(kSection, key.name, settings.*key.field);
    if (!ini.save())
        return Error{1, "无法保存 " + file.string()};
    // A file made by hand or copied in keeps its mode on a save; the password must not.
    std::error_code ec;
    fs::permissions(file, kOthers, fs::perm_options::remove, ec);
    return {};
}

} // namespace station::central
