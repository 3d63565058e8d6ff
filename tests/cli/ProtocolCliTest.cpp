// The bundle protocol between two computers that run kestrow-cli each: the
// races, kills and failed clean-ups that used to lose a bundle or place one
// twice, with the test server's faults and holds deciding the moments.
#include "CliTestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace kestrow::test {

namespace fs = std::filesystem;

namespace {

class ProtocolCli : public TCliFixture {
protected:
    fs::path Inbox() const { return FSandbox.Root() / "inbox"; }

    TCliRun Receive() { return RunCli(FBravo, {"receive", "--once", "--into", Inbox().string()}); }
};

bool IsDelete(const TServerRequest& request, const std::string& key) {
    return request.Method == "DELETE" && request.Key == key;
}

} // namespace

// ALPHA sends again while BRAVO's clean-up waits to retry the delete of the
// manifest it received: the retry reads the manifest again, finds ALPHA's new
// one, and leaves the new bundle for the next poll.
TEST_F(ProtocolCli, ACleanUpThatRetriesNeverDeletesABundleSentMeanwhile) {
    PairCli();
    ASSERT_EQ(RunCli(FAlpha, {"send", Write("first.txt", "first").string()}).Code, 0);
    AddServerFault(
        R"({"method":"DELETE","key":"ALPHA_manifest.json","action":"status","status":503,"retryAfter":"5"})");
    TCliProcess receive(FBravo, {"receive", "--once", "--into", Inbox().string()});
    ASSERT_TRUE(ServerSaw([](const auto& r) { return IsDelete(r, "ALPHA_manifest.json"); }));
    const TCliRun second = RunCli(FAlpha, {"send", "--replace", Write("second.txt", "second").string()});
    ASSERT_EQ(second.Code, 0) << second.Err;
    EXPECT_EQ(receive.Wait(), 0) << receive.Err();
    EXPECT_EQ(FilesBelow(Inbox()), std::vector<std::string>{"first.txt"});
    EXPECT_EQ(BucketShape(), (std::vector<std::string>{"ALPHA_manifest.json", AlphaArchive, "devices.json"}));

    const TCliRun next = Receive();
    EXPECT_EQ(next.Code, 0) << next.Err;
    EXPECT_EQ(FilesBelow(Inbox()), (std::vector<std::string>{"first.txt", "second.txt"}));
    EXPECT_EQ(BucketKeys(), std::vector<std::string>{"devices.json"});
}

// BRAVO is killed between the two deletes of its clean-up: the manifest is
// gone and the archive stays, never the reverse. ALPHA, finding its archive
// still there over two looks, writes its manifest again; BRAVO, which
// remembers the bundle, only removes it: the file the user edited stays.
TEST_F(ProtocolCli, AReceiverKilledInItsCleanUpLeavesNoManifestWithoutArchiveAndPlacesNothingTwice) {
    PairCli();
    ASSERT_EQ(RunCli(FAlpha, {"send", Write("report.txt", "as sent").string()}).Code, 0);
    AddServerFault(R"({"method":"DELETE","keyPrefix":"ALPHA_upload-","action":"hold","ms":30000})");
    TCliProcess receive(FBravo, {"receive", "--once", "--into", Inbox().string()});
    ASSERT_TRUE(ServerSaw([](const auto& r) { return r.Method == "DELETE" && r.Key.rfind("ALPHA_upload-", 0) == 0; }));
    receive.Signal(SIGKILL);
    receive.Wait();
    ClearServerFaults();
    EXPECT_EQ(BucketShape(), (std::vector<std::string>{AlphaArchive, "devices.json"}));
    EXPECT_EQ(ReadFileBytes(Inbox() / "report.txt"), "as sent");
    WriteFileBytes(Inbox() / "report.txt", "edited by the user");

    // One look is not enough: a receiver passes through this state each time.
    ASSERT_EQ(RunCli(FAlpha, {"status"}).Code, 0);
    EXPECT_EQ(BucketShape(), (std::vector<std::string>{AlphaArchive, "devices.json"}));
    SetServerBehaviour(R"({"clockOffsetMs":180000})");
    ASSERT_EQ(RunCli(FAlpha, {"status"}).Code, 0);
    EXPECT_EQ(BucketShape(), (std::vector<std::string>{"ALPHA_manifest.json", AlphaArchive, "devices.json"}));

    const TCliRun again = Receive();
    EXPECT_EQ(again.Code, 0) << again.Err;
    EXPECT_EQ(ReadFileBytes(Inbox() / "report.txt"), "edited by the user");
    EXPECT_EQ(BucketKeys(), std::vector<std::string>{"devices.json"});
}

