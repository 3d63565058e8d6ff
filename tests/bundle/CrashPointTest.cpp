// The bundle protocol's invariants at every one of its steps. Each scenario
// runs once for each step it takes (every request that changes the bucket,
// every record written, file renamed or folder flushed on the computer),
// with that step failing in each way that applies: the process killed before
// it or after it, the server's answer lost after the server applied it, the
// disk full; and, for the races, the other computer's whole work done right
// after the step. The steps of a scenario are found by running it once with
// the hook recording them, so a step added to the code is explored without
// a change here. After each run, the next start of both computers runs
// without faults, and the invariants are checked (docs/protocol.md):
//   1. a send that ended done is delivered, unless a later send replaced it;
//      a send that failed is never delivered; an older bundle never comes
//      back once a newer one replaced it;
//   2. no manifest stands without its archive once the step's process ended;
//   3. no bundle is placed twice (nothing of it reaches the Trash);
//   4. a bundle's files are all in place, or none, each with its bytes, and
//      a replaced file can be recovered from the Trash;
//   5. nothing half-made stays: no object but the registry, no unfinished
//      upload, no part file, staging folder, placing record or archive left;
//   6. a receive never says that nothing waits while a bundle waits.
// The steps run in a child process of the test (fork), which the hook kills
// with SIGKILL: nothing of it runs after, as with a power cut or kill -9.
#include "support/TransferTestSupport.h"

#include "bundle/BundleObjects.h"
#include "bundle/Expiry.h"
#include "bundle/Manifest.h"
#include "bundle/Receive.h"
#include "bundle/Removal.h"
#include "bundle/RenamedComputer.h"
#include "bundle/Send.h"
#include "bundle/StaleFiles.h"
#include "bundle/Tending.h"
#include "common/StepHook.h"
#include "common/TempFolder.h"
#include "engine/JobContext.h"
#include "pairing/DevicePairing.h"
#include "storage/StorageClient.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <regex>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrow;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

enum class TFailure { fKillBefore, fKillAfter, fLoseAnswer, fNoSpace, fOtherAfter, fOtherAfterLost };

const char* FailureName(TFailure failure) {
    switch (failure) {
    case TFailure::fKillBefore:
        return "killed before";
    case TFailure::fKillAfter:
        return "killed after";
    case TFailure::fLoseAnswer:
        return "answer lost after";
    case TFailure::fNoSpace:
        return "disk full at";
    case TFailure::fOtherAfter:
        return "the other computer's work right after";
    case TFailure::fOtherAfterLost:
        return "the other computer's work, then the answer lost, after";
    }
    return "";
}

// One step as a scenario meets it: its kind, what it works on (fresh archive
// keys made alike, so that runs can be compared), and which time it is.
struct TStepId {
    std::string Kind;
    std::string Subject;
    int Occurrence = 1;
    bool HasAfter = false; // it was passed a second time, once done
    std::string Text() const {
        return Kind + " " + Subject + (Occurrence > 1 ? " (" + std::to_string(Occurrence) + ")" : "");
    }
};

// What a run does to its steps: the step that fails and how, and for a run
// that explores a roll-back, a later step where the process is then killed.
struct TPlan {
    std::optional<TStepId> Target;
    TFailure How = TFailure::fKillBefore;
    std::optional<TStepId> Then;
    TFailure ThenHow = TFailure::fKillBefore; // fKillBefore, fKillAfter or fNoSpace
};

// The hook's state in the child that runs a scenario's steps.
struct THookState {
    std::mutex Mutex;
    std::map<std::pair<std::string, std::string>, int> Seen;
    std::optional<TStepId> Target;
    TFailure How = TFailure::fKillBefore;
    bool Armed = false;
    std::optional<TStepId> Then;
    TFailure ThenHow = TFailure::fKillBefore;
    bool ThenArmed = false;
    int RecordFd = -1;    // recording: each step written here
    int OtherAskFd = -1;  // asks the parent to run the other computer's work
    int OtherDoneFd = -1; // and waits until it is done
};
THookState* Hook = nullptr;

// What differs from one run to the next in a step's subject: a fresh archive
// key's digits, and the send sequence in a lane or an archive key.
std::string AlikeSubject(const std::string& subject) {
    static const std::regex freshKey("_upload-[0-9a-f]{12}\\.zip");
    static const std::regex sequencedKey("_upload-[0-9a-f]{16}");
    static const std::regex lane("/([A-Za-z0-9_-]+)\\.[0-9a-f]{16}");
    return std::regex_replace(
        std::regex_replace(std::regex_replace(subject, freshKey, "_upload-*.zip"), sequencedKey, "_upload-#"), lane,
        "/$1.#");
}

void WriteLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
}

TStepVerdict CrashHook(const char* kind, const std::string& subject, TStepMoment moment) {
    THookState& hook = *Hook;
    std::unique_lock lock(hook.Mutex);
    const std::string alike = AlikeSubject(subject);
    const bool target = hook.Target && hook.Target->Kind == kind && hook.Target->Subject == alike;
    const bool then = hook.Then && hook.Then->Kind == kind && hook.Then->Subject == alike;
    if (moment == TStepMoment::smBefore) {
        const int occurrence = ++hook.Seen[{kind, alike}];
        if (hook.RecordFd >= 0) {
            WriteLine(hook.RecordFd, std::string("B\t") + kind + "\t" + alike + "\t" + std::to_string(occurrence));
        }
        if (then && hook.Then->Occurrence == occurrence) {
            if (hook.ThenHow == TFailure::fKillBefore) {
                ::raise(SIGKILL);
            }
            if (hook.ThenHow == TFailure::fNoSpace) {
                return TStepVerdict::svNoSpace; // a second fault: the disk still full
            }
            hook.ThenArmed = true;
        }
        if (target && hook.Target->Occurrence == occurrence) {
            switch (hook.How) {
            case TFailure::fKillBefore:
                ::raise(SIGKILL);
                break;
            case TFailure::fNoSpace:
                return TStepVerdict::svNoSpace;
            default:
                hook.Armed = true;
                break;
            }
        }
        return TStepVerdict::svGoOn;
    }
    if (hook.RecordFd >= 0) {
        WriteLine(hook.RecordFd, std::string("A\t") + kind + "\t" + alike);
    }
    if (hook.ThenArmed && then) {
        ::raise(SIGKILL);
    }
    if (!hook.Armed || !target) {
        return TStepVerdict::svGoOn;
    }
    hook.Armed = false;
    switch (hook.How) {
    case TFailure::fKillAfter:
        ::raise(SIGKILL);
        break;
    case TFailure::fLoseAnswer:
        return TStepVerdict::svLoseAnswer;
    case TFailure::fOtherAfter:
    case TFailure::fOtherAfterLost: {
        lock.unlock();
        char signal = 'x';
        (void)!::write(hook.OtherAskFd, &signal, 1);
        (void)!::read(hook.OtherDoneFd, &signal, 1);
        return hook.How == TFailure::fOtherAfterLost ? TStepVerdict::svLoseAnswer : TStepVerdict::svGoOn;
    }
    default:
        break;
    }
    return TStepVerdict::svGoOn;
}

// The kills in roll-backs, many runs, are left out where the programs run
// slowly (the sanitizers' build): KESTROW_CRASHPOINT_ROLLBACKS=0.
bool RollBacksExplored() {
    const char* value = std::getenv("KESTROW_CRASHPOINT_ROLLBACKS");
    return !value || std::string(value) != "0";
}

