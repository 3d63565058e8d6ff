// A stand-in for the desktop's own services on a private session bus: it owns
// org.freedesktop.Notifications and org.freedesktop.FileManager1, writes each
// call it receives to standard output as one JSON line, and takes commands on
// standard input:
//   invoke ID KEY   the user picked the action KEY of notice ID
//   close ID        notice ID was closed
//   kestrow_desktop_stub [--no-markup]
// The bus is the one in DBUS_SESSION_BUS_ADDRESS. "ready" is written once
// both names are owned.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMetaType>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <cstdio>
#include <unistd.h>

namespace {

void WriteLine(const QJsonObject& line) {
    std::fputs(QJsonDocument(line).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The "image-data" hint, read only for its size.
QJsonObject ImageOf(const QVariant& value) {
    QJsonObject image;
    if (!value.canConvert<QDBusArgument>()) {
        return image;
    }
    const QDBusArgument argument = value.value<QDBusArgument>();
    int width = 0, height = 0, rowStride = 0, bitsPerSample = 0, channels = 0;
    bool hasAlpha = false;
    QByteArray data;
    argument.beginStructure();
    argument >> width >> height >> rowStride >> hasAlpha >> bitsPerSample >> channels >> data;
    argument.endStructure();
    image["width"] = width;
    image["height"] = height;
    image["channels"] = channels;
    image["bytes"] = static_cast<int>(data.size());
    return image;
}

class TNotificationsStub : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    explicit TNotificationsStub(bool markup) : FMarkup(markup) {}

public slots:
    QStringList GetCapabilities() {
        WriteLine({{"call", "GetCapabilities"}});
        QStringList capabilities{"actions", "body"};
        if (FMarkup) {
            capabilities << "body-markup";
        }
        return capabilities;
    }

    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout) {
        const uint id = ++FLastId;
        QJsonObject hintLine;
        for (auto it = hints.begin(); it != hints.end(); ++it) {
            hintLine[it.key()] =
                it.key() == "image-data" ? QJsonValue(ImageOf(it.value())) : QJsonValue::fromVariant(it.value());
        }
        WriteLine({{"call", "Notify"},
                   {"id", static_cast<int>(id)},
                   {"appName", appName},
                   {"replacesId", static_cast<int>(replacesId)},
                   {"appIcon", appIcon},
                   {"summary", summary},
                   {"body", body},
                   {"actions", QJsonArray::fromStringList(actions)},
                   {"hints", hintLine},
                   {"timeout", timeout}});
        return id;
    }

    void CloseNotification(uint id) { WriteLine({{"call", "CloseNotification"}, {"id", static_cast<int>(id)}}); }

    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
        vendor = "kestrow tests";
        version = "1";
        specVersion = "1.2";
        return "desktop stub";
    }

signals:
    void ActionInvoked(uint id, const QString& actionKey);
    void NotificationClosed(uint id, uint reason);

private:
    bool FMarkup;
    uint FLastId = 0;
};

class TFileManagerStub : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public slots:
    void ShowItems(const QStringList& uris, const QString& startupId) {
        WriteLine({{"call", "ShowItems"}, {"uris", QJsonArray::fromStringList(uris)}, {"startupId", startupId}});
    }
    void ShowFolders(const QStringList& uris, const QString& startupId) {
        WriteLine({{"call", "ShowFolders"}, {"uris", QJsonArray::fromStringList(uris)}, {"startupId", startupId}});
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool markup = !app.arguments().contains("--no-markup");
    QDBusConnection bus = QDBusConnection::sessionBus();
    TNotificationsStub notifications(markup);
    TFileManagerStub fileManager;
    const auto exported = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals;
    if (!bus.registerObject("/org/freedesktop/Notifications", &notifications, exported) ||
        !bus.registerObject("/org/freedesktop/FileManager1", &fileManager, exported) ||
        !bus.registerService("org.freedesktop.Notifications") || !bus.registerService("org.freedesktop.FileManager1")) {
        std::fprintf(stderr, "cannot take the names: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    WriteLine({{"call", "ready"}});

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char chunk[256];
        const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (count <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(chunk, count);
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QStringList words = QString::fromUtf8(pending.left(end)).simplified().split(' ');
            pending.remove(0, end + 1);
            if (words.size() == 3 && words[0] == "invoke") {
                emit notifications.ActionInvoked(words[1].toUInt(), words[2]);
            } else if (words.size() == 2 && words[0] == "close") {
                emit notifications.NotificationClosed(words[1].toUInt(), 2);
            }
        }
    });
    return QCoreApplication::exec();
}

#include "DesktopServiceStub.moc"