// A send killed in the middle of its upload leaves parts that nobody may
// finish: the next starts of that computer abort them, once they are older
// than a send of its own could be and than a send of the same files may take
// them up: a day for a plain send, by the server's clock; a sealed send draws
// fresh random values at each sealing and never takes an upload up.
TEST_F(ProtocolCli, AnUploadLeftByAKilledSendIsAbortedByALaterStart) {
    PairCli();
    for (const bool sealed : {false, true}) {
        SCOPED_TRACE(sealed ? "sealed" : "plain");
        SetServerBehaviour(R"({"clockOffsetMs":0})");
        if (sealed) {
            ASSERT_EQ(RunCli(FAlpha, {"config", "--passphrase-stdin"}, "correct horse battery staple\n").Code, 0);
        }
        ClearServerRequestLog();
        AddServerFault(R"({"method":"PUT","query":"partNumber","action":"hold","ms":30000,"times":-1})");
        TCliProcess send(FAlpha, {"send", Write("video.bin", RandomBytes(20 << 20, 1)).string()});
        ASSERT_TRUE(ServerSaw(
            [](const auto& r) { return r.Method == "PUT" && r.Query.find("partNumber") != std::string::npos; }));
        send.Signal(SIGKILL);
        send.Wait();
        ClearServerFaults();
        ASSERT_EQ(UnfinishedUploads().size(), 1u);
        ASSERT_EQ(RunCli(FAlpha, {"status"}).Code, 0);
        EXPECT_EQ(UnfinishedUploads().size(), 1u) << "young: it may be a send of ours";
        SetServerBehaviour(R"({"clockOffsetMs":3600000})");
        ASSERT_EQ(RunCli(FAlpha, {"status"}).Code, 0);
        if (!sealed) {
            EXPECT_EQ(UnfinishedUploads().size(), 1u) << "an hour old: a send of the same files takes it up";
            SetServerBehaviour(R"({"clockOffsetMs":90000000})"); // 25 hours later
            ASSERT_EQ(RunCli(FAlpha, {"status"}).Code, 0);
        }
        EXPECT_TRUE(UnfinishedUploads().empty());
        const std::vector<std::string> left = sealed ? std::vector<std::string>{"devices.json", "sealing.json"}
                                                     : std::vector<std::string>{"devices.json"};
        EXPECT_EQ(BucketKeys(), left);
    }
    SetServerBehaviour(R"({"clockOffsetMs":0})");
}

// A receive that cannot read the other computer's manifest fails, with the
// storage exit code: it never says that nothing waits.
TEST_F(ProtocolCli, AReceiveThatCannotReadTheBucketFailsInsteadOfFindingNothing) {
    PairCli();
    ASSERT_EQ(RunCli(FAlpha, {"send", Write("a.txt", "a").string()}).Code, 0);
    AddServerFault(
        R"({"method":"GET","key":"ALPHA_manifest.json","action":"status","status":503,"retryAfter":"0","times":-1})");
    const TCliRun failed = Receive();
    EXPECT_EQ(failed.Code, 3) << failed.Out;
    EXPECT_EQ(failed.Out.find("Nothing waits"), std::string::npos) << failed.Out;
    EXPECT_NE(failed.Err.find("HTTP 503"), std::string::npos) << failed.Err;
    ClearServerFaults();
    EXPECT_EQ(Receive().Code, 0);
    EXPECT_EQ(ReadFileBytes(Inbox() / "a.txt"), "a");
}

// --into is held to the rule of the Downloads folder: never the home folder
// or a folder above it.
TEST_F(ProtocolCli, ReceivingIntoTheHomeFolderOrAboveIsRefused) {
    PairCli();
    ASSERT_EQ(RunCli(FAlpha, {"send", Write(".bashrc", "a bundle's").string()}).Code, 0);
    for (const fs::path& folder : {FBravo.Root / "home", FBravo.Root, fs::path("/")}) {
        SCOPED_TRACE(folder.string());
        const TCliRun refused = RunCli(FBravo, {"receive", "--once", "--into", folder.string()});
        EXPECT_EQ(refused.Code, 1);
        EXPECT_NE(refused.Err.find("home folder"), std::string::npos) << refused.Err;
    }
    EXPECT_FALSE(fs::exists(FBravo.Root / "home" / ".bashrc"));
    EXPECT_EQ(BucketShape(), (std::vector<std::string>{"ALPHA_manifest.json", AlphaArchive, "devices.json"}));
}

