#include "app/MainWindow.h"

#include "app/Autostart.h"
#include "app/EngineBridge.h"
#include "bundle/BundleObjects.h"
#include "bundle/Manifest.h"
#include "bundle/ManifestSeal.h"
#include "bundle/StaleFiles.h"
#include "common/FileNames.h"
#include "engine/TransferHistory.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "services/DonationPrompt.h"
#include "services/FileVersion.h"
#include "services/ReceiverLock.h"
#include "services/ShellKnownPath.h"
#include "services/UserRegistry.h"
#include "storage/StorageClient.h"
#include "ui/About102.h"
#include "ui/ConfigDialog.h"
#include "ui/Desktop.h"
#include "ui/DevicesListWindow.h"
#include "ui/DonationPromptWindow.h"
#include "ui/DropTarget.h"
#include "ui/HelpWindow.h"
#include "ui/LibrariesWindow.h"
#include "ui/ProgressRing.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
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
#include <QSystemTrayIcon>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <exception>
#include <filesystem>

namespace kestrow {

namespace {

constexpr int ClientSide = 260;
constexpr int ButtonSide = 26;
constexpr int IconSide = 24;
constexpr int ReceiveEveryTicks = 30;
constexpr int PurgeEveryTicks = 300;
constexpr int MaxListedFiles = 20;
constexpr int RingSide = 140;
constexpr int MaxNoticeNames = 5;
const char* const ApplicationTitle = "Kestrow File transfert";
// In the program's own key of the per-user store, beside its launch count.
const char* const NotifyDeliveredValue = "NotifyWhenDelivered";

QString Translated(const char* key) {
    return QString::fromStdString(TranslateKey(key));
}

QIcon ResourceIcon(const char* name) {
    return QIcon(QString(":/icons/%1.svg").arg(name));
}

// Adds a heading and one line per listed file of the manifest text.
void AppendManifestLines(const std::string& text, const std::string& heading, std::vector<std::string>& lines) {
    lines.push_back(heading);
    const TManifestView manifest = ReadManifest(text);
    if (!manifest.HasFileList) {
        return;
    }
    for (size_t i = 0; i < manifest.FileCount; ++i) {
        if (i == MaxListedFiles) {
            lines.emplace_back("...");
            break;
        }
        if (i == manifest.Paths.size()) {
            lines.push_back(TranslateKey("MsgManifesteIllisible"));
            break;
        }
        lines.push_back("- " + FileNamePart(manifest.Paths[i]));
    }
}

void ShowError(QWidget* parent, const std::string& text) {
    Desktop().ShowMessage(parent, TMessageKind::mkError, QString::fromStdString(text));
}

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        if (!text.empty()) {
            text += "\r\n";
        }
        text += line;
    }
    return text;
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

// The notice of a receipt: "3 files received from LAPTOP (12.4 MB)", the
// names received beneath.
TNotification ReceiptNotice(const TJobReport& report, const std::string& folder) {
    TNotification notice;
    const std::string size = FormatByteSize(report.Items.Bytes);
    notice.Title = QString::fromStdString(
        report.Items.Files == 1 ? FillText(TranslateKey("MsgFichierRecu"), {report.PeerKeyName, size})
                                : FillText(TranslateKey("MsgFichiersRecus"),
                                           {std::to_string(report.Items.Files), report.PeerKeyName, size}));
    QStringList names;
    QStringList items;
    for (const std::string& name : report.Items.TopLevel) {
        if (names.size() < MaxNoticeNames) {
            names << QString::fromStdString(name);
        } else if (names.size() == MaxNoticeNames) {
            names << QStringLiteral("…");
        }
        items << QString::fromStdString((std::filesystem::path(folder) / name).string());
    }
    notice.Body = names.join(QStringLiteral(", "));
    if (report.Items.Replaced > 0) {
        notice.Body += "\n" + QString::fromStdString(FillText(TranslateKey("MsgFichiersRemplaces"),
                                                              {std::to_string(report.Items.Replaced)}));
    }
    if (!items.isEmpty()) {
        notice.ActionLabel = Translated("MsgOuvrirDossier");
        notice.OnActed = [items] { Desktop().ShowItems(items); };
    }
    return notice;
}

TNotification FailureNotice(const char* titleKey, const std::string& text) {
    TNotification notice;
    notice.Title = Translated(titleKey);
    notice.Body = QString::fromStdString(text);
    notice.Warning = true;
    return notice;
}

std::string FailureLine(const char* key, TUtcTime at, const std::string& text, TUtcTime now) {
    return FillText(TranslateKey(key), {LocalClockText(at, now), text});
}

} // namespace

