#include "app/MainWindow.h"

#include "common/JsonText.h"
#include "common/ScopeGuard.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "pairing/DevicesListWindow.h"
#include "services/DonationPromptWindow.h"
#include "services/ShellKnownPath.h"
#include "storage/StorageClient.h"
#include "transfer/FileSender.h"
#include "ui/About102.h"
#include "ui/ConfigDialog.h"
#include "ui/LibrariesWindow.h"
#include "ui/MessageBox.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <exception>
#include <rapidjson/document.h>

namespace kestrow {

namespace {

constexpr int ClientSide = 260;
constexpr int ButtonSide = 26;
constexpr int IconSide = 24;
constexpr int ReceiveEveryTicks = 30;
constexpr int PurgeEveryTicks = 300;
constexpr int MaxListedFiles = 20;
const char* const ApplicationTitle = "Kestrow File transfert";

QString Translated(const char* key) {
    return QString::fromStdString(TranslateKey(key));
}

QIcon ResourceIcon(const char* name) {
    return QIcon(QString(":/icons/%1.svg").arg(name));
}

// The last part of a path as written on the sending computer, which may be
// this system or one that separates folders with backslashes.
std::string FileNamePart(const std::string& path) {
    const size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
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
    rapidjson::Document manifest;
    // Iteratively: a manifest nested deep enough would exhaust the stack.
    manifest.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
    if (manifest.HasParseError() || !manifest.IsObject()) {
        return true;
    }
    const auto files = manifest.FindMember("Files");
    if (files == manifest.MemberEnd() || !files->value.IsArray()) {
        return true;
    }
    int listed = 0;
    for (const rapidjson::Value& element : files->value.GetArray()) {
        if (listed == MaxListedFiles) {
            lines.emplace_back("...");
            break;
        }
        try {
            if (!element.IsObject()) {
                throw std::runtime_error("a listed file is not an object");
            }
            lines.push_back("- " + FileNamePart(MemberText(element, "Path")));
        } catch (const std::exception&) {
            lines.push_back(TranslateKey("MsgManifesteIllisible"));
            break;
        }
        ++listed;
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

TfrmMain::TfrmMain(std::vector<std::string> commandLinePaths, TUpdateServer updateServer, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      FCommandLinePaths(std::move(commandLinePaths)), FUpdateServer(std::move(updateServer)) {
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

TfrmMain::~TfrmMain() = default;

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
    if (active) {
        QApplication::processEvents(); // paint the busy picture before the work blocks the window
    }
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
    std::string message;
    const bool registered = RegisterThisComputer(
        FConfig, message, [this](const TDeviceList& devices) { return ChooseDeviceToRemove(devices, DialogParent()); });
    if (!registered && !message.empty()) {
        ShowError(DialogParent(), message);
    }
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
        Guarded([this] {
            // Looked up at every poll: the user may change it while we run.
            const std::string receiveFolder = GetKnownFolderPath(FOLDERID_Downloads);
            if (!receiveFolder.empty()) {
                std::string ignoredError;
                (void)ReceiveBundles(FConfig, receiveFolder, ignoredError);
            }
        });
    }
    if (++FCompteurExpiration >= PurgeEveryTicks) {
        FCompteurExpiration = 0;
        Guarded([this] { PurgeExpiredBundles(FConfig); });
    }
}

// A one-shot start: send, report a failure, end. The program also ends when
// the send raised an error, after showing it: a window left open with its
// timer stopped would serve no purpose.
void TfrmMain::SendCommandLinePaths() {
    Timer->stop();
    Guarded([this] {
        if (!FConfig.IsConfigured()) {
            ShowMessageBox(DialogParent(), TMessageKind::mkError, Translated("MsgConfigManquante"));
            return;
        }
        std::string error;
        if (!SendFiles(FConfig, FCommandLinePaths, error) && !error.empty()) {
            ShowError(DialogParent(), error);
        }
    });
    close();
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
    Guarded([this, &paths] {
        ShowActivePicture(true);
        TScopeGuard showIdle([this] { ShowActivePicture(false); });
        std::string error;
        if (!SendFiles(FConfig, paths, error) && !error.empty()) {
            ShowError(this, error);
        }
    });
}

void TfrmMain::sbInfoClick() {
    Guarded([this] {
        ShowMessageBox(DialogParent(), TMessageKind::mkInformation, QString::fromStdString(WaitingFilesText(FConfig)));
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
