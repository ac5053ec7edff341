#include "station/SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

namespace station {

namespace {
constexpr char kActivate[] = "activate\n";
}

SingleInstance::SingleInstance(const QString& name, const QString& scope, QObject* parent)
    : QObject(parent)
{
    // The caption holds non-ASCII text and parentheses; a digest makes a portable file
    // and socket name out of it.
    const QByteArray digest =
        QCryptographicHash::hash((name + QLatin1Char('\n') + scope).toUtf8(), QCryptographicHash::Sha1).toHex();
    m_socketName = QStringLiteral("lanecam-") + QString::fromLatin1(digest.left(20));
    m_lock = std::make_unique<QLockFile>(QDir::temp().filePath(m_socketName + QStringLiteral(".lock")));
    // The lock is held for the life of the process; only a dead owner makes it stale.
    m_lock->setStaleLockTime(0);
}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close();
    if (m_lock)
        m_lock->unlock();
}

bool SingleInstance::acquire()
{
    if (!m_lock->tryLock(0))
        return false;
    QLocalServer::removeServer(m_socketName);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
    m_server->listen(m_socketName);
    return true;
}

bool SingleInstance::activateRunning(int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(m_socketName);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(kActivate);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    socket.disconnectFromServer();
    return true;
}

void SingleInstance::onConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Anything else on this socket is ignored; only the one request is known.
            const QByteArray line = socket->readLine(64);
            if (line == kActivate)
                emit activationRequested();
            socket->disconnectFromServer();
        });
    }
}

} // namespace station
