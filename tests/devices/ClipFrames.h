#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace station {
class ClipRecorder;
}

namespace station::test {

// Every picture of an MP4 file, decoded by the machine's own GStreamer: the simulator camera's
// time stamp of each (nothing where it cannot be read), or nothing at all when the file does
// not play to its end.
std::optional<std::vector<std::optional<std::int64_t>>> stampsOf(const std::filesystem::path& file);

// The clocks the clips are measured with, in milliseconds: the steady one the recorder stamps
// pictures with, and the wall clock of the simulator's stamps.
std::int64_t steadyMs();
std::int64_t epochMs();

// A recorder of the simulator's camera `url` that has kept at least `ms` of its stream (false
// when it did not within 20 s).
bool recordsFor(ClipRecorder& recorder, const std::string& url, std::int64_t ms);

// A tmpfs of 256 KiB mounted at `folder` and filled to the last byte (a file "filler"), unmounted
// when this goes. Mounting needs root: `refused` says why it could not be had.
class FullDisk {
public:
    explicit FullDisk(const std::filesystem::path& folder);
    ~FullDisk();
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;
    std::string refused;

private:
    std::filesystem::path m_folder;
    bool m_mounted = false;
};

} // namespace station::test
