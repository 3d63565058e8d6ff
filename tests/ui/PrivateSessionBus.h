#pragma once

#include <QDBusConnection>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <filesystem>
#include <vector>

namespace kestrow::test {

// A session bus of the test's own: dbus-daemon on a socket in the test's
// folder, with no service that it could start by itself, and on it, when
// asked, the stub that owns org.freedesktop.Notifications and
// org.freedesktop.FileManager1 (kestrow_desktop_stub). All of it ends with
// the object.
class TPrivateSessionBus {
public:
    explicit TPrivateSessionBus(const std::filesystem::path& folder);
    ~TPrivateSessionBus();
    TPrivateSessionBus(const TPrivateSessionBus&) = delete;
    TPrivateSessionBus& operator=(const TPrivateSessionBus&) = delete;

    bool Started() const { return FConnection.isConnected(); }
    const QDBusConnection& Connection() const { return FConnection; }
    const QString& Address() const { return FAddress; }

    // Starts the stub and waits until it owns both names.
    bool StartStub(const QStringList& arguments = {});
    // The calls the stub logged so far, named "Notify", "ShowItems", ...
    std::vector<QJsonObject> Calls(const QString& name);
    // Turns the event loop until the stub logged `count` calls of the name.
    bool WaitForCalls(const QString& name, size_t count);
    // Returns once the stub has logged every call sent on Connection() so
    // far: a call of its own goes after them, and the bus keeps their order.
    bool Settle();
    // A command to the stub ("invoke 1 open").
    void Tell(const QString& command);

private:
    void ReadStub();

    QProcess FDaemon;
    QProcess FStub;
    QString FName;
    QDBusConnection FConnection{QString()};
    QString FAddress;
    QByteArray FPartial;
    std::vector<QJsonObject> FCalls;
};

} // namespace kestrow::test
