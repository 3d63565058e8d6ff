#pragma once

#include "ui/Desktop.h"

#include <QDBusConnection>
#include <QObject>
#include <map>

namespace kestrow {

// A client of org.freedesktop.Notifications on one bus. It asks the server
// once whether it reads markup in bodies (then outside text is escaped), sends
// each notice with the program's icon and name, and runs a notice's action
// when the server says the user picked it. Calls never wait: a notice that no
// server takes goes to the fallback when the bus answers with an error.
class TNotificationClient : public QObject {
    Q_OBJECT
public:
    explicit TNotificationClient(QDBusConnection bus, QObject* parent = nullptr);

    void Send(const TNotification& notification, const TNotificationFallback& fallback);

private slots:
    void OnActionInvoked(uint id, const QString& actionKey);
    void OnNotificationClosed(uint id, uint reason);

private:
    void SendNow(const TNotification& notification, const TNotificationFallback& fallback);

    QDBusConnection FBus;
    enum class TMarkup { mkUnknown, mkRead, mkNotRead };
    TMarkup FMarkup = TMarkup::mkUnknown;
    std::map<uint, std::map<QString, std::function<void()>>> FActions; // by the server's notice id, then action key
};

} // namespace kestrow
