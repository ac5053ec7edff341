/*
 * Gives a test a private folder and points LANECAM_HOME at it, so code that finds its files
 * through that variable works there. The file helpers take paths relative to that folder, and
 * logText reads each matching log through readFile. The variable belongs to the whole process, so
 * nested instances must end in reverse order for the outer value to come back.
 */
#include "support/TempStation.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace station::test {

TempStation::TempStation()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "lanecam-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer. A throw here
    // comes before LANECAM_HOME is touched.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
    if (const char* old = std::getenv("LANECAM_HOME")) m_previousHome = old;
    setenv("LANECAM_HOME", m_path.c_str(), 1);
}

TempStation::~TempStation()
{
    if (m_previousHome) setenv("LANECAM_HOME", m_previousHome->c_str(), 1);
    else unsetenv("LANECAM_HOME");
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ec);
}

std::string TempStation::readFile(const std::filesystem::path& relative) const
{
    std::ifstream in(m_path / relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void TempStation::writeFile(const std::filesystem::path& relative, const std::string& bytes) const
{
    const auto full = m_path / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string TempStation::logText(const std::string& prefix) const
{
    std::string all;
    std::error_code ec;
    // With an error code, a folder that cannot be opened yields an empty loop instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(m_path / "Log", ec)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            all += readFile(std::filesystem::relative(entry.path(), m_path));
    }
    return all;
}

std::filesystem::path sourceFolder()
{
    // A variable set to an empty string counts as unset, so the path compiled in is used.
    if (const char* dir = std::getenv("STATION_SOURCE_DIR"); dir && *dir) return dir;
    return STATION_TESTSUPPORT_SOURCE_DIR;
}

std::filesystem::path binaryFolder()
{
    if (const char* dir = std::getenv("STATION_BINARY_DIR"); dir && *dir) return dir;
    return STATION_TESTSUPPORT_BINARY_DIR;
}

} // namespace station::test