// How a child's work ended: its exit code (a job's outcome), or killed.
struct TEnded {
    bool Killed = false;
    int Code = -1;
};

int OutcomeCode(TJobOutcome outcome) {
    return static_cast<int>(outcome);
}

// A bundle of ALPHA's: its files' names and bytes.
using TFiles = std::map<std::string, std::string>;

// A scenario: what stands before its step under test, the work whose steps
// are explored (in a child), the other computer's work for the races, and
// what must stand after the next starts, given how the work ended.
struct TScenario {
    std::string Name;
    std::function<void()> Before;
    std::function<int()> Work;
    std::function<int()> Other;               // the races: run right after the step
    std::function<void()> Settled;            // once the step's process ended (faults cleared, say)
    std::function<void(const TEnded&)> After; // checks what the inbox and the Trash hold
};

class CrashPoints : public test::TTransferFixture {
protected:
    // A computer of this run: its own home, caches, data (its Trash) and
    // records below the run's folder.
    void Become(const std::string& name) {
        const fs::path root = FRun / FolderOf(name);
        fs::create_directories(root / "home");
        FSandbox.SetEnv("COMPUTERNAME", name);
        FSandbox.SetEnv("USERNAME", "ann");
        FSandbox.SetEnv("HOME", (root / "home").string());
        FSandbox.SetEnv("XDG_CACHE_HOME", (root / "cache").string());
        FSandbox.SetEnv("XDG_DATA_HOME", (root / "data").string());
        FSandbox.SetEnv("XDG_STATE_HOME", (root / "state").string());
        FSandbox.SetEnv("XDG_CONFIG_HOME", (root / "config").string());
        FSandbox.SetEnv("APPDATA", (root / "appdata").string());
    }

    fs::path Inbox() const { return FRun / "BRAVO" / "Downloads"; }
    fs::path InboxOf(const std::string& computer) const { return FRun / FolderOf(computer) / "Downloads"; }
    // A computer renamed keeps its home and records.
    std::string FolderOf(const std::string& computer) const { return computer == "BRAVO2" ? "BRAVO" : computer; }
    fs::path BravoTrash() const { return FRun / "BRAVO" / "data" / "Trash" / "files"; }

    // A fresh world: an empty bucket with the two computers registered, and
    // computers without a record.
    void FreshRun() {
        test::SetServerBehaviour(R"({"clockOffsetMs":0})");
        test::ClearServerFaults();
        test::EmptyTestBucket();
        FOffset = milliseconds(0);
        std::error_code ignored;
        fs::remove_all(FRun, ignored);
        FWithCharlie = false;
        for (const char* name : {"ALPHA", "BRAVO"}) {
            Register(name);
        }
    }

    void Register(const std::string& name) {
        Become(name);
        std::string message;
        ASSERT_TRUE(RegisterThisComputer(FConfig, message, [](const TDeviceList&) { return -1; })) << message;
    }

    // A third computer, listed after the first two: it sends and receives
    // through inboxes alone, and the next starts run it too.
    void AddCharlie() {
        Register("CHARLIE");
        FWithCharlie = true;
    }

    void MoveServerClock(milliseconds by) {
        FOffset += by;
        test::SetServerBehaviour("{\"clockOffsetMs\":" + std::to_string(FOffset.count()) + "}");
    }

    TJobOutcome SendAsAlpha(const TFiles& files, const TSendTarget& target = test::Replacing) {
        return SendAs("ALPHA", files, target);
    }

    TJobOutcome SendAs(const std::string& computer, const TFiles& files, const TSendTarget& target) {
        Become(computer);
        std::vector<std::string> paths;
        for (const auto& [name, bytes] : files) {
            const fs::path path = FRun / "src" / name;
            test::WriteFileBytes(path, bytes);
            // A folder goes whole, a file by itself.
            const std::string top = name.substr(0, name.find('/'));
            const std::string item = (FRun / "src" / top).string();
            if (std::find(paths.begin(), paths.end(), item) == paths.end()) {
                paths.push_back(item);
            }
        }
        TJobContext context;
        std::string error;
        return SendBundle(FConfig, paths, context, error, MaxBundleSize, nullptr, target);
    }

    TReceiveResult ReceiveAsBravo() { return ReceiveAs("BRAVO"); }

    TReceiveResult ReceiveAs(const std::string& computer) {
        Become(computer);
        TJobContext context;
        return ReceiveBundle(FConfig, InboxOf(computer).string(), context);
    }

    // Whether a bundle waits for the computer: under its peer's key name, or
    // in its inbox.
    static bool BundleWaitsFor(const std::string& computer) {
        for (const std::string& key : test::BucketKeys()) {
            if ((computer == "BRAVO" && key == "ALPHA_manifest.json") ||
                (key.rfind("inbox/" + computer + "/", 0) == 0 && key.find("_manifest.json") != std::string::npos)) {
                return true;
            }
        }
        return false;
    }

    // Runs the work in a child process with the hook set as given; the other
    // computer's work, when the hook asks for it, runs in a second child
    // meanwhile. Steps are recorded into `steps` when asked.
    TEnded RunChild(const std::function<int()>& work, const TPlan& plan, const std::function<int()>& other = {},
                    std::vector<std::string>* steps = nullptr) {
        int record[2] = {-1, -1};
        int ask[2] = {-1, -1};
        int done[2] = {-1, -1};
        EXPECT_EQ(::pipe(record), 0);
        EXPECT_EQ(::pipe(ask), 0);
        EXPECT_EQ(::pipe(done), 0);
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(record[0]);
            ::close(ask[0]);
            ::close(done[1]);
            static THookState state;
            state.Target = plan.Target;
            state.How = plan.How;
            state.Then = plan.Then;
            state.ThenHow = plan.ThenHow;
            state.RecordFd = steps ? record[1] : -1;
            state.OtherAskFd = ask[1];
            state.OtherDoneFd = done[0];
            Hook = &state;
            SetStepHook(&CrashHook);
            int code = 100;
            try {
                code = work();
            } catch (...) {
                code = 101;
            }
            std::fflush(nullptr);
            ::_exit(code);
        }
        ::close(record[1]);
        ::close(ask[1]);
        ::close(done[0]);
        // The child ends when its copy of the record pipe closes; until then
        // it may ask for the other computer's work.
        std::string recorded;
        bool asking = true;
        for (bool open = true; open;) {
            pollfd fds[2] = {{record[0], POLLIN, 0}, {asking ? ask[0] : -1, POLLIN, 0}};
            if (::poll(fds, 2, 120000) <= 0) {
                ADD_FAILURE() << "the child stopped answering";
                ::kill(child, SIGKILL);
                break;
            }
            if (fds[1].revents & POLLIN) {
                char signal = 0;
                if (::read(ask[0], &signal, 1) == 1) {
                    if (other) {
                        (void)RunChild(other, TPlan());
                    }
                    (void)!::write(done[1], &signal, 1);
                }
            } else if (fds[1].revents & (POLLHUP | POLLERR)) {
                asking = false;
            }
            if (fds[0].revents & (POLLIN | POLLHUP)) {
                char buffer[4096];
                const ssize_t n = ::read(record[0], buffer, sizeof buffer);
                if (n > 0) {
                    recorded.append(buffer, static_cast<size_t>(n));
                } else {
                    open = false;
                }
            }
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(record[0]);
        ::close(ask[0]);
        ::close(done[1]);
        if (steps) {
            for (size_t start = 0, end; (end = recorded.find('\n', start)) != std::string::npos; start = end + 1) {
                steps->push_back(recorded.substr(start, end - start));
            }
        }
        TEnded ended;
        ended.Killed = WIFSIGNALED(status);
        ended.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return ended;
    }

