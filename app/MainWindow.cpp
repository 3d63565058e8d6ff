// The window itself: its picture, buttons, keys and drops, the boxes and
// windows its buttons open, and how it hides and shows.
#include "app/MainWindow.h"

#include "app/Autostart.h"
#include "app/EngineBridge.h"
#include "app/TrayMenu.h"
#include "bundle/RenamedComputer.h"
#include "engine/LastTarget.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "services/FileVersion.h"
#include "services/InterfaceLanguage.h"
#include "services/ReceiverLock.h"
#include "services/UserRegistry.h"
#include "share/Sharing.h"
#include "ui/About102.h"
#include "ui/ConfigDialog.h"
#include "ui/Desktop.h"
#include "ui/DropTarget.h"
#include "ui/FormTranslation.h"
#include "ui/HelpWindow.h"
#include "ui/LibrariesWindow.h"
#include "ui/ProgressRing.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDragEnterEvent>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QSystemTrayIcon>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <exception>

namespace kestrow {

namespace {

constexpr int ClientSide = 260;
constexpr int ButtonSide = 26;
constexpr int IconSide = 24;
constexpr int RingSide = 140;

QString Translated(const char* key) {
    return QString::fromStdString(TranslateKey(key));
}

QIcon ResourceIcon(const char* name) {
    return QIcon(QString(":/icons/%1.svg").arg(name));
}

// The local paths of what is dragged: regular files and folders alike; none
// when anything dragged is not a local file (a web link, say).
std::vector<std::string> DraggedPaths(const QMimeData* data) {
    std::vector<std::string> paths;
    if (!data || !data->hasUrls()) {
        return paths;
    }
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile() || url.toLocalFile().isEmpty()) {
            return {};
        }
        paths.push_back(QFile::encodeName(url.toLocalFile()).toStdString());
    }
    return paths;
}

} // namespace

void TfrmMain::ShowError(QWidget* parent, const std::string& text) {
    Desktop().ShowMessage(parent, TMessageKind::mkError, QString::fromStdString(text));
}

