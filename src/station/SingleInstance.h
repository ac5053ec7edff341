#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;

namespace station {

// One running instance per name. The first process holds a lock file and listens on a
// local socket; a later start with the same name asks it to come forward and ends.
// A crashed holder leaves a lock whose process is gone: the lock file notices that, and
// the stale socket is removed before listening again.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // name: the mode's caption; scope: the station folder, so two station folders on one
    // machine (a test bench beside the real one) do not block each other.
    SingleInstance(const QString& name, const QString& scope, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is now the only one; false when another holds the name.
    bool acquire();

    // Asks the running instance to bring its window up. Returns whether it answered.
    bool activateRunning(int timeoutMs = 2000);

    QString socketName() const { return m_socketName; }

signals:
    void activationRequested();

private:
    void onConnection();

    QString m_socketName;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
};

} // namespace station
