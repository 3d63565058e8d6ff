// send and receive: jobs of the transfer engine, as the desktop program runs
// them, with their progress on standard output.
#include "bundle/BundleObjects.h"
#include "bundle/Placing.h"
#include "bundle/StaleFiles.h"
#include "cli/Clipboard.h"
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/ExitCodes.h"
#include "cli/ProgressView.h"
#include "cli/Steps.h"
#include "common/Environment.h"
#include "engine/LastTarget.h"
#include "engine/OwnBundle.h"
#include "engine/TransferEngine.h"
#include "engine/WithdrawalText.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "services/ReceiveFolder.h"
#include "services/ReceiverLock.h"
#include "services/ShellKnownPath.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace kestrow::cli {

namespace fs = std::filesystem;

namespace {

constexpr auto ReceiveEvery = std::chrono::seconds(30);
constexpr auto PurgeEvery = std::chrono::seconds(300);
const char* const ProgramName = "kestrow-cli";

int ExitCodeOf(TJobOutcome outcome) {
    switch (outcome) {
    case TJobOutcome::joDone:
    case TJobOutcome::joNothingToDo:
        return ecSuccess;
    case TJobOutcome::joFailed:
        return ecStorage;
    case TJobOutcome::joRefused:
        return ecRefused;
    case TJobOutcome::joCancelled:
        return ecCancelled;
    }
    return ecStorage;
}

// Says what a receive did. A watch keeps quiet when nothing waited, and tells
// a failure once, as the window's notice does.
void SayReceived(const TJobReport& report, bool watching) {
    switch (report.Outcome) {
    case TJobOutcome::joDone:
        Out(report.FromPhone
                ? FillText(TranslateKey("MsgCliRecuTelephone"),
                           {std::to_string(report.Items.Files), FormatByteSize(report.Items.Bytes)})
                : FillText(
                      TranslateKey(CountedKey("MsgCliRecu", static_cast<uint64_t>(report.Items.Files))),
                      {report.PeerKeyName, std::to_string(report.Items.Files), FormatByteSize(report.Items.Bytes)}));
        for (const std::string& name : report.Items.TopLevel) {
            Out("  " + name);
        }
        for (const std::string& line : ReplacedFilesLines(report.Items.Replaced)) {
            Out(line);
        }
        if (!report.Items.Replaced.KeptBoth.empty()) {
            Out(FillText(TranslateKey(CountedKey("MsgFichiersGardes", report.Items.Replaced.KeptBoth.size())),
                         {std::to_string(report.Items.Replaced.KeptBoth.size())}));
        }
        if (report.Note) {
            // A text sent as a note: the text itself, as the window shows it.
            Out(FillText(TranslateKey("MsgCliNoteRecue"), {report.PeerKeyName}));
            Out(*report.Note);
        }
        if (!report.CleanUpError.empty()) {
            Err(report.CleanUpError);
        }
        if (report.FromPhone && !report.ErrorText.empty()) {
            Err(report.ErrorText); // files of the drop refused beside those placed
        }
        break;
    case TJobOutcome::joNothingToDo:
        if (!watching) {
            Out(TranslateKey("MsgCliRienARecevoir"));
        }
        break;
    case TJobOutcome::joFailed:
    case TJobOutcome::joRefused:
        if (report.BucketUnread && (!watching || !report.AlreadyReported)) {
            // No receipt failed: the bucket did not answer.
            Err(FillText(TranslateKey("MsgBucketIllisible"), {report.ErrorText}));
        } else if (!watching || !report.AlreadyReported) {
            Err(TranslateKey("MsgReceptionEchouee") + (report.ErrorText.empty() ? "" : ": " + report.ErrorText));
        }
        break;
    case TJobOutcome::joCancelled:
        if (!watching) {
            Err(TranslateKey("MsgCliAnnule"));
        }
        break;
    }
}

// The signals of a command that runs one job: while the job runs they cancel
// it; once it has ended they change nothing, and the command ends with the
// job's outcome (a bundle placed is reported as placed).
class TJobSignals {
public:
    TJobSignals()
        : FHandler([this] {
              std::lock_guard lock(FMutex);
              // Only the user's own interrupt gives up what a send uploaded.
              if (FEngine && FJob) {
                  (void)FEngine->Cancel(FJob, !InterruptedByUser());
              }
          }) {}
    void Watch(TTransferEngine* engine, uint64_t job) {
        std::lock_guard lock(FMutex);
        FEngine = engine;
        FJob = job;
    }

private:
    std::mutex FMutex;
    TTransferEngine* FEngine = nullptr;
    uint64_t FJob = 0;
    TInterruptHandler FHandler; // last: it goes first
};

// Runs one job on the engine and waits for its end; a signal meanwhile cancels it.
TJobReport RunOneJob(TProgressView& view, TJobSignals& signals,
                     const std::function<uint64_t(TTransferEngine&)>& queue) {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<TJobReport> report;
    TTransferEngine engine([&](const TEngineEvent& event) {
        view.OnEvent(event);
        if (event.Type == TEngineEvent::TType::etFinished) {
            std::lock_guard lock(mutex);
            report = event.Report;
            ended.notify_all();
        }
    });
    const uint64_t jobId = queue(engine);
    signals.Watch(&engine, jobId);
    // A signal that came before the job had its number.
    if (InterruptRequested()) {
        engine.Cancel(jobId, !InterruptedByUser());
    }
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return report.has_value(); });
    signals.Watch(nullptr, 0);
    return *report;
}

