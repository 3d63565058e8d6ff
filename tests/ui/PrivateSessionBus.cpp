#include "PrivateSessionBus.h"

#include "ModalDriver.h"
#include "support/SecretServiceSession.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QJsonDocument>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>

namespace kestrow::test {

namespace fs = std::filesystem;

namespace {} // namespace

TPrivateSessionBus::TPrivateSessionBus(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path config = folder / "bus.conf";
    WriteFileBytes(config, PrivateBusConfig(folder / "bus"));
    FDaemon.start("dbus-daemon", {"--nofork", "--nopidfile", "--print-address=1",
                                  "--config-file=" + QString::fromStdString(config.string())});
    if (!FDaemon.waitForStarted(10000)) {
        ADD_FAILURE() << "dbus-daemon did not start";
        return;
    }
    while (!FDaemon.canReadLine() && FDaemon.waitForReadyRead(10000)) {
    }
    FAddress = QString::fromUtf8(FDaemon.readLine()).trimmed();
    FName = "kestrow-test-bus-" + QString::number(reinterpret_cast<quintptr>(this));
    FConnection = QDBusConnection::connectToBus(FAddress, FName);
    EXPECT_TRUE(FConnection.isConnected()) << FAddress.toStdString();
}

TPrivateSessionBus::~TPrivateSessionBus() {
    QDBusConnection::disconnectFromBus(FName);
    for (QProcess* process : {&FStub, &FDaemon}) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
}

bool TPrivateSessionBus::StartStub(const QStringList& arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SESSION_BUS_ADDRESS", FAddress);
    FStub.setProcessEnvironment(environment);
    FStub.setProcessChannelMode(QProcess::SeparateChannels);
    FStub.start(KESTROW_DESKTOP_STUB, arguments);
    if (!FStub.waitForStarted(10000)) {
        return false;
    }
    const bool ready = TurnEventsUntil([this] {
        ReadStub();
        return !Calls("ready").empty() || FStub.state() == QProcess::NotRunning;
    });
    return ready && FStub.state() == QProcess::Running &&
           FConnection.interface()->isServiceRegistered("org.freedesktop.Notifications") &&
           FConnection.interface()->isServiceRegistered("org.freedesktop.FileManager1");
}

void TPrivateSessionBus::ReadStub() {
    FPartial += FStub.readAllStandardOutput();
    for (qsizetype end = FPartial.indexOf('\n'); end >= 0; end = FPartial.indexOf('\n')) {
        FCalls.push_back(QJsonDocument::fromJson(FPartial.left(end)).object());
        FPartial.remove(0, end + 1);
    }
}

std::vector<QJsonObject> TPrivateSessionBus::Calls(const QString& name) {
    ReadStub();
    std::vector<QJsonObject> calls;
    for (const QJsonObject& call : FCalls) {
        if (call["call"].toString() == name) {
            calls.push_back(call);
        }
    }
    return calls;
}

bool TPrivateSessionBus::WaitForCalls(const QString& name, size_t count) {
    return TurnEventsUntil([&] { return Calls(name).size() >= count; });
}

bool TPrivateSessionBus::Settle() {
    const size_t asked = Calls("GetCapabilities").size();
    const QDBusMessage call =
        QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", "GetCapabilities");
    return FConnection.call(call, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage &&
           WaitForCalls("GetCapabilities", asked + 1);
}

void TPrivateSessionBus::Tell(const QString& command) {
    FStub.write((command + "\n").toUtf8());
    FStub.waitForBytesWritten(5000);
}

} // namespace kestrow::test