    // The steps a scenario's work takes under the plan, from a run that
    // records them.
    std::vector<TStepId> StepsOf(const TScenario& scenario, const TPlan& plan, TEnded* ended = nullptr);
    // One run of the scenario under the plan, then the next starts and the
    // checks; false once something failed.
    bool Try(const TScenario& scenario, const TPlan& plan, const std::string& label);
    // Runs the scenario at every step in every way that applies, and with
    // killsAfterAFailure, after a full disk at each step, the process killed
    // at each step that follows; returns how many runs it made, and prints it.
    int Explore(const TScenario& scenario, const std::function<std::vector<TFailure>(const TStepId&)>& ways,
                bool killsAfterAFailure = false);

    // What the next start of both computers does, in both orders: BRAVO
    // sweeps what a killed run left and receives until nothing waits; ALPHA
    // removes what is past its time and tends its corner of the bucket, two
    // looks apart; then each once more, as their next polls would.
    void NextStarts(std::string& trace) {
        // BRAVO renamed in a race is BRAVO2 from then on.
        TDeviceList devices;
        std::string error;
        EXPECT_TRUE(ReadRegisteredDevices(FConfig, devices, error)) << error;
        const bool renamed = IndexOfDevice(devices, "BRAVO2", "ann") >= 0;
        const auto receiveUntilNothingWaits = [&] {
            for (const std::string computer : {renamed ? "BRAVO2" : "BRAVO", "CHARLIE"}) {
                if (computer == "CHARLIE" && !FWithCharlie) {
                    continue;
                }
                Become(computer);
                SweepStaleTransferFiles(InboxOf(computer));
                ReceiveUntilNothingWaits(computer, trace);
            }
        };
        const auto eachSender = [&](const std::function<void()>& look) {
            for (const std::string computer : {"ALPHA", "CHARLIE"}) {
                if (computer == "ALPHA" || FWithCharlie) {
                    Become(computer);
                    look();
                }
            }
        };
        const auto tendTwice = [&] {
            MoveServerClock(minutes(15));
            eachSender([&] {
                SweepStaleTransferFiles();
                PurgeExpiredBundles(FConfig);
                (void)TendOwnBundle(FConfig);
            });
            MoveServerClock(minutes(3));
            eachSender([&] { (void)TendOwnBundle(FConfig); });
        };
        receiveUntilNothingWaits();
        tendTwice();
        receiveUntilNothingWaits();
        tendTwice();
        receiveUntilNothingWaits();
    }

    void ReceiveUntilNothingWaits(const std::string& computer, std::string& trace) {
        {
            for (int attempt = 0; attempt < 6; ++attempt) {
                const bool waited = BundleWaitsFor(computer);
                const TReceiveResult received = ReceiveAs(computer);
                trace += " | receive " + computer + ": " + std::to_string(OutcomeCode(received.Outcome)) + " " +
                         received.ErrorText;
                // 6: "nothing waits" only when no bundle waited, or one placed
                // already was only cleaned up.
                if (received.Outcome == TJobOutcome::joNothingToDo) {
                    EXPECT_TRUE(!waited || !received.ManifestId.empty())
                        << "6: nothing waits, said while a bundle waited";
                    break;
                }
            }
        }
    }

    // 2: every manifest in the bucket names an archive that is there.
    void ExpectNoManifestWithoutItsArchive(const std::string& when) {
        const std::vector<std::string> keys = test::BucketKeys();
        for (const std::string& key : keys) {
            if (key.size() > 14 && key.compare(key.size() - 14, 14, "_manifest.json") == 0) {
                std::string text;
                ASSERT_TRUE(StorageGetText(FConfig, key, text));
                const std::optional<std::string> named = ReadManifest(text).ObjectKey;
                EXPECT_TRUE(named && std::find(keys.begin(), keys.end(), *named) != keys.end())
                    << when << ": " << key << " names " << named.value_or("(nothing)") << ", which is not there";
            }
        }
    }

    // 3, 4, 5 at the end of a run: what BRAVO's inbox and Trash hold, and
    // that nothing half-made is left anywhere.
    void ExpectTidyEnd(bool bundleWaits = false) {
        if (bundleWaits) {
            EXPECT_EQ(test::BucketShape(),
                      (std::vector<std::string>{"ALPHA_manifest.json", "ALPHA_upload-*.zip", "devices.json"}))
                << "the bundle waits whole";
        } else {
            std::vector<std::string> keys = test::BucketKeys();
            // The inboxes' doorbells stay with their computers.
            keys.erase(std::remove_if(keys.begin(), keys.end(),
                                      [](const std::string& key) {
                                          return key.size() > 9 && key.compare(key.size() - 9, 9, "/doorbell") == 0;
                                      }),
                       keys.end());
            EXPECT_EQ(keys, std::vector<std::string>{"devices.json"}) << "5: something stays in the bucket";
        }
        EXPECT_TRUE(test::UnfinishedUploads().empty()) << "5: an upload was left unfinished";
        for (const std::string& name : test::FilesBelow(Inbox())) {
            EXPECT_EQ(name.find(".kestrow-"), std::string::npos) << "5: left in the inbox: " << name;
        }
        for (const char* computer : {"ALPHA", "BRAVO", "CHARLIE"}) {
            const fs::path state = FRun / computer / "home" / ".local" / "state" / "kestrow" / "placing.record";
            EXPECT_FALSE(fs::exists(state)) << "5: a placing record stays";
            for (const std::string& name : test::FilesBelow(FRun / computer / "cache" / "Vantrel" / "tmp")) {
                EXPECT_EQ(name.find(".kestrowbundle"), std::string::npos) << "5: an archive stays: " << name;
            }
        }
    }

    // The inbox's files, with their bytes.
    TFiles InboxFiles(const std::string& computer = "BRAVO") {
        TFiles files;
        for (const std::string& name : test::FilesBelow(InboxOf(computer))) {
            files[name] = test::ReadFileBytes(InboxOf(computer) / name);
        }
        return files;
    }

    TFiles TrashFiles() {
        TFiles files;
        for (const std::string& name : test::FilesBelow(BravoTrash())) {
            files[name] = test::ReadFileBytes(BravoTrash() / name);
        }
        return files;
    }

    fs::path FRun = FSandbox.Root() / "run";
    bool FWithCharlie = false;
    milliseconds FOffset{0};
};

std::vector<TStepId> CrashPoints::StepsOf(const TScenario& scenario, const TPlan& plan, TEnded* ended) {
    FreshRun();
    scenario.Before();
    std::vector<std::string> lines;
    const TEnded recorded = RunChild(scenario.Work, plan, {}, &lines);
    EXPECT_FALSE(recorded.Killed) << scenario.Name << ": the run that records the steps";
    if (ended) {
        *ended = recorded;
    }
    std::vector<TStepId> steps;
    std::set<std::pair<std::string, std::string>> after;
    for (const std::string& line : lines) {
        std::vector<std::string> fields;
        for (size_t start = 0, end;; start = end + 1) {
            end = line.find('\t', start);
            fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) {
                break;
            }
        }
        if (fields.size() == 4 && fields[0] == "B") {
            steps.push_back({fields[1], fields[2], std::stoi(fields[3]), false});
        } else if (fields.size() == 3 && fields[0] == "A") {
            after.insert({fields[1], fields[2]});
        }
    }
    for (TStepId& step : steps) {
        step.HasAfter = after.count({step.Kind, step.Subject}) > 0;
    }
    return steps;
}

