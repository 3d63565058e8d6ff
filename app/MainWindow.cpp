#include "app/MainWindow.h"

#include "app/EngineBridge.h"
#include "common/FileNames.h"
#include "common/ScopeGuard.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "pairing/DevicesListWindow.h"
#include "services/DonationPromptWindow.h"
#include "services/ShellKnownPath.h"
#include "storage/StorageClient.h"
#include "transfer/FileSender.h"
#include "transfer/StaleFiles.h"
#include "ui/About102.h"
#include "ui/ConfigDialog.h"
#include "ui/LibrariesWindow.h"
#include "ui/MessageBox.h"
#include "ui/ProgressRing.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QScreen>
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
constexpr int ReceiveEveryTicks = 30;
constexpr int PurgeEveryTicks = 300;
constexpr int MaxListedFiles = 20;
constexpr int RingSide = 112;
const char* const ApplicationTitle = "Kestrow File transfert";

QString Translated(const char* key) {
    return QString::fromStdString(TranslateKey(key));
}

QIcon ResourceIcon(const char* name) {
    return QIcon(QString(":/icons/%1.svg").arg(name));
}

// Adds a heading and one line per listed file of the manifest under `key`;
// false when the manifest cannot be read (nothing added).
bool AppendManifestLines(const TStorageConfig& config, const std::string& key, const std::string& heading,
                         std::vector<std::string>& lines) {
    std::string text;
    if (!StorageGetText(config, key, text)) {
        return false;
    }
    lines.push_back(heading);
    const TManifestView manifest = ReadManifest(text);
    if (!manifest.HasFileList) {
        return true;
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
    return true;
}

void ShowError(QWidget* parent, const std::string& text) {
    ShowMessageBox(parent, TMessageKind::mkError, QString::fromStdString(text));
}

} // namespace

std::string WaitingFilesText(const TStorageConfig& config) {
    const std::string thisKey = ThisComputerKeyName();
    const std::string peerKey = PeerComputerKeyName(config);
    std::vector<std::string> lines;
    bool anyRead = AppendManifestLines(config, ManifestObjectKey(thisKey),
                                       TranslateKey("MsgEnvoyeDe") + " " + thisKey + " :", lines);
    if (!peerKey.empty()) {
        anyRead = AppendManifestLines(config, ManifestObjectKey(peerKey),
                                      TranslateKey("MsgRecuDe") + " " + peerKey + " :", lines) ||
                  anyRead;
    }
    if (!anyRead) {
        return TranslateKey("MsgAucunFichierKestrow");
    }
    std::string text;
    for (const std::string& line : lines) {
        if (!text.empty()) {
            text += "\r\n";
        }
        text += line;
    }
    return text;
}

TfrmMain::TfrmMain(std::vector<std::string> commandLinePaths, TUpdateServer updateServer, QWidget* parent,
                   TEngineOptions engineOptions)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      FCommandLinePaths(std::move(commandLinePaths)), FUpdateServer(std::move(updateServer)) {
    FTransfers = new TEngineBridge(std::move(engineOptions), this);
    connect(FTransfers, &TEngineBridge::EngineEvent, this, &TfrmMain::OnEngineEvent);
    setObjectName("frmMain");
    setFixedSize(ClientSide, ClientSide);
    setWindowIcon(ResourceIcon("kestrow"));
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
    connect(pmTrayIcon, &QMenu::aboutToShow, this,
            [this] { mnuCancelTransfer->setText(Translated("frmMain.mnuCancelTransfer.Caption")); });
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

    FChooseFiles = [](QWidget* dialogParent) { return QFileDialog::getOpenFileNames(dialogParent); };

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
        Guarded([this] { RegisterAndReport(); });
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

void TfrmMain::RegisterAndReport() {
    FTransfers->Engine().QueueRegister(FConfig, FTransfers->OnWindowThread([this](const TDeviceList& devices) {
        return ChooseDeviceToRemove(devices, DialogParent());
    }));
}

TTransferEngine& TfrmMain::Transfers() {
    return FTransfers->Engine();
}

void TfrmMain::WaitForTransfers() {
    do {
        FTransfers->WaitUntilIdle();
        while (FInfoLookups > 0) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        }
    } while (!FTransfers->Engine().IsIdle());
}

