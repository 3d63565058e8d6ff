#pragma once

#include <QObject>
#include <QString>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace kestrow {

struct TNotification;

// The notification-area icon and its menu. The window reacts to the choices;
// the menu reads as the language and the settings stand each time it opens,
// its first entries included.
class TTrayMenu : public QObject {
    Q_OBJECT
public:
    // The menu is the window's child, so that it goes with the window. The
    // icon's tooltip reads the title, and the status beneath it.
    TTrayMenu(QWidget* window, QString title);

    // The title and a status line beneath it (none when empty).
    void SetStatus(const QString& status);
    // A tooltip of its own: a transfer's progress.
    void SetToolTip(const QString& tip);
    // "Cancel the transfer": enabled while a transfer is shown.
    void SetCancelEnabled(bool enabled);
    // The computers a send can go to (their names, and the key names the
    // choices give): "Send files to" and "Send text to" offer each, and all
    // of them. None (one other computer at most): those menus are hidden.
    void SetTargets(const QStringList& names, const QStringList& keys);
    // The checks of the menu as the settings stand now.
    void Refresh();
    bool IsVisible() const;
    void Hide();
    // A notice as the tray's own message, for a desktop without a
    // notification server; a click on it does what the notice's action does.
    void ShowMessage(const TNotification& notice);

signals:
    void ConfigureChosen();
    void ShowHideChosen();
    void AboutChosen();
    void SendFilesChosen();
    void SendFolderChosen();
    void SendTextChosen();
    // A key name, or "all".
    void SendFilesToChosen(const QString& target);
    void SendTextToChosen(const QString& target);
    void ShareLinkChosen();
    void ReceivePhoneChosen();
    void ReceiveNowChosen();
    void CancelChosen();
    void AutostartChosen(bool on);
    void NotifyDeliveredChosen(bool on);
    void ExitChosen();
    // A click or a double click on the icon.
    void Activated();

private:
    void Retranslate();

    QString FTitle;
    QSystemTrayIcon* TrayIcon = nullptr;
    QMenu* pmTrayIcon = nullptr;
    QAction* mnuConfiguration = nullptr;
    QAction* mnuShowHide = nullptr;
    QAction* mnuAbout = nullptr;
    QAction* mnuSendFiles = nullptr;
    QAction* mnuSendFolder = nullptr;
    QAction* mnuSendText = nullptr;
    QMenu* pmSendFilesTo = nullptr;
    QMenu* pmSendTextTo = nullptr;
    QStringList FTargetNames;
    QStringList FTargetKeys;
    QAction* mnuShareLink = nullptr;
    QAction* mnuReceivePhone = nullptr;
    QAction* mnuReceiveNow = nullptr;
    QAction* mnuExit = nullptr;
    QAction* mnuCancelTransfer = nullptr;
    QAction* mnuAutostart = nullptr;
    QAction* mnuNotifyDelivered = nullptr;
};

} // namespace kestrow
