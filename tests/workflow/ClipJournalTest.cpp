#include "ClipFrames.h"
#include "RtspStreams.h"
#include "devices/ClipRecorder.h"
#include "devices/ClipWriter.h"
#include "services/SqliteLaneJournal.h"
#include "support/LaneReplies.h"
#include "support/LaneRig.h"
#include "workflow/ArrivalLane.h"
#include "workflow/LeaveLane.h"
#include "workflow/PlateEventDispatch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <unistd.h>

namespace station::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPlate = "闽D12345";

// The lanes' exchanges at once, as in the other lane tests, but the clips on threads of their
// own, as the window runs them: their answers come when the test takes them (pump), on its
// thread, the way the window thread takes them.
class ClipThreadExchanges final : public Exchanges {
public:
    ~ClipThreadExchanges() override
    {
        for (std::thread& thread : m_threads) thread.join();
    }
    void run(int key, std::function<void()> work, std::function<void()> done) override
    {
        if (key != kArrivalClipExchanges && key != kLeaveClipExchanges) {
            work();
            done();
            return;
        }
        m_threads.emplace_back([this, work = std::move(work), done = std::move(done)]() mutable {
            work();
            std::lock_guard lock(m_mutex);
            m_ready.push_back(std::move(done));
        });
    }
    // Hands the finished clips' answers to this thread; how many there were.
    int pump()
    {
        std::vector<std::function<void()>> ready;
        {
            std::lock_guard lock(m_mutex);
            ready.swap(m_ready);
        }
        for (auto& done : ready) done();
        return static_cast<int>(ready.size());
    }

private:
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_ready;
    std::vector<std::thread> m_threads;
};

JournalFilter byKind(JournalKind kind)
{
    JournalFilter filter;
    filter.kind = kind;
    return filter;
}

// The arrival lane of a Monitor weighing a truck with clipSeconds 1, its panorama camera
// recorded from the simulator's stream.
class ClipJournalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(streams.start());
        rig = std::make_unique<LaneRig>(StationMode::Monitor);
        rig->context.setExchanges(exchanges);
        rig->settings.handWorkArrive = true;
        rig->settings.clipSeconds = "1";
        arrival = std::make_unique<ArrivalLane>(rig->context);
        dispatch = std::make_unique<PlateEventDispatch>(rig->context, *arrival, nullptr);
        rig->cameras.setPlateHandler([this](int role) { dispatch->onPlateEvent(role); });
        rig->setArrivalCurtains(0);
        rig->setArrivalWeightKg("0");
        arrival->reset();
        rig->openPlateCameras();
        recorder = std::make_shared<ClipRecorder>(1000);
        recording = recordsFor(*recorder, streams.url(2), 2000);
        rig->context.setClipRecorder(CameraLane::Arrival, recorder);
        script("arrive", admittedReply(kPlate, "501"));
        script("weigh1", R"({"code":0,"msg":""})");
    }

    void TearDown() override
    {
        dispatch.reset();
        arrival.reset();
        rig.reset();
    }

    void script(const std::string& operation, const std::string& body)
    {
        rig->backendServer.scriptJson(rig->backendPath(operation), body);
    }

    // Drives the truck onto the scale until its weighing is accepted; the wall time of it.
    std::int64_t weighTruck()
    {
        EXPECT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
        EXPECT_EQ(arrival->lbl_inputPlate(), ArrivalLane::kAdmitted);
        rig->setArrivalCurtains(1);
        rig->advance(1s);
        rig->setArrivalWeightKg("15200");
        rig->setArrivalCurtains(0);
        rig->advance(1s);
        const std::int64_t before = epochMs();
        rig->advance(10s);
        EXPECT_EQ(arrival->lbl_inputPlate(), ArrivalLane::kArriveWeighed);
        return before;
    }

    // Takes the clips' answers until one came.
    bool clipAnswered()
    {
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < end) {
            if (exchanges.pump() > 0) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::vector<JournalRow> rows(JournalKind kind)
    {
        std::string error;
        auto found = readJournal(journalDatabase(rig->station.path()), byKind(kind), &error);
        EXPECT_TRUE(error.empty()) << error;
        return found;
    }

    sim::RtspStreams streams{{}, [](int camera) { return camera == 2 ? std::string(kPlate) : std::string(); }};
    ClipThreadExchanges exchanges;
    std::unique_ptr<LaneRig> rig;
    std::unique_ptr<ArrivalLane> arrival;
    std::unique_ptr<PlateEventDispatch> dispatch;
    std::shared_ptr<ClipRecorder> recorder;
    bool recording = false;
};

