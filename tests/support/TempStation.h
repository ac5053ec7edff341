#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace station::test {

// A fresh station folder under /tmp for one test; LANECAM_HOME points at it while the
// object lives and is restored afterwards. The folder is removed on destruction.
class TempStation {
public:
    TempStation();
    ~TempStation();
    TempStation(const TempStation&) = delete;
    TempStation& operator=(const TempStation&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string readFile(const std::filesystem::path& relative) const;
    void writeFile(const std::filesystem::path& relative, const std::string& bytes) const;
    // Every entry of the station's daily logs of one kind ("ErrorLog_", "FailLog_"...),
    // file after file; empty when there is no log folder.
    std::string logText(const std::string& prefix) const;

private:
    std::filesystem::path m_path;
    std::optional<std::string> m_previousHome;
};

// The repository's source folder (for fixtures and templates).
std::filesystem::path sourceFolder();

// The build folder (executables in bin/, templates beside them).
std::filesystem::path binaryFolder();

} // namespace station::test