std::vector<TInformation::TRecentTransfer> RecentTransfers(const std::vector<TTransferRecord>& history, TUtcTime now) {
    std::vector<TInformation::TRecentTransfer> recent;
    for (auto record = history.rbegin(); record != history.rend(); ++record) {
        TInformation::TRecentTransfer line;
        line.Line =
            QString::fromStdString(LocalClockText(record->At, now) + " \xC2\xB7 " + TransferRecordText(*record));
        if (record->Direction == TTransferRecord::TDirection::tdReceived && record->Outcome == TJobOutcome::joDone &&
            !record->Folder.empty()) {
            for (const std::string& name : record->Names) {
                line.Items << QFile::decodeName(
                    QByteArray::fromStdString((std::filesystem::path(record->Folder) / name).string()));
            }
        }
        recent.push_back(std::move(line));
    }
    return recent;
}

TWaitingFiles ReadWaitingFiles(const TStorageConfig& config) {
    const std::string thisKey = ThisComputerKeyName();
    const std::string peerKey = PeerComputerKeyName(config);
    TWaitingFiles found;
    std::vector<std::string> lines;
    bool anyRead = false;
    std::vector<std::string> failures;
    // Only a missing manifest means that nothing waits; a bucket that could
    // not be read is said in the user's words.
    const auto list = [&](const std::string& key, const std::string& heading) {
        // Sealed manifests are read with this computer's key.
        const TManifestRead read = ReadBundleManifest(config, key);
        const TTextReadOutcome outcome = read.Outcome;
        const std::string& text = read.Opened.Json;
        const std::string& error = read.ErrorText;
        switch (outcome) {
        case TTextReadOutcome::trRead:
            // A bundle in the clear where only sealed ones are taken shows
            // no name or time: the provider may have written them.
            if (read.Opened.Seal == TManifestSeal::msNotSealed) {
                lines.push_back(heading);
            } else {
                AppendManifestLines(text, heading, lines);
            }
            if (const std::string note = SealedManifestNote(read.Opened.Seal); !note.empty()) {
                lines.push_back(note);
            }
            anyRead = true;
            break;
        case TTextReadOutcome::trNotText:
            lines.push_back(heading);
            lines.push_back(TranslateKey("MsgManifesteIllisible"));
            anyRead = true;
            break;
        case TTextReadOutcome::trFailed:
            if (std::find(failures.begin(), failures.end(), error) == failures.end()) {
                failures.push_back(error);
            }
            break;
        case TTextReadOutcome::trMissing:
            break;
        }
        return std::make_pair(outcome, text);
    };
    const auto [own, ownText] = list(thisKey, TranslateKey("MsgEnvoyeDe") + " " + thisKey + " :");
    // Gone from the bucket only once its archive is gone too.
    found.Own = own == TTextReadOutcome::trMissing ? LookAtOwnBundle(config) : OwnBundleLookOf(own, ownText);
    if (!peerKey.empty()) {
        (void)list(peerKey, TranslateKey("MsgRecuDe") + " " + peerKey + " :");
    }
    for (const std::string& failure : failures) {
        lines.push_back(FillText(TranslateKey("MsgBucketIllisible"), {failure}));
    }
    found.Text = anyRead || !failures.empty() ? JoinLines(lines) : TranslateKey("MsgAucunFichierKestrow");
    return found;
}

bool NotifyWhenDelivered() {
    return ReadUserValue(LaunchCountKey(), NotifyDeliveredValue) != "0";
}