// The weighing's row names the clip it will have, beside its picture; the lane goes on at once,
// and once the second after the weighing has come the clip's row says it was saved.
TEST_F(ClipJournalTest, Weighing_ItsRowNamesTheClipAndTheClipsRowFollowsOnceWritten)
{
    ASSERT_TRUE(recording);
    const std::int64_t weighed = weighTruck();
    const auto weighedRows = rows(JournalKind::Weighed);
    ASSERT_EQ(weighedRows.size(), 1u);
    const std::string clip = weighedRows[0].entry.clip;
    EXPECT_TRUE(clip.starts_with("Log/evidence/")) << clip;
    EXPECT_TRUE(clip.ends_with("_arrival_" + std::string(kPlate) + "_501.mp4")) << clip;
    EXPECT_TRUE(rows(JournalKind::Clip).empty()) << "the weighing did not wait for its video";

    ASSERT_TRUE(clipAnswered());
    const auto clipRows = rows(JournalKind::Clip);
    ASSERT_EQ(clipRows.size(), 1u);
    const JournalEntry& row = clipRows[0].entry;
    EXPECT_EQ(row.code, "saved") << row.text;
    EXPECT_TRUE(row.text.starts_with("录像已保存")) << row.text;
    EXPECT_EQ(row.clip, clip);
    EXPECT_EQ(row.plate, kPlate);
    EXPECT_EQ(row.orderId, "501");
    EXPECT_EQ(clipRows[0].kindName, "clip");
    const auto file = rig->station.path() / clip;
    EXPECT_FALSE(std::filesystem::exists(clipPartName(file)));
    const auto stamps = stampsOf(file);
    ASSERT_TRUE(stamps) << "the clip does not play";
    ASSERT_TRUE(!stamps->empty() && stamps->front()) << "the clip does not start with a whole picture";
    EXPECT_LE(*stamps->front(), weighed - 1000 + 200) << "the second before the weighing is there";
    EXPECT_GE(*stamps->back(), weighed + 500) << "the second after the weighing is there";
}

// Clips on, but the lane has no video address: nothing is recorded and the weighing's row says so.
TEST_F(ClipJournalTest, NoVideoAddress_TheWeighingsRowSaysSoAndNamesNoClip)
{
    rig->context.setClipRecorder(CameraLane::Arrival, nullptr);
    weighTruck();
    const auto weighedRows = rows(JournalKind::Weighed);
    ASSERT_EQ(weighedRows.size(), 1u);
    EXPECT_EQ(weighedRows[0].entry.clip, "");
    EXPECT_NE(weighedRows[0].entry.text.find("无录像"), std::string::npos) << weighedRows[0].entry.text;
    EXPECT_TRUE(rows(JournalKind::Clip).empty());
}

// The evidence folder's disk is full: no clip, no part, the clip's row says why and the
// ErrorLog has one line of it.
TEST_F(ClipJournalTest, DiskFull_NoClipOneLogLineAndTheRowSaysWhy)
{
    const auto evidence = rig->station.path() / "Log" / "evidence";
    FullDisk full(evidence);
    if (!full.refused.empty()) GTEST_SKIP() << full.refused;
    // The date folder is made while there is room for it; the clip finds none.
    ASSERT_TRUE(recording);
    weighTruck();
    ASSERT_TRUE(clipAnswered());
    const auto clipRows = rows(JournalKind::Clip);
    ASSERT_EQ(clipRows.size(), 1u);
    EXPECT_EQ(clipRows[0].entry.code, "failed");
    EXPECT_TRUE(clipRows[0].entry.text.starts_with("录像未保存: 录像无法写入")) << clipRows[0].entry.text;
    EXPECT_EQ(clipRows[0].entry.clip, "");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(evidence)) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.ends_with(".mp4") || name.ends_with(".part")) << name;
    }
    const std::string log = rig->station.logText("ErrorLog_");
    const auto first = log.find("称重录像未保存");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(first, log.rfind("称重录像未保存")) << "one line: " << log;
}

} // namespace
} // namespace station::test