bool CrashPoints::Try(const TScenario& scenario, const TPlan& plan, const std::string& label) {
    SCOPED_TRACE(scenario.Name + ": " + label);
    FreshRun();
    scenario.Before();
    const TEnded ended = RunChild(scenario.Work, plan, scenario.Other);
    if (scenario.Settled) {
        scenario.Settled();
    }
    ExpectNoManifestWithoutItsArchive("once the step's process ended");
    std::string trace;
    NextStarts(trace);
    SCOPED_TRACE("the next starts:" + trace);
    scenario.After(ended);
    ExpectTidyEnd();
    return !HasFailure();
}

int CrashPoints::Explore(const TScenario& scenario, const std::function<std::vector<TFailure>(const TStepId&)>& ways,
                         bool killsAfterAFailure) {
    const std::vector<TStepId> steps = StepsOf(scenario, TPlan());
    EXPECT_FALSE(steps.empty()) << scenario.Name;
    int runs = 0;
    int rollBacks = 0;
    for (const TStepId& step : steps) {
        for (const TFailure how : ways(step)) {
            const bool needsAfter = how != TFailure::fKillBefore && how != TFailure::fNoSpace;
            if (needsAfter && !step.HasAfter) {
                continue;
            }
            TPlan plan;
            plan.Target = step;
            plan.How = how;
            ++runs;
            if (!Try(scenario, plan, std::string(FailureName(how)) + " " + step.Text())) {
                return runs;
            }
            if (!killsAfterAFailure || how != TFailure::fNoSpace || !RollBacksExplored()) {
                continue;
            }
            // A failure that the work does not get over sets a roll-back
            // going: the process killed at each of its steps in turn.
            TEnded failed;
            const std::vector<TStepId> later = StepsOf(scenario, plan, &failed);
            if (failed.Code == OutcomeCode(TJobOutcome::joDone)) {
                continue;
            }
            const auto at = std::find_if(later.begin(), later.end(), [&](const TStepId& seen) {
                return seen.Kind == step.Kind && seen.Subject == step.Subject && seen.Occurrence == step.Occurrence;
            });
            for (auto next = at == later.end() ? later.end() : at + 1; next != later.end(); ++next) {
                for (const TFailure kill : {TFailure::fKillBefore, TFailure::fKillAfter, TFailure::fNoSpace}) {
                    if ((kill == TFailure::fKillAfter && !next->HasAfter) ||
                        (kill == TFailure::fNoSpace && next->Kind == "request")) {
                        continue;
                    }
                    plan.Then = *next;
                    plan.ThenHow = kill;
                    ++runs;
                    ++rollBacks;
                    if (!Try(scenario, plan,
                             std::string("disk full at ") + step.Text() + ", then in the roll-back " +
                                 FailureName(kill) + " " + next->Text())) {
                        return runs;
                    }
                }
            }
        }
    }
    std::printf("CrashPoints: %s: %zu steps, %d crash points explored (%d of them a kill or a second full disk "
                "in a roll-back)\n",
                scenario.Name.c_str(), steps.size(), runs, rollBacks);
    return runs;
}

// Every way a step can fail: a kill before or after it, and the one its
// kind can meet (a lost answer for a request, a full disk for the others).
std::vector<TFailure> EveryFailure(const TStepId& step) {
    if (step.Kind == "request") {
        return {TFailure::fKillBefore, TFailure::fKillAfter, TFailure::fLoseAnswer};
    }
    return {TFailure::fKillBefore, TFailure::fKillAfter, TFailure::fNoSpace};
}

std::vector<TFailure> TheOtherRightAfter(const TStepId& step) {
    if (step.Kind == "request") {
        return {TFailure::fOtherAfter, TFailure::fOtherAfterLost};
    }
    return {TFailure::fOtherAfter};
}

const TFiles First = {{"first-a.txt", "first a"}, {"first-b.txt", "first b"}};
const TFiles Second = {{"second-a.txt", "second a"}, {"second-b.txt", "second b"}};

bool Holds(const TFiles& inbox, const TFiles& bundle) {
    return std::all_of(bundle.begin(), bundle.end(), [&](const auto& file) {
        const auto it = inbox.find(file.first);
        return it != inbox.end() && it->second == file.second;
    });
}

bool HoldsNoneOf(const TFiles& inbox, const TFiles& bundle) {
    return std::none_of(bundle.begin(), bundle.end(), [&](const auto& file) { return inbox.count(file.first); });
}

} // namespace

using CrashPointTest = CrashPoints;

// A send that replaces a bundle waiting in the bucket: the earlier bundle
// stays whole until the new one is committed, never comes back after it, and
// the new one is delivered once reported sent.
TEST_F(CrashPointTest, ASendOverAWaitingBundle) {
    TScenario scenario;
    scenario.Name = "a send over a waiting bundle";
    scenario.Before = [&] { ASSERT_EQ(SendAsAlpha(First), TJobOutcome::joDone); };
    scenario.Work = [&] { return OutcomeCode(SendAsAlpha(Second)); };
    scenario.After = [&](const TEnded& ended) {
        const TFiles inbox = InboxFiles();
        const bool first = Holds(inbox, First);
        const bool second = Holds(inbox, Second);
        EXPECT_TRUE(first || HoldsNoneOf(inbox, First)) << "4: half of the first bundle";
        EXPECT_TRUE(second || HoldsNoneOf(inbox, Second)) << "4: half of the second bundle";
        EXPECT_NE(first, second) << "1: one bundle of the two, never both: the first came back, or none arrived";
        if (!ended.Killed) {
            EXPECT_EQ(second, ended.Code == OutcomeCode(TJobOutcome::joDone)) << "1: the send ended " << ended.Code;
        }
        EXPECT_TRUE(TrashFiles().empty()) << "3: a bundle was placed twice";
    };
    EXPECT_GT(Explore(scenario, EveryFailure), 0);
}

// A receive and its clean-up: the bundle is placed once, whole, and leaves
// the bucket.
TEST_F(CrashPointTest, AReceiveAndItsCleanUp) {
    TScenario scenario;
    scenario.Name = "a receive and its clean-up";
    scenario.Before = [&] { ASSERT_EQ(SendAsAlpha(First), TJobOutcome::joDone); };
    scenario.Work = [&] { return OutcomeCode(ReceiveAsBravo().Outcome); };
    scenario.After = [&](const TEnded&) {
        EXPECT_EQ(InboxFiles(), First) << "1, 4: the bundle, whole, and nothing else";
        EXPECT_TRUE(TrashFiles().empty()) << "3: a bundle was placed twice";
    };
    EXPECT_GT(Explore(scenario, EveryFailure), 0);
}

