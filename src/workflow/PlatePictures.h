#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace station {

// The full picture of one plate event of a lane's camera, copied when the event came (the
// camera's slot holds only its newest event). Numbered in the order the events came.
struct PlatePicture {
    std::uint64_t sequence = 0;
    std::string plate; // as read, trimmed
    std::string jpeg;  // empty when the event brought none
};

// Which pictures show the vehicle a lane weighs: those of its plates (the one read and the
// order's) taken since its admission.
struct LaneVehicle {
    std::vector<std::string> plates;
    std::uint64_t since = 0; // sequence of the first picture that may show it
    // The newest such picture when the vehicle was admitted: a busy camera's later plates
    // push it out of the kept ones.
    std::shared_ptr<const PlatePicture> admittedPicture;
};

// What became of a weighing's picture.
struct EvidenceOutcome {
    std::string path; // relative to the station folder; "" when none was saved
    std::string note; // for the journal row: where it came from, or why there is none
    std::string clip; // the video clip the weighing will have, relative; "" while clips are off
};

} // namespace station
