#pragma once

#include "services/LaneJournal.h"
#include "services/MqttClient.h"
#include "util/Result.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace station {

// What the Monitor shows of one lane, as the central room's wall shows it.
struct LaneSnapshot {
    std::string plate;
    std::string status;
    std::optional<double> weight; // tonnes
    std::optional<bool> stable;
    std::array<std::optional<bool>, 2> curtains; // the lane's two curtains, nullopt unknown
    bool operator==(const LaneSnapshot&) const = default;
};

struct StationPublisherSetup {
    std::filesystem::path stationFolder;
    std::string site;    // siteName
    std::string station; // stationName
    MqttSetup mqtt;      // address, user, password, CA; the client id and last will are set here
    bool commands = false; // mqttCommands: commands are taken; off, each is refused
    std::chrono::milliseconds stateEvery{5000};
    std::chrono::milliseconds journalPoll{200};
    // A command no lane instance took in this time is withdrawn and answered as not done.
    std::chrono::milliseconds commandTimeout{15000};
    std::chrono::milliseconds commandAge{10000}; // older (or further ahead) than this: refused
    std::size_t maxEvidenceBytes = 60 * 1024;
    // Events queued to the broker and not yet acknowledged, at most.
    std::size_t eventWindow = 64;
    // Re-encodes a picture to at most the given bytes (the devices layer has the codec).
    std::function<Result<std::string>(std::string_view jpeg, std::size_t maxBytes)> shrinkPicture;
    // Where the rows of the commands and their results go (the Monitor's journal, on its window
    // thread). Called on the publisher's thread: hand the row on, never block.
    std::function<void(JournalEntry)> journal;
    // ms since the epoch, UTC; the system clock when empty.
    std::function<std::int64_t()> nowMs;
};

struct StationPublisherCounters {
    std::uint64_t eventsSent = 0;     // handed to the broker connection
    std::int64_t lastAcknowledged = 0; // journal id
    std::uint64_t statesSent = 0;
    std::uint64_t evidenceSent = 0;
    std::uint64_t commandsAccepted = 0;
    std::uint64_t commandsRefused = 0;
    bool connected = false;
};

// The station's voice in the central room (Monitor only): online state, the two lanes' state,
// every journal row in id order, the weighing pictures, and the operators' commands, on a
// thread of its own; nothing it does waits on the caller's thread.
//
// Events are sent from the journal: the id the broker acknowledged last is kept in
// Log/mqtt.sent, so rows written while the broker is away follow in order when it is back
// and a restart sends nothing the broker took already. Without that file (MQTT just turned
// on) the rows from then on are sent, not the journal's whole past.
class StationPublisher {
public:
    explicit StationPublisher(StationPublisherSetup setup);
    ~StationPublisher(); // stops the thread, keeps the last acknowledged id, leaves cleanly
    StationPublisher(const StationPublisher&) = delete;
    StationPublisher& operator=(const StationPublisher&) = delete;

    // Refuses a setup that can never work: site or station empty or not topic-safe, a broken
    // broker connection setup. A broker that is away is no error.
    Result<void> start();
    // Any thread; published at once when it changed, and every stateEvery anyway.
    void setLane(JournalLane lane, LaneSnapshot snapshot);
    StationPublisherCounters counters() const;
    // lanecam/<site>/<station>
    std::string prefix() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// A site or station name fit for a topic level: non-empty, no '/', '+', '#', no control chars.
bool topicSafeName(std::string_view name);

// The file that keeps the last acknowledged journal id.
std::filesystem::path mqttSentFile(const std::filesystem::path& stationFolder);

} // namespace station