// A placing that replaces the user's files and brings a new folder, and one
// inside a folder of the user's: every file in place or none, the replaced
// ones in the Trash.
TEST_F(CrashPointTest, APlacingWithReplacedFilesAndANewFolder) {
    const TFiles bundle = {{"notes.txt", "new notes"},
                           {"todo.txt", "new todo"},
                           {"album/one.txt", "one"},
                           {"album/two.txt", "two"},
                           {"docs/drafts/three.txt", "three"}};
    const TFiles usersOwn = {{"docs/readme.txt", "the user's readme"}};
    TScenario scenario;
    scenario.Name = "a placing with replaced files";
    scenario.Before = [&] {
        test::WriteFileBytes(Inbox() / "notes.txt", "the user's notes");
        test::WriteFileBytes(Inbox() / "todo.txt", "the user's todo");
        test::WriteFileBytes(Inbox() / "docs" / "readme.txt", usersOwn.at("docs/readme.txt"));
        ASSERT_EQ(SendAsAlpha(bundle), TJobOutcome::joDone);
    };
    scenario.Work = [&] { return OutcomeCode(ReceiveAsBravo().Outcome); };
    scenario.After = [&](const TEnded&) {
        // A replaced file that no Trash took is kept beside under a visible
        // name: recoverable too.
        static const std::regex keptBeside(R"((.*) \(replaced [^)]*\)(\.[a-z]+))");
        TFiles inbox = InboxFiles();
        TFiles recovered = TrashFiles();
        for (auto it = inbox.begin(); it != inbox.end();) {
            std::smatch match;
            if (std::regex_match(it->first, match, keptBeside)) {
                EXPECT_TRUE(recovered.emplace(match[1].str() + match[2].str(), it->second).second) << it->first;
                it = inbox.erase(it);
            } else {
                ++it;
            }
        }
        TFiles expected = bundle;
        expected.insert(usersOwn.begin(), usersOwn.end());
        EXPECT_EQ(inbox, expected) << "4: the bundle, whole, beside the user's own";
        EXPECT_EQ(recovered, (TFiles{{"notes.txt", "the user's notes"}, {"todo.txt", "the user's todo"}}))
            << "3, 4: each replaced file recoverable once, nothing else";
    };
    EXPECT_GT(Explore(scenario, EveryFailure, true), 0);
}

// The tending that writes again a manifest that a receiver's clean-up took
// without fetching the bundle.
TEST_F(CrashPointTest, AHeal) {
    TScenario scenario;
    scenario.Name = "a heal";
    scenario.Before = [&] {
        ASSERT_EQ(SendAsAlpha(First), TJobOutcome::joDone);
        // The race that no unconditional server closes: the manifest taken.
        std::string error;
        ASSERT_TRUE(StorageDeleteObject(FConfig, "ALPHA_manifest.json", error)) << error;
        Become("ALPHA");
        (void)TendOwnBundle(FConfig); // the first look
        MoveServerClock(minutes(3));
    };
    scenario.Work = [&] {
        Become("ALPHA");
        return TendOwnBundle(FConfig).Healed ? 0 : 1;
    };
    scenario.After = [&](const TEnded&) {
        EXPECT_EQ(InboxFiles(), First) << "1, 4: the bundle, whole";
        EXPECT_TRUE(TrashFiles().empty()) << "3: a bundle was placed twice";
    };
    EXPECT_GT(Explore(scenario, EveryFailure), 0);
}

// The expiry of a bundle nobody fetched: it goes whole, or stays whole.
TEST_F(CrashPointTest, AnExpiry) {
    TScenario scenario;
    scenario.Name = "an expiry";
    scenario.Before = [&] {
        ASSERT_EQ(SendAsAlpha(First), TJobOutcome::joDone);
        MoveServerClock(minutes(62));
    };
    scenario.Work = [&] {
        Become("ALPHA");
        PurgeExpiredBundles(FConfig);
        return 0;
    };
    scenario.After = [&](const TEnded&) {
        const TFiles inbox = InboxFiles();
        EXPECT_TRUE(inbox.empty() || inbox == First) << "4: the bundle whole, or none of it";
        EXPECT_TRUE(TrashFiles().empty()) << "3: a bundle was placed twice";
    };
    EXPECT_GT(Explore(scenario, EveryFailure), 0);
}

// A send whose every step is followed by a whole receive on the other
// computer (and, for a request, by its answer lost): the receiver takes the
// earlier bundle or the new one, and the send never writes a manifest again
// once the receiver took its bundle.
TEST_F(CrashPointTest, ASendRacingAReceive) {
    TScenario scenario;
    scenario.Name = "a send racing a receive";
    scenario.Before = [&] { ASSERT_EQ(SendAsAlpha(First), TJobOutcome::joDone); };
    scenario.Work = [&] { return OutcomeCode(SendAsAlpha(Second)); };
    scenario.Other = [&] { return OutcomeCode(ReceiveAsBravo().Outcome); };
    scenario.After = [&](const TEnded& ended) {
        const TFiles inbox = InboxFiles();
        EXPECT_TRUE(Holds(inbox, First) || HoldsNoneOf(inbox, First)) << "4: half of the first bundle";
        EXPECT_TRUE(Holds(inbox, Second) || HoldsNoneOf(inbox, Second)) << "4: half of the second bundle";
        EXPECT_EQ(Holds(inbox, Second), ended.Code == OutcomeCode(TJobOutcome::joDone))
            << "1: the send ended " << ended.Code;
        EXPECT_TRUE(TrashFiles().empty()) << "3: a bundle was placed twice";
    };
    EXPECT_GT(Explore(scenario, TheOtherRightAfter), 0);
}

// A receive whose every step is followed by a whole send of the other
// computer: the new bundle arrives, whole and once.
TEST_F(CrashPointTest, AReceiveRacingASend) {
    TScenario scenario;
    scenario.Name = "a receive racing a send";
    scenario.Before = [&] { ASSERT_EQ(SendAsAlpha(First), TJobOutcome::joDone); };
    scenario.Work = [&] { return OutcomeCode(ReceiveAsBravo().Outcome); };
    scenario.Other = [&] { return OutcomeCode(SendAsAlpha(Second)); };
    scenario.After = [&](const TEnded&) {
        const TFiles inbox = InboxFiles();
        EXPECT_TRUE(Holds(inbox, First) || HoldsNoneOf(inbox, First)) << "4: half of the first bundle";
        EXPECT_TRUE(Holds(inbox, Second)) << "1: the send that ended done was not delivered";
        EXPECT_TRUE(TrashFiles().empty()) << "3: a bundle was placed twice";
    };
    EXPECT_GT(Explore(scenario, TheOtherRightAfter), 0);
}

// A second send while the first still waits: it waits behind it, in the
// inbox, and both arrive, each once, whatever step of the second is cut.
TEST_F(CrashPointTest, ASecondSendWhileOneWaits) {
    TScenario scenario;
    scenario.Name = "a second send while one waits";
    scenario.Before = [&] { ASSERT_EQ(SendAsAlpha(First, TSendTarget()), TJobOutcome::joDone); };
    scenario.Work = [&] { return OutcomeCode(SendAsAlpha(Second, TSendTarget())); };
    scenario.After = [&](const TEnded& ended) {
        const TFiles inbox = InboxFiles();
        EXPECT_TRUE(Holds(inbox, First)) << "1: the first send was lost";
        EXPECT_TRUE(Holds(inbox, Second) || HoldsNoneOf(inbox, Second)) << "4: half of the second bundle";
        if (!ended.Killed && ended.Code == OutcomeCode(TJobOutcome::joDone)) {
            EXPECT_TRUE(Holds(inbox, Second)) << "1: the second send ended done and was not delivered";
        }
        EXPECT_TRUE(TrashFiles().empty()) << "3: a bundle was placed twice";
    };
    EXPECT_GT(Explore(scenario, EveryFailure), 0);
}