TfrmMain::TfrmMain(std::vector<std::string> commandLinePaths, TUpdateServer updateServer, QWidget* parent,
                   TEngineOptions engineOptions)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      FCommandLinePaths(std::move(commandLinePaths)), FUpdateServer(std::move(updateServer)) {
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
    imgKestrow->setAccessibleName(ApplicationTitle);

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

    pmTrayIcon = new QMenu(this);
    pmTrayIcon->setObjectName("pmTrayIcon");
    connect(pmTrayIcon->addAction(ResourceIcon("settings-vertical-filled"), "Configuration ..."), &QAction::triggered,
            this, &TfrmMain::sbConfigClick);
    connect(pmTrayIcon->addAction(ResourceIcon("window-hide-show"), "Show / Hide"), &QAction::triggered, this,
            &TfrmMain::sbHideClick);
    connect(pmTrayIcon->addAction(ResourceIcon("button-info"), "About ..."), &QAction::triggered, this,
            &TfrmMain::sbAboutClick);
    mnuSendFolder = pmTrayIcon->addAction(ResourceIcon("folder"), Translated("frmMain.mnuSendFolder.Caption"));
    mnuSendFolder->setObjectName("mnuSendFolder");
    connect(mnuSendFolder, &QAction::triggered, this, &TfrmMain::mnuSendFolderClick);
    mnuCancelTransfer = pmTrayIcon->addAction(ResourceIcon("cancel"), Translated("frmMain.mnuCancelTransfer.Caption"));
    mnuCancelTransfer->setObjectName("mnuCancelTransfer");
    mnuCancelTransfer->setEnabled(false);
    connect(mnuCancelTransfer, &QAction::triggered, this, &TfrmMain::mnuCancelTransferClick);
    pmTrayIcon->addSeparator();
    mnuAutostart = pmTrayIcon->addAction(Translated("frmMain.mnuAutostart.Caption"));
    mnuAutostart->setObjectName("mnuAutostart");
    mnuAutostart->setCheckable(true);
    connect(mnuAutostart, &QAction::triggered, this, &TfrmMain::mnuAutostartClick);
    mnuNotifyDelivered = pmTrayIcon->addAction(Translated("frmMain.mnuNotifyDelivered.Caption"));
    mnuNotifyDelivered->setObjectName("mnuNotifyDelivered");
    mnuNotifyDelivered->setCheckable(true);
    connect(mnuNotifyDelivered, &QAction::triggered, this, &TfrmMain::mnuNotifyDeliveredClick);
    // The menu reads as the language and the files stand when it opens.
    connect(pmTrayIcon, &QMenu::aboutToShow, this, [this] {
        mnuSendFolder->setText(Translated("frmMain.mnuSendFolder.Caption"));
        mnuCancelTransfer->setText(Translated("frmMain.mnuCancelTransfer.Caption"));
        mnuAutostart->setText(Translated("frmMain.mnuAutostart.Caption"));
        mnuAutostart->setChecked(IsAutostartOn());
        mnuNotifyDelivered->setText(Translated("frmMain.mnuNotifyDelivered.Caption"));
        mnuNotifyDelivered->setChecked(NotifyWhenDelivered());
    });
    pmTrayIcon->addSeparator();
    connect(pmTrayIcon->addAction(ResourceIcon("exit"), "Exit"), &QAction::triggered, this, &TfrmMain::sbExitClick);
    TrayIcon = new QSystemTrayIcon(ResourceIcon("kestrow"), this);
    TrayIcon->setObjectName("TrayIcon");
    TrayIcon->setToolTip(ApplicationTitle);
    TrayIcon->setContextMenu(pmTrayIcon);
    connect(TrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Trays that speak StatusNotifierItem (KDE Plasma, GNOME with the
        // AppIndicator extension) report a click, never a double click; a
        // click there brings a hidden window back just as a double click does.
        if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) {
            TrayIconDblClick();
        }
    });
    TrayIcon->show();
    mnuAutostart->setChecked(IsAutostartOn());
    mnuNotifyDelivered->setChecked(NotifyWhenDelivered());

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
    // with the keyboard's focus is ringed.
    button->setStyleSheet("QToolButton { border: none; border-radius: 5px; background: rgba(255, 255, 255, 150); }"
                          "QToolButton:hover { background: rgba(255, 255, 255, 215); }"
                          "QToolButton:focus { border: 2px solid palette(highlight); }"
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

// Each step on its own: an error is shown and creation goes on, so that the
// window opens and a command-line start still reaches its first tick.
void TfrmMain::FormCreate() {
    FMinimized = false;
    FBitmapInactif = LoadResourceBitmap("KESTROWBLUE");
    FBitmapActif = LoadResourceBitmap("KESTROWORANGE");
    ShowActivePicture(false);
    Guarded([this] { FConfig = LoadStorageConfig(); });
    // What a killed run left behind: an archive being sent or received, and
    // received files not yet in place.
    SweepStaleTransferFiles(GetKnownFolderPath(FOLDERID_Downloads));
    if (FConfig.IsConfigured()) {
        // A computer started without a network (a laptop at login) is told
        // in a notice, and tries again at the following polls.
        RegisterInBackground();
        // What a killed or failed run left in the bucket goes, and a bundle
        // whose manifest a clean-up took unfetched is offered again.
        FTransfers->Engine().QueueTend(FConfig);
        StartLook();
    }
    FPremierPassage = true;
    setWindowTitle(ApplicationTitle);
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

void TfrmMain::RegisterAndReport() {
    FTransfers->Engine().QueueRegister(FConfig, FTransfers->OnWindowThread([this](const TDeviceList& devices) {
        return ChooseDeviceToRemove(devices, DialogParent());
    }));
}

void TfrmMain::RegisterInBackground() {
    FChooserShown = false;
    FBackgroundRegistration =
        FTransfers->Engine().QueueRegister(FConfig, FTransfers->OnWindowThread([this](const TDeviceList& devices) {
            FChooserShown = true;
            return ChooseDeviceToRemove(devices, DialogParent());
        }));
}

TTransferEngine& TfrmMain::Transfers() {
    return FTransfers->Engine();
}

void TfrmMain::WaitForTransfers() {
    do {
        FTransfers->WaitUntilIdle();
        while (FBucketReads > 0) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        }
    } while (!FTransfers->Engine().IsIdle());
}

void TfrmMain::TimerTimer() {
    if (FPremierPassage) {
        FPremierPassage = false;
        if (!FCommandLinePaths.empty()) {
            SendCommandLinePaths();
            if (FOneShot) {
                return;
            }
        } else {
            // A first start: the settings, with a word of welcome, before anything else.
            (void)ConfigureFirst();
            Guarded([this] {
                ShowDonationPromptIfDue(CurrentLanguage() == TLanguage::lgFrench ? "FR" : "EN", DialogParent());
            });
        }
    }
    if (++FCompteurNouveauxFichiers >= ReceiveEveryTicks) {
        FCompteurNouveauxFichiers = 0;
        if (FRegisterAgain && FBackgroundRegistration == 0) {
            FRegisterAgain = false;
            RegisterInBackground();
        }
        // Looked up at every poll: the user may change it while we run.
        const std::string receiveFolder = GetKnownFolderPath(FOLDERID_Downloads);
        if (!receiveFolder.empty() && HoldsTheReceiverLock()) {
            if (const uint64_t job = FTransfers->Engine().QueueReceive(FConfig, receiveFolder)) {
                FReceiveFolders[job] = receiveFolder;
            }
        }
        StartLook();
    }
    if (++FCompteurExpiration >= PurgeEveryTicks) {
        FCompteurExpiration = 0;
        FTransfers->Engine().QueuePurge(FConfig);
    }
}

// A one-shot start: send, report a failure, end. The window shows the send's
// progress meanwhile, and the program also ends when the send failed, after
// showing why: a window left open with its timer stopped would serve no purpose.
// A start asked for the window before the first tick sends as the upload
// button does and stays.
void TfrmMain::SendCommandLinePaths() {
    if (!FOneShot) {
        SendPaths(FCommandLinePaths);
        return;
    }
    Timer->stop();
    // Not set up yet: the settings first; declined, nothing is sent.
    if (!ConfigureFirst()) {
        Desktop().ShowMessage(DialogParent(), TMessageKind::mkError, Translated("MsgConfigManquante"));
        // Unless another start asked for the window while the box was up.
        if (FOneShot) {
            close();
        }
        return;
    }
    FCloseAfterSends.insert(FTransfers->Engine().QueueSend(FConfig, FCommandLinePaths));
}

void TfrmMain::SendPaths(std::vector<std::string> paths) {
    // Not set up yet: the settings first, then the send.
    if (!ConfigureFirst()) {
        return;
    }
    const uint64_t job = FTransfers->Engine().QueueSend(FConfig, std::move(paths));
    if (FOneShot) {
        FCloseAfterSends.insert(job);
    }
}

void TfrmMain::TakeHandedOverPaths(const std::vector<std::string>& paths) {
    if (!paths.empty()) {
        SendPaths(paths);
        return;
    }
    if (FOneShot) {
        // Asked for the window: this start no longer ends after its sends.
        FOneShot = false;
        FCloseAfterSends.clear();
        Timer->start();
    }
    ShowFromTray();
    // A box or dialog that waits for an answer stays above the window.
    if (QWidget* modal = QApplication::activeModalWidget()) {
        modal->raise();
        modal->activateWindow();
    }
}

void TfrmMain::sbUploadClick() {
    // Not set up yet: the settings first, then the files.
    if (!ConfigureFirst()) {
        return;
    }
    const QStringList chosen = Desktop().ChooseFiles(this);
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

void TfrmMain::mnuCancelTransferClick() {
    // The job the user sees, and no other: the one shown may have ended
    // and the next begun before the click was handled.
    if (FTransferShown && FShownEvent.JobId != 0) {
        (void)FTransfers->Engine().Cancel(FShownEvent.JobId);
    }
}

void TfrmMain::mnuAutostartClick(bool on) {
    std::string error;
    if (!SetAutostart(on, RunningProgramPath(), error)) {
        ShowError(DialogParent(),
                  FillText(TranslateKey("MsgEcritureImpossible"), {AutostartEntryPath().string(), error}));
    }
    mnuAutostart->setChecked(IsAutostartOn());
}

void TfrmMain::mnuNotifyDeliveredClick(bool on) {
    if (!UpdateUserValue(LaunchCountKey(), NotifyDeliveredValue, [on](const auto&) { return on ? "1" : "0"; })) {
        ShowError(DialogParent(),
                  FillText(TranslateKey("MsgEcritureImpossible"), {UserRegistryPath().string(), std::string()}));
    }
    mnuNotifyDelivered->setChecked(NotifyWhenDelivered());
}

void TfrmMain::OnEngineEvent(const TEngineEvent& event) {
    switch (event.Type) {
    case TEngineEvent::TType::etQueued:
        // The ring goes on showing the job that runs, with the count of the
        // sends that now wait behind it.
        if (FTransferShown) {
            TEngineEvent shown = FShownEvent;
            shown.SendsWaiting = event.SendsWaiting;
            ShowTransfer(shown);
        }
        break;
    case TEngineEvent::TType::etStarted:
        FProgress.Reset();
        if (event.Kind == TJobKind::jkSend) {
            FRunningSend = event.JobId;
            ShowActivePicture(true);
            ShowTransfer(event);
        } else if (event.Kind == TJobKind::jkPurge || event.Kind == TJobKind::jkTend) {
            FPurgeRunning = true;
        }
        break;
    case TEngineEvent::TType::etProgress:
        // A poll shows itself only once it has found something to fetch.
        if (event.Kind == TJobKind::jkSend ||
            (event.Kind == TJobKind::jkReceive && event.Progress.Phase != TJobPhase::jpQueued)) {
            ShowTransfer(event);
        }
        break;
    case TEngineEvent::TType::etFinished:
        if (event.Kind == TJobKind::jkSend) {
            ShowActivePicture(false);
        }
        HideTransfer();
        OnJobFinished(event);
        break;
    }
}

void TfrmMain::ShowTransfer(const TEngineEvent& event) {
    const TJobProgress& progress = event.Progress;
    FProgress.Add(progress);
    const QString waiting =
        event.SendsWaiting > 0
            ? QString::fromStdString(FillText(TranslateKey("MsgEnvoisEnAttente"), {std::to_string(event.SendsWaiting)}))
            : QString();
    // The ring and the tooltip read the same numbers.
    pbTransfer->SetProgress(ProgressPercent(progress), QString::fromStdString(PhaseName(progress.Phase)),
                            QString::fromStdString(FProgress.RateLine()), waiting);
    QString tip = QString::fromStdString(FProgress.Line());
    if (!waiting.isEmpty()) {
        tip += "\n" + waiting;
    }
    TrayIcon->setToolTip(tip);
    FShownEvent = event;
    if (!FTransferShown) {
        FTransferShown = true;
        pbTransfer->show();
        pbTransfer->raise();
        sbCancel->show();
        sbCancel->raise();
        mnuCancelTransfer->setEnabled(true);
    }
}

void TfrmMain::HideTransfer() {
    FTransferShown = false;
    FShownEvent = TEngineEvent();
    pbTransfer->hide();
    sbCancel->hide();
    mnuCancelTransfer->setEnabled(false);
    UpdateTrayToolTip();
}

void TfrmMain::UpdateTrayToolTip() {
    if (FTransferShown) {
        return;
    }
    const std::string status = DeliveryStatusLine(FDelivery.Status(), UtcNow());
    TrayIcon->setToolTip(status.empty() ? QString(ApplicationTitle)
                                        : QString(ApplicationTitle) + "\n" + QString::fromStdString(status));
}

void TfrmMain::OnJobFinished(const TEngineEvent& event) {
    switch (event.Kind) {
    case TJobKind::jkSend:
        OnSendFinished(event);
        break;
    case TJobKind::jkRegister:
        OnRegisterFinished(event);
        break;
    case TJobKind::jkReceive:
        OnReceiveFinished(event);
        break;
    case TJobKind::jkPurge:
    case TJobKind::jkTend:
        FPurgeRunning = false;
        ++FPurgesEnded;
        break;
    }
}

void TfrmMain::OnSendFinished(const TEngineEvent& event) {
    const TJobReport& report = event.Report;
    const bool failed = report.Outcome == TJobOutcome::joFailed || report.Outcome == TJobOutcome::joRefused;
    // A send cancelled while it waited never touched the bucket.
    if (event.JobId == FRunningSend) {
        FRunningSend = 0;
        ++FSendsEnded;
        // The send replaced (or removed) what waited: look again.
        FDelivery.Forget();
        UpdateTrayToolTip();
        StartLook();
    }
    if (FCloseAfterSends.erase(event.JobId) > 0) {
        if (failed && !report.ErrorText.empty()) {
            ShowError(DialogParent(), report.ErrorText);
        }
        if (FOneShot && FCloseAfterSends.empty()) {
            close();
        }
        return;
    }
    if (report.Outcome == TJobOutcome::joDone) {
        FSendFailure.reset();
    } else if (failed && !report.ErrorText.empty()) {
        FSendFailure = TToldFailure{UtcNow(), report.ErrorText};
        // Nobody watches a hidden window: a box would wait unseen.
        if (IsOutOfSight()) {
            ShowNotice(FailureNotice("MsgEnvoiEchoue", report.ErrorText));
        } else {
            ShowError(this, report.ErrorText);
        }
    }
}

void TfrmMain::OnReceiveFinished(const TEngineEvent& event) {
    const TJobReport& report = event.Report;
    const auto folder = FReceiveFolders.find(event.JobId);
    const std::string receiveFolder = folder == FReceiveFolders.end() ? std::string() : folder->second;
    if (folder != FReceiveFolders.end()) {
        FReceiveFolders.erase(folder);
    }
    const bool failed = report.Outcome == TJobOutcome::joFailed || report.Outcome == TJobOutcome::joRefused;
    if (report.NothingWaits) {
        FReceiveFailure.reset(); // the bucket answered again: the failure is over
    } else if (report.Outcome == TJobOutcome::joDone) {
        FReceiveFailure.reset();
        ShowNotice(ReceiptNotice(report, receiveFolder));
        if (!report.CleanUpError.empty()) {
            FReceiveFailure = TToldFailure{UtcNow(), report.CleanUpError};
            ShowNotice(FailureNotice("MsgNettoyageTitre", report.CleanUpError));
        }
    } else if (failed && !report.ErrorText.empty() && !report.AlreadyReported) {
        // Told once per bundle and failure, without a box: a box would wait
        // for a click that an unattended computer never gets. A computer
        // without network was told so by its registration already.
        FReceiveFailure = TToldFailure{UtcNow(), report.ErrorText};
        if (!FRegistrationFailure || FRegistrationFailure->Text != report.ErrorText) {
            ShowNotice(FailureNotice("MsgReceptionEchouee", report.ErrorText));
        }
    }
}

void TfrmMain::OnRegisterFinished(const TEngineEvent& event) {
    const TJobReport& report = event.Report;
    const bool failed = report.Outcome == TJobOutcome::joFailed || report.Outcome == TJobOutcome::joRefused;
    if (event.JobId != FBackgroundRegistration) {
        // After the settings dialog: the user is there to read a box.
        if (failed && !report.ErrorText.empty()) {
            ShowError(DialogParent(), report.ErrorText);
        } else if (!failed) {
            FRegisterAgain = false;
            FRegistrationFailure.reset();
        }
        return;
    }
    FBackgroundRegistration = 0;
    if (!failed) {
        FRegistrationFailure.reset();
        return;
    }
    // Asked again at the following polls, unless the user was asked which
    // device to give up and declined: asking every 30 seconds would nag.
    FRegisterAgain = !FChooserShown;
    if (report.ErrorText.empty() || (FRegistrationFailure && FRegistrationFailure->Text == report.ErrorText)) {
        return;
    }
    FRegistrationFailure = TToldFailure{UtcNow(), report.ErrorText};
    TNotification notice = FailureNotice("MsgEnregistrementEchoue", report.ErrorText);
    if (FRegisterAgain) {
        notice.Body += "\n" + Translated("MsgNouvelEssai");
    }
    ShowNotice(notice);
}

bool TfrmMain::HoldsTheReceiverLock() {
    if (FReceiverLock) {
        return true;
    }
    TReceiverLockHolder holder;
    try {
        FReceiverLock = TReceiverLock::TryTake("kestrow", holder);
    } catch (const std::exception& error) {
        holder.Program = error.what();
    }
    if (FReceiverLock) {
        FToldReceiver.clear();
        return true;
    }
    // Told once per holder: the window keeps sending, and takes over the
    // polls as soon as the other receiver stops.
    const std::string who = holder.Program + " " + std::to_string(holder.Pid);
    if (who != FToldReceiver) {
        FToldReceiver = who;
        TNotification notice;
        notice.Title = Translated("MsgReceptionParAutre");
        notice.Body = QString::fromStdString(
            FillText(TranslateKey("MsgReceptionParAutreDetail"), {holder.Program, std::to_string(holder.Pid)}));
        ShowNotice(notice);
    }
    return false;
}

void TfrmMain::ShowNotice(const TNotification& notification) {
    // Without a notification server, the tray shows it; a click on the
    // tray's message does what the notice's action does.
    QPointer<TfrmMain> window(this);
    Desktop().Notify(notification, [window](const TNotification& notice) {
        if (!window || !window->TrayIcon->isVisible()) {
            return;
        }
        window->TrayIcon->showMessage(notice.Title, notice.Body,
                                      notice.Warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information);
        QObject::disconnect(window->TrayIcon, &QSystemTrayIcon::messageClicked, nullptr, nullptr);
        if (notice.OnActed) {
            QObject::connect(window->TrayIcon, &QSystemTrayIcon::messageClicked, window.data(), notice.OnActed);
        }
    });
}

TfrmMain::TLookMarks TfrmMain::MarkLook() {
    return TLookMarks{++FLookSequence, FSendsEnded, FPurgesEnded};
}

void TfrmMain::StartLook() {
    // While a send of ours runs, the bucket holds no answer worth having; a
    // one-shot start talks to the bucket for its send alone.
    if (!FConfig.IsConfigured() || FRunningSend != 0 || FOneShot) {
        return;
    }
    const TLookMarks marks = MarkLook();
    ++FBucketReads;
    QThreadPool::globalInstance()->start([config = FConfig, window = QPointer<TfrmMain>(this), marks] {
        const TOwnBundleLook look = LookAtOwnBundle(config);
        QMetaObject::invokeMethod(qApp, [window, look, marks] {
            if (window) {
                --window->FBucketReads;
                window->ApplyLook(look, marks);
            }
        });
    });
}

void TfrmMain::ApplyLook(const TOwnBundleLook& look, const TLookMarks& marks) {
    // An older look that answered late, or one that a send of ours overlapped
    // (it removes the bundle it replaces), tells nothing.
    if (marks.Sequence <= FLookApplied || FRunningSend != 0 || marks.SendsEnded != FSendsEnded) {
        return;
    }
    FLookApplied = marks.Sequence;
    const bool purgeMayHaveRun = FPurgeRunning || FPurgesEndedAtLastFound != FPurgesEnded;
    if (look.Found == TOwnBundleLook::TFound::fnPresent) {
        FPurgesEndedAtLastFound = marks.PurgesEnded;
    }
    const TUtcTime now = UtcNow();
    if (FDelivery.Observe(look, now, purgeMayHaveRun) && NotifyWhenDelivered()) {
        TNotification notice;
        notice.Title = Translated("MsgLivre");
        notice.Body = QString::fromStdString(DeliveryStatusLine(FDelivery.Status(), now));
        ShowNotice(notice);
    }
    UpdateTrayToolTip();
}

std::string TfrmMain::StatusLines() const {
    const TUtcTime now = UtcNow();
    std::vector<std::string> lines;
    if (const std::string delivery = DeliveryStatusLine(FDelivery.Status(), now); !delivery.empty()) {
        lines.push_back(delivery);
    }
    if (FSendFailure) {
        lines.push_back(FailureLine("MsgEnvoiEchoueA", FSendFailure->At, FSendFailure->Text, now));
    }
    if (FReceiveFailure) {
        lines.push_back(FailureLine("MsgReceptionEchoueeA", FReceiveFailure->At, FReceiveFailure->Text, now));
    }
    if (FRegistrationFailure) {
        lines.push_back(
            FailureLine("MsgEnregistrementEchoueA", FRegistrationFailure->At, FRegistrationFailure->Text, now));
    }
    return JoinLines(lines);
}

void TfrmMain::sbInfoClick() {
    // The bucket and the history are read off the window's thread; the box
    // opens when the answer is in. The read of this computer's manifest is
    // also a look.
    const TLookMarks marks = MarkLook();
    ++FBucketReads;
    QThreadPool::globalInstance()->start([config = FConfig, window = QPointer<TfrmMain>(this), marks] {
        TWaitingFiles found;
        std::vector<TTransferRecord> history;
        bool ok = true;
        try {
            // Without settings there is no bucket to read: that is the truth to tell.
            if (config.IsConfigured()) {
                found = ReadWaitingFiles(config);
            } else {
                found.Text = TranslateKey("MsgConfigManquante");
            }
            history = ReadTransferHistory();
        } catch (const std::exception& error) {
            found.Text = error.what();
            ok = false;
        }
        QMetaObject::invokeMethod(qApp, [window, found, history, ok, marks] {
            if (!window) {
                return;
            }
            --window->FBucketReads;
            if (!ok) {
                ShowError(window->DialogParent(), found.Text);
                return;
            }
            window->ApplyLook(found.Own, marks);
            std::string text = found.Text;
            if (const std::string status = window->StatusLines(); !status.empty()) {
                text += "\r\n" + status;
            }
            TInformation information;
            information.Text = QString::fromStdString(text);
            information.Recent = RecentTransfers(history, UtcNow());
            Desktop().ShowInformation(window->DialogParent(), information);
        });
    });
}

void TfrmMain::sbConfigClick() {
    Guarded([this] {
        if (ShowStorageConfigDialog(FConfig, DialogParent())) {
            SaveStorageConfig(FConfig);
            RegisterAndReport();
        }
    });
    // The dialog may have switched the language.
    TranslateAccessibility();
}

void TfrmMain::mnuSendFolderClick() {
    // Not set up yet: the settings first, then the folder.
    if (!ConfigureFirst()) {
        return;
    }
    const QString folder = Desktop().ChooseFolder(this);
    if (folder.isEmpty()) {
        return;
    }
    SendPaths({QFile::encodeName(folder).toStdString()});
}

void TfrmMain::HelpClick() {
    Guarded([this] { ShowHelpWindow(DialogParent()); });
}

bool TfrmMain::ConfigureFirst() {
    if (FConfig.IsConfigured()) {
        return true;
    }
    // Asked once at a time: a drop or a handed-over path while the dialog is
    // up waits for it rather than opening a second one.
    if (FWelcomeShown) {
        return false;
    }
    FWelcomeShown = true;
    Guarded([this] {
        if (ShowStorageConfigDialog(FConfig, DialogParent(), true)) {
            SaveStorageConfig(FConfig);
            RegisterAndReport();
        }
    });
    FWelcomeShown = false;
    TranslateAccessibility();
    return FConfig.IsConfigured();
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
    TrayIcon->hide();
    event->accept();
    emit FormClosed();
}

void TfrmMain::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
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
