#include "app/SingleInstance.h"

#include "common/Environment.h"
#include "common/TempFolder.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QVariant>
#include <QtEndian>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

const QByteArray Magic = QByteArrayLiteral("KESTROW-PATHS/1\n");
const QByteArray Acknowledgement = QByteArrayLiteral("OK\n");
constexpr quint32 MaxPaths = 100000;
constexpr quint32 MaxPathBytes = 65536;
constexpr qsizetype MaxMessageBytes = 16 << 20;
constexpr int ConnectMs = 2000;
// The running start answers from its event loop, which its start-up (the
// update check) may hold for a while.
constexpr int AnswerMs = 30000;
constexpr int LockMs = 10000;

QString SocketPath(const fs::path& folder) {
    return QString::fromStdString((folder / "kestrow-desktop.socket").string());
}

bool IsPrivateFolderOfOurs(const std::string& path) {
    struct stat info {};
    return !path.empty() && fs::path(path).is_absolute() && ::lstat(path.c_str(), &info) == 0 &&
           S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 0777) == 0700;
}

void AppendNumber(QByteArray& bytes, quint32 number) {
    char buffer[4];
    qToBigEndian(number, buffer);
    bytes.append(buffer, 4);
}

} // namespace

std::vector<std::string> AbsolutePaths(const std::vector<std::string>& paths, const fs::path& workingFolder) {
    std::vector<std::string> absolute;
    absolute.reserve(paths.size());
    for (const std::string& path : paths) {
        if (path.empty()) {
            absolute.push_back(path);
            continue;
        }
        const fs::path joined = fs::path(path).is_absolute() ? fs::path(path) : workingFolder / path;
        fs::path clean;
        for (const fs::path& part : joined) {
            if (part != "." && !part.empty()) {
                clean /= part;
            }
        }
        absolute.push_back(clean.string());
    }
    return absolute;
}

QByteArray PathsMessage(const std::vector<std::string>& paths) {
    QByteArray bytes = Magic;
    AppendNumber(bytes, static_cast<quint32>(paths.size()));
    for (const std::string& path : paths) {
        AppendNumber(bytes, static_cast<quint32>(path.size()));
        bytes.append(path.data(), static_cast<qsizetype>(path.size()));
    }
    return bytes;
}

std::optional<std::vector<std::string>> ReadPathsMessage(const QByteArray& bytes, bool& malformed) {
    malformed = false;
    const qsizetype known = std::min(bytes.size(), Magic.size());
    if (bytes.left(known) != Magic.left(known) || bytes.size() > MaxMessageBytes) {
        malformed = true;
        return std::nullopt;
    }
    qsizetype at = Magic.size();
    const auto number = [&](quint32& value) {
        if (bytes.size() - at < 4) {
            return false;
        }
        value = qFromBigEndian<quint32>(bytes.constData() + at);
        at += 4;
        return true;
    };
    quint32 count = 0;
    if (bytes.size() < Magic.size() || !number(count)) {
        return std::nullopt;
    }
    if (count > MaxPaths) {
        malformed = true;
        return std::nullopt;
    }
    std::vector<std::string> paths;
    for (quint32 i = 0; i < count; ++i) {
        quint32 length = 0;
        if (!number(length)) {
            return std::nullopt;
        }
        if (length > MaxPathBytes) {
            malformed = true;
            return std::nullopt;
        }
        if (bytes.size() - at < static_cast<qsizetype>(length)) {
            return std::nullopt;
        }
        paths.emplace_back(bytes.constData() + at, length);
        at += length;
    }
    if (at != bytes.size()) {
        malformed = true;
        return std::nullopt;
    }
    return paths;
}

TSingleInstance::TSingleInstance(QObject* parent) : QObject(parent) {}

TSingleInstance::~TSingleInstance() {
    Stop();
}

fs::path TSingleInstance::Folder() {
    const std::string runtime = EnvText("XDG_RUNTIME_DIR");
    if (IsPrivateFolderOfOurs(runtime)) {
        return runtime;
    }
    try {
        return UserTempFolder();
    } catch (const std::exception&) {
        return fs::path();
    }
}

TSingleInstance::TRole TSingleInstance::Start(const std::vector<std::string>& paths) {
    const fs::path folder = Folder();
    if (folder.empty()) {
        return TRole::irFirst;
    }
    const QString socketPath = SocketPath(folder);
    QLockFile lock(QString::fromStdString((folder / "kestrow-desktop.lock").string()));
    const bool locked = lock.tryLock(LockMs);

    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (socket.waitForConnected(ConnectMs)) {
        if (locked) {
            lock.unlock();
        }
        std::error_code ignored;
        socket.write(PathsMessage(AbsolutePaths(paths, fs::current_path(ignored))));
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(AnswerMs)) {
        }
        QByteArray answer;
        while (answer.size() < Acknowledgement.size() && socket.waitForReadyRead(AnswerMs)) {
            answer += socket.readAll();
        }
        return answer.startsWith(Acknowledgement) ? TRole::irHandedOver : TRole::irNoAnswer;
    }
    if (!locked) {
        // Another start holds the lock and never listens: run, alone.
        return TRole::irFirst;
    }
    // Nobody listens: a socket left by a start that was killed goes.
    QLocalServer::removeServer(socketPath);
    FServer = new QLocalServer(this);
    FServer->setSocketOptions(QLocalServer::UserAccessOption);
    if (!FServer->listen(socketPath)) {
        delete FServer;
        FServer = nullptr;
        return TRole::irFirst;
    }
    connect(FServer, &QLocalServer::newConnection, this, &TSingleInstance::OnConnection);
    return TRole::irFirst;
}

void TSingleInstance::Stop() {
    if (FServer) {
        FServer->close();
        delete FServer;
        FServer = nullptr;
    }
}

void TSingleInstance::OnConnection() {
    while (QLocalSocket* socket = FServer ? FServer->nextPendingConnection() : nullptr) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { OnReadable(socket); });
    }
}

void TSingleInstance::OnReadable(QLocalSocket* socket) {
    QByteArray received = socket->property("received").toByteArray() + socket->readAll();
    bool malformed = false;
    const std::optional<std::vector<std::string>> paths = ReadPathsMessage(received, malformed);
    if (malformed) {
        socket->abort();
        return;
    }
    if (!paths) {
        socket->setProperty("received", received);
        return;
    }
    // Answered first: what the paths start may open a window and wait.
    socket->write(Acknowledgement);
    socket->flush();
    socket->disconnectFromServer();
    emit PathsHandedOver(*paths);
}

} // namespace kestrow
