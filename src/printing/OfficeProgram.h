#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace station {

// What both office renderers need of the office program: finding it, naming files for it,
// and starting it as a process of its own.

// The program to run: `program` when given (empty when it is not an executable file), else
// "soffice" or "libreoffice" from the absolute folders of PATH; empty when there is none.
std::filesystem::path findOfficeProgram(const std::filesystem::path& program);

// The file URL of an absolute path, with everything but the plain characters escaped.
std::string officeFileUrl(const std::filesystem::path& path);

// The argument vector, built before fork: after fork only async-signal-safe calls follow.
struct OfficeArgv {
    std::vector<std::string> texts;
    std::vector<char*> pointers;
    // The environment of the program; empty: the station's own.
    std::vector<std::string> envTexts;
    std::vector<char*> envPointers;
    OfficeArgv(const std::filesystem::path& program, std::vector<std::string> args);
    // The office's temporary files (its lu*.tmp folders) go into `folder` instead of /tmp, so
    // that they go with it: an office ended by a signal leaves its own behind.
    void setTemporaryFolder(const std::filesystem::path& folder);
};

enum class OfficeSession {
    Group,   // a process group of its own (its id is the child's pid) in the caller's session
    Session, // a session of its own: no terminal signal or group signal of the station reaches it
};

// Starts the program with standard streams on /dev/null, none of the station's descriptors
// and default signal handling, so that it and every helper process it forks can be stopped
// with one signal to the group. The child's pid, or -1.
pid_t spawnOffice(OfficeArgv& argv, OfficeSession session);

// Runs the program in the calling (just forked) child; never returns.
[[noreturn]] void execOffice(OfficeArgv& argv, OfficeSession session);

} // namespace station
