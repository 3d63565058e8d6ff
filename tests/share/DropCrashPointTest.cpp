// A drop's placing at every one of its steps: the receive of a drop's files
// runs once for each step it takes (every request that changes the bucket,
// every record written, file linked or renamed, folder flushed, file sent to
// the Trash), killed before the step or right after it, in a child process
// (SIGKILL: nothing of it runs after). The steps are found by running it once
// with the hook recording them. After each run, the next start sweeps and
// receives until nothing is left, and then:
//   1. every file the page completed is in place once, with its bytes;
//   2. the file it replaced is in the Trash, once (nothing was placed twice);
//   3. nothing half-made stays: no part file, placing record or staging
//      folder, and in the bucket only what the open drop needs.
#include "bundle/StaleFiles.h"
#include "common/StepHook.h"
#include "engine/JobContext.h"
#include "share/DropObjects.h"
#include "share/DropReceive.h"
#include "share/Dropping.h"
#include "support/DropPageStandIn.h"
#include "support/TestSupport.h"
#include "support/TransferTestSupport.h"

#include <csignal>
#include <gtest/gtest.h>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrow;
namespace fs = std::filesystem;

namespace {

// The step to kill at, in the child: its kind, its subject made alike across
// runs, its occurrence, and whether before or after it.
struct TKill {
    std::string Kind;
    std::string Subject;
    int Occurrence = 1;
    bool After = false;
};

struct THook {
    std::optional<TKill> Kill;
    std::map<std::pair<std::string, std::string>, int> Seen;
    int RecordFd = -1;
};
THook* Hook = nullptr;

std::string Alike(const std::string& subject) {
    // The drop's id, in its keys and its record's name, is new at each run.
    static const std::regex dropId("[0-9a-f]{32}");
    return std::regex_replace(subject, dropId, "*");
}

TStepVerdict KillHook(const char* kind, const std::string& subject, TStepMoment moment) {
    const std::string alike = Alike(subject);
    const bool before = moment == TStepMoment::smBefore;
    const int occurrence = before ? ++Hook->Seen[{kind, alike}] : Hook->Seen[{kind, alike}];
    if (Hook->RecordFd >= 0) {
        const std::string line =
            std::string(before ? "B\t" : "A\t") + kind + "\t" + alike + "\t" + std::to_string(occurrence) + "\n";
        (void)!::write(Hook->RecordFd, line.data(), line.size());
    }
    if (Hook->Kill && Hook->Kill->Kind == kind && Hook->Kill->Subject == alike &&
        Hook->Kill->Occurrence == occurrence && Hook->Kill->After == !before) {
        ::raise(SIGKILL);
    }
    return TStepVerdict::svGoOn;
}

class DropCrashPoints : public ::testing::Test {
protected:
    // A fresh computer with a file where one of the drop's goes, and a drop
    // whose page completed three files.
    void FreshRun() {
        test::EmptyTestBucket();
        for (const fs::directory_entry& entry : fs::directory_iterator(FSandbox.Root())) {
            fs::remove_all(entry.path());
        }
        test::BeComputer(FSandbox, "ALPHA");
        FSandbox.SetEnv("XDG_DATA_HOME", (FSandbox.Root() / "data").string());
        test::WriteFileBytes(FInbox / "report.pdf", "the user's own report");
        TDropRequest request;
        request.ComputerName = "ALPHA";
        request.MaxBytes = 20000000;
        TDrop drop;
        std::string error;
        ASSERT_TRUE(OpenDrop(FConfig, request, drop, error)) << error;
        test::TDropPageStandIn page(drop.Url);
        for (const auto& [name, bytes] : Files()) {
            ASSERT_EQ(page.Send(name, bytes), "") << name;
        }
        FDropId = drop.Id;
    }

    static std::map<std::string, std::string> Files() {
        return {{"report.pdf", test::RandomBytes(3 << 20, 21)},
                {"notes.txt", "from the phone"},
                {"photo.jpg", test::RandomBytes(200000, 22)}};
    }

    TDropReceipt Receive() {
        TJobContext context;
        return ReceiveDrops(FConfig, FInbox.string(), context);
    }

