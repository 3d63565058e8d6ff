#pragma once

#include <QDBusConnection>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <vector>

class QWidget;

namespace kestrow {

class TNotificationClient;

enum class TMessageKind { mkPlain, mkInformation, mkWarning, mkError };

// A notice in the desktop's notification area. Title and body are plain text:
// they may hold names from the bucket, which must never become markup.
struct TNotification {
    QString Title;
    QString Body;
    bool Warning = false;          // a failure rather than news
    QString ActionLabel;           // the first action offered ("Open folder"); empty for none
    std::function<void()> OnActed; // runs when the user picks the action or clicks the notice
    // Further actions beside the first ("Open" beside "Copy"), where the
    // notification server shows them; a click on the notice runs the first.
    struct TAction {
        QString Label;
        std::function<void()> Run;
    };
    std::vector<TAction> MoreActions;
    // Runs once the notice has been handed over: taken by the server, or
    // given to the fallback. A program that ends after a notice waits for it.
    std::function<void()> OnHandedOver;
};

// What the information box shows: the bundles waiting and where this
// computer's last one stands, then the recent transfers, newest first. All of
// it plain text: names from the bucket never become markup.
struct TInformation {
    struct TRecentTransfer {
        QString Line;
        QStringList Items; // a receipt: the received files and folders to show; empty for none
    };
    QString Text;
    std::vector<TRecentTransfer> Recent;
    // "Receive now": looks for what waits at once; none hides the button.
    std::function<void()> ReceiveNow;
    // The files shared by a link whose links still work, and how to stop one:
    // true when it stopped, else false with the words of the failure.
    struct TActiveShare {
        QString Line;
        QString Id;
    };
    std::vector<TActiveShare> Shares;
    std::function<bool(const QString& id, QString& error)> StopSharing;
    // "Registered devices ...": the list of computers, to remove one; none
    // hides the button.
    std::function<void()> ManageDevices;
};

// Shows a notification some other way, where no notification server answers.
using TNotificationFallback = std::function<void(const TNotification& notification)>;

// Everything the windows ask of the desktop: message boxes (the information
// box among them), yes/no questions, web pages and folders to open, items to
// show in the file manager, files and folders to choose, notifications. The windows go through Desktop() alone, so a
// test puts a stand-in in place and answers each question before it is asked.
class TDesktop {
public:
    virtual ~TDesktop() = default;

    // A box with one OK button, titled with the application's title.
    virtual void ShowMessage(QWidget* parent, TMessageKind kind, const QString& text) = 0;
    // A question with Yes and No; true for Yes.
    virtual bool AskYesNo(QWidget* parent, const QString& text) = 0;
    // Opens a web page or a folder in the desktop's program for it; tells the
    // user when none took it.
    virtual void OpenUrl(const QUrl& url) = 0;
    // Selects the items (local paths) in the user's file manager; without
    // one, opens the folder of the first item.
    virtual void ShowItems(const QStringList& paths) = 0;
    // The open-file dialog, titled with what the files are for: several
    // files at once, no filter; empty when cancelled.
    virtual QStringList ChooseFiles(QWidget* parent, const QString& title) = 0;
    // The folder chooser, titled likewise: one folder; empty when cancelled.
    virtual QString ChooseFolder(QWidget* parent, const QString& title) = 0;
    // The text to send: a note or a link typed or pasted; empty when cancelled.
    virtual QString AskText(QWidget* parent) = 0;
    // One of the items, chosen by the user: its position, or -1 for none.
    virtual int ChooseOne(QWidget* parent, const QString& question, const QStringList& items) = 0;
    // Puts the text on the desktop's clipboard.
    virtual void CopyText(const QString& text) = 0;
    // The information box, with an OK button; a recent receipt can show its
    // files from there.
    virtual void ShowInformation(QWidget* parent, const TInformation& information) = 0;
    // Sends the notification to the desktop's notification server; without
    // one, hands it to the fallback.
    virtual void Notify(const TNotification& notification, const TNotificationFallback& fallback) = 0;
};

// The desktop itself: Qt's dialogs, the URL handlers, and the session bus's
// org.freedesktop.FileManager1 and org.freedesktop.Notifications.
class TSystemDesktop : public TDesktop {
public:
    explicit TSystemDesktop(QDBusConnection bus = QDBusConnection::sessionBus());
    ~TSystemDesktop() override;

    void ShowMessage(QWidget* parent, TMessageKind kind, const QString& text) override;
    bool AskYesNo(QWidget* parent, const QString& text) override;
    void OpenUrl(const QUrl& url) override;
    void ShowItems(const QStringList& paths) override;
    QStringList ChooseFiles(QWidget* parent, const QString& title) override;
    QString ChooseFolder(QWidget* parent, const QString& title) override;
    QString AskText(QWidget* parent) override;
    int ChooseOne(QWidget* parent, const QString& question, const QStringList& items) override;
    void CopyText(const QString& text) override;
    void ShowInformation(QWidget* parent, const TInformation& information) override;
    void Notify(const TNotification& notification, const TNotificationFallback& fallback) override;

private:
    QDBusConnection FBus;
    QPointer<TNotificationClient> FNotifications;
};

// Hands the URL to the desktop's opener (xdg-open) and says, once it has
// answered, whether a program took it.
void OpenWithDesktop(const QUrl& url, const std::function<void(bool opened)>& done);

// The desktop in force: the system's own unless another was put in place.
TDesktop& Desktop();
// Puts `desktop` in force (nullptr: the system's own again) and returns the
// one it replaces, or nullptr for the system's own.
TDesktop* SetDesktop(TDesktop* desktop);

} // namespace kestrow
