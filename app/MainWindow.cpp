#include "app/MainWindow.h"

#include "app/Autostart.h"
#include "app/EngineBridge.h"
#include "common/FileNames.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "pairing/DevicesListWindow.h"
#include "services/DonationPrompt.h"
#include "services/DonationPromptWindow.h"
#include "services/FileVersion.h"
#include "services/ReceiverLock.h"
#include "services/ShellKnownPath.h"
#include "services/UserRegistry.h"
#include "storage/StorageClient.h"
#include "transfer/Manifest.h"
#include "transfer/StaleFiles.h"
#include "ui/About102.h"
#include "ui/ConfigDialog.h"
#include "ui/Desktop.h"
#include "ui/DropTarget.h"
#include "ui/LibrariesWindow.h"
#include "ui/ProgressRing.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QFile>
#include <QIcon>
#include <QImage>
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
constexpr int RingSide = 112;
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

TWaitingFiles ReadWaitingFiles(const TStorageConfig& config) {
    const std::string thisKey = ThisComputerKeyName();
    const std::string peerKey = PeerComputerKeyName(config);
    TWaitingFiles found;
    std::vector<std::string> lines;
    std::string text;
    std::string ignored;
    const TTextReadOutcome own = StorageReadText(config, ManifestObjectKey(thisKey), text, ignored);
    // Gone from the bucket only once its archive is gone too.
    found.Own = own == TTextReadOutcome::trMissing ? LookAtOwnBundle(config) : OwnBundleLookOf(own, text);
    bool anyRead = own == TTextReadOutcome::trRead;
    if (anyRead) {
        AppendManifestLines(text, TranslateKey("MsgEnvoyeDe") + " " + thisKey + " :", lines);
    }
    if (!peerKey.empty() && StorageGetText(config, ManifestObjectKey(peerKey), text)) {
        AppendManifestLines(text, TranslateKey("MsgRecuDe") + " " + peerKey + " :", lines);
        anyRead = true;
    }
    found.Text = anyRead ? JoinLines(lines) : TranslateKey("MsgAucunFichierKestrow");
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
    button->setFocusPolicy(Qt::NoFocus);
    // A light backing keeps the icons readable on the dark picture.
    button->setStyleSheet("QToolButton { border: none; border-radius: 5px; background: rgba(255, 255, 255, 150); }"
                          "QToolButton:hover { background: rgba(255, 255, 255, 215); }"
                          "QToolButton:pressed { background: rgba(255, 255, 255, 250); }");
    return button;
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
    if (!FConfig.IsConfigured()) {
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
    if (FTransferShown && FShownJob != 0) {
        (void)FTransfers->Engine().Cancel(FShownJob);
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
        if (FTransferShown) {
            ShowTransfer(event);
        }
        break;
    case TEngineEvent::TType::etStarted:
        FRate.Reset();
        FRatePhase = TJobPhase::jpQueued;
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
    if (progress.Phase != FRatePhase) {
        FRate.Reset();
        FRatePhase = progress.Phase;
    }
    FRate.Add(TRateMeter::TClock::now(), progress.BytesDone);
    const QString waiting =
        event.SendsWaiting > 0
            ? QString::fromStdString(FillText(TranslateKey("MsgEnvoisEnAttente"), {std::to_string(event.SendsWaiting)}))
            : QString();
    pbTransfer->SetProgress(ProgressPercent(progress), QString::fromStdString(PhaseName(progress.Phase)), waiting);
    QString tip = QString::fromStdString(ProgressLine(progress, FRate.BytesPerSecond()));
    if (!waiting.isEmpty()) {
        tip += "\n" + waiting;
    }
    TrayIcon->setToolTip(tip);
    FShownJob = event.JobId;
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
    FShownJob = 0;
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
    // The bucket is read off the window's thread; the box opens when the
    // answer is in. The read of this computer's manifest is also a look.
    const TLookMarks marks = MarkLook();
    ++FBucketReads;
    QThreadPool::globalInstance()->start([config = FConfig, window = QPointer<TfrmMain>(this), marks] {
        TWaitingFiles found;
        bool ok = true;
        try {
            found = ReadWaitingFiles(config);
        } catch (const std::exception& error) {
            found.Text = error.what();
            ok = false;
        }
        QMetaObject::invokeMethod(qApp, [window, found, ok, marks] {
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
            Desktop().ShowMessage(window->DialogParent(), TMessageKind::mkInformation, QString::fromStdString(text));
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
    SendPaths(std::move(paths));
}

} // namespace kestrow