TfrmMain::TfrmMain(std::vector<std::string> commandLinePaths, TUpdateServer updateServer, QWidget* parent,
                   TEngineOptions engineOptions)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      FCommandLinePaths(std::move(commandLinePaths)), FUpdateServer(std::move(updateServer)) {
    // The language chosen last, else the locale's: before any text is taken.
    SetWindowsLanguage(StartLanguage());
    FOneShot = !FCommandLinePaths.empty();
    FTransfers = new TEngineBridge(std::move(engineOptions), this);
    connect(FTransfers, &TEngineBridge::EngineEvent, this, &TfrmMain::OnEngineEvent);
    setObjectName("frmMain");
    setFixedSize(ClientSide, ClientSide);
    setWindowIcon(ResourceIcon("kestrow"));
    setAcceptDrops(true);
    if (const QScreen* screen = QApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }

    imgKestrow = new QLabel(this);
    imgKestrow->setObjectName("imgKestrow");
    imgKestrow->setGeometry(0, 0, ClientSide, ClientSide);
    imgKestrow->setScaledContents(true);
    imgKestrow->setAlignment(Qt::AlignCenter);
    imgKestrow->setAccessibleName(Title);

    sbConfig = MakeButton("sbConfig", "settings-vertical-filled", 8, 8);
    sbUpload = MakeButton("sbUpload", "cloud-upload", 226, 8);
    sbInfo = MakeButton("sbInfo", "cloud-filled-info", 226, 42);
    sbAbout = MakeButton("sbAbout", "button-info", 8, 226);
    sbHide = MakeButton("sbHide", "window-hide-show", 192, 226);
    sbExit = MakeButton("sbExit", "exit", 226, 226);
    connect(sbConfig, &QToolButton::clicked, this, &TfrmMain::sbConfigClick);
    connect(sbUpload, &QToolButton::clicked, this, &TfrmMain::sbUploadClick);
    connect(sbInfo, &QToolButton::clicked, this, &TfrmMain::sbInfoClick);
    connect(sbAbout, &QToolButton::clicked, this, &TfrmMain::sbAboutClick);
    connect(sbHide, &QToolButton::clicked, this, &TfrmMain::sbHideClick);
    connect(sbExit, &QToolButton::clicked, this, &TfrmMain::sbExitClick);
    // The keyboard's ways in, beside the buttons.
    const auto shortcut = [this](const char* name, const QKeySequence& keys, void (TfrmMain::*handler)()) {
        auto* action = new QAction(this);
        action->setObjectName(name);
        action->setShortcut(keys);
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, handler);
        addAction(action);
    };
    shortcut("actSendFiles", QKeySequence(Qt::CTRL | Qt::Key_O), &TfrmMain::sbUploadClick);
    shortcut("actSendFolder", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O), &TfrmMain::mnuSendFolderClick);
    shortcut("actSendText", QKeySequence(Qt::CTRL | Qt::Key_T), &TfrmMain::mnuSendTextClick);
    shortcut("actShareLink", QKeySequence(Qt::CTRL | Qt::Key_L), &TfrmMain::mnuShareLinkClick);
    shortcut("actReceivePhone", QKeySequence(Qt::CTRL | Qt::Key_P), &TfrmMain::mnuReceivePhoneClick);
    shortcut("actSettings", QKeySequence(Qt::CTRL | Qt::Key_Comma), &TfrmMain::sbConfigClick);
    shortcut("actInformation", QKeySequence(Qt::CTRL | Qt::Key_I), &TfrmMain::sbInfoClick);
    shortcut("actHelp", QKeySequence(Qt::Key_F1), &TfrmMain::HelpClick);
    shortcut("actHide", QKeySequence(Qt::Key_Escape), &TfrmMain::sbHideClick);
    shortcut("actQuit", QKeySequence(Qt::CTRL | Qt::Key_Q), &TfrmMain::sbExitClick);

    // Over the picture while a transfer runs: how far it has got, and a
    // button that stops it.
    pbTransfer = new TProgressRing(this);
    pbTransfer->setObjectName("pbTransfer");
    pbTransfer->setGeometry((ClientSide - RingSide) / 2, (ClientSide - RingSide) / 2 - 8, RingSide, RingSide);
    pbTransfer->hide();
    sbCancel = MakeButton("sbCancel", "cancel", (ClientSide - ButtonSide) / 2, (ClientSide + RingSide) / 2 - 2);
    sbCancel->setToolTip(Translated("frmMain.mnuCancelTransfer.Caption"));
    sbCancel->hide();
    connect(sbCancel, &QToolButton::clicked, this, &TfrmMain::mnuCancelTransferClick);
    // Tab goes round the window as it reads: top left, top right, the
    // middle, then the bottom row.
    QWidget* tabOrder[] = {sbConfig, sbUpload, sbInfo, sbCancel, sbAbout, sbHide, sbExit};
    for (size_t i = 1; i < std::size(tabOrder); ++i) {
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
    }
    TranslateAccessibility();

    // Over everything while files are dragged over the window.
    pnlDropTarget = new TDropTarget(this);
    pnlDropTarget->setObjectName("pnlDropTarget");
    pnlDropTarget->setGeometry(0, 0, ClientSide, ClientSide);
    pnlDropTarget->hide();

    pmAbout = new QMenu(this);
    pmAbout->setObjectName("pmAbout");
    mnuLibraries = pmAbout->addAction("Libraries...");
    mnuLibraries->setObjectName("mnuLibraries");
    connect(mnuLibraries, &QAction::triggered, this, &TfrmMain::mnuLibrariesClick);
    sbAbout->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(sbAbout, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { pmAbout->popup(sbAbout->mapToGlobal(at)); });

    // The upload button's other way out: a link for a computer without Kestrow.
    pmUpload = new QMenu(this);
    pmUpload->setObjectName("pmUpload");
    mnuShareLink = pmUpload->addAction(QIcon(":/icons/web.svg"), QString());
    mnuShareLink->setObjectName("mnuShareLink");
    connect(mnuShareLink, &QAction::triggered, this, &TfrmMain::mnuShareLinkClick);
    // And the other way: files from a phone, through a page in the bucket.
    mnuReceivePhone = pmUpload->addAction(QIcon(":/icons/download.svg"), QString());
    mnuReceivePhone->setObjectName("mnuReceivePhone");
    connect(mnuReceivePhone, &QAction::triggered, this, &TfrmMain::mnuReceivePhoneClick);
    connect(pmUpload, &QMenu::aboutToShow, this, [this] {
        mnuShareLink->setText(QString::fromStdString(TranslateKey("frmMain.mnuShareLink.Caption")));
        mnuReceivePhone->setText(QString::fromStdString(TranslateKey("frmMain.mnuReceivePhone.Caption")));
    });
    sbUpload->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(sbUpload, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { pmUpload->popup(sbUpload->mapToGlobal(at)); });

    // Beside the upload button, once several computers share the bucket:
    // where a send (and a drop) goes.
    cbTarget = new QComboBox(this);
    cbTarget->setObjectName("cbTarget");
    cbTarget->setGeometry(226 - 4 - 112, 10, 112, 24);
    cbTarget->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Its list keeps the desktop's colours for the entry under the pointer:
    // the light background of the closed box would otherwise pass to the
    // list and hide that entry's words, white on white.
    cbTarget->setStyleSheet("QComboBox { border: none; border-radius: 5px; background: rgba(255, 255, 255, 200); "
                            "padding-left: 6px; } "
                            "QComboBox QAbstractItemView { background: white; color: black; } "
                            "QComboBox QAbstractItemView::item { padding: 3px 4px; } "
                            "QComboBox QAbstractItemView::item:selected { background: palette(highlight); "
                            "color: palette(highlighted-text); }");
    // Items drawn as a list's, so that the rule above is what paints them.
    cbTarget->setItemDelegate(new QStyledItemDelegate(cbTarget));
    cbTarget->hide();
    connect(cbTarget, &QComboBox::activated, this,
            [this](int) { (void)SaveLastTarget(cbTarget->currentData().toString().toStdString(), TargetKeyNames()); });

    FTray = new TTrayMenu(this, Title);
    connect(FTray, &TTrayMenu::SendFilesToChosen, this, [this](const QString& target) {
        if (!FSettingsLoaded || !ConfigureFirst()) {
            return;
        }
        const QStringList files = Desktop().ChooseFiles(this, SendChooserTitle(target));
        std::vector<std::string> paths;
        for (const QString& file : files) {
            paths.push_back(QFile::encodeName(file).toStdString());
        }
        if (!paths.empty()) {
            SendPathsTo(std::move(paths), target, false);
        }
    });
    connect(FTray, &TTrayMenu::SendTextToChosen, this, [this](const QString& target) { SendTextTo(target); });
    connect(FTray, &TTrayMenu::ConfigureChosen, this, &TfrmMain::sbConfigClick);
    connect(FTray, &TTrayMenu::ShowHideChosen, this, &TfrmMain::sbHideClick);
    connect(FTray, &TTrayMenu::AboutChosen, this, &TfrmMain::sbAboutClick);
    connect(FTray, &TTrayMenu::SendFilesChosen, this, &TfrmMain::sbUploadClick);
    connect(FTray, &TTrayMenu::SendFolderChosen, this, &TfrmMain::mnuSendFolderClick);
    connect(FTray, &TTrayMenu::SendTextChosen, this, &TfrmMain::mnuSendTextClick);
    connect(FTray, &TTrayMenu::ShareLinkChosen, this, &TfrmMain::mnuShareLinkClick);
    connect(FTray, &TTrayMenu::ReceivePhoneChosen, this, &TfrmMain::mnuReceivePhoneClick);
    connect(FTray, &TTrayMenu::ReceiveNowChosen, this, &TfrmMain::mnuReceiveNowClick);
    connect(FTray, &TTrayMenu::CancelChosen, this, &TfrmMain::mnuCancelTransferClick);
    connect(FTray, &TTrayMenu::AutostartChosen, this, &TfrmMain::mnuAutostartClick);
    connect(FTray, &TTrayMenu::NotifyDeliveredChosen, this, &TfrmMain::mnuNotifyDeliveredClick);
    connect(FTray, &TTrayMenu::ExitChosen, this, &TfrmMain::sbExitClick);
    connect(FTray, &TTrayMenu::Activated, this, &TfrmMain::TrayIconDblClick);

    Timer = new QTimer(this);
    Timer->setObjectName("Timer");
    Timer->setInterval(1000);
    connect(Timer, &QTimer::timeout, this, &TfrmMain::TimerTimer);
    Timer->start();

    FormCreate();
}

