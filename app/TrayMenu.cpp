#include "app/TrayMenu.h"

#include "app/Autostart.h"
#include "app/DeliveryWatch.h"
#include "i18n/Translations.h"
#include "ui/Desktop.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>

namespace kestrow {

namespace {

QString Translated(const char* key) {
    return QString::fromStdString(TranslateKey(key));
}

QIcon ResourceIcon(const char* name) {
    return QIcon(QString(":/icons/%1.svg").arg(name));
}

} // namespace

TTrayMenu::TTrayMenu(QWidget* window, QString title) : QObject(window), FTitle(std::move(title)) {
    setObjectName("TrayMenu");
    pmTrayIcon = new QMenu(window);
    pmTrayIcon->setObjectName("pmTrayIcon");
    const auto entry = [this](const char* name, const char* icon, void (TTrayMenu::*chosen)()) {
        QAction* action =
            icon ? pmTrayIcon->addAction(ResourceIcon(icon), QString()) : pmTrayIcon->addAction(QString());
        action->setObjectName(name);
        connect(action, &QAction::triggered, this, chosen);
        return action;
    };
    mnuConfiguration = entry("mnuConfiguration", "settings-vertical-filled", &TTrayMenu::ConfigureChosen);
    mnuShowHide = entry("mnuShowHide", "window-hide-show", &TTrayMenu::ShowHideChosen);
    mnuAbout = entry("mnuAbout", "button-info", &TTrayMenu::AboutChosen);
    mnuSendFiles = entry("mnuSendFiles", "cloud-upload", &TTrayMenu::SendFilesChosen);
    mnuSendFolder = entry("mnuSendFolder", "folder", &TTrayMenu::SendFolderChosen);
    mnuSendText = entry("mnuSendText", "note", &TTrayMenu::SendTextChosen);
    pmSendFilesTo = new QMenu(window);
    pmSendFilesTo->setObjectName("pmSendFilesTo");
    pmSendFilesTo->setIcon(ResourceIcon("cloud-upload"));
    pmSendFilesTo->menuAction()->setObjectName("mnuSendFilesTo");
    pmTrayIcon->addMenu(pmSendFilesTo);
    pmSendTextTo = new QMenu(window);
    pmSendTextTo->setObjectName("pmSendTextTo");
    pmSendTextTo->setIcon(ResourceIcon("note"));
    pmSendTextTo->menuAction()->setObjectName("mnuSendTextTo");
    pmTrayIcon->addMenu(pmSendTextTo);
    SetTargets(QStringList(), QStringList());
    mnuShareLink = entry("mnuShareLink", "web", &TTrayMenu::ShareLinkChosen);
    mnuReceivePhone = entry("mnuReceivePhone", "download", &TTrayMenu::ReceivePhoneChosen);
    mnuReceiveNow = entry("mnuReceiveNow", "download", &TTrayMenu::ReceiveNowChosen);
    mnuCancelTransfer = pmTrayIcon->addAction(ResourceIcon("cancel"), QString());
    mnuCancelTransfer->setObjectName("mnuCancelTransfer");
    mnuCancelTransfer->setEnabled(false);
    connect(mnuCancelTransfer, &QAction::triggered, this, &TTrayMenu::CancelChosen);
    pmTrayIcon->addSeparator();
    mnuAutostart = pmTrayIcon->addAction(QString());
    mnuAutostart->setObjectName("mnuAutostart");
    mnuAutostart->setCheckable(true);
    connect(mnuAutostart, &QAction::triggered, this, &TTrayMenu::AutostartChosen);
    mnuNotifyDelivered = pmTrayIcon->addAction(QString());
    mnuNotifyDelivered->setObjectName("mnuNotifyDelivered");
    mnuNotifyDelivered->setCheckable(true);
    connect(mnuNotifyDelivered, &QAction::triggered, this, &TTrayMenu::NotifyDeliveredChosen);
    // The menu reads as the language and the files stand when it opens.
    connect(pmTrayIcon, &QMenu::aboutToShow, this, [this] {
        Retranslate();
        Refresh();
    });
    pmTrayIcon->addSeparator();
    mnuExit = pmTrayIcon->addAction(ResourceIcon("exit"), QString());
    mnuExit->setObjectName("mnuExit");
    connect(mnuExit, &QAction::triggered, this, &TTrayMenu::ExitChosen);
    Retranslate();

    TrayIcon = new QSystemTrayIcon(ResourceIcon("kestrow"), this);
    TrayIcon->setObjectName("TrayIcon");
    TrayIcon->setToolTip(FTitle);
    TrayIcon->setContextMenu(pmTrayIcon);
    connect(TrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Trays that speak StatusNotifierItem (KDE Plasma, GNOME with the
        // AppIndicator extension) report a click, never a double click; a
        // click there brings a hidden window back just as a double click does.
        if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) {
            emit Activated();
        }
    });
    TrayIcon->show();
    Refresh();
}