// Two senders to one receiver: a third computer's send into BRAVO's inbox,
// with ALPHA's send under its key name right after each of its steps. Both
// arrive, each once.
TEST_F(CrashPointTest, TwoSendersRacingToOneReceiver) {
    TScenario scenario;
    scenario.Name = "two senders racing to one receiver";
    scenario.Before = [&] { AddCharlie(); };
    scenario.Work = [&] { return OutcomeCode(SendAs("CHARLIE", Second, {"BRAVO", false})); };
    scenario.Other = [&] { return OutcomeCode(SendAsAlpha(First, TSendTarget())); };
    scenario.After = [&](const TEnded& ended) {
        const TFiles inbox = InboxFiles();
        EXPECT_TRUE(Holds(inbox, First) || HoldsNoneOf(inbox, First)) << "4: half of ALPHA's bundle";
        EXPECT_TRUE(Holds(inbox, Second) || HoldsNoneOf(inbox, Second)) << "4: half of CHARLIE's bundle";
        EXPECT_EQ(Holds(inbox, Second), ended.Code == OutcomeCode(TJobOutcome::joDone))
            << "1: CHARLIE's send ended " << ended.Code;
        EXPECT_TRUE(InboxFiles("CHARLIE").empty()) << "a bundle reached a computer it was not sent to";
        EXPECT_TRUE(TrashFiles().empty()) << "3: a bundle was placed twice";
    };
    EXPECT_GT(Explore(scenario, TheOtherRightAfter), 0);
}

// A send to all (BRAVO, and CHARLIE through its inbox) cut at each step:
// each computer ends with its bundle whole or without it, and with it when
// the sends ended done.
TEST_F(CrashPointTest, ASendToAll) {
    TScenario scenario;
    scenario.Name = "a send to all";
    scenario.Before = [&] { AddCharlie(); };
    scenario.Work = [&] {
        const TJobOutcome toBravo = SendAsAlpha(First, {"BRAVO", false});
        const TJobOutcome toCharlie = SendAsAlpha(First, {"CHARLIE", false});
        return OutcomeCode(toBravo == TJobOutcome::joDone ? toCharlie : toBravo);
    };
    scenario.After = [&](const TEnded& ended) {
        for (const char* computer : {"BRAVO", "CHARLIE"}) {
            const TFiles inbox = InboxFiles(computer);
            EXPECT_TRUE(Holds(inbox, First) || HoldsNoneOf(inbox, First)) << "4: half of the bundle at " << computer;
            if (!ended.Killed && ended.Code == OutcomeCode(TJobOutcome::joDone)) {
                EXPECT_TRUE(Holds(inbox, First)) << "1: the sends ended done and " << computer << " has nothing";
            }
        }
        EXPECT_TRUE(TrashFiles().empty()) << "3: a bundle was placed twice";
    };
    EXPECT_GT(Explore(scenario, EveryFailure), 0);
}

// Three bundles of ALPHA's for BRAVO that share a.txt: the last one placed
// is the one whose a.txt BRAVO keeps.
const TFiles FirstA = {{"a.txt", "first"}};
const TFiles SecondA = {{"a.txt", "second"}, {"b.txt", "second"}};
const TFiles ThirdA = {{"a.txt", "third"}, {"c.txt", "third"}};

// 1 for sends that follow each other: the bundles that arrived arrived in
// the order sent, so a.txt is the last one's; and each arrived whole.
void ExpectInOrder(const TFiles& inbox) {
    const auto a = inbox.find("a.txt");
    const bool second = inbox.count("b.txt") > 0;
    const bool third = inbox.count("c.txt") > 0;
    if (third) {
        EXPECT_TRUE(a != inbox.end() && a->second == "third") << "1: an older bundle was placed after the third";
    } else if (second) {
        EXPECT_TRUE(a != inbox.end() && a->second == "second") << "1: an older bundle was placed after the second";
    }
}

// A send that replaces a bundle under the key name and one queued behind it,
// cut at each step, and the same with every withdrawal of the queued one
// failing: the older bundles never arrive after the replacing one, which
// arrives once the send ended done.
TEST_F(CrashPointTest, AReplacingSendWhileOneIsQueued) {
    for (const bool withdrawalsFail : {false, true}) {
        TScenario scenario;
        scenario.Name = withdrawalsFail ? "a replacing send whose withdrawal fails" : "a replacing send";
        scenario.Before = [&] {
            ASSERT_EQ(SendAsAlpha(FirstA, TSendTarget()), TJobOutcome::joDone);
            ASSERT_EQ(SendAsAlpha(SecondA, TSendTarget()), TJobOutcome::joDone);
            if (withdrawalsFail) {
                test::AddServerFault(
                    R"({"method":"DELETE","keyPrefix":"inbox/BRAVO/","action":"status","status":503,"retryAfter":"0","times":-1})");
            }
        };
        scenario.Work = [&] { return OutcomeCode(SendAsAlpha(ThirdA, {"BRAVO", true})); };
        scenario.Settled = [] { test::ClearServerFaults(); };
        scenario.After = [&](const TEnded& ended) {
            const TFiles inbox = InboxFiles();
            ExpectInOrder(inbox);
            if (!ended.Killed && ended.Code == OutcomeCode(TJobOutcome::joDone)) {
                EXPECT_TRUE(Holds(inbox, ThirdA)) << "1: the replacing send ended done and was not delivered";
            }
            EXPECT_TRUE(inbox.count("b.txt") || inbox.count("c.txt")) << "1: neither the queued bundle nor the new one";
        };
        EXPECT_GT(Explore(scenario, EveryFailure), 0);
    }
}

// ALPHA's look moves its oldest queued bundle under its key name: the
// receive of BRAVO is cut by that whole look after each of its steps, and
// the look by a whole receive after each of its own. Every bundle arrives,
// once, in the order sent.
TEST_F(CrashPointTest, AMoveRacingAReceive) {
    for (const bool receiveFirst : {true, false}) {
        TScenario scenario;
        scenario.Name = receiveFirst ? "a receive raced by the move" : "the move raced by a receive";
        scenario.Before = [&] {
            for (const TFiles* files : {&FirstA, &SecondA, &ThirdA}) {
                ASSERT_EQ(SendAsAlpha(*files, TSendTarget()), TJobOutcome::joDone);
            }
            ASSERT_EQ(ReceiveAsBravo().Outcome, TJobOutcome::joDone);
        };
        const std::function<int()> receive = [&] { return OutcomeCode(ReceiveAsBravo().Outcome); };
        const std::function<int()> look = [&] {
            Become("ALPHA");
            return TendOwnBundle(FConfig).Found == TOwnBundleState::TFound::fnUnknown ? 1 : 0;
        };
        scenario.Work = receiveFirst ? receive : look;
        scenario.Other = receiveFirst ? look : receive;
        scenario.After = [&](const TEnded&) {
            const TFiles inbox = InboxFiles();
            ExpectInOrder(inbox);
            EXPECT_TRUE(inbox.count("b.txt") && inbox.count("c.txt")) << "1: a queued bundle was lost";
        };
        EXPECT_GT(Explore(scenario, TheOtherRightAfter), 0);
        if (!receiveFirst) {
            // The move alone, killed or failing at each of its steps.
            scenario.Name = "the move";
            scenario.Other = {};
            EXPECT_GT(Explore(scenario, EveryFailure), 0);
        }
    }
}