TfrmMain::~TfrmMain() {
    // Stop the engine first: a job's end must not reach a half-destroyed window.
    delete FTransfers;
    FTransfers = nullptr;
    QThreadPool::globalInstance()->waitForDone();
}

QToolButton* TfrmMain::MakeButton(const char* name, const char* icon, int left, int top) {
    auto* button = new QToolButton(this);
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setIcon(ResourceIcon(icon));
    button->setIconSize(QSize(IconSide, IconSide));
    button->setGeometry(left, top, ButtonSide, ButtonSide);
    // Reached by Tab; a click leaves the focus where it was.
    button->setFocusPolicy(Qt::TabFocus);
    button->installEventFilter(this);
    // A light backing keeps the icons readable on the dark picture; the one
    // with the keyboard's focus turns opaque and takes a dark ring, which
    // stands out from the light backing and the picture alike.
    button->setStyleSheet("QToolButton { border: none; border-radius: 5px; background: rgba(255, 255, 255, 150); }"
                          "QToolButton:hover { background: rgba(255, 255, 255, 215); }"
                          "QToolButton:focus { border: 3px solid #101820; background: #ffffff; }"
                          "QToolButton:pressed { background: rgba(255, 255, 255, 250); }");
    return button;
}

void TfrmMain::TranslateAccessibility() {
    // Read by screen readers only: the buttons keep no caption and no hint.
    for (QToolButton* button : {sbConfig, sbUpload, sbInfo, sbAbout, sbHide, sbExit, sbCancel}) {
        const std::string base = "frmMain." + button->objectName().toStdString();
        button->setAccessibleName(QString::fromStdString(TranslateKey(base + ".AccessibleName")));
        button->setAccessibleDescription(QString::fromStdString(TranslateKey(base + ".AccessibleDescription")));
    }
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
    // Someone is at the window: what the other computer sends comes sooner.
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::MouseButtonPress) {
        Brisk();
    }
    // Enter presses the button that has the focus, as Space does.
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        auto* button = qobject_cast<QToolButton*>(watched);
        if (button && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
            button->click();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

QPixmap TfrmMain::LoadResourceBitmap(const QString& resourceName) const {
    const QImage picture(":/" + resourceName, "JPG");
    return QPixmap::fromImage(picture);
}

void TfrmMain::ShowActivePicture(bool active) {
    imgKestrow->setPixmap(active ? FBitmapActif : FBitmapInactif);
}

bool TfrmMain::ShowsBusyPicture() const {
    return !FBitmapActif.isNull() && imgKestrow->pixmap().cacheKey() == FBitmapActif.cacheKey();
}

void TfrmMain::Guarded(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& error) {
        ShowError(DialogParent(), error.what());
    }
}