// One poller per user: the lock, or a refusal that names who holds it.
int TakeReceiverLock(std::unique_ptr<TReceiverLock>& lock) {
    TReceiverLockHolder holder;
    lock = TReceiverLock::TryTake(ProgramName, holder);
    if (!lock) {
        Err(FillText(TranslateKey("MsgCliReceveurActif"),
                     {holder.Program.empty() ? "?" : holder.Program, std::to_string(holder.Pid)}));
        return ecUsage;
    }
    return ecSuccess;
}

int Watch(const TStorageConfig& config, const std::optional<std::string>& into, TProgressView& view) {
    Out(FillText(TranslateKey("MsgCliVeille"), {into.value_or(ReceiveFolderOf(config))}));
    using TClock = std::chrono::steady_clock;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    {
        TTransferEngine engine([&](const TEngineEvent& event) {
            view.OnEvent(event);
            if (event.Type == TEngineEvent::TType::etFinished && event.Kind == TJobKind::jkReceive) {
                SayReceived(event.Report, true);
            }
        });
        const TInterruptHandler stop([&] {
            {
                std::lock_guard lock(mutex);
                stopping = true;
            }
            engine.CancelRunning();
            wake.notify_all();
        });
        auto nextReceive = TClock::now();
        auto nextPurge = nextReceive + PurgeEvery;
        std::unique_lock lock(mutex);
        stopping = stopping || InterruptRequested();
        while (!stopping) {
            const auto now = TClock::now();
            if (now >= nextReceive) {
                nextReceive = now + ReceiveEvery;
                // Looked up at every poll, as the window does: the user may move it.
                const std::string folder = into.value_or(ReceiveFolderOf(config));
                if (!folder.empty()) {
                    engine.QueueReceive(config, folder);
                }
            }
            if (now >= nextPurge) {
                nextPurge = now + PurgeEvery;
                engine.QueuePurge(config);
            }
            wake.wait_until(lock, std::min(nextReceive, nextPurge), [&] { return stopping; });
        }
    } // the engine's end drops the waiting jobs and cancels the one in flight, which removes what it made
    Out(TranslateKey("MsgCliArrete"));
    return ecSuccess;
}

} // namespace

