// Draws the pictures of the README from the program's own windows, offscreen:
//   kestrow_screenshots OUTPUT_FOLDER [--more]
// writes main-window.png, send-to.png, devices.png, settings.png, first-start.png, transfer.png,
// drop.png, information.png (with the recent transfers and the shares), send-text.png, share-link.png
// and drop-window.png ("Receive from a phone", with its QR code); with --more, also the list of computers
// open (send-to-list.png), the devices as a computer that joins sees them (devices-join.png), and the share
// window before and after "Share" where it stands on the screen (share-choice.png, share-screen.png).
// scripts/screenshots.sh runs it in a throw-away home, so no settings of the user are read or written.
#include "app/DeliveryWatch.h"
#include "app/MainWindow.h"
#include "engine/ProgressText.h"
#include "engine/TrafficText.h"
#include "engine/TransferHistory.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "share/Sharing.h"
#include "ui/ConfigDialog.h"
#include "ui/Desktop.h"
#include "ui/DevicesListWindow.h"
#include "ui/DropTarget.h"
#include "ui/DropWindow.h"
#include "ui/ProgressRing.h"
#include "ui/SendTextWindow.h"
#include "ui/ShareWindow.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <cstdio>

namespace {

using namespace kestrow;

bool Save(QWidget* window, const QString& folder, const char* name) {
    // Layouts settle (a scroll area's bars among them) before the picture.
    QCoreApplication::processEvents();
    const QString path = folder + "/" + name;
    if (!window->grab().save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// The part of the screen where these windows stand, each as the screen
// shows it (a list open over its window, a dialog grown past its parent).
bool SaveScreen(const QString& folder, const char* name, std::initializer_list<const QWidget*> windows) {
    QCoreApplication::processEvents();
    QRect area;
    for (const QWidget* shown : windows) {
        area = area.united(shown->window()->frameGeometry());
    }
    const QString path = folder + "/" + name;
    if (!QGuiApplication::primaryScreen()->grabWindow(0).copy(area).save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// The main window as it stands while a send runs: the busy picture, the ring
// and its cancel button, as the engine's progress events leave them.
void ShowSending(TfrmMain& window) {
    window.findChild<QLabel*>("imgKestrow")->setPixmap(window.BusyPicture());
    auto* ring = window.findChild<TProgressRing*>("pbTransfer");
    TJobProgress progress;
    progress.Phase = TJobPhase::jpUploading;
    progress.BytesDone = 84000000;
    progress.BytesTotal = 200000000;
    ring->SetProgress(ProgressPercent(progress), QString::fromStdString(PhaseName(progress.Phase)),
                      QString::fromStdString(RateAndTimeLeft(progress, 12.3e6)), QString());
    ring->show();
    ring->raise();
    auto* cancel = window.findChild<QToolButton*>("sbCancel");
    cancel->show();
    cancel->raise();
}

// A bundle with these files, sent `ago` before now.
TWaitingBundle SampleBundle(std::vector<std::string> paths, std::chrono::minutes ago) {
    TWaitingBundle bundle;
    bundle.Waiting = true;
    bundle.UploadedAt = UtcNow() - ago;
    bundle.Manifest.FileCount = paths.size();
    bundle.Manifest.Paths = std::move(paths);
    return bundle;
}

// What the information box lists with three computers: a bundle sent to
// DESKTOP ten minutes ago, one waiting from it, and WORK-PC's last fetched.
std::string SampleInformation() {
    const TUtcTime now = UtcNow();
    TComputerTraffic desktop;
    desktop.Computer = {"DESKTOP", "DESKTOP"};
    desktop.ToIt.push_back(
        SampleBundle({"/home/ann/report.pdf", "/home/ann/holidays-2024.zip"}, std::chrono::minutes(10)));
    desktop.FromIt.push_back(SampleBundle({"C:/Users/ann/invoice.odt"}, std::chrono::minutes(3)));
    TComputerTraffic work;
    work.Computer = {"WORK-PC", "WORK-PC"};
    work.LastSent = TComputerTraffic::TLastSent::lsDelivered;
    work.LastSentAt = now - std::chrono::minutes(25);
    std::string text;
    for (const std::string& line : TrafficLines({desktop, work}, now)) {
        text += (text.empty() ? "" : "\r\n") + line;
    }
    return text;
}

// The recent transfers of that box: a receipt five minutes ago, the send
// of the waiting bundle, and one send that the network cut.
std::vector<TInformation::TRecentTransfer> SampleRecent() {
    const TUtcTime now = UtcNow();
    TTransferRecord received;
    received.At = now - std::chrono::minutes(5);
    received.Direction = TTransferRecord::TDirection::tdReceived;
    received.Computer = "DESKTOP";
    received.Files = 3;
    received.Bytes = 12400000;
    received.Names = {"scans", "notes.txt"};
    received.Folder = "/home/ann/Downloads";
    TTransferRecord sent;
    sent.At = now - std::chrono::minutes(10);
    sent.Computer = "DESKTOP";
    sent.Files = 2;
    sent.Bytes = 48200000;
    sent.Names = {"report.pdf", "holidays-2024.zip"};
    TTransferRecord failed = sent;
    failed.At = now - std::chrono::minutes(12);
    failed.Computer.clear();
    failed.Outcome = TJobOutcome::joFailed;
    failed.ErrorText = "Could not resolve host: my-kestrow-bucket.s3.eu-west-3.amazonaws.com";
    return RecentTransfers({failed, sent, received}, now);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName("Kestrow File transfert");
    // --more: also the pictures that are looked at, not shown in the README.
    const bool more = argc == 3 && std::string(argv[2]) == "--more";
    if (argc != 2 && !more) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER [--more]\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    bool saved = true;

    TfrmMain window({}, TUpdateServer());
    window.findChild<QTimer*>("Timer")->stop();
    window.show();
    saved = Save(&window, folder, "main-window.png") && saved;

    // Once several computers share the bucket: the choice beside the upload button.
    window.SetTargets({{"DESKTOP", "DESKTOP"}, {"WORK-PC", "WORK-PC"}, {"HOME-SERVER", "HOME-SERVER"}});
    saved = Save(&window, folder, "send-to.png") && saved;
    // Its list open, the entry under the pointer highlighted.
    auto* targets = window.findChild<QComboBox*>("cbTarget");
    targets->showPopup();
    targets->view()->setCurrentIndex(targets->model()->index(1, 0));
    targets->view()->selectionModel()->select(targets->model()->index(1, 0), QItemSelectionModel::ClearAndSelect);
    if (more) {
        saved = SaveScreen(folder, "send-to-list.png", {&window, targets->view()}) && saved;
    }
    targets->hidePopup();
    window.SetTargets({});

    // The registered devices, as the information box opens them.
    TfrmDevicesList devices(nullptr, TfrmDevicesList::TPurpose::dpManaging);
    const TUtcTime registered = UtcNow() - std::chrono::hours(30);
    devices.ShowDevices({{"LAPTOP", "ann", registered},
                         {"DESKTOP", "ann", registered - std::chrono::hours(48)},
                         {"WORK-PC", "ann.m", registered - std::chrono::hours(200)},
                         {"HOME-SERVER", "ann", registered - std::chrono::hours(9)}});
    devices.show();
    saved = Save(&devices, folder, "devices.png") && saved;
    devices.hide();
    // As a computer that joins meets it, this one among the others.
    TfrmDevicesList joining(nullptr, TfrmDevicesList::TPurpose::dpJoining);
    joining.ShowDevices({{"DESKTOP", "ann", registered - std::chrono::hours(48)},
                         {"WORK-PC", "ann.m", registered - std::chrono::hours(200)},
                         {"LAPTOP", "ann", registered}});
    if (more) {
        joining.show();
        saved = Save(&joining, folder, "devices-join.png") && saved;
        joining.hide();
    }

    auto* dropTarget = window.findChild<TDropTarget*>("pnlDropTarget");
    dropTarget->SetText(QString::fromStdString(TranslateKey("MsgDeposerPourEnvoyer")));
    dropTarget->show();
    dropTarget->raise();
    saved = Save(&window, folder, "drop.png") && saved;
    dropTarget->hide();

    ShowSending(window);
    saved = Save(&window, folder, "transfer.png") && saved;

    // The name as the settings keep it, not as COMPUTERNAME would force it.
    const QByteArray computerName = qgetenv("COMPUTERNAME");
    qunsetenv("COMPUTERNAME");
    TfrmConfig settings;
    TStorageConfig sample;
    sample.S3Endpoint = "s3.eu-west-3.amazonaws.com";
    sample.S3AccessKey = "AKIAIOSFODNN7EXAMPLE";
    sample.S3SecretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    sample.S3Bucket = "my-kestrow-bucket";
    // Sealing on: the field says a passphrase is set, without showing it.
    sample.SealingKeyId = "5f0c3a9e71d2b486";
    sample.ComputerName = "LAPTOP";
    sample.ReceiveFolder = "/home/ann/Incoming";
    sample.SameNames = TSameNames::snKeepBoth;
    settings.LoadFrom(sample);
    settings.show();
    saved = Save(&settings, folder, "settings.png") && saved;
    settings.hide();
    qputenv("COMPUTERNAME", computerName);

    // What a first start opens: empty fields beneath a word of welcome.
    TfrmConfig welcome;
    welcome.ShowWelcome();
    welcome.LoadFrom(TStorageConfig());
    welcome.show();
    saved = Save(&welcome, folder, "first-start.png") && saved;
    welcome.hide();

    // "Send text ...", with a link pasted in.
    TfrmSendText sendText;
    sendText.findChild<QPlainTextEdit*>("memText")->setPlainText("https://www.vantrel.com/kestrow/help");
    sendText.show();
    saved = Save(&sendText, folder, "send-text.png") && saved;
    sendText.hide();

    // "Share a link ...", once the link is made: the link signed for real
    // with the published example keys, and its code to scan.
    TStorageConfig shareSample = sample;
    shareSample.S3Addressing = TS3Addressing::saVirtualHosted; // no request to find the form
    TShare share;
    share.Id = "5f0c1d9e7a2b4c3d8e9f00112233aabb";
    share.Name = "Holiday 2026.zip";
    share.Key = "share/" + share.Id + "/" + share.Name;
    share.Size = 48 << 20;
    share.ExpiresAt = std::chrono::floor<std::chrono::seconds>(UtcNow()) + std::chrono::hours(24);
    share.Url = ShareLink(shareSample, share, share.ExpiresAt - std::chrono::hours(24));
    TfrmShare shareWindow(shareSample, {"/home/ann/Pictures/Holiday 2026"});
    // Before "Share", over the main window, as the whole screen shows it.
    shareWindow.setParent(&window, shareWindow.windowFlags());
    shareWindow.show();
    if (more) {
        saved = SaveScreen(folder, "share-choice.png", {&window, &shareWindow}) && saved;
    }
    shareWindow.ShowShare(share);
    if (more) {
        saved = SaveScreen(folder, "share-screen.png", {&window, &shareWindow}) && saved;
    }
    saved = Save(&shareWindow, folder, "share-link.png") && saved;
    shareWindow.hide();

    // "Receive from a phone ...", once the drop is open, with sealing on: its
    // link signed for real with the published example keys, and its code.
    TStorageConfig dropSample = shareSample;
    dropSample.SealingKeyId = "0f1e2d3c4b5a6978";
    dropSample.SealingKey = TSecret(std::string(32, '\x2a'));
    TDrop drop;
    drop.Id = "7c1d0e9f8a2b3c4d5e6f708192a3b4c5";
    drop.OpenedAt = std::chrono::floor<std::chrono::seconds>(UtcNow());
    drop.ExpiresAt = drop.OpenedAt + std::chrono::hours(1);
    drop.MaxBytes = 1000000000;
    drop.Sealed = true;
    drop.SealingKeyId = dropSample.SealingKeyId;
    drop.Url = DropLink(dropSample, drop);
    TfrmDrop dropWindow(dropSample, "LAPTOP");
    dropWindow.ShowDrop(drop);
    dropWindow.show();
    saved = Save(&dropWindow, folder, "drop-window.png") && saved;
    dropWindow.hide();

    // The box is the program's own, taken while it waits for its OK.
    QTimer::singleShot(200, [&] {
        if (QWidget* box = QApplication::activeModalWidget()) {
            saved = Save(box, folder, "information.png") && saved;
            box->close();
        }
    });
    TInformation information;
    information.Text = QString::fromStdString(SampleInformation());
    information.Recent = SampleRecent();
    information.ReceiveNow = [] {};
    // As the window words them, in the language of the pictures.
    const auto shareLine = [](const char* name, int64_t size, const char* until) {
        return QString::fromStdString(FillText(TranslateKey("MsgPartageLigne"), {name, FormatByteSize(size), until}));
    };
    information.Shares = {
        {shareLine("Holiday 2026.zip", 48000000, "2026-12-15 18:31"), "5f0c1d9e7a2b4c3d8e9f00112233aabb"},
        {shareLine("Slides.pdf", 2400000, "2026-12-21 09:05"), "0a1b2c3d4e5f60718293a4b5c6d7e8f9"}};
    information.StopSharing = [](const QString&, QString&) { return true; };
    Desktop().ShowInformation(&window, information);
    return saved ? 0 : 1;
}
