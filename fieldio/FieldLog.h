#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace station::fieldio {

// The service's daily log, <station folder>/Log/vantoComm_YYYYMMDD.txt: one line per change of
// a device (opened, lost, format found, data stopped or back), UTF-8. Each line is one append,
// so several processes may share the file. Also echoed to standard error. Any thread.
class FieldLog {
public:
    explicit FieldLog(std::filesystem::path folder, bool echo = true);

    // Returns false when the line could not be written to the file.
    bool write(std::string_view text);
    std::filesystem::path fileFor(std::chrono::system_clock::time_point when) const;

private:
    std::filesystem::path m_folder;
    bool m_echo;
    std::mutex m_mutex;
};

} // namespace station::fieldio