void TTrayMenu::Retranslate() {
    // The first four are the English texts of old in English, and follow the
    // language like the rest.
    mnuConfiguration->setText(Translated("frmMain.mnuConfiguration.Caption"));
    mnuShowHide->setText(Translated("frmMain.mnuShowHide.Caption"));
    mnuAbout->setText(Translated("frmMain.mnuAbout.Caption"));
    mnuExit->setText(Translated("frmMain.mnuExit.Caption"));
    mnuSendFiles->setText(Translated("frmMain.mnuSendFiles.Caption"));
    mnuSendText->setText(Translated("frmMain.mnuSendText.Caption"));
    mnuShareLink->setText(Translated("frmMain.mnuShareLink.Caption"));
    mnuReceivePhone->setText(Translated("frmMain.mnuReceivePhone.Caption"));
    mnuReceiveNow->setText(Translated("frmMain.mnuReceiveNow.Caption"));
    mnuSendFolder->setText(Translated("frmMain.mnuSendFolder.Caption"));
    mnuCancelTransfer->setText(Translated("frmMain.mnuCancelTransfer.Caption"));
    pmSendFilesTo->setTitle(Translated("MsgEnvoyerFichiersA"));
    pmSendTextTo->setTitle(Translated("MsgEnvoyerTexteA"));
    SetTargets(FTargetNames, FTargetKeys);
    mnuAutostart->setText(Translated("frmMain.mnuAutostart.Caption"));
    mnuNotifyDelivered->setText(Translated("frmMain.mnuNotifyDelivered.Caption"));
}

void TTrayMenu::Refresh() {
    mnuAutostart->setChecked(IsAutostartOn());
    mnuNotifyDelivered->setChecked(NotifyWhenDelivered());
}

void TTrayMenu::SetTargets(const QStringList& names, const QStringList& keys) {
    FTargetNames = names;
    FTargetKeys = keys;
    const bool choose = !names.isEmpty();
    // With several computers the menus that choose take the plain entries' places.
    mnuSendFiles->setVisible(!choose);
    mnuSendText->setVisible(!choose);
    pmSendFilesTo->menuAction()->setVisible(choose);
    pmSendTextTo->menuAction()->setVisible(choose);
    for (QMenu* menu : {pmSendFilesTo, pmSendTextTo}) {
        menu->clear();
        QStringList allKeys = keys;
        QStringList allNames = names;
        allKeys << QStringLiteral("all");
        allNames << Translated("MsgTousMesOrdinateurs");
        for (qsizetype i = 0; i < allKeys.size(); ++i) {
            QAction* action = menu->addAction(allNames[i]);
            action->setObjectName("mnuTarget_" + allKeys[i]);
            const QString key = allKeys[i];
            if (menu == pmSendFilesTo) {
                connect(action, &QAction::triggered, this, [this, key] { emit SendFilesToChosen(key); });
            } else {
                connect(action, &QAction::triggered, this, [this, key] { emit SendTextToChosen(key); });
            }
        }
    }
}

void TTrayMenu::SetStatus(const QString& status) {
    TrayIcon->setToolTip(status.isEmpty() ? FTitle : FTitle + "\n" + status);
}

void TTrayMenu::SetToolTip(const QString& tip) {
    TrayIcon->setToolTip(tip);
}

void TTrayMenu::SetCancelEnabled(bool enabled) {
    mnuCancelTransfer->setEnabled(enabled);
}

bool TTrayMenu::IsVisible() const {
    return TrayIcon->isVisible();
}

void TTrayMenu::Hide() {
    TrayIcon->hide();
}

void TTrayMenu::ShowMessage(const TNotification& notice) {
    TrayIcon->showMessage(notice.Title, notice.Body,
                          notice.Warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information);
    disconnect(TrayIcon, &QSystemTrayIcon::messageClicked, nullptr, nullptr);
    if (notice.OnActed) {
        connect(TrayIcon, &QSystemTrayIcon::messageClicked, this, notice.OnActed);
    }
}

} // namespace kestrow
