/*
 * Gives the widget tests one QApplication and implements the scripted prompts, the process table
 * and the waiting loop they share. The environment registers itself with GoogleTest during static
 * initialization, so the application exists before a test body runs. A test fills the fakes'
 * public members with answers beforehand and reads what was shown, started or killed from their
 * lists afterwards. waitFor turns the event loop on the calling thread, so signals and socket
 * events still arrive while a test waits.
 */
#include "ShellTestSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

namespace station::test {

namespace {

// One QApplication for the whole test executable, made before the first test runs.
class QtApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps a reference to argc and uses argv for as long as it lives, so these
        // must outlast SetUp.
        static int argc = 1;
        static char name[] = "station_shell_tests";
        static char* argv[] = {name, nullptr};
        m_app = new QApplication(argc, argv);
    }
    void TearDown() override
    {
        delete m_app;
        m_app = nullptr;
    }

private:
    QApplication* m_app = nullptr;
};

// GoogleTest takes ownership of the environment and deletes it after the run.
[[maybe_unused]] const auto* const registered =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

} // namespace

void RecordingPrompts::message(QWidget*, const QString& caption, const QString& text, Icon icon)
{
    messages.push_back({caption, text, icon});
    if (duringMessage)
        duringMessage(messages.back());
}

bool RecordingPrompts::question(QWidget*, const QString&, const QString& text)
{
    questions.push_back(text);
    return answerYes;
}

bool RecordingPrompts::inputBox(QWidget*, const QString&, const QString& prompt, QString& value, bool)
{
    inputPrompts.push_back(prompt);
    // The hook runs before the queue is looked at, so it can still supply the answer.
    if (duringInput)
        duringInput();
    if (inputs.empty())
        return false;
    value = inputs.front();
    inputs.pop_front();
    return true;
}

QStringList RecordingPrompts::texts() const
{
    QStringList all;
    for (const Shown& shown : messages)
        all << shown.text;
    return all;
}

bool FakeProcessControl::isRunning(const std::string& name)
{
    const auto found = running.find(name);
    // A count that has dropped to zero is the same as no entry: not running.
    return found != running.end() && found->second > 0;
}

bool FakeProcessControl::start(const std::string& name)
{
    started.push_back(name);
    ++running[name];
    return true;
}

bool FakeProcessControl::kill(const std::string& name)
{
    if (!isRunning(name) || unkillable.count(name))
        return false;
    killed.push_back(name);
    --running[name];
    return true;
}

bool FakeProcessControl::exists(const std::string& name)
{
    return programs.count(name) > 0;
}

bool waitFor(const std::function<bool()>& predicate, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // The predicate is asked before the clock, so a condition that already holds succeeds even
    // with a timeout of zero.
    while (!predicate()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

} // namespace station::test
