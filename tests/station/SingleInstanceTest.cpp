/*
 * Checks that a station mode runs once per folder, that a second start gives way, and that the
 * shared office process lives as long as some instance needs it. Two tests start the real programs
 * as child processes in a temporary station and watch them through their sockets and exit codes;
 * the third takes the lock within the test process. A child counts as started once its socket
 * accepts a connection, so the tests wait for that before they start or stop the next one.
 */
#include "ShellTestSupport.h"
#include "printing/SharedOffice.h"
#include "station/SingleInstance.h"
#include "station/StationCaptions.h"
#include "support/TempStation.h"

#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <csignal>

namespace station::test {
namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
    // Asks each child to end and kills it only after ten seconds without success. This body runs
    // before the members are destroyed, so the children are dealt with while their station folder
    // object still exists.
    ~SingleInstanceTest() override
    {
        for (QProcess* process : processes) {
            process->terminate();
            if (!process->waitForFinished(10000)) {
                process->kill();
                process->waitForFinished(5000);
            }
            delete process;
        }
    }

    QProcess* start(const char* program)
    {
        auto* process = new QProcess;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The child works in this test's folder. The office setting is taken out below so that a
        // value from the calling environment cannot change the result.
        env.insert(QStringLiteral("LANECAM_HOME"), QString::fromStdString(station.path().string()));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("LANECAM_OFFICE"));
        process->setProcessEnvironment(env);
        process->setProgram(QStringLiteral(STATION_PROGRAM_DIR "/") + QString::fromLatin1(program));
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start();
        processes.push_back(process);
        return process;
    }

    // Whether an instance of this mode answers on its socket.
    bool answering(StationMode mode)
    {
        // The probe takes no lock. It is built from the mode's caption and the station folder only
        // to work out the socket name.
        SingleInstance probe(QString::fromStdString(modeCaption(mode)), QString::fromStdString(station.path().string()));
        QLocalSocket socket;
        socket.connectToServer(probe.socketName());
        // A short wait is enough because waitFor calls this again until its own time is up.
        const bool connected = socket.waitForConnected(200);
        socket.abort();
        return connected;
    }

    TempStation station;
    std::vector<QProcess*> processes;
};

TEST_F(SingleInstanceTest, SecondStartOfAModeEndsWhileOtherModesStart)
{
    QProcess* monitor = start("lanecam");
    ASSERT_TRUE(waitFor([&] { return answering(StationMode::Monitor); }, 20000))
        << monitor->program().toStdString() << " state " << monitor->state() << " exit " << monitor->exitCode()
        << " " << monitor->errorString().toStdString();

    QProcess* second = start("lanecam");
    ASSERT_TRUE(second->waitForFinished(15000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    // Giving way to a running instance is a normal end with code 0, not an error.
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(monitor->state(), QProcess::Running);

    QProcess* leave = start("lanecam_output");
    QProcess* arrival = start("lanecam_input");
    EXPECT_TRUE(waitFor([&] { return answering(StationMode::Leave); }, 20000));
    EXPECT_TRUE(waitFor([&] { return answering(StationMode::Arrival); }, 20000));
    EXPECT_EQ(leave->state(), QProcess::Running);
    EXPECT_EQ(arrival->state(), QProcess::Running);

    // The instances end cleanly on a termination request.
    monitor->terminate();
    ASSERT_TRUE(monitor->waitForFinished(10000));
    EXPECT_EQ(monitor->exitCode(), 0);
    // Its name is free again.
    QProcess* again = start("lanecam");
    EXPECT_TRUE(waitFor([&] { return answering(StationMode::Monitor); }, 20000));
    EXPECT_EQ(again->state(), QProcess::Running);
}

TEST_F(SingleInstanceTest, WarmOfficeComesWithTheFirstInstanceAndGoesWithTheLastTerminated)
{
    // With ticket templates the instances keep an office running for their tickets.
    for (const char* name : {"销售出库单.xlsx", "采购收货单.xlsx", "装货单.xlsx"})
        std::filesystem::copy_file(std::filesystem::path(STATION_PROGRAM_DIR) / name, station.path() / name);
    // The pipe name depends on the station folder, so the search finds this test's office and not
    // another one on the machine.
    const std::string office = "--accept=pipe,name=" + officePipeName(station.path()) + ";";
    auto officeRuns = [&] { return !processesWithArgument(office).empty(); };
    // Should the test fail half-way, its office does not outlive it.
    struct Leftovers {
        // Keeps its own copy of the argument. The destructor also runs when a failed ASSERT
        // returns from the test early.
        std::string office;
        ~Leftovers()
        {
            for (const pid_t pid : processesWithArgument(office)) ::kill(pid, SIGKILL);
        }
    } leftovers{office};

    QProcess* arrival = start("lanecam_input");
    ASSERT_TRUE(waitFor([&] { return answering(StationMode::Arrival); }, 20000));
    EXPECT_TRUE(waitFor(officeRuns, 30000));
    QProcess* leave = start("lanecam_output");
    ASSERT_TRUE(waitFor([&] { return answering(StationMode::Leave); }, 20000));

    arrival->terminate();
    ASSERT_TRUE(arrival->waitForFinished(15000));
    EXPECT_EQ(arrival->exitCode(), 0);
    EXPECT_TRUE(officeRuns()); // still the leave instance's

    leave->terminate();
    ASSERT_TRUE(leave->waitForFinished(15000));
    EXPECT_EQ(leave->exitCode(), 0);
    // Asked at once, without waitFor: the office must be gone by the time the last instance has
    // exited.
    EXPECT_FALSE(officeRuns());
}

TEST_F(SingleInstanceTest, LockIsPerNameAndScope)
{
    SingleInstance first(QStringLiteral("Kelvora水泥-车辆管理系统(监控)"), QStringLiteral("/a"));
    // Same name and same folder as the first, so its acquire must fail; the next one differs in
    // the name alone and gets its own lock.
    SingleInstance same(QStringLiteral("Kelvora水泥-车辆管理系统(监控)"), QStringLiteral("/a"));
    SingleInstance otherMode(QStringLiteral("Kelvora水泥-车辆管理系统(离场)"), QStringLiteral("/a"));
    ASSERT_TRUE(first.acquire());
    EXPECT_FALSE(same.acquire());
    EXPECT_TRUE(otherMode.acquire());

    int activations = 0;
    QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++activations; });
    // The refused instance can still reach the holder. The signal is counted under waitFor because
    // the holder needs the event loop to receive the request.
    EXPECT_TRUE(same.activateRunning());
    EXPECT_TRUE(waitFor([&] { return activations == 1; }, 3000));
}

} // namespace
} // namespace station::test
