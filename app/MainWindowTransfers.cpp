// The transfers the window runs and shows: the polls of its timer, the
// engine's events on the progress ring and the tray, what it tells when a
// job ends, the receiver lock, and the looks at this computer's bundle.
#include "app/MainWindow.h"

#include "app/EngineBridge.h"
#include "app/Notices.h"
#include "app/TrayMenu.h"
#include "engine/TrafficText.h"
#include "engine/WithdrawalText.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "services/ReceiveFolder.h"
#include "services/ReceiverLock.h"
#include "ui/Desktop.h"
#include "ui/DevicesListWindow.h"
#include "ui/DropWindow.h"
#include "ui/ProgressRing.h"
#include "ui/ShareWindow.h"

#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cstdio>

namespace kestrow {

namespace {

constexpr int ReceiveEveryTicks = 30;
constexpr int PurgeEveryTicks = 300;
// While someone is at the window: a poll every few seconds, for a few minutes.
constexpr int BriskReceiveEveryTicks = 5;
constexpr int BriskTicks = 180;

QString Translated(const char* key) {
    return QString::fromStdString(TranslateKey(key));
}

} // namespace

void TfrmMain::TimerTimer() {
    // The first tick, and the polls, wait for the settings.
    if (!FSettingsLoaded) {
        return;
    }
    if (FPremierPassage) {
        FPremierPassage = false;
        FirstTick();
        if (FOneShot) {
            return;
        }
    }
    const int every = FBriskTicks > 0 ? BriskReceiveEveryTicks : ReceiveEveryTicks;
    if (FBriskTicks > 0) {
        --FBriskTicks;
    }
    if (++FCompteurNouveauxFichiers >= every) {
        FCompteurNouveauxFichiers = 0;
        WithFreshSettings([this] { Poll(); });
    }
    if (++FCompteurExpiration >= PurgeEveryTicks) {
        FCompteurExpiration = 0;
        FTransfers->Engine().QueuePurge(FConfig);
    }
}

void TfrmMain::Poll() {
    if (FRegisterAgain && FBackgroundRegistration == 0) {
        FRegisterAgain = false;
        RegisterInBackground();
    }
    // Looked up at every poll: the user may change it while we run.
    const std::string receiveFolder = ReceiveFolderOf(FConfig);
    if (!receiveFolder.empty() && HoldsTheReceiverLock()) {
        if (const uint64_t job = FTransfers->Engine().QueueReceive(FConfig, receiveFolder)) {
            FReceiveFolders[job] = receiveFolder;
        }
    }
    StartLook();
}

void TfrmMain::Brisk() {
    FBriskTicks = BriskTicks;
}

void TfrmMain::mnuReceiveNowClick() {
    if (!ConfigureFirst()) {
        return;
    }
    Brisk();
    FCompteurNouveauxFichiers = 0;
    WithFreshSettings([this] { Poll(); });
}

void TfrmMain::SendPaths(std::vector<std::string> paths) {
    // A drop or a handed-over path in the first moments: sent once the
    // settings are read.
    if (!FSettingsLoaded) {
        FSendsBeforeSettings.push_back(std::move(paths));
        return;
    }
    // Not set up yet: the settings first, then the send.
    if (!ConfigureFirst()) {
        return;
    }
    SendPathsTo(std::move(paths), ChosenTarget(), false);
}

void TfrmMain::mnuSendTextClick() {
    SendTextTo(ChosenTarget());
}

void TfrmMain::mnuShareLinkClick() {
    if (!FSettingsLoaded || !ConfigureFirst()) {
        return;
    }
    Brisk();
    const QStringList files = Desktop().ChooseFiles(this, Translated("MsgChoisirFichiersPartage"));
    if (files.isEmpty()) {
        return;
    }
    std::vector<std::string> paths;
    for (const QString& file : files) {
        paths.push_back(QFile::encodeName(file).toStdString());
    }
    ShowShareWindow(FConfig, std::move(paths), DialogParent());
}

void TfrmMain::mnuReceivePhoneClick() {
    if (!FSettingsLoaded || !ConfigureFirst()) {
        return;
    }
    Brisk();
    ShowDropWindow(FConfig, ThisComputerName(), DialogParent());
}

void TfrmMain::CloseOnceNoticesGone() {
    if (FNoticesInFlight > 0) {
        FCloseOnceNoticesGone = true;
        // A notification server that never answers does not keep the program.
        QTimer::singleShot(5000, this, [this] {
            if (FOneShot) {
                close();
            }
        });
        return;
    }
    close();
}

void TfrmMain::mnuCancelTransferClick() {
    // The job the user sees, and no other: the one shown may have ended
    // and the next begun before the click was handled.
    if (FTransferShown && FShownEvent.JobId != 0) {
        (void)FTransfers->Engine().Cancel(FShownEvent.JobId);
    }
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
    FTray->SetToolTip(tip);
    FShownEvent = event;
    if (!FTransferShown) {
        FTransferShown = true;
        pbTransfer->show();
        pbTransfer->raise();
        sbCancel->show();
        sbCancel->raise();
        FTray->SetCancelEnabled(true);
    }
}

void TfrmMain::HideTransfer() {
    FTransferShown = false;
    FShownEvent = TEngineEvent();
    pbTransfer->hide();
    sbCancel->hide();
    FTray->SetCancelEnabled(false);
    UpdateTrayToolTip();
}

void TfrmMain::UpdateTrayToolTip() {
    if (FTransferShown) {
        return;
    }
    QStringList lines;
    for (const std::string& line : DeliveryLines(Delivery(), UtcNow())) {
        lines << QString::fromStdString(line);
    }
    FTray->SetStatus(lines.join('\n'));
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
        for (const std::string& text : event.Report.WithdrawnTexts) {
            ShowNotice(FailureNotice("MsgEnvoiRetireTitre", text));
        }
        FPurgeRunning = false;
        ++FPurgesEnded;
        RefreshTargets();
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
        // What waits has changed: look again.
        StartLook();
    }
    if (FCloseAfterSends.erase(event.JobId) > 0) {
        if (failed && !report.ErrorText.empty()) {
            ShowError(DialogParent(), report.ErrorText);
        } else if (report.Outcome == TJobOutcome::joDone) {
            // Told where the one who typed the command looks, and in a notice
            // that stays once the program has ended.
            TNotification notice = SentNotice(report, UtcNow());
            std::printf("%s\n", notice.Title.toStdString().c_str());
            std::fflush(stdout);
            ++FNoticesInFlight;
            QPointer<TfrmMain> window(this);
            notice.OnHandedOver = [window] {
                if (window && --window->FNoticesInFlight == 0 && window->FCloseOnceNoticesGone && window->FOneShot) {
                    window->close();
                }
            };
            ShowNotice(notice);
        }
        if (FOneShot && FCloseAfterSends.empty()) {
            CloseOnceNoticesGone();
        }
        return;
    }
    if (report.Outcome == TJobOutcome::joDone) {
        FFailures.Send.reset();
        ShowNotice(SentNotice(report, UtcNow()));
        Brisk();
    } else if (failed && !report.ErrorText.empty()) {
        FFailures.Send = TToldFailure{UtcNow(), report.ErrorText};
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
    // Each poll reads the registry: a computer that joined or left is in
    // the choices from then on.
    if (report.Computers && *report.Computers != FTargets) {
        // Computers that joined the ones known: none is told while another
        // left at once (a rename reads as one leaving and one joining).
        std::vector<TTargetComputer> joined;
        const bool noneLeft = std::all_of(FTargets.begin(), FTargets.end(), [&](const TTargetComputer& known) {
            return FindTargetComputer(*report.Computers, known.KeyName).has_value();
        });
        for (const TTargetComputer& computer : *report.Computers) {
            if (FTargetsRead && noneLeft && !FindTargetComputer(FTargets, computer.KeyName)) {
                joined.push_back(computer);
            }
        }
        SetTargets(*report.Computers);
        FTargetsRead = true;
        // What a computer that joins changes is said once, where it is seen.
        for (const TTargetComputer& computer : joined) {
            TNotification notice;
            notice.Title =
                QString::fromStdString(FillText(TranslateKey("MsgOrdinateurRejoint"), {computer.ComputerName}));
            notice.Body = Translated(FTargets.size() > 1 ? "MsgRejointChoisir" : "MsgRejointSeul");
            ShowNotice(notice);
        }
    }
    if (!report.BucketUnread) {
        FFailures.BucketRead.reset(); // the bucket answered
    }
    if (report.RemovedFromRegistry) {
        const TUtcTime now = UtcNow();
        ShowNotice(FailureNotice("MsgCetOrdinateurRetireTitre",
                                 RemovedFromRegistryText(*report.RemovedFromRegistry,
                                                         LocalClockText(report.RemovedFromRegistry->RemovedAt, now),
                                                         /*joinedAgain=*/false)));
    }
    if (report.NothingWaits) {
        FFailures.Receive.reset(); // the bucket answered again: the failure is over
    } else if (report.Outcome == TJobOutcome::joDone) {
        FFailures.Receive.reset();
        // A text sent as a note is shown as a text, with "Copy".
        ShowNotice(report.Note ? NoteNotice(report) : ReceiptNotice(report, receiveFolder));
        if (!report.CleanUpError.empty()) {
            FFailures.Receive = TToldFailure{UtcNow(), report.CleanUpError};
            ShowNotice(FailureNotice("MsgNettoyageTitre", report.CleanUpError));
        }
    } else if (failed && !report.ErrorText.empty() && !report.AlreadyReported) {
        // Told once per bundle and failure, without a box: a box would wait
        // for a click that an unattended computer never gets. A computer
        // without network was told so by its registration already. A bucket
        // that could not be read is no failed receipt, and is not told as one.
        std::optional<TToldFailure>& told = report.BucketUnread ? FFailures.BucketRead : FFailures.Receive;
        told = TToldFailure{UtcNow(), report.ErrorText};
        if (!FFailures.Registration || FFailures.Registration->Text != report.ErrorText) {
            ShowNotice(FailureNotice(report.BucketUnread ? "MsgBucketIllisibleTitre" : "MsgReceptionEchouee",
                                     report.ErrorText));
        }
    }
}

void TfrmMain::OnRegisterFinished(const TEngineEvent& event) {
    const TJobReport& report = event.Report;
    const bool failed = report.Outcome == TJobOutcome::joFailed || report.Outcome == TJobOutcome::joRefused;
    if (report.RemovedFromRegistry) {
        const TUtcTime now = UtcNow();
        ShowNotice(FailureNotice("MsgCetOrdinateurRetireTitre",
                                 RemovedFromRegistryText(*report.RemovedFromRegistry,
                                                         LocalClockText(report.RemovedFromRegistry->RemovedAt, now),
                                                         /*joinedAgain=*/!failed)));
    }
    if (event.JobId != FBackgroundRegistration) {
        // After the settings dialog: the user is there to read a box.
        if (failed && !report.ErrorText.empty()) {
            ShowError(DialogParent(), report.ErrorText);
        } else if (!failed) {
            FRegisterAgain = false;
            FFailures.Registration.reset();
            RefreshTargets();
        }
        return;
    }
    FBackgroundRegistration = 0;
    if (!failed) {
        FFailures.Registration.reset();
        RefreshTargets();
        return;
    }
    // Asked again at the following polls, unless the user was asked which
    // device to give up and declined: asking every 30 seconds would nag.
    FRegisterAgain = !FChooserShown;
    if (report.ErrorText.empty() || (FFailures.Registration && FFailures.Registration->Text == report.ErrorText)) {
        return;
    }
    FFailures.Registration = TToldFailure{UtcNow(), report.ErrorText};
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
    if (!look.Waiting.empty()) {
        FPurgesEndedAtLastFound = marks.PurgesEnded;
    }
    const TUtcTime now = UtcNow();
    const std::vector<std::string> fetched = FDelivery.Observe(look, now, purgeMayHaveRun);
    if (!fetched.empty() && NotifyWhenDelivered()) {
        // Told for each computer, by its name.
        for (const TComputerTraffic& entry : Delivery()) {
            const std::string& key = entry.Computer.KeyName;
            if (std::any_of(fetched.begin(), fetched.end(), [&](const std::string& k) {
                    return SameComputerName(k, key) || (k.empty() && FTargets.size() < 2);
                })) {
                TNotification notice;
                notice.Title =
                    QString::fromStdString(FillText(TranslateKey("MsgLivrePar"), {entry.Computer.ComputerName}));
                notice.Body = QString::fromStdString(DeliverySentence(entry, now));
                ShowNotice(notice);
            }
        }
    }
    if (const std::optional<std::string> refusal = FDelivery.TakeNewRefusal()) {
        ShowNotice(RefusalNotice(*refusal));
    }
    for (const std::string& text : look.WithdrawnTexts) {
        ShowNotice(FailureNotice("MsgEnvoiRetireTitre", text));
    }
    UpdateTrayToolTip();
}

} // namespace kestrow