QWidget* TfrmMain::DialogParent() {
    return isVisible() ? this : nullptr;
}

bool TfrmMain::IsOutOfSight() const {
    return FMinimized || isMinimized();
}

void TfrmMain::ShowNotice(const TNotification& notification) {
    // Without a notification server, the tray shows it; a click on the
    // tray's message does what the notice's action does.
    QPointer<TfrmMain> window(this);
    Desktop().Notify(notification, [window](const TNotification& notice) {
        if (window && window->FTray->IsVisible()) {
            window->FTray->ShowMessage(notice);
        }
    });
}

void TfrmMain::sbUploadClick() {
    // Not set up yet: the settings first, then the files.
    if (!FSettingsLoaded || !ConfigureFirst()) {
        return;
    }
    const QStringList chosen = Desktop().ChooseFiles(this, SendChooserTitle(ChosenTarget()));
    if (chosen.isEmpty()) {
        return;
    }
    std::vector<std::string> paths;
    paths.reserve(chosen.size());
    for (const QString& path : chosen) {
        paths.push_back(QFile::encodeName(path).toStdString());
    }
    SendPaths(std::move(paths));
}

void TfrmMain::mnuSendFolderClick() {
    // Not set up yet: the settings first, then the folder.
    if (!FSettingsLoaded || !ConfigureFirst()) {
        return;
    }
    const QString folder = Desktop().ChooseFolder(this, Translated("MsgChoisirDossierEnvoi"));
    if (folder.isEmpty()) {
        return;
    }
    SendPaths({QFile::encodeName(folder).toStdString()});
}