int RunSend(const TArguments& arguments) {
    for (const std::string& path : arguments.Paths) {
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            Err(FillText(TranslateKey("MsgCliCheminIntrouvable"), {path}));
            return ecUsage;
        }
    }
    // A text, given or from the clipboard, travels as a note.
    std::optional<std::string> text = arguments.Text;
    if (arguments.Clipboard) {
        std::string clipboard;
        std::string error;
        if (!ReadClipboardText(clipboard, error)) {
            Err(error);
            return ecUsage;
        }
        text = std::move(clipboard);
    }
    if (text && text->find_first_not_of(" \t\r\n") == std::string::npos) {
        Err(TranslateKey("MsgCliTexteVide"));
        return ecUsage;
    }
    TStorageConfig config;
    if (const int code = LoadConfiguredSettings(config); code != ecSuccess) {
        return code;
    }
    if (!TakeRateLimit(arguments.LimitRate, config)) {
        return ecUsage;
    }
    SweepStaleTransferFiles(ReceiveFolderOf(config));
    // The send lock is held from the start's look to the end of the sends:
    // the look's read of this computer's key name is the first send's, and
    // the join's read of the registry is every send's.
    const std::unique_ptr<TUserLock> sendLock = TakeSendLock([] { return InterruptRequested(); });
    if (!sendLock) {
        Err(TranslateKey("MsgCliAnnule"));
        return ecCancelled;
    }
    TBucketStart start;
    if (const int code = JoinTheBucketOrSay(config, &start, /*lockHeld=*/true); code != ecSuccess) {
        return code;
    }
    // Whom for: --to, else the last computer sent to while several could be;
    // with one other computer (or the first two's peer), nothing is asked.
    const std::vector<TTargetComputer> others = OtherComputers(start.Registry);
    std::vector<TSendTarget> targets;
    if (arguments.To && *arguments.To == "all") {
        for (const TTargetComputer& other : others) {
            targets.push_back({other.KeyName, arguments.Replace});
        }
        if (targets.empty()) {
            Err(TranslateKey("MsgAucunDestinataire"));
            return ecUsage;
        }
    } else if (arguments.To) {
        const std::optional<TTargetComputer> found = FindTargetComputer(others, *arguments.To);
        if (!found) {
            Err(FillText(TranslateKey("MsgDestinataireInconnu"), {*arguments.To}));
            return ecUsage;
        }
        targets.push_back({found->KeyName, arguments.Replace});
    } else if (others.size() > 1) {
        const std::optional<TTargetComputer> last = FindTargetComputer(others, LoadLastTarget());
        if (!last) {
            Err(TranslateKey("MsgChoisirDestinataire"));
            return ecUsage;
        }
        targets.push_back({last->KeyName, arguments.Replace});
    } else {
        targets.push_back({std::string(), arguments.Replace});
    }
    int code = ecSuccess;
    for (size_t i = 0; i < targets.size(); ++i) {
        TSendTarget& target = targets[i];
        target.Start.Registry = start.Registry;
        target.Start.LockHeld = true;
        // A send before it may have written the key name since the look.
        if (i == 0) {
            target.Start.Standing = start.KeyNameStanding;
        }
        TProgressView view(IsTerminal(STDOUT_FILENO));
        TJobSignals signals;
        const TJobReport report = RunOneJob(view, signals, [&](TTransferEngine& engine) {
            return text ? engine.QueueSendText(config, *text, target)
                        : engine.QueueSend(config, arguments.Paths, target);
        });
        switch (report.Outcome) {
        case TJobOutcome::joDone: {
            const uint64_t fileCount = static_cast<uint64_t>(view.LastOf(TJobPhase::jpPacking).FilesTotal);
            const std::string files = std::to_string(fileCount);
            const std::string size = FormatByteSize(view.LastOf(TJobPhase::jpUploading).BytesTotal);
            // With one other computer, the words of old: there was no choice.
            Out(others.size() < 2 || report.PeerKeyName.empty()
                    ? FillText(TranslateKey(CountedKey("MsgCliEnvoye", fileCount)), {files, size})
                    : FillText(TranslateKey(CountedKey("MsgCliEnvoyeA", fileCount)),
                               {report.PeerKeyName, files, size}));
            if (!report.ReplacedNames.empty()) {
                Out(ReplacedText(report.ReplacedNames, report.PeerKeyName));
            }
            if (!report.NotReplacedNames.empty()) {
                Out(FillText(TranslateKey("MsgEnvoiNonRemplace"),
                             {JoinNames(report.NotReplacedNames), report.PeerKeyName}));
            }
            if (!report.LeftOutFolders.empty()) {
                Out(FillText(TranslateKey("MsgDossiersVidesOmis"), {JoinNames(report.LeftOutFolders)}));
            }
            if (arguments.To) {
                std::vector<std::string> known;
                for (const TTargetComputer& other : others) {
                    known.push_back(other.KeyName);
                }
                SaveLastTarget(*arguments.To == "all" ? std::string("all") : report.PeerKeyName, known);
            }
            continue;
        }
        case TJobOutcome::joCancelled:
            Err(TranslateKey("MsgCliAnnule"));
            return ecCancelled;
        case TJobOutcome::joFailed:
        case TJobOutcome::joNothingToDo:
        case TJobOutcome::joRefused:
            break;
        }
        if (!report.ErrorText.empty()) {
            Err(report.ErrorText);
        }
        code = code == ecSuccess ? ExitCodeOf(report.Outcome) : code;
    }
    return code;
}