// A send to BRAVO, under ALPHA's key name, cut after each step by CHARLIE
// removing BRAVO, or by BRAVO renamed BRAVO2: CHARLIE, which then comes
// second in the registry and reads ALPHA's key name, never places it; BRAVO
// (joining again at its next start) or BRAVO2 may; nothing of it stays once
// ALPHA's look and expiry ran.
TEST_F(CrashPointTest, ARemovalOrARenameRacingASend) {
    for (const bool rename : {false, true}) {
        TScenario scenario;
        scenario.Name = rename ? "a rename racing a send" : "a removal racing a send";
        scenario.Before = [&] { AddCharlie(); };
        scenario.Work = [&] { return OutcomeCode(SendAsAlpha(First, {"BRAVO", false})); };
        scenario.Other = [&] {
            if (rename) {
                Become("BRAVO2");
                const TOldNameCleanup cleanup = LeaveOldComputerName(FConfig, "BRAVO");
                std::string message;
                return cleanup.Done && RegisterThisComputer(FConfig, message, [](const TDeviceList&) { return -1; })
                           ? 0
                           : 1;
            }
            Become("CHARLIE");
            int removed = 0;
            TWithdrawnBundles withdrawn;
            std::string error;
            return RemoveComputer(FConfig, "BRAVO", removed, withdrawn, error) ? 0 : 1;
        };
        scenario.After = [&](const TEnded&) {
            EXPECT_TRUE(HoldsNoneOf(InboxFiles("CHARLIE"), First)) << "a bundle reached a computer it was not sent to";
            const TFiles bravo = InboxFiles(rename ? "BRAVO2" : "BRAVO");
            EXPECT_TRUE(Holds(bravo, First) || HoldsNoneOf(bravo, First)) << "4: half of the bundle";
            // What waits for BRAVO and nobody takes leaves at its expiry.
            MoveServerClock(minutes(61));
            Become("ALPHA");
            PurgeExpiredBundles(FConfig);
            (void)TendOwnBundle(FConfig);
        };
        EXPECT_GT(Explore(scenario, TheOtherRightAfter), 0);
    }
}

