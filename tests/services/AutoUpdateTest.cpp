#include "services/AutoUpdate.h"
#include "services/ReleaseSignature.h"
#include "services/UpdateScript.h"
#include "services/UpdateTestSupport.h"
#include "services/UserRegistry.h"

#include "common/FileDigest.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kestrow {
namespace {

using test::ReadFileBytes;
using test::TUpdateBench;
using test::WriteFileBytes;

// The stand-in program's start log once it holds this many whole lines (the
// file exists a moment before its first line is written), or what it holds
// when the time is up.
std::string WaitForStartLog(const fs::path& folder, long lines, double seconds = 15) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string log;
    for (;;) {
        log = fs::exists(folder / "started.log") ? ReadFileBytes(folder / "started.log") : std::string();
        if (std::count(log.begin(), log.end(), '\n') >= lines || std::chrono::steady_clock::now() > end) {
            return log;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class AutoUpdateCheck : public ::testing::Test {
protected:
    TUpdateBench bench;
    const std::string originalProgram = ReadFileBytes(bench.Program);

    // Publishes a plain release and returns its INF text with these extra lines.
    std::string PlainReleaseInf(const std::string& release, const std::string& extraLines,
                                const std::string& signature = "") {
        const fs::path path = bench.Publish("kupdtarget-2", release);
        return "[update]\n[file1]\nurl=kupdtarget-2\nsignature=" +
               (signature.empty() ? bench.Key->SignatureBase64(path) : signature) + "\n" + extraLines;
    }
    bool ProgramUnchanged() const { return ReadFileBytes(bench.Program) == originalProgram; }
    size_t RequestsFor(const std::string& path) const {
        size_t n = 0;
        for (const auto& r : bench.Server->Requests()) {
            n += r.Path == path ? 1 : 0;
        }
        return n;
    }
    // Each case starts from the installed program and an empty per-user store.
    void Reset() {
        ASSERT_TRUE(TUpdateBench::WaitForScriptToFinish(15));
        // The program the last case started may still be running, and a running
        // program file cannot be written into: put a fresh file in its place.
        const fs::path fresh = bench.Program.string() + ".fresh";
        WriteFileBytes(fresh, originalProgram);
        fs::permissions(fresh, fs::perms(0755));
        fs::rename(fresh, bench.Program);
        fs::remove(UserRegistryPath());
        fs::remove(bench.ProgramFolder / "started.log");
    }
};

TEST_F(AutoUpdateCheck, InfWithoutUrl_InstallsNothing) {
    const std::string release = TUpdateBench::NewReleaseBytes();
    for (const std::string inf : {"[update]\nunconditional=1\n[file1]\nnewversion=9.0.0.0\n",
                                  "[update]\nunconditional=1\n[file1]\nurl=\nnewversion=9.0.0.0\n"}) {
        bench.Publish("vntKestrow.inf", inf);
        bool ended = true;
        EXPECT_EQ(bench.Check(&ended), TUpdateCheckResult::ucNoUrl) << inf;
        EXPECT_FALSE(ended);
        EXPECT_TRUE(ProgramUnchanged());
        // The INF stays in the update folder, under the program's name.
        EXPECT_EQ(ReadFileBytes(UpdateFolder() / "kupdtarget.inf"), inf);
    }
}

TEST_F(AutoUpdateCheck, Versions_DecideWhetherTheReleaseIsInstalled) {
    const std::string release = TUpdateBench::NewReleaseBytes();
    // The installed stand-in program is version 1.2.0.0.
    const struct {
        const char* lines;
        TUpdateCheckResult expected;
    } cases[] = {
        {"newversion=1.2.0.0\n", TUpdateCheckResult::ucNotNewer},
        {"newversion=1.2\n", TUpdateCheckResult::ucNotNewer},
        {"newversion=1.1.9.9\n", TUpdateCheckResult::ucNotNewer},
        {"newversion=1.2.0.1\n", TUpdateCheckResult::ucInstallStarted},
        {"newversion=1.10\n", TUpdateCheckResult::ucInstallStarted},
        {"", TUpdateCheckResult::ucInstallStarted},
        {"newversion=\n", TUpdateCheckResult::ucInstallStarted},
        {"newversion=1.0\n[update]\nunconditional=1\n", TUpdateCheckResult::ucInstallStarted},
    };
    for (const auto& c : cases) {
        Reset();
        bench.Publish("vntKestrow.inf", PlainReleaseInf(release, c.lines));
        const size_t releaseRequests = RequestsFor("/files/kupdtarget-2");
        bool ended = false;
        EXPECT_EQ(bench.Check(&ended), c.expected) << c.lines;
        if (c.expected == TUpdateCheckResult::ucNotNewer) {
            EXPECT_FALSE(ended);
            EXPECT_EQ(RequestsFor("/files/kupdtarget-2"), releaseRequests) << "no release download: " << c.lines;
            EXPECT_TRUE(ProgramUnchanged());
        } else {
            EXPECT_TRUE(ended) << c.lines;
            ASSERT_TRUE(TUpdateBench::WaitForScriptToFinish(15));
            EXPECT_EQ(ReadFileBytes(bench.Program), release) << c.lines;
        }
    }
}

TEST_F(AutoUpdateCheck, PlainRelease_ReplacesStartsAndCleansUp) {
    const std::string release = TUpdateBench::NewReleaseBytes();
    bench.Publish("vntKestrow.inf",
                  PlainReleaseInf(release, "newversion=2.0.0.0\nfilesize=" + std::to_string(release.size()) + "\n"));
    bool ended = false;
    ASSERT_EQ(bench.Check(&ended), TUpdateCheckResult::ucInstallStarted);
    EXPECT_TRUE(ended);
    ASSERT_TRUE(TUpdateBench::WaitForScriptToFinish(15));
    EXPECT_EQ(ReadFileBytes(bench.Program), release);
    EXPECT_NE(fs::status(bench.Program).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_FALSE(fs::exists(UpdateFolder()));
    // The new program was started (it records its start beside itself).
    EXPECT_NE(WaitForStartLog(bench.ProgramFolder, 1).find(" started "), std::string::npos);
    // Nothing is recorded as installed until the new program runs its own
    // check and finds itself to be the release.
    EXPECT_FALSE(ReadUserValue("Software\\Vantrel\\Update", "LastInstalledSha256").has_value());

    // The same release is not installed a second time.
    ended = false;
    EXPECT_EQ(bench.Check(&ended), TUpdateCheckResult::ucAlreadyInstalled);
    EXPECT_FALSE(ended);
    std::string sha;
    std::string error;
    ASSERT_TRUE(DigestFile(bench.Program, nullptr, &sha, error));
    EXPECT_EQ(ReadUserValue("Software\\Vantrel\\Update", "LastInstalledSha256"), sha);
}

TEST_F(AutoUpdateCheck, ReleaseShorterThanItsSize_InstallsNothingAndKeepsTheDownload) {
    const std::string release = TUpdateBench::NewReleaseBytes();
    bench.Publish("vntKestrow.inf",
                  PlainReleaseInf(release, "newversion=2.0\nfilesize=" + std::to_string(release.size() + 1) + "\n"));
    bool ended = true;
    EXPECT_EQ(bench.Check(&ended), TUpdateCheckResult::ucSizeMismatch);
    EXPECT_FALSE(ended);
    EXPECT_TRUE(ProgramUnchanged());
    EXPECT_EQ(ReadFileBytes(UpdateFolder() / "kupdtarget-2"), release);
}

// A release is read whole for its signature: one larger than its INF says,
// or than the fixed cap, is cut off while it downloads and never kept.
TEST_F(AutoUpdateCheck, ReleaseLargerThanItsSizeOrTheCap_IsCutOffAndNotKept) {
    const std::string release = TUpdateBench::NewReleaseBytes();
    const struct {
        std::string lines;
        int64_t cap;
    } cases[] = {
        {"filesize=" + std::to_string(release.size() - 1) + "\n", TDownloadLimits{}.MaxReleaseBytes},
        {"", static_cast<int64_t>(release.size()) - 1},
        {"filesize=" + std::to_string(release.size()) + "\n", static_cast<int64_t>(release.size()) - 1},
    };
    for (const auto& c : cases) {
        bench.Limits.MaxReleaseBytes = c.cap;
        bench.Publish("vntKestrow.inf", PlainReleaseInf(release, "newversion=2.0\n" + c.lines));
        bool ended = true;
        EXPECT_EQ(bench.Check(&ended), TUpdateCheckResult::ucReleaseNotDownloaded) << c.lines << c.cap;
        EXPECT_FALSE(ended);
        EXPECT_TRUE(ProgramUnchanged());
        EXPECT_FALSE(fs::exists(UpdateFolder() / "kupdtarget-2")) << c.lines << c.cap;
    }
    // An INF beyond its own cap is not read either.
    bench.Limits.MaxInfBytes = 64;
    bench.Publish("vntKestrow.inf", PlainReleaseInf(release, "newversion=2.0\n" + std::string(100, ';') + "\n"));
    EXPECT_EQ(bench.Check(), TUpdateCheckResult::ucInfNotDownloaded);
}

// A server that trickles at 2 KB/s passes the stall rule; the overall limit
// ends the download all the same, and start-up goes on.
TEST_F(AutoUpdateCheck, TricklingRelease_IsAbandonedAtTheTimeLimit) {
    bench.Limits.ReleaseTimeoutMs = 1500;
    const fs::path slow = bench.Publish("kupdtarget-2.slow", TUpdateBench::NewReleaseBytes() + std::string(60000, 'x'));
    bench.Publish("vntKestrow.inf", "[file1]\nurl=kupdtarget-2.slow\nnewversion=2.0\nsignature=" +
                                        bench.Key->SignatureBase64(slow) + "\n");
    const auto start = std::chrono::steady_clock::now();
    bool ended = true;
    EXPECT_EQ(bench.Check(&ended), TUpdateCheckResult::ucReleaseNotDownloaded);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_FALSE(ended);
    EXPECT_TRUE(ProgramUnchanged());
}

TEST_F(AutoUpdateCheck, MissingOrWrongSignature_InstallsNothing) {
    const std::string release = TUpdateBench::NewReleaseBytes();
    const fs::path other = bench.Sandbox.Root() / "other";
    WriteFileBytes(other, release + "x");
    test::TSigningKey stranger(bench.Sandbox.Root() / "stranger");
    const std::string signedByStranger = stranger.SignatureBase64(bench.Publish("kupdtarget-2", release));
    const std::string infs[] = {
        "[file1]\nurl=kupdtarget-2\nnewversion=2.0\n",
        "[file1]\nurl=kupdtarget-2\nnewversion=2.0\nsignature=\n",
        "[file1]\nurl=kupdtarget-2\nnewversion=2.0\nsignature=not base64!\n",
        "[file1]\nurl=kupdtarget-2\nnewversion=2.0\nsignature=" + bench.Key->SignatureBase64(other) + "\n",
        "[file1]\nurl=kupdtarget-2\nnewversion=2.0\nsignature=" + signedByStranger + "\n",
    };
    for (const std::string& inf : infs) {
        bench.Publish("vntKestrow.inf", inf);
        bool ended = true;
        EXPECT_EQ(bench.Check(&ended), TUpdateCheckResult::ucBadSignature) << inf;
        EXPECT_FALSE(ended);
        EXPECT_TRUE(ProgramUnchanged());
    }
    // The right key's signature of the same bytes passes, so the cases above
    // failed on their signatures alone.
    const std::string good = bench.Key->SignatureBase64(UpdateFolder() / "kupdtarget-2");
    EXPECT_TRUE(VerifyReleaseSignature(UpdateFolder() / "kupdtarget-2", good, bench.Key->PublicKeyPem()));
    // The build setting holds the key's base64 body on one line.
    std::string body = bench.Key->PublicKeyPem();
    body = body.substr(body.find('\n') + 1);
    body = body.substr(0, body.find("-----END"));
    body.erase(std::remove(body.begin(), body.end(), '\n'), body.end());
    EXPECT_TRUE(VerifyReleaseSignature(UpdateFolder() / "kupdtarget-2", good, body));
    EXPECT_FALSE(VerifyReleaseSignature(UpdateFolder() / "kupdtarget-2", good, stranger.PublicKeyPem()));
}

TEST_F(AutoUpdateCheck, UnsignedCabinet_IsNeverExtracted) {
    const fs::path stage = bench.Sandbox.Root() / "stage";
    WriteFileBytes(stage / "kupdtarget", TUpdateBench::NewReleaseBytes());
    const fs::path cab = bench.Server->Root() / "files" / "kupdtarget.cab";
    ASSERT_EQ(test::RunProgram({"gcab", "-c", "-n", cab.string(), (stage / "kupdtarget").string()}), 0);
    bench.Publish("vntKestrow.inf", "[file1]\nurl=kupdtarget.cab\ncompressed=1\nnewversion=2.0\nsignature=" +
                                        bench.Key->SignatureBase64(stage / "kupdtarget") + "\n");
    EXPECT_EQ(bench.Check(), TUpdateCheckResult::ucBadSignature);
    EXPECT_FALSE(fs::exists(UpdateFolder() / "extracted"));
}

TEST_F(AutoUpdateCheck, UnsafeNames_EndTheCheckBeforeAnyDownload) {
    for (const char* lines : {"url=../kupdtarget-2\n", "url=sub/kupdtarget-2\n", "url=kupd target\n",
                              "url=kupdtarget-2\nlocalversion=../../bin/sh\n", "url=..\n"}) {
        bench.Publish("vntKestrow.inf", std::string("[file1]\nnewversion=9.0\n") + lines);
        EXPECT_EQ(bench.Check(), TUpdateCheckResult::ucUnsafeName) << lines;
    }
    for (const auto& r : bench.Server->Requests()) {
        EXPECT_EQ(r.Path, "/files/vntKestrow.inf");
    }
}

TEST_F(AutoUpdateCheck, CabinetWithoutTheProgram_InstallsNothing) {
    const fs::path stage = bench.Sandbox.Root() / "stage";
    WriteFileBytes(stage / "readme.txt", "no program here\n");
    const fs::path cab = bench.Server->Root() / "files" / "kupdtarget.cab";
    ASSERT_EQ(test::RunProgram({"gcab", "-c", "-n", cab.string(), (stage / "readme.txt").string()}), 0);
    bench.Publish("vntKestrow.inf", "[file1]\nurl=kupdtarget.cab\ncompressed=1\nnewversion=2.0\nsignature=" +
                                        bench.Key->SignatureBase64(cab) + "\n");
    bool ended = true;
    EXPECT_EQ(bench.Check(&ended), TUpdateCheckResult::ucProgramMissingFromCabinet);
    EXPECT_FALSE(ended);
    EXPECT_EQ(ReadFileBytes(UpdateFolder() / "extracted" / "readme.txt"), "no program here\n");
    EXPECT_TRUE(ProgramUnchanged());
}

TEST_F(AutoUpdateCheck, CabinetRelease_CopiesEveryExtractedFile) {
    const fs::path stage = bench.Sandbox.Root() / "stage";
    const std::string release = TUpdateBench::NewReleaseBytes();
    WriteFileBytes(stage / "kupdtarget", release);
    WriteFileBytes(stage / "kupdtarget.dat", "data of the new release\n");
    const fs::path cab = bench.Server->Root() / "files" / "kupdtarget.cab";
    ASSERT_EQ(test::RunProgram({"gcab", "-c", "-n", "-z", cab.string(), (stage / "kupdtarget").string(),
                                (stage / "kupdtarget.dat").string()}),
              0);
    // Left by an earlier extraction: must not be installed with this release.
    WriteFileBytes(UpdateFolder() / "extracted" / "stale.txt", "old\n");
    bench.Publish("vntKestrow.inf", "[file1]\nurl=kupdtarget.cab\ncompressed=1\nnewversion=2.0\nsignature=" +
                                        bench.Key->SignatureBase64(cab) + "\n");
    bool ended = false;
    ASSERT_EQ(bench.Check(&ended), TUpdateCheckResult::ucInstallStarted);
    EXPECT_TRUE(ended);
    ASSERT_TRUE(TUpdateBench::WaitForScriptToFinish(15));
    EXPECT_EQ(ReadFileBytes(bench.Program), release);
    EXPECT_NE(fs::status(bench.Program).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(ReadFileBytes(bench.ProgramFolder / "kupdtarget.dat"), "data of the new release\n");
    EXPECT_FALSE(fs::exists(bench.ProgramFolder / "stale.txt"));
    EXPECT_FALSE(fs::exists(UpdateFolder()));
}

TEST_F(AutoUpdateCheck, NothingWritableOrNoKey_AsksTheServerNothing) {
    bench.Publish("vntKestrow.inf", PlainReleaseInf(TUpdateBench::NewReleaseBytes(), "newversion=2.0\n"));
    TUpdateRun run;
    run.EndProcess = [] {};
    run.ProgramPath = bench.ProgramFolder / "missing-program";
    EXPECT_EQ(RunUpdateCheck(bench.InfUrl(), bench.UpdateServer(), run), TUpdateCheckResult::ucProgramNotWritable);
    if (::geteuid() != 0) { // the super-user may write anywhere
        run.ProgramPath = bench.Program;
        fs::permissions(bench.ProgramFolder, fs::perms(0555));
        EXPECT_EQ(RunUpdateCheck(bench.InfUrl(), bench.UpdateServer(), run), TUpdateCheckResult::ucProgramNotWritable);
        fs::permissions(bench.ProgramFolder, fs::perms(0755));
    }
    TUpdateServer keyless = bench.UpdateServer();
    keyless.PublicKeyPem.clear();
    run.ProgramPath = bench.Program;
    EXPECT_EQ(RunUpdateCheck(bench.InfUrl(), keyless, run), TUpdateCheckResult::ucNoPublicKey);
    EXPECT_TRUE(bench.Server->Requests().empty());
    EXPECT_TRUE(ProgramUnchanged());
}

TEST_F(AutoUpdateCheck, NoNetworkOrPlainHttp_EndsQuietlyWithAnEmptyUpdateFolder) {
    TUpdateServer server = bench.UpdateServer();
    TUpdateRun run;
    run.ProgramPath = bench.Program;
    run.EndProcess = [] { FAIL() << "nothing may be installed"; };
    const auto start = std::chrono::steady_clock::now();
    const std::string closed =
        "https://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()) + "/files/vntKestrow.inf";
    EXPECT_EQ(RunUpdateCheck(closed, server, run), TUpdateCheckResult::ucInfNotDownloaded);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(fs::is_directory(UpdateFolder()));
    EXPECT_TRUE(fs::is_empty(UpdateFolder()));

    // The same server in clear is refused before any request.
    bench.Publish("vntKestrow.inf", PlainReleaseInf(TUpdateBench::NewReleaseBytes(), "newversion=2.0\n"));
    std::string http = bench.InfUrl();
    http.replace(0, 5, "http");
    EXPECT_EQ(RunUpdateCheck(http, server, run), TUpdateCheckResult::ucInfNotDownloaded);
    EXPECT_TRUE(bench.Server->Requests().empty());
    // A server whose authority is not trusted is refused too.
    server.CaFile.clear();
    EXPECT_EQ(RunUpdateCheck(bench.InfUrl(), server, run), TUpdateCheckResult::ucInfNotDownloaded);
    EXPECT_TRUE(fs::is_empty(UpdateFolder()));
}

// The new program cannot be written in full: the script must stop at once,
// leave the old program as it was (no cut file, no stray copy), start it
// again, and record nothing, so that a later start tries the release again.
TEST_F(AutoUpdateCheck, FullDisk_LeavesTheOldProgramAndRecordsNothing) {
    const fs::path small = bench.Sandbox.Root() / "small";
    test::TSmallDisk disk(small, "1m");
    if (!disk.Mounted()) {
        GTEST_SKIP() << "mounting a tmpfs needs the super-user";
    }
    const fs::path program = small / "kupdtarget";
    WriteFileBytes(program, originalProgram);
    fs::permissions(program, fs::perms(0755));
    // Twice the disk's size, and mostly padding, so the cabinet stays small.
    const std::string release = TUpdateBench::NewReleaseBytes() + std::string(2 * 1024 * 1024, 'x');
    const fs::path stage = bench.Sandbox.Root() / "stage";
    WriteFileBytes(stage / "kupdtarget", release);
    const fs::path cab = bench.Server->Root() / "files" / "kupdtarget.cab";
    ASSERT_EQ(test::RunProgram({"gcab", "-c", "-n", "-z", cab.string(), (stage / "kupdtarget").string()}), 0);
    const std::string infs[] = {
        PlainReleaseInf(release, "newversion=2.0\n"),
        "[file1]\nurl=kupdtarget.cab\ncompressed=1\nnewversion=2.0\nsignature=" + bench.Key->SignatureBase64(cab) +
            "\n",
    };
    TUpdateRun run;
    run.ProgramPath = program;
    run.EndProcess = [] {};
    for (const std::string& inf : infs) {
        Reset();
        fs::remove(small / "started.log");
        bench.Publish("vntKestrow.inf", inf);
        ASSERT_EQ(RunUpdateCheck(bench.InfUrl(), bench.UpdateServer(), run), TUpdateCheckResult::ucInstallStarted)
            << inf;
        ASSERT_TRUE(TUpdateBench::WaitForScriptToFinish(20));
        EXPECT_TRUE(ReadFileBytes(program) == originalProgram) << inf;
        // The old program was started again.
        EXPECT_NE(WaitForStartLog(small, 1).find(" started "), std::string::npos) << inf;
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(small)) {
            left.push_back(entry.path().filename().string());
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"kupdtarget", "started.log"})) << inf;
        EXPECT_FALSE(ReadUserValue("Software\\Vantrel\\Update", "LastInstalledSha256").has_value()) << inf;

        // The old program's next start sees that the install did not take and
        // goes on without trying again; the start after it tries again.
        EXPECT_EQ(RunUpdateCheck(bench.InfUrl(), bench.UpdateServer(), run),
                  TUpdateCheckResult::ucPreviousInstallFailed)
            << inf;
        bool ended = false;
        run.EndProcess = [&ended] { ended = true; };
        EXPECT_EQ(RunUpdateCheck(bench.InfUrl(), bench.UpdateServer(), run), TUpdateCheckResult::ucInstallStarted)
            << inf;
        EXPECT_TRUE(ended);
        run.EndProcess = [] {};
        ASSERT_TRUE(TUpdateBench::WaitForScriptToFinish(20));
        EXPECT_TRUE(ReadFileBytes(program) == originalProgram) << inf;
    }
}

// The whole path in a process of its own, as at a real start: the check ends
// the process, the script waits for the running instance of the program,
// puts the new file in place, starts it, and removes the update folder and
// itself.
TEST_F(AutoUpdateCheck, FullUpdate_InChildProcess) {
    const std::string release = TUpdateBench::NewReleaseBytes();
    bench.Publish("vntKestrow.inf",
                  PlainReleaseInf(release, "newversion=1.2.0.1\nfilesize=" + std::to_string(release.size()) + "\n"));
    // An instance of the program is still running when the script starts.
    pid_t running = -1;
    {
        const std::string program = bench.Program.string();
        running = ::fork();
        if (running == 0) {
            ::execl(program.c_str(), program.c_str(), "--sleep", "2500", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ASSERT_GT(running, 0);
    // Reaped at once when it ends: a zombie still carries the program's name.
    std::thread reaper([running] {
        int ignored = 0;
        ::waitpid(running, &ignored, 0);
    });
    (void)WaitForStartLog(bench.ProgramFolder, 1);

    const pid_t child = ::fork();
    if (child == 0) {
        TUpdateRun run;
        run.ProgramPath = bench.Program; // the process ends the real way
        const TUpdateCheckResult result = RunUpdateCheck(bench.InfUrl(), bench.UpdateServer(), run);
        ::_exit(10 + static_cast<int>(result));
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the check ended with " << WEXITSTATUS(status) - 10;

    // While the old instance runs, the program file is untouched.
    EXPECT_TRUE(ProgramUnchanged());
    const bool scriptFinished = TUpdateBench::WaitForScriptToFinish(20);
    reaper.join();
    ASSERT_TRUE(scriptFinished);
    EXPECT_EQ(ReadFileBytes(bench.Program), release);
    EXPECT_FALSE(fs::exists(UpdateFolder()));
    EXPECT_FALSE(fs::exists(UpdateScriptPath()));

    // started.log: the old instance's start and end, then the new program's start.
    const std::string log = WaitForStartLog(bench.ProgramFolder, 3);
    std::istringstream lines(log);
    std::vector<std::pair<long, std::string>> entries;
    long pid = 0;
    std::string what;
    long parent = 0;
    while (lines >> pid >> what >> parent) {
        entries.emplace_back(pid, what);
    }
    ASSERT_EQ(entries.size(), 3u) << log;
    EXPECT_EQ(entries[0], std::make_pair(static_cast<long>(running), std::string("started")));
    EXPECT_EQ(entries[1], std::make_pair(static_cast<long>(running), std::string("ended")));
    EXPECT_NE(entries[2].first, static_cast<long>(running));
    EXPECT_EQ(entries[2].second, "started");
}

// Another user's program of the same name (a second account on the machine
// with its own copy) is not this user's running instance: the script does
// not wait for it.
TEST_F(AutoUpdateCheck, AnotherUsersProgramOfTheSameName_DoesNotHoldTheUpdate) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "starting a program as another user needs the super-user";
    }
    // The other user's copy, where that user may run it.
    char place[] = "/tmp/kestrow-other-user-XXXXXX";
    ASSERT_NE(::mkdtemp(place), nullptr);
    const fs::path otherFolder = place;
    fs::permissions(otherFolder, fs::perms(0755));
    const fs::path otherProgram = otherFolder / bench.Program.filename();
    fs::copy_file(bench.Program, otherProgram);
    fs::permissions(otherProgram, fs::perms(0755));
    const pid_t other = ::fork();
    if (other == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(126);
        }
        ::execl(otherProgram.c_str(), otherProgram.c_str(), "--sleep", "60000", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(other, 0);
    // Running under its own name before the check begins.
    const std::string comm = "/proc/" + std::to_string(other) + "/comm";
    for (int i = 0; i < 500 && ReadFileBytes(comm) != bench.Program.filename().string() + "\n"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ReadFileBytes(comm), bench.Program.filename().string() + "\n");

    const std::string release = TUpdateBench::NewReleaseBytes();
    bench.Publish("vntKestrow.inf", PlainReleaseInf(release, "newversion=2.0\n"));
    EXPECT_EQ(bench.Check(), TUpdateCheckResult::ucInstallStarted);
    const bool finished = TUpdateBench::WaitForScriptToFinish(15);
    ::kill(other, SIGKILL);
    int ignored = 0;
    ::waitpid(other, &ignored, 0);
    fs::remove_all(otherFolder);
    ASSERT_TRUE(finished) << "the script waited for the other user's program";
    EXPECT_EQ(ReadFileBytes(bench.Program), release);
}

} // namespace
} // namespace kestrow