// A signal that comes once the receive has placed its bundle (here while the
// program still writes what it received) changes nothing: the program ends
// with success, not as cancelled.
TEST_F(ProtocolCli, ASignalAfterTheReceiveEndedIsNotACancel) {
    PairCli();
    // Enough names that the list fills a small pipe, where the program waits.
    std::vector<std::string> send{"send"};
    for (int i = 0; i < 300; ++i) {
        send.push_back(Write("a-file-with-a-rather-long-name-" + std::to_string(i) + ".txt", "x").string());
    }
    ASSERT_EQ(RunCli(FAlpha, send).Code, 0);
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    ASSERT_GE(::fcntl(pipe[1], F_SETPIPE_SZ, 4096), 4096);
    TCliProcess receive(FBravo, {"receive", "--once", "--into", Inbox().string()}, pipe[1]);
    ::close(pipe[1]);
    // Read until the report of the receipt begins, then let the pipe fill.
    std::string out;
    char buffer[256];
    while (out.find("Received from ALPHA") == std::string::npos) {
        const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
        ASSERT_GT(n, 0) << out << receive.Err();
        out.append(buffer, static_cast<size_t>(n));
    }
    // The writer waits once the pipe stays nearly full.
    int waiting = 0;
    int steady = 0;
    for (int i = 0; i < 1000 && steady < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int now = 0;
        ASSERT_EQ(::ioctl(pipe[0], FIONREAD, &now), 0);
        steady = now == waiting && now >= 2048 ? steady + 1 : 0;
        waiting = now;
    }
    ASSERT_EQ(steady, 10) << "the program waits on a full pipe";
    receive.Signal(SIGINT);
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipe[0]);
    EXPECT_EQ(receive.Wait(), 0) << receive.Err();
    EXPECT_EQ(FilesBelow(Inbox()).size(), 300u);
}