// The user works in the inbox between a kill and the next start: saves over
// a file as editors do, makes a folder or a file where a new folder goes,
// adds a file to a folder that the placing brought. Nothing of the user's is
// lost (it stays, or is in the Trash), the bundle ends placed whole, and
// receiving goes on.
TEST_F(CrashPointTest, TheUsersHandBetweenAKillAndTheNextStart) {
    const auto save = [this](const std::string& name, const std::string& bytes) {
        test::WriteFileBytes(Inbox() / (name + ".saving"), bytes);
        fs::rename(Inbox() / (name + ".saving"), Inbox() / name);
    };
    struct TCase {
        const char* Name;
        TFiles UsersOwn; // in the inbox before the bundle comes
        TFiles Bundle;
        TPlan Plan;
        std::function<void()> Hand;
        TFiles Inbox; // after the next starts
        TFiles Trash;
    };
    const auto step = [](const char* kind, const std::string& subject, int occurrence = 1) {
        return TStepId{kind, subject, occurrence, true};
    };
    TPlan linkedAside;
    linkedAside.Target = step("link", (Inbox() / "notes.txt").string());
    linkedAside.How = TFailure::fKillAfter;
    TPlan rollingBack;
    rollingBack.Target = step("write", "received.json");
    rollingBack.How = TFailure::fNoSpace;
    rollingBack.Then = step("write", "placing.record", 2);
    rollingBack.ThenHow = TFailure::fKillAfter;
    TPlan recorded;
    recorded.Target = step("write", "placing.record");
    recorded.How = TFailure::fKillAfter;
    const std::vector<TCase> cases = {
        {"a save over a file that was being replaced",
         {{"notes.txt", "the user's notes"}},
         {{"notes.txt", "new notes"}},
         linkedAside,
         [&] { save("notes.txt", "saved after the crash"); },
         {{"notes.txt", "saved after the crash"}, {"notes (2).txt", "new notes"}},
         {{"notes.txt", "the user's notes"}}},
        {"a file added to a new folder while its roll-back was cut short",
         {},
         {{"Photos/a.jpg", "a"}, {"Photos/b.jpg", "b"}},
         rollingBack,
         [&] { test::WriteFileBytes(Inbox() / "Photos" / "my-notes.txt", "mine"); },
         {{"Photos/a.jpg", "a"}, {"Photos/b.jpg", "b"}, {"Photos/my-notes.txt", "mine"}},
         {}},
        {"a folder made where a new folder goes",
         {},
         {{"a.txt", "a"}, {"Photos/b.jpg", "b"}},
         recorded,
         [&] { test::WriteFileBytes(Inbox() / "Photos" / "mine.txt", "mine"); },
         {{"a.txt", "a"}, {"Photos/b.jpg", "b"}, {"Photos/mine.txt", "mine"}},
         {}},
        {"a file made where a new folder goes",
         {},
         {{"a.txt", "a"}, {"Photos/b.jpg", "b"}},
         recorded,
         [&] { test::WriteFileBytes(Inbox() / "Photos", "the user's file"); },
         {{"a.txt", "a"}, {"Photos", "the user's file"}, {"Photos (2)/b.jpg", "b"}},
         {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FreshRun();
        for (const auto& [name, bytes] : c.UsersOwn) {
            test::WriteFileBytes(Inbox() / name, bytes);
        }
        ASSERT_EQ(SendAsAlpha(c.Bundle), TJobOutcome::joDone);
        const TEnded ended = RunChild([&] { return OutcomeCode(ReceiveAsBravo().Outcome); }, c.Plan);
        EXPECT_TRUE(ended.Killed) << "the kill planned did not happen";
        c.Hand();
        std::string trace;
        NextStarts(trace);
        SCOPED_TRACE("the next starts:" + trace);
        EXPECT_EQ(InboxFiles(), c.Inbox);
        EXPECT_EQ(TrashFiles(), c.Trash);
        ExpectTidyEnd();
    }
}

// A placing finished at the next start is that start's news, whatever fails
// after it: here the registry cannot be read.
TEST_F(CrashPointTest, APlacingFinishedAtTheNextStartIsToldWhateverFailsAfterIt) {
    FreshRun();
    ASSERT_EQ(SendAsAlpha(First), TJobOutcome::joDone);
    TPlan plan;
    plan.Target = TStepId{"write", "placing.record", 1, true};
    plan.How = TFailure::fKillAfter;
    ASSERT_TRUE(RunChild([&] { return OutcomeCode(ReceiveAsBravo().Outcome); }, plan).Killed);
    test::AddServerFault(R"({"method":"GET","key":"devices.json","times":-1,"action":"status","status":403})");
    const TReceiveResult finished = ReceiveAsBravo();
    test::ClearServerFaults();
    EXPECT_EQ(finished.Outcome, TJobOutcome::joDone) << finished.ErrorText;
    EXPECT_EQ(finished.Items.Files, 2);
    EXPECT_FALSE(finished.CleanUpError.empty()) << "the failure that followed is told too";
    EXPECT_EQ(InboxFiles(), First);
    // The next poll only removes the bundle.
    const TReceiveResult after = ReceiveAsBravo();
    EXPECT_EQ(after.Outcome, TJobOutcome::joNothingToDo) << after.ErrorText;
    EXPECT_EQ(test::BucketKeys(), std::vector<std::string>{"devices.json"});
}

// The user's hand at every step: a placing that replaces a file of the
// user's and brings a new folder at the top and one inside a folder of the
// user's is killed before and after each of its steps, and before the next
// start the user does, in turn, each thing a user does in a Downloads
// folder: saves over each place by rename, makes a file or a folder where a
// new folder goes, adds a file to each new folder, removes the folder that a
// new folder is built in. Then nothing of the user's is lost (it is in place
// or in the Trash, unless the user's own hand replaced or removed it), and
// every file of the bundle is in the inbox once (under its name, or a free
// name beside what the user made), unless the user saved over it.
TEST_F(CrashPointTest, APlacingMeetsTheUsersHandAtEveryStep) {
    if (!RollBacksExplored()) {
        GTEST_SKIP() << "left out where the programs run slowly (KESTROW_CRASHPOINT_ROLLBACKS=0)";
    }
    const TFiles bundle = {{"notes.txt", "the bundle's notes"},
                           {"album/one.txt", "the bundle's one"},
                           {"docs/drafts/three.txt", "the bundle's three"}};
    const TFiles usersOwn = {{"notes.txt", "the user's notes"}, {"docs/readme.txt", "the user's readme"}};
    // What one action of the hand did: the contents it wrote, and the names
    // whose earlier contents it replaced or removed.
    struct THandDid {
        TFiles Wrote;
        std::vector<std::string> Gone; // a name, or a folder (all below it)
    };
    struct THand {
        std::string Name;
        std::function<std::optional<THandDid>()> Act; // nothing: not possible in this state
    };
    const auto saveOver = [this](const std::string& name) -> std::optional<THandDid> {
        if (!fs::is_directory((Inbox() / name).parent_path())) {
            return std::nullopt;
        }
        const std::string bytes = "saved over " + name + " by the user";
        test::WriteFileBytes(Inbox() / (name + ".saving"), bytes);
        fs::rename(Inbox() / (name + ".saving"), Inbox() / name);
        return THandDid{{{name, bytes}}, {name}};
    };
    const auto makeAt = [this](const std::string& name, bool folder) -> std::optional<THandDid> {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(Inbox() / name, ec)) || !fs::is_directory((Inbox() / name).parent_path())) {
            return std::nullopt;
        }
        const std::string bytes = "made at " + name + " by the user";
        const std::string file = folder ? name + "/mine.txt" : name;
        test::WriteFileBytes(Inbox() / file, bytes);
        return THandDid{{{file, bytes}}, {}};
    };
    const auto addInto = [this](const std::string& folder) -> std::optional<THandDid> {
        if (!fs::is_directory(Inbox() / folder)) {
            return std::nullopt;
        }
        const std::string file = folder + "/added.txt";
        test::WriteFileBytes(Inbox() / file, "added to " + folder + " by the user");
        return THandDid{{{file, "added to " + folder + " by the user"}}, {}};
    };
    const std::vector<THand> hands = {
        {"saves over notes.txt", [&] { return saveOver("notes.txt"); }},
        {"saves over album/one.txt", [&] { return saveOver("album/one.txt"); }},
        {"saves over docs/drafts/three.txt", [&] { return saveOver("docs/drafts/three.txt"); }},
        {"makes a folder album", [&] { return makeAt("album", true); }},
        {"makes a file album", [&] { return makeAt("album", false); }},
        {"makes a folder docs/drafts", [&] { return makeAt("docs/drafts", true); }},
        {"makes a file docs/drafts", [&] { return makeAt("docs/drafts", false); }},
        {"adds a file to album", [&] { return addInto("album"); }},
        {"adds a file to docs/drafts", [&] { return addInto("docs/drafts"); }},
        {"removes docs",
         [&]() -> std::optional<THandDid> {
             fs::remove_all(Inbox() / "docs");
             return THandDid{{}, {"docs"}};
         }},
    };
    const auto gone = [](const THandDid& did, const std::string& name) {
        return std::any_of(did.Gone.begin(), did.Gone.end(),
                           [&](const std::string& g) { return name == g || name.rfind(g + "/", 0) == 0; });
    };
    const auto work = [&] { return OutcomeCode(ReceiveAsBravo().Outcome); };
    const auto before = [&] {
        for (const auto& [name, bytes] : usersOwn) {
            test::WriteFileBytes(Inbox() / name, bytes);
        }
        ASSERT_EQ(SendAsAlpha(bundle), TJobOutcome::joDone);
    };
    TScenario recording;
    recording.Name = "a placing met by the user's hand";
    recording.Before = before;
    recording.Work = work;
    const std::vector<TStepId> steps = StepsOf(recording, TPlan());
    int runs = 0;
    for (const TStepId& step : steps) {
        for (const TFailure kill : {TFailure::fKillBefore, TFailure::fKillAfter}) {
            if (kill == TFailure::fKillAfter && !step.HasAfter) {
                continue;
            }
            for (const THand& hand : hands) {
                SCOPED_TRACE(std::string(FailureName(kill)) + " " + step.Text() + ", then the user " + hand.Name);
                FreshRun();
                before();
                TPlan plan;
                plan.Target = step;
                plan.How = kill;
                (void)RunChild(work, plan);
                const std::optional<THandDid> did = hand.Act();
                if (!did) {
                    continue;
                }
                ++runs;
                std::string trace;
                NextStarts(trace);
                SCOPED_TRACE("the next starts:" + trace);
                const TFiles inbox = InboxFiles();
                const TFiles trash = TrashFiles();
                const auto count = [](const TFiles& files, const std::string& bytes) {
                    return std::count_if(files.begin(), files.end(),
                                         [&](const auto& file) { return file.second == bytes; });
                };
                // Nothing of the user's lost.
                for (const auto& [name, bytes] : usersOwn) {
                    if (!gone(*did, name)) {
                        EXPECT_GE(count(inbox, bytes) + count(trash, bytes), 1) << "the user's " << name << " is lost";
                    }
                }
                for (const auto& [name, bytes] : did->Wrote) {
                    EXPECT_GE(count(inbox, bytes) + count(trash, bytes), 1)
                        << "what the user made at " << name << " is lost";
                }
                // The bundle whole, once; or, refused by the checks before
                // unpacking (a file of the user's where its folder goes),
                // none of it and still waiting.
                const std::vector<std::string> keys = test::BucketKeys();
                const bool waits = std::find(keys.begin(), keys.end(), "ALPHA_manifest.json") != keys.end();
                for (const auto& [name, bytes] : bundle) {
                    EXPECT_EQ(count(trash, bytes), 0) << name << " was placed twice";
                    if (waits) {
                        EXPECT_EQ(count(inbox, bytes), 0) << "a part of a bundle that still waits: " << name;
                    } else if (!gone(*did, name)) {
                        EXPECT_EQ(count(inbox, bytes), 1) << "the bundle's " << name;
                    }
                }
                ExpectTidyEnd(waits);
                if (HasFailure()) {
                    return;
                }
            }
        }
    }
    std::printf("CrashPoints: the user's hand: %zu steps, %d runs\n", steps.size(), runs);
    EXPECT_GT(runs, 0);
}