int RunReceive(const TArguments& arguments) {
    std::optional<std::string> into;
    if (arguments.Into) {
        into = fs::absolute(*arguments.Into).lexically_normal().string();
        // As for the Downloads folder: never the home folder or above it,
        // where a bundle could replace the user's own files.
        if (IsHomeOrAbove(*into, HomeFolder())) {
            Err(FillText(TranslateKey("MsgCliDossierMaison"), {*into}));
            return ecUsage;
        }
    }
    TStorageConfig config;
    if (const int code = LoadConfiguredSettings(config); code != ecSuccess) {
        return code;
    }
    if (!TakeRateLimit(arguments.LimitRate, config)) {
        return ecUsage;
    }
    std::unique_ptr<TReceiverLock> lock;
    if (const int code = TakeReceiverLock(lock); code != ecSuccess) {
        return code;
    }
    // --into wins over the folder of the settings, which wins over Downloads.
    SweepStaleTransferFiles(into.value_or(ReceiveFolderOf(config)));
    const std::string folder = into.value_or(ReceiveFolderOf(config));
    if (!arguments.Watch && folder.empty()) {
        Err(TranslateKey("MsgCliPasDeTelechargements"));
        return ecUsage;
    }
    // A computer that the registry listed at its last read receives at
    // once ("Receive now"): the receive reads the registry itself, and the
    // start's other work (a join, the corner's look) follows it.
    const bool joinFirst = arguments.Watch || !RegisteredByRecord(config);
    if (joinFirst) {
        if (const int code = JoinTheBucketOrSay(config); code != ecSuccess) {
            return code;
        }
    }
    TProgressView view(IsTerminal(STDOUT_FILENO));
    if (arguments.Watch) {
        return Watch(config, into, view);
    }
    TJobSignals signals;
    const TJobReport report =
        RunOneJob(view, signals, [&](TTransferEngine& engine) { return engine.QueueReceive(config, folder); });
    SayReceived(report, false);
    if (!joinFirst && report.Outcome != TJobOutcome::joCancelled) {
        // Removed by another computer, or dropped from the registry: told,
        // and joined again, as a start does.
        if (report.RemovedFromRegistry || !RegisteredByRecord(config)) {
            if (const int code = JoinTheBucketOrSay(config); code != ecSuccess) {
                return code;
            }
        } else {
            for (const std::string& text : LookAfterBucketCorner(config, UtcNow()).WithdrawnTexts) {
                Err(text);
            }
        }
    }
    return ExitCodeOf(report.Outcome);
}

} // namespace kestrow::cli