void TfrmMain::sbInfoClick() {
    // The bucket and the history are read off the window's thread; the box
    // opens when the answer is in. The read of this computer's manifest is
    // also a look.
    Brisk();
    const TLookMarks marks = MarkLook();
    ++FBucketReads;
    QThreadPool::globalInstance()->start([config = FConfig, window = QPointer<TfrmMain>(this), marks] {
        TWaitingFiles found;
        std::string said; // what the box says instead of what waits
        std::vector<TTransferRecord> history;
        std::vector<TShare> shares;
        bool ok = true;
        try {
            // Without settings there is no bucket to read: that is the truth to tell.
            if (config.IsConfigured()) {
                found = ReadWaitingFiles(config);
            } else {
                said = TranslateKey("MsgConfigManquante");
            }
            history = ReadTransferHistory();
            // The active shares; a listing that fails leaves the list out,
            // the rest of the box still says what it knows.
            TUtcTime serverNow{};
            std::string ignored;
            if (config.IsConfigured() && ListShares(config, shares, serverNow, ignored)) {
                std::erase_if(shares, [&](const TShare& share) { return share.ExpiresAt <= serverNow; });
            } else {
                shares.clear();
            }
        } catch (const std::exception& error) {
            said = error.what();
            ok = false;
        }
        QMetaObject::invokeMethod(qApp, [window, found, said, history, shares, ok, marks] {
            if (!window) {
                return;
            }
            --window->FBucketReads;
            if (!ok) {
                ShowError(window->DialogParent(), said);
                return;
            }
            window->ApplyLook(found.Own, marks);
            std::string text = said.empty() ? WaitingFilesText(found, window->Delivery(), UtcNow()) : said;
            if (const std::string status = window->FFailures.StatusLines(UtcNow()); !status.empty()) {
                text += "\r\n" + status;
            }
            TInformation information;
            information.Text = QString::fromStdString(text);
            information.Recent = RecentTransfers(history, UtcNow());
            for (const TShare& share : shares) {
                information.Shares.push_back(
                    {QString::fromStdString(
                         FillText(TranslateKey("MsgPartageLigne"),
                                  {share.Name, FormatByteSize(static_cast<int64_t>(share.Size)),
                                   QDateTime::fromMSecsSinceEpoch(share.ExpiresAt.time_since_epoch().count())
                                       .toLocalTime()
                                       .toString("yyyy-MM-dd HH:mm")
                                       .toStdString()})),
                     QString::fromStdString(share.Id)});
            }
            information.StopSharing = [config = window->FConfig](const QString& id, QString& error) {
                std::string words;
                const bool stopped = StopSharing(config, id.toStdString(), words);
                error = QString::fromStdString(words);
                return stopped;
            };
            if (window->FConfig.IsConfigured()) {
                information.ReceiveNow = [window] {
                    if (window) {
                        window->mnuReceiveNowClick();
                    }
                };
                information.ManageDevices = [window] {
                    if (window) {
                        window->ManageDevices();
                    }
                };
            }
            Desktop().ShowInformation(window->DialogParent(), information);
        });
    });
}

void TfrmMain::sbConfigClick() {
    Brisk();
    // Opened on the settings as read, never on an empty record over them.
    if (!FSettingsLoaded) {
        return;
    }
    Guarded([this] {
        const std::string oldName = ThisComputerName();
        // The dialog saves them, off the window's thread, before it closes.
        if (ShowStorageConfigDialog(FConfig, DialogParent())) {
            FSettingsStamp = StampOfSettings();
            if (SanitizeKeyName(ThisComputerName()) != SanitizeKeyName(oldName)) {
                LeaveOldNameThenRegister(oldName);
            } else {
                RegisterAndReport();
            }
        }
    });
    // The dialog may have switched the language.
    TranslateAccessibility();
}