void TfrmMain::TimerTimer() {
    if (FPremierPassage) {
        FPremierPassage = false;
        if (!FCommandLinePaths.empty()) {
            SendCommandLinePaths();
            return;
        }
        Guarded([this] {
            ShowDonationPromptIfDue(CurrentLanguage() == TLanguage::lgFrench ? "FR" : "EN", DialogParent());
        });
    }
    if (++FCompteurNouveauxFichiers >= ReceiveEveryTicks) {
        FCompteurNouveauxFichiers = 0;
        // Looked up at every poll: the user may change it while we run.
        const std::string receiveFolder = GetKnownFolderPath(FOLDERID_Downloads);
        if (!receiveFolder.empty()) {
            FTransfers->Engine().QueueReceive(FConfig, receiveFolder);
        }
    }
    if (++FCompteurExpiration >= PurgeEveryTicks) {
        FCompteurExpiration = 0;
        FTransfers->Engine().QueuePurge(FConfig);
    }
}

// A one-shot start: send, report a failure, end. The window shows the send's
// progress meanwhile, and the program also ends when the send failed, after
// showing why: a window left open with its timer stopped would serve no purpose.
void TfrmMain::SendCommandLinePaths() {
    Timer->stop();
    if (!FConfig.IsConfigured()) {
        ShowMessageBox(DialogParent(), TMessageKind::mkError, Translated("MsgConfigManquante"));
        close();
        return;
    }
    FCommandLineSend = FTransfers->Engine().QueueSend(FConfig, FCommandLinePaths);
}

void TfrmMain::sbUploadClick() {
    const QStringList chosen = FChooseFiles(this);
    if (chosen.isEmpty()) {
        return;
    }
    std::vector<std::string> paths;
    paths.reserve(chosen.size());
    for (const QString& path : chosen) {
        paths.push_back(QFile::encodeName(path).toStdString());
    }
    FTransfers->Engine().QueueSend(FConfig, std::move(paths));
}

void TfrmMain::mnuCancelTransferClick() {
    FTransfers->Engine().CancelRunning();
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
            ShowActivePicture(true);
            ShowTransfer(event);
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
    pbTransfer->hide();
    sbCancel->hide();
    mnuCancelTransfer->setEnabled(false);
    TrayIcon->setToolTip(ApplicationTitle);
}

void TfrmMain::OnJobFinished(const TEngineEvent& event) {
    const TJobReport& report = event.Report;
    const bool failed = report.Outcome == TJobOutcome::joFailed || report.Outcome == TJobOutcome::joRefused;
    switch (event.Kind) {
    case TJobKind::jkSend:
        if (failed && !report.ErrorText.empty()) {
            ShowError(event.JobId == FCommandLineSend ? DialogParent() : this, report.ErrorText);
        }
        if (event.JobId == FCommandLineSend) {
            close();
        }
        break;
    case TJobKind::jkRegister:
        if (failed && !report.ErrorText.empty()) {
            ShowError(DialogParent(), report.ErrorText);
        }
        break;
    case TJobKind::jkReceive:
        // Told once per bundle and failure, in the notification area: a box
        // here would wait for a click that an unattended computer never gets.
        if (failed && !report.ErrorText.empty() && !report.AlreadyReported) {
            ShowNotice(Translated("MsgReceptionEchouee"), QString::fromStdString(report.ErrorText));
        }
        break;
    case TJobKind::jkPurge:
        break;
    }
}

void TfrmMain::ShowNotice(const QString& title, const QString& text) {
    if (TrayIcon->isVisible()) {
        TrayIcon->showMessage(title, text, QSystemTrayIcon::Warning);
    }
    emit NoticeShown(title, text);
}

void TfrmMain::sbInfoClick() {
    // The bucket is read off the window's thread; the box opens when the
    // answer is in.
    ++FInfoLookups;
    QThreadPool::globalInstance()->start([config = FConfig, window = QPointer<TfrmMain>(this)] {
        std::string text;
        bool ok = true;
        try {
            text = WaitingFilesText(config);
        } catch (const std::exception& error) {
            text = error.what();
            ok = false;
        }
        QMetaObject::invokeMethod(qApp, [window, text, ok] {
            if (!window) {
                return;
            }
            --window->FInfoLookups;
            if (ok) {
                ShowMessageBox(window->DialogParent(), TMessageKind::mkInformation, QString::fromStdString(text));
            } else {
                ShowError(window->DialogParent(), text);
            }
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

} // namespace kestrow
