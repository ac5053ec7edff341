/*
 * Checks the simulated scale and light curtains in three layers: the code for a set of interrupted
 * curtains, the weight a Yard reports, and the replies of ScaleService over HTTP. The service
 * tests change the shared yard directly and read the result back through ask, so a reply shows the
 * state of the yard at the time of the request. The port chosen at the first start is kept, so
 * that a test can stop the service and bring it back under the same number.
 */
#include "ScaleService.h"
#include "Transcript.h"
#include "Yard.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace station::sim {
namespace {

using Json = nlohmann::json;

TEST(CurtainCode, MatchesTheServiceTableForEveryCombination)
{
    // {interrupted curtains, code} as the scale and IO service reports them.
    const std::vector<std::pair<std::vector<int>, int>> table = {
        {{}, 0},        {{1}, 1},       {{2}, 2},       {{3}, 3},       {{4}, 4},          {{1, 2}, 5},
        {{1, 3}, 6},    {{1, 4}, 7},    {{2, 3}, 8},    {{2, 4}, 9},    {{3, 4}, 10},      {{1, 2, 3}, 11},
        {{1, 2, 4}, 12}, {{1, 3, 4}, 13}, {{2, 3, 4}, 14}, {{1, 2, 3, 4}, 15},
    };
    for (const auto& [curtains, code] : table) {
        // Curtains are numbered from 1, so slot 0 stays unused. The code is no bit mask: {1, 3}
        // must give 6, where a mask would give 1 + 4 = 5, the code for {1, 2}.
        bool c[5] = {};
        for (int n : curtains) c[n] = true;
        SCOPED_TRACE(code);
        EXPECT_EQ(curtainCode(c[1], c[2], c[3], c[4]), code);
    }
}

TEST(YardReading, NoisyWhenLoadedExactlyZeroWhenEmpty)
{
    // With 20 as the middle value the readings scatter, so they are checked against a band of 30
    // kg. The fixture below has 0 there and compares weights exactly.
    Yard yard({7, 20, 10});
    yard.setLoad(LaneId::Arrival, 35780);
    for (int i = 0; i < 200; ++i) {
        const double kg = yard.readWeightKg(LaneId::Arrival);
        ASSERT_LE(std::fabs(kg - 35780), 30) << "noise plus rounding stays small";
        ASSERT_EQ(std::fmod(kg, 10.0), 0.0) << "readings come in scale divisions";
    }
    EXPECT_EQ(yard.readWeightKg(LaneId::Leave), 0.0) << "the other scale is untouched";
    yard.setLoad(LaneId::Arrival, 0);
    EXPECT_EQ(yard.readWeightKg(LaneId::Arrival), 0.0);
    // 3 kg is less than half a division of 10 and would round to 0, the reading reserved for an
    // empty scale.
    yard.setLoad(LaneId::Arrival, 3);
    EXPECT_GT(yard.readWeightKg(LaneId::Arrival), 0.0) << "noise never makes a loaded scale read empty";

    Yard a({42, 20, 10}), b({42, 20, 10});
    a.setLoad(LaneId::Leave, 20000);
    b.setLoad(LaneId::Leave, 20000);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(a.readWeightKg(LaneId::Leave), b.readWeightKg(LaneId::Leave)) << "same seed, same noise";
}

class ScaleServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto p = service.start("127.0.0.1", 0);
        ASSERT_TRUE(p.ok());
        port = p.value();
    }

    // As the station asks: POST with an empty form body.
    std::optional<Json> ask(const std::string& path)
    {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(2, 0);
        client.set_read_timeout(2, 0);
        auto res = client.Post(("/" + path).c_str(), "", "application/x-www-form-urlencoded");
        // An empty result means that no answer came at all. A failing service still answers with
        // status 200 and tells of the failure in "code", so the two states stay distinguishable
        // for the tests.
        if (!res) return std::nullopt;
        EXPECT_EQ(res->status, 200);
        return Json::parse(res->body);
    }

    Transcript transcript;
    Yard yard{{1, 0, 10}};
    // Declared after the yard and the transcript it is built on, so it is destroyed before them.
    ScaleService service{yard, transcript};
    int port = 0;
};

TEST_F(ScaleServiceTest, Readings_FollowTheYard)
{
    yard.setLoad(LaneId::Arrival, 35780);
    yard.setLoad(LaneId::Leave, 12500);
    yard.setCurtain(1, true);
    yard.setCurtain(3, true);
    yard.setCurtain(4, true);

    struct Case {
        const char* path;
        long long value;
    };
    // Curtains 1, 3 and 4 are interrupted. "getraster" sees only the pair 1 and 2 and gives 1,
    // "getraster2" sees 3 and 4 and gives 10, and "raster" sees all four and gives 13.
    for (const Case& c : {Case{"getcomm", 35780}, Case{"getcomm2", 12500}, Case{"getraster", 1}, Case{"getraster2", 10},
                          Case{"raster", 13}}) {
        SCOPED_TRACE(c.path);
        const auto reply = ask(c.path);
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["code"], 0);
        EXPECT_EQ((*reply)["value"], c.value);
    }
}

TEST_F(ScaleServiceTest, FailingAndGoneAway_ThenBack)
{
    yard.setLoad(LaneId::Arrival, 20000);
    service.setMode(ScaleService::Mode::Failing);
    auto reply = ask("getcomm");
    ASSERT_TRUE(reply);
    EXPECT_NE((*reply)["code"], 0);
    EXPECT_FALSE(reply->contains("value"));

    service.setMode(ScaleService::Mode::Up);
    service.stop();
    EXPECT_FALSE(ask("getcomm")) << "nobody listens while the service is gone";

    ASSERT_TRUE(service.start("127.0.0.1", port).ok()) << "comes back on the same port";
    reply = ask("getcomm");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["value"], 20000);
}

TEST_F(ScaleServiceTest, PortTakenByAnotherService_FailsToStart)
{
    Transcript otherTranscript;
    ScaleService other(yard, otherTranscript);
    EXPECT_FALSE(other.start("127.0.0.1", port).ok()) << "two services never share a port";
    // The load changes only after the second start was turned down, so the replies show the first
    // service still reading the yard live.
    yard.setLoad(LaneId::Leave, 8000);
    for (int i = 0; i < 10; ++i) {
        const auto reply = ask("getcomm2");
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["value"], 8000);
    }
}

} // namespace
} // namespace station::sim