// The received files' names reach the disk (their folders flushed) before
// the bundle leaves the bucket: after a power cut, what left the bucket is
// on the disk.
namespace {

// The receive's calls that flush, rename and send, as strace writes them
// with the paths of descriptors.
std::vector<std::string> TracedReceive(const TCliComputer& computer, const fs::path& inbox, const fs::path& log) {
    std::string trace;
    // (LeakSanitizer cannot run under a tracer: it is off for the traced run.)
    EXPECT_EQ(
        RunCommand(CliCommandLine(computer, {"receive", "--once", "--into", inbox.string()},
                                  "ASAN_OPTIONS=detect_leaks=0 strace -f -y -s 64 -o " + ShellQuote(log.string()) +
                                      " -e trace=fsync,syncfs,rename,renameat,renameat2,sendto,write"),
                   trace),
        0)
        << trace;
    const std::string text = ReadFileBytes(log);
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

bool StraceWorks() {
    std::string probe;
    return RunCommand("strace -f -e trace=none true 2>&1", probe) == 0;
}

long FirstLine(const std::vector<std::string>& lines, const std::function<bool(const std::string&)>& accept) {
    return std::find_if(lines.begin(), lines.end(), accept) - lines.begin();
}

long LastLine(const std::vector<std::string>& lines, const std::function<bool(const std::string&)>& accept) {
    const auto it = std::find_if(lines.rbegin(), lines.rend(), accept);
    return it == lines.rend() ? -1 : static_cast<long>(lines.rend() - it) - 1;
}

// The rename that gives a file its name in a folder: by its path, or by its
// name in a descriptor of the folder.
bool RenamesInto(const std::string& line, const std::string& folder, const std::string& name) {
    return line.find("rename") != std::string::npos &&
           (line.find(folder + "/" + name) != std::string::npos ||
            (line.find("<" + folder + ">") != std::string::npos && line.find("\"" + name + "\"") != std::string::npos));
}

} // namespace

TEST_F(ProtocolCli, PlacedFilesReachTheDiskBeforeTheBundleLeavesTheBucket) {
    if (!StraceWorks()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    PairCli();
    ASSERT_EQ(RunCli(FAlpha, {"send", Write("Photos/a.jpg", "a").string(), Write("b.txt", "b").string()}).Code, 0);
    const std::vector<std::string> lines = TracedReceive(FBravo, Inbox(), FSandbox.Root() / "strace.log");
    const std::string inbox = fs::weakly_canonical(Inbox()).string();
    const long placed = LastLine(lines, [&](const std::string& line) { return RenamesInto(line, inbox, "b.txt"); });
    // The inbox flushed on its own, or its whole file system through a
    // folder of the bundle's.
    const long flushed = LastLine(lines, [&](const std::string& line) {
        return (line.find("fsync(") != std::string::npos && line.find("<" + inbox + ">") != std::string::npos) ||
               (line.find("syncfs(") != std::string::npos && line.find("<" + inbox) != std::string::npos);
    });
    const long deleted = FirstLine(lines, [](const std::string& line) {
        return line.find("DELETE /") != std::string::npos || line.find("DELETE http") != std::string::npos;
    });
    ASSERT_GE(placed, 0) << "no rename of b.txt seen";
    ASSERT_LT(deleted, static_cast<long>(lines.size())) << "no DELETE seen";
    EXPECT_GT(flushed, placed) << "the folder is flushed after the names went in";
    EXPECT_LT(flushed, deleted) << "and before the bundle leaves the bucket";
    EXPECT_EQ(ReadFileBytes(Inbox() / "b.txt"), "b");
}

// A folder of the inbox that is a mount point holds its files on a disk of
// its own: that disk too has their bytes before they take their names.
TEST_F(ProtocolCli, FilesBelowAMountPointReachTheirDiskBeforeTheirNames) {
    if (!StraceWorks()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    fs::create_directories(Inbox() / "Photos");
    TSmallDisk disk(Inbox() / "Photos", "4m");
    if (!disk.Mounted()) {
        GTEST_SKIP() << "mounting a tmpfs needs the super-user's right";
    }
    PairCli();
    Write("Photos/a.jpg", "a");
    ASSERT_EQ(RunCli(FAlpha, {"send", (FSandbox.Root() / "src" / "Photos").string()}).Code, 0);
    const std::vector<std::string> lines = TracedReceive(FBravo, Inbox(), FSandbox.Root() / "strace.log");
    const std::string photos = fs::weakly_canonical(Inbox() / "Photos").string();
    const long placed = FirstLine(lines, [&](const std::string& line) { return RenamesInto(line, photos, "a.jpg"); });
    const long flushed = FirstLine(lines, [&](const std::string& line) {
        return (line.find("fsync(") != std::string::npos || line.find("syncfs(") != std::string::npos) &&
               line.find("<" + photos) != std::string::npos;
    });
    ASSERT_LT(placed, static_cast<long>(lines.size())) << "no rename of a.jpg seen";
    EXPECT_LT(flushed, placed) << "the mounted disk is flushed before the file takes its name";
    EXPECT_EQ(ReadFileBytes(Inbox() / "Photos" / "a.jpg"), "a");
}

// A computer that only runs kestrow-cli removes its own bundle once it is past
// its time, as `status` says it will: every start of kestrow-cli looks.
TEST_F(ProtocolCli, EveryStartOfTheCliRemovesItsBundlePastItsTime) {
    PairCli();
    ASSERT_EQ(RunCli(FAlpha, {"send", Write("a.txt", "a").string()}).Code, 0);
    SetServerBehaviour(R"({"clockOffsetMs":1800000})"); // half an hour later
    EXPECT_EQ(RunCli(FAlpha, {"status"}).Code, 0);
    EXPECT_EQ(BucketShape(), (std::vector<std::string>{"ALPHA_manifest.json", AlphaArchive, "devices.json"}));
    SetServerBehaviour(R"({"clockOffsetMs":3720000})"); // 62 minutes later
    const TCliRun status = RunCli(FAlpha, {"status"});
    EXPECT_EQ(status.Code, 0) << status.Err;
    EXPECT_EQ(BucketKeys(), std::vector<std::string>{"devices.json"});
    SetServerBehaviour(R"({"clockOffsetMs":0})");
}

} // namespace kestrow::test
