#pragma once

#include "util/Result.h"

#include <filesystem>
#include <string>

namespace station::central {

// The console's own settings (central.ini in its folder, section CENTRAL).
struct CentralSettings {
    std::string mqttAddress;  // "host:port" or "mqtts://host:port"; empty: not connected
    std::string mqttUser;     // the operator's broker user, e.g. operator.zhang
    std::string mqttPassword; // kept in the file as typed (readable by its owner only), never logged or shown
    std::string mqttCa;       // the broker's CA certificate: TLS with verification
    std::string operatorName; // the name every command carries
};

struct CentralPathInputs {
    std::string centralHome; // LANECAM_CENTRAL_HOME
    std::string xdgDataHome; // XDG_DATA_HOME
    std::string home;        // HOME, or the account's home folder
};

// LANECAM_CENTRAL_HOME when set; else $XDG_DATA_HOME/lanecam-central, ~/.local/share/lanecam-central.
std::filesystem::path centralFolderFor(const CentralPathInputs& inputs);
std::filesystem::path centralFolder();
std::filesystem::path centralSettingsFile(const std::filesystem::path& folder);

// A missing file gives the defaults; a file that exists and cannot be read is an error. A
// file that others may read is made private to its owner again (it holds the password);
// *tightened tells that it was.
Result<CentralSettings> loadCentralSettings(const std::filesystem::path& file, bool* tightened = nullptr);
// Written whole or not at all, readable by its owner only.
Result<void> saveCentralSettings(const std::filesystem::path& file, const CentralSettings& settings);

} // namespace station::central
