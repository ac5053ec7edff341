#pragma once

#include "util/Result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace station {

// Where the packages put the programs and what they ship with them, under the install prefix
// the tree was configured with.
struct InstallLayout {
    std::filesystem::path programFolder; // <prefix>/lib/lanecam: the programs and vantoComm
    std::filesystem::path dataFolder;    // <prefix>/share/lanecam: templates, DefaultSettings.ini
};

InstallLayout installLayout();

// What the station folder is decided from, as one process sees it.
struct StationPathInputs {
    std::string lanecamHome; // LANECAM_HOME
    std::string xdgDataHome; // XDG_DATA_HOME
    std::string home;        // HOME, or the account's home folder when HOME is unset
    std::filesystem::path executable; // the running program's file, links resolved
};

StationPathInputs currentPathInputs();

// An environment variable of this process; empty when unset.
std::string environmentText(const char* name);

// An installed program is one whose file lies in the layout's program folder.
bool isInstalledProgram(const std::filesystem::path& executable, const InstallLayout& layout);

// The station folder: LANECAM_HOME when set and not empty; else, for an installed program,
// $XDG_DATA_HOME/lanecam (~/.local/share/lanecam); else the folder of the program itself,
// which is where a build tree keeps everything.
std::filesystem::path stationFolderFor(const StationPathInputs& inputs, const InstallLayout& layout);

// The station folder of this process. All three instances share it (settings, logs,
// templates, images).
std::filesystem::path stationFolder();

// <station folder>/bin, where FormLayout.ini and Gridswidth.ini live.
std::filesystem::path stationBinFolder();

// The folder of the running program's file.
std::filesystem::path programFolder();

// Whether this process runs an installed program.
bool runsInstalled();

// Where the files the program came with lie: the layout's data folder for an installed
// program, the program's own folder in a build tree.
std::filesystem::path programDataFolder();

// A program the Monitor supervises (vantoComm, lanecam_input...): the file of that name in
// the station folder, or else, when one is given, in the installed program folder. Nothing
// when the name is not a bare file name or no such file exists.
std::optional<std::filesystem::path> findStationProgram(std::string_view name,
                                                        const std::filesystem::path& stationFolder,
                                                        const std::optional<std::filesystem::path>& installedFolder);

// findStationProgram for this process.
std::optional<std::filesystem::path> stationProgram(std::string_view name);

// The first start of a station folder: creates the folder, copies every file of dataFolder
// into it that it does not hold yet (an existing file is never replaced), and creates Log/
// and, last, bin/. A folder that has bin/ has had its first start and is left alone, so
// templates a plant removed or changed stay as they are. New folders are private to their
// owner (0700), as they will hold the settings.
Result<void> prepareStationFolder(const std::filesystem::path& folder, const std::filesystem::path& dataFolder);

// prepareStationFolder of this process's station folder, for an installed program only (a
// build tree's folder is the tree itself).
Result<void> prepareInstalledStationFolder();

} // namespace station