void TfrmMain::LeaveOldNameThenRegister(const std::string& oldName) {
    // What waited under the old name is no longer this computer's to follow.
    FDelivery.Forget();
    UpdateTrayToolTip();
    ++FBucketReads;
    QThreadPool::globalInstance()->start([config = FConfig, window = QPointer<TfrmMain>(this), oldName] {
        const TOldNameCleanup cleanup = LeaveOldComputerName(config, oldName);
        QMetaObject::invokeMethod(qApp, [window, cleanup, oldName] {
            if (!window) {
                return;
            }
            --window->FBucketReads;
            if (const std::string text = OldNameCleanupText(cleanup, oldName); !text.empty()) {
                TNotification notice;
                notice.Title = Translated("MsgOrdinateurRenomme");
                notice.Body = QString::fromStdString(text);
                notice.Warning = !cleanup.Done;
                window->ShowNotice(notice);
            }
            // Registered once the old name's entry is gone, so that it takes no place.
            window->RegisterAndReport();
        });
    });
}

void TfrmMain::HelpClick() {
    Guarded([this] { ShowHelpWindow(DialogParent()); });
}

void TfrmMain::mnuAutostartClick(bool on) {
    std::string error;
    if (!SetAutostart(on, RunningProgramPath(), error)) {
        ShowError(DialogParent(),
                  FillText(TranslateKey("MsgEcritureImpossible"), {AutostartEntryPath().string(), error}));
    }
    FTray->Refresh();
}

void TfrmMain::mnuNotifyDeliveredClick(bool on) {
    if (!SetNotifyWhenDelivered(on)) {
        ShowError(DialogParent(),
                  FillText(TranslateKey("MsgEcritureImpossible"), {UserRegistryPath().string(), std::string()}));
    }
    FTray->Refresh();
}

void TfrmMain::ShowFromTray() {
    showNormal();
    raise();
    activateWindow();
    FMinimized = false;
}

void TfrmMain::sbHideClick() {
    if (FMinimized) {
        ShowFromTray();
        return;
    }
    if (TrayAvailable()) {
        hide();
    } else {
        showMinimized();
    }
    FMinimized = true;
}

void TfrmMain::TrayIconDblClick() {
    if (FMinimized) {
        ShowFromTray();
    }
}

void TfrmMain::sbAboutClick() {
    Guarded([this] { ShowAboutBox(FUpdateServer, DialogParent()); });
}

void TfrmMain::mnuLibrariesClick() {
    Guarded([this] { ShowLibrariesWindow(DialogParent()); });
}

void TfrmMain::sbExitClick() {
    close();
}

bool TfrmMain::TrayAvailable() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    Timer->stop();
    FTray->Hide();
    event->accept();
    emit FormClosed();
}

void TfrmMain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    Brisk();
}

void TfrmMain::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        Brisk();
    }
    // Minimised for want of a tray and restored from the task bar: the next
    // hide command hides again instead of restoring.
    if (event->type() == QEvent::WindowStateChange && FMinimized && isVisible() && !isMinimized()) {
        FMinimized = false;
    }
}

void TfrmMain::dragEnterEvent(QDragEnterEvent* event) {
    if (DraggedPaths(event->mimeData()).empty()) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    pnlDropTarget->SetText(Translated("MsgDeposerPourEnvoyer"));
    pnlDropTarget->show();
    pnlDropTarget->raise();
}

void TfrmMain::dragMoveEvent(QDragMoveEvent* event) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void TfrmMain::dragLeaveEvent(QDragLeaveEvent* event) {
    pnlDropTarget->hide();
    event->accept();
}

void TfrmMain::dropEvent(QDropEvent* event) {
    pnlDropTarget->hide();
    std::vector<std::string> paths = DraggedPaths(event->mimeData());
    if (paths.empty()) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    if (!FConfig.IsConfigured()) {
        // The settings' dialog opens once the drop is over, not inside it.
        QTimer::singleShot(0, this, [this, paths] { SendPaths(paths); });
        return;
    }
    SendPaths(std::move(paths));
}

} // namespace kestrow
