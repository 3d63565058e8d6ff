#include "ui/Notifications.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QIcon>
#include <QImage>

namespace kestrow {

namespace {

const char* const Service = "org.freedesktop.Notifications";
const char* const Path = "/org/freedesktop/Notifications";
const char* const Interface = "org.freedesktop.Notifications";
const char* const ActionKey = "open";
const char* const DefaultActionKey = "default"; // a click on the notice itself
const char* const MoreActionKey = "more";       // "more-1", "more-2": the further actions
constexpr int ImageSide = 64;

// The "image-data" hint, (iiibiiay): the program's icon in RGBA bytes, shown
// also by servers that cannot find the icon by its name (a copy run from its
// build folder, not installed).
struct TNotificationImage {
    int Width = 0;
    int Height = 0;
    int RowStride = 0;
    bool HasAlpha = true;
    int BitsPerSample = 8;
    int Channels = 4;
    QByteArray Data;
};

} // namespace

} // namespace kestrow

Q_DECLARE_METATYPE(kestrow::TNotificationImage)

namespace kestrow {

namespace {

QDBusArgument& operator<<(QDBusArgument& argument, const TNotificationImage& image) {
    argument.beginStructure();
    argument << image.Width << image.Height << image.RowStride << image.HasAlpha << image.BitsPerSample
             << image.Channels << image.Data;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, TNotificationImage& image) {
    argument.beginStructure();
    argument >> image.Width >> image.Height >> image.RowStride >> image.HasAlpha >> image.BitsPerSample >>
        image.Channels >> image.Data;
    argument.endStructure();
    return argument;
}

TNotificationImage ProgramIcon() {
    const QImage icon = QIcon(":/icons/kestrow.svg")
                            .pixmap(ImageSide, ImageSide)
                            .toImage()
                            .scaled(ImageSide, ImageSide)
                            .convertToFormat(QImage::Format_RGBA8888);
    TNotificationImage image;
    image.Width = icon.width();
    image.Height = icon.height();
    image.RowStride = static_cast<int>(icon.bytesPerLine());
    image.Data = QByteArray(reinterpret_cast<const char*>(icon.constBits()), icon.sizeInBytes());
    return image;
}

} // namespace

TNotificationClient::TNotificationClient(QDBusConnection bus, QObject* parent) : QObject(parent), FBus(std::move(bus)) {
    qDBusRegisterMetaType<TNotificationImage>();
    if (FBus.isConnected()) {
        FBus.connect(Service, Path, Interface, "ActionInvoked", this, SLOT(OnActionInvoked(uint, QString)));
        FBus.connect(Service, Path, Interface, "NotificationClosed", this, SLOT(OnNotificationClosed(uint, uint)));
    }
}

void TNotificationClient::Send(const TNotification& notification, const TNotificationFallback& given) {
    // However it goes, the one who sent it learns when it has been handed over.
    const TNotificationFallback fallback = [given](const TNotification& notice) {
        given(notice);
        if (notice.OnHandedOver) {
            notice.OnHandedOver();
        }
    };
    if (!FBus.isConnected()) {
        fallback(notification);
        return;
    }
    if (FMarkup != TMarkup::mkUnknown) {
        SendNow(notification, fallback);
        return;
    }
    // Whether bodies are read as markup decides how outside text is written;
    // asked once, when the first notice goes out.
    const QDBusMessage ask = QDBusMessage::createMethodCall(Service, Path, Interface, "GetCapabilities");
    auto* watcher = new QDBusPendingCallWatcher(FBus.asyncCall(ask), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, notification, fallback](auto* call) {
        call->deleteLater();
        const QDBusPendingReply<QStringList> reply = *call;
        if (reply.isError()) {
            fallback(notification);
            return;
        }
        FMarkup = reply.value().contains("body-markup") ? TMarkup::mkRead : TMarkup::mkNotRead;
        SendNow(notification, fallback);
    });
}

void TNotificationClient::SendNow(const TNotification& notification, const TNotificationFallback& fallback) {
    QStringList actions;
    std::map<QString, std::function<void()>> acts;
    if (notification.OnActed) {
        actions << DefaultActionKey << notification.ActionLabel << ActionKey << notification.ActionLabel;
        acts[DefaultActionKey] = notification.OnActed;
        acts[ActionKey] = notification.OnActed;
    }
    for (size_t i = 0; i < notification.MoreActions.size(); ++i) {
        const QString key = QStringLiteral("%1-%2").arg(MoreActionKey).arg(i + 1);
        actions << key << notification.MoreActions[i].Label;
        acts[key] = notification.MoreActions[i].Run;
    }
    QVariantMap hints;
    hints["desktop-entry"] = QStringLiteral(KESTROW_APP_ID);
    hints["urgency"] = QVariant::fromValue(static_cast<uchar>(1));
    hints["category"] = notification.Warning ? QStringLiteral("transfer.error") : QStringLiteral("transfer.complete");
    hints["image-data"] = QVariant::fromValue(ProgramIcon());
    const QString body = FMarkup == TMarkup::mkRead ? notification.Body.toHtmlEscaped() : notification.Body;

    QDBusMessage call = QDBusMessage::createMethodCall(Service, Path, Interface, "Notify");
    call << QApplication::applicationDisplayName() << 0u << QStringLiteral("kestrow") << notification.Title << body
         << actions << hints << -1;
    auto* watcher = new QDBusPendingCallWatcher(FBus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, notification, fallback, acts](auto* pending) {
        pending->deleteLater();
        const QDBusPendingReply<uint> reply = *pending;
        if (reply.isError()) {
            // The server went away since it was asked: ask again next time.
            FMarkup = TMarkup::mkUnknown;
            fallback(notification);
            return;
        }
        if (!acts.empty()) {
            FActions[reply.value()] = acts;
        }
        if (notification.OnHandedOver) {
            notification.OnHandedOver();
        }
    });
}

void TNotificationClient::OnActionInvoked(uint id, const QString& actionKey) {
    const auto it = FActions.find(id);
    if (it == FActions.end()) {
        return;
    }
    const auto action = it->second.find(actionKey);
    if (action == it->second.end()) {
        return;
    }
    // A copy: the action may open a window whose loop brings the notice's
    // closing, which erases it. The other actions stay until it closes
    // ("Copy", then "Open").
    const std::function<void()> act = action->second;
    act();
}

void TNotificationClient::OnNotificationClosed(uint id, uint) {
    FActions.erase(id);
}

} // namespace kestrow
