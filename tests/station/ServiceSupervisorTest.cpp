#include "ShellTestSupport.h"
#include "station/ServiceSupervisor.h"
#include "util/StationSettings.h"

#include <gtest/gtest.h>

namespace station::test {
namespace {

class ServiceSupervisorTest : public ::testing::Test {
protected:
    ServiceSupervisorTest()
    {
        processes.programs = {"vantoComm", "vantoRaster", "lanecam_input"};
    }

    struct BusyStep {
        bool visible;
        QString text;
    };

    FakeProcessControl processes;
    RecordingPrompts prompts;
    std::vector<BusyStep> busy;
    std::vector<int> waits;
    std::vector<std::string> logs;
    // The wait is where the restarted program may come back or a copy may still run.
    std::function<void()> duringWait;
    ServiceSupervisor supervisor{processes,
                                 prompts,
                                 nullptr,
                                 [this](bool visible, const QString& text) { busy.push_back({visible, text}); },
                                 [this](int ms) {
                                     waits.push_back(ms);
                                     if (duringWait)
                                         duringWait();
                                 },
                                 [this](const std::string& text) { logs.push_back(text); }};
};

TEST_F(ServiceSupervisorTest, Restart_RunningServiceShowsTheBusyPanelWaitsAndStartsAgain)
{
    processes.running["vantoComm"] = 1;
    supervisor.restart("vantoComm");
    EXPECT_EQ(processes.killed, std::vector<std::string>{"vantoComm"});
    ASSERT_EQ(busy.size(), 2u);
    EXPECT_TRUE(busy[0].visible);
    EXPECT_EQ(busy[0].text, "正在关闭vantoComm, 请稍等3秒......");
    EXPECT_FALSE(busy[1].visible);
    EXPECT_EQ(busy[1].text, "正在处理数据，请稍等......");
    EXPECT_EQ(waits, std::vector<int>{3000});
    EXPECT_EQ(processes.started, std::vector<std::string>{"vantoComm"});
    EXPECT_EQ(prompts.texts(), QStringList{"vantoComm 服务重启成功！"});
}

TEST_F(ServiceSupervisorTest, Restart_BusyPanelIsUpWhileTheStopRuns)
{
    // A stop can take seconds (a service that ignores the polite request); the panel must
    // already be up then, not only for the pause after it.
    struct SlowStop : FakeProcessControl {
        std::function<void()> duringKill;
        bool kill(const std::string& name) override
        {
            if (duringKill)
                duringKill();
            return FakeProcessControl::kill(name);
        }
    };
    struct Case {
        const char* name;
        bool endable;
        std::vector<int> waits;
        QString message;
    };
    const std::vector<Case> cases = {
        {"ended", true, {3000}, "vantoComm 服务重启成功！"},
        {"refuses to end", false, {}, "vantoComm 服务正在运行！"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlowStop slow;
        slow.programs = {"vantoComm"};
        slow.running["vantoComm"] = 1;
        if (!c.endable)
            slow.unkillable = {"vantoComm"};
        RecordingPrompts shown;
        std::vector<BusyStep> steps;
        std::vector<int> paused;
        std::vector<BusyStep> stepsDuringStop;
        slow.duringKill = [&] { stepsDuringStop = steps; };
        ServiceSupervisor slowSupervisor(
            slow, shown, nullptr, [&](bool visible, const QString& text) { steps.push_back({visible, text}); },
            [&](int ms) { paused.push_back(ms); }, nullptr);
        slowSupervisor.restart("vantoComm");

        ASSERT_EQ(stepsDuringStop.size(), 1u);
        EXPECT_TRUE(stepsDuringStop[0].visible);
        EXPECT_EQ(stepsDuringStop[0].text, "正在关闭vantoComm, 请稍等3秒......");
        ASSERT_EQ(steps.size(), 2u);
        EXPECT_FALSE(steps[1].visible) << "the panel goes once the stop and the pause are over";
        EXPECT_EQ(paused, c.waits);
        EXPECT_EQ(shown.texts(), QStringList{c.message});
    }
}

TEST_F(ServiceSupervisorTest, Restart_NotRunningStartsWithoutBusyPanel)
{
    supervisor.restart("lanecam_input");
    EXPECT_TRUE(busy.empty());
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(processes.started, std::vector<std::string>{"lanecam_input"});
    EXPECT_EQ(prompts.texts(), QStringList{"lanecam_input 服务重启成功！"});
}

TEST_F(ServiceSupervisorTest, Restart_TwoCopiesEndsOneAndReportsTheOtherRunning)
{
    processes.running["lanecam_input"] = 2;
    supervisor.restart("lanecam_input");
    EXPECT_EQ(processes.killed.size(), 1u);
    EXPECT_EQ(waits.size(), 1u);
    EXPECT_TRUE(processes.started.empty());
    EXPECT_EQ(prompts.texts(), QStringList{"lanecam_input 服务正在运行！"});
}

TEST_F(ServiceSupervisorTest, Restart_UnendableProcessOrComebackDuringTheWait)
{
    processes.running["vantoComm"] = 1;
    processes.unkillable = {"vantoComm"};
    supervisor.restart("vantoComm");
    EXPECT_TRUE(waits.empty()) << "no pause after a stop that failed";
    ASSERT_FALSE(busy.empty());
    EXPECT_FALSE(busy.back().visible);
    EXPECT_EQ(prompts.texts(), QStringList{"vantoComm 服务正在运行！"});

    // Something restarted the service while the window waited.
    processes.unkillable.clear();
    duringWait = [this] { processes.running["vantoComm"] = 1; };
    supervisor.restart("vantoComm");
    EXPECT_EQ(prompts.texts().last(), "vantoComm 服务正在运行！");
    EXPECT_TRUE(processes.started.empty());
}

TEST_F(ServiceSupervisorTest, Restart_MissingProgramDoesNothing)
{
    processes.programs.clear();
    processes.running["vantoComm"] = 1;
    supervisor.restart("vantoComm");
    EXPECT_TRUE(processes.killed.empty());
    EXPECT_TRUE(processes.started.empty());
    EXPECT_TRUE(prompts.messages.empty());
}

TEST_F(ServiceSupervisorTest, StartAtInitialisation_ScaleServiceOnlyWhenAnAddressIsSet)
{
    StationSettings settings;
    supervisor.startAtInitialisation(settings);
    EXPECT_EQ(processes.started, std::vector<std::string>{"lanecam_input"});

    // Already running: nothing is started twice.
    settings.raster21 = "http://127.0.0.1:44444/getraster2";
    supervisor.startAtInitialisation(settings);
    EXPECT_EQ(processes.started, (std::vector<std::string>{"lanecam_input", "vantoComm"}));
    EXPECT_TRUE(prompts.messages.empty());
}

TEST_F(ServiceSupervisorTest, PeriodicCheck_LogsAndRestartsWhatIsNeeded)
{
    StationSettings settings;
    settings.weight11 = "http://127.0.0.1:44444/getcomm";
    processes.running["vantoComm"] = 1;
    supervisor.periodicCheck(settings);
    EXPECT_EQ(logs, std::vector<std::string>{"vantoComm服务 正常运行"});
    EXPECT_EQ(processes.started, std::vector<std::string>{"lanecam_input"});

    logs.clear();
    processes.running.clear();
    settings.raster11 = "http://127.0.0.1:44444/getraster";
    supervisor.periodicCheck(settings);
    EXPECT_EQ(logs, (std::vector<std::string>{"vantoComm服务 意外关闭，重新启动", "vantoRaster服务 意外关闭，重新启动"}));
}

} // namespace
} // namespace station::test