    // Runs the receive in a child under the hook: killed, or with its exit code.
    bool RunChild(const std::optional<TKill>& kill, std::vector<std::string>* steps = nullptr) {
        int record[2] = {-1, -1};
        EXPECT_EQ(::pipe(record), 0);
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(record[0]);
            static THook hook;
            hook.Kill = kill;
            hook.RecordFd = steps ? record[1] : -1;
            Hook = &hook;
            SetStepHook(&KillHook);
            const TDropReceipt receipt = Receive();
            ::_exit(receipt.Outcome == TJobOutcome::joDone ? 0 : 1);
        }
        ::close(record[1]);
        std::string recorded;
        char buffer[4096];
        for (ssize_t n; (n = ::read(record[0], buffer, sizeof buffer)) > 0;) {
            recorded.append(buffer, static_cast<size_t>(n));
        }
        ::close(record[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        for (size_t start = 0, end; steps && (end = recorded.find('\n', start)) != std::string::npos; start = end + 1) {
            steps->push_back(recorded.substr(start, end - start));
        }
        return WIFSIGNALED(status);
    }

    void NextStartAndCheck(const std::string& label) {
        SweepStaleTransferFiles(FInbox);
        for (int poll = 0; poll < 3 && Receive().Outcome != TJobOutcome::joNothingToDo; ++poll) {
        }
        for (const auto& [name, bytes] : Files()) {
            EXPECT_TRUE(test::ReadFileBytes(FInbox / name) == bytes) << label << ": 1: " << name;
        }
        EXPECT_EQ(test::FilesBelow(FInbox).size(), Files().size()) << label << ": 1, 3: only the files, once";
        const fs::path trash = FSandbox.Root() / "data" / "Trash" / "files";
        const std::vector<std::string> trashed = test::FilesBelow(trash);
        ASSERT_EQ(trashed.size(), 1u) << label << ": 2: the replaced file, once";
        EXPECT_EQ(test::ReadFileBytes(trash / trashed[0]), "the user's own report") << label;
        EXPECT_FALSE(fs::exists(FSandbox.Root() / "ALPHA-home" / ".local" / "state" / "kestrow" / "placing.record"))
            << label << ": 3: a placing record stays";
        std::vector<std::string> keys = test::BucketKeys();
        const std::string prefix = DropPrefix + FDropId + "/";
        EXPECT_EQ(keys, (std::vector<std::string>{prefix + "bell", prefix + "index.html", prefix + "ticket.json"}))
            << label << ": 3: left in the bucket";
    }

    test::TSandbox FSandbox;
    TStorageConfig FConfig = test::TestS3Config();
    fs::path FInbox = FSandbox.Root() / "Downloads";
    std::string FDropId;
};

} // namespace

TEST_F(DropCrashPoints, ADropsPlacingKilledAtEachStep) {
    FreshRun();
    std::vector<std::string> lines;
    ASSERT_FALSE(RunChild(std::nullopt, &lines)) << "the run that records the steps";
    NextStartAndCheck("without a kill");
    // Each step before it, and after it where it was passed once done.
    std::vector<TKill> kills;
    for (const std::string& line : lines) {
        const size_t tab = line.find('\t', 2);
        const size_t third = line.find('\t', tab + 1);
        kills.push_back(TKill{line.substr(2, tab - 2), line.substr(tab + 1, third - tab - 1),
                              std::stoi(line.substr(third + 1)), line[0] == 'A'});
    }
    ASSERT_GT(kills.size(), 10u) << "the placing's steps were recorded";
    int runs = 0;
    for (const TKill& kill : kills) {
        const std::string label = std::string(kill.After ? "killed after " : "killed before ") + kill.Kind + " " +
                                  kill.Subject + " (" + std::to_string(kill.Occurrence) + ")";
        FreshRun();
        EXPECT_TRUE(RunChild(kill)) << label << ": the kill planned did not happen";
        NextStartAndCheck(label);
        ++runs;
        if (HasFailure()) {
            break;
        }
    }
    std::printf("%d runs, each killed at one step of a drop's placing\n", runs);
}
