#pragma once

#include "services/ProcessControl.h"
#include "station/Prompts.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace station::test {

// Message boxes and questions answered in advance; everything shown is kept in order.
class RecordingPrompts : public Prompts {
public:
    struct Shown {
        QString caption;
        QString text;
        Icon icon;
    };

    void message(QWidget* parent, const QString& caption, const QString& text, Icon icon) override;
    bool question(QWidget* parent, const QString& caption, const QString& text) override;
    bool inputBox(QWidget* parent, const QString& caption, const QString& prompt, QString& value,
                  bool masked) override;

    QStringList texts() const;

    std::vector<Shown> messages;
    std::vector<QString> questions;
    std::vector<QString> inputPrompts;
    bool answerYes = false;
    // The next input boxes confirm with these texts; when none is left they are cancelled.
    std::deque<QString> inputs;
    // Runs inside every message box, as a modal box would let the window work meanwhile.
    std::function<void(const Shown&)> duringMessage;
    // Runs inside every input box, before it is answered, for the same reason.
    std::function<void()> duringInput;
};

// Processes by name: how many copies run, which programs exist; kill ends one copy.
class FakeProcessControl : public ProcessControl {
public:
    bool isRunning(const std::string& name) override;
    bool start(const std::string& name) override;
    bool kill(const std::string& name) override;
    bool exists(const std::string& name) override;

    std::set<std::string> programs;
    std::map<std::string, int> running;
    // Names whose processes refuse to end.
    std::set<std::string> unkillable;
    std::vector<std::string> started;
    std::vector<std::string> killed;
};

// The child of `parent` with this object name; a test fails when there is none.
template <typename T>
T* namedChild(const QObject* parent, const char* name)
{
    T* found = parent->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Spins the event loop until the predicate holds or the time is up; true when it held.
bool waitFor(const std::function<bool()>& predicate, int timeoutMs = 5000);

} // namespace station::test
