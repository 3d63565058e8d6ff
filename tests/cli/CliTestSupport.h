#pragma once

#include "support/TransferTestSupport.h"

#include <filesystem>
#include <rapidjson/document.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrow::test {

// A computer that kestrow-cli runs on: its name, and a home, settings,
// cache and runtime folder of its own below the root.
struct TCliComputer {
    TCliComputer(const std::filesystem::path& root, std::string name);
    std::string Name;
    std::filesystem::path Root;
    // Below the root: XDG_STATE_HOME, which one session may set apart from another.
    std::string StateFolder = "state";
    // The locale the computer runs in, and whether COMPUTERNAME names it
    // (without, the name comes from its settings or its host name).
    std::string Lang = "C.UTF-8";
    bool NameInEnvironment = true;
    std::vector<std::string> Extra; // further NAME=VALUE entries, over the others
    std::filesystem::path TempFolder() const { return Root / "cache" / "Vantrel" / "tmp"; }
    std::filesystem::path ConfigFile() const { return Root / "config" / "Vantrel" / "Kestrow" / "config.ini"; }
    // The process environment with this computer's variables in place.
    std::vector<std::string> Environment() const;
};

struct TCliRun {
    int Code = -1; // the exit code, or -1 when the program did not exit by itself
    std::string Out;
    std::string Err;
};

// The command line, as shell text, that runs kestrow-cli with the arguments
// as the computer, behind the given prefix (a tracer, say).
std::string CliCommandLine(const TCliComputer& computer, const std::vector<std::string>& args,
                           const std::string& prefix = std::string());

// Runs kestrow-cli to its end with the input on a pipe and its two outputs
// read from pipes.
TCliRun RunCli(const TCliComputer& computer, const std::vector<std::string>& args, const std::string& input = "");

// Runs kestrow-cli on a pseudo-terminal (its input and both outputs); once
// the screen shows `when`, types `answer`. Returns what the screen showed.
TCliRun RunCliOnTerminal(const TCliComputer& computer, const std::vector<std::string>& args,
                         const std::string& when = "", const std::string& answer = "");

// kestrow-cli running in the background, its outputs going to files.
class TCliProcess {
public:
    // With outFd given, standard output goes there instead of a file.
    TCliProcess(const TCliComputer& computer, const std::vector<std::string>& args, int outFd = -1);
    ~TCliProcess();
    TCliProcess(const TCliProcess&) = delete;
    TCliProcess& operator=(const TCliProcess&) = delete;

    // Waits until standard output holds the text; false after the time-out.
    bool WaitForOutput(const std::string& text, int seconds = 30) const;
    void Signal(int signal) const;
    // The exit code, or -1 when it did not end in time (it is then killed).
    int Wait(int seconds = 30);
    std::string Out() const;
    std::string Err() const;
    pid_t Pid() const { return FPid; }

private:
    pid_t FPid = -1;
    bool FEnded = false;
    std::filesystem::path FOut;
    std::filesystem::path FErr;
};

// Computers that run kestrow-cli against the process's bucket, each with a
// home of its own below the sandbox: ALPHA and BRAVO, which pair, and CHARLIE.
class TCliFixture : public TTransferFixture {
protected:
    void Configure(const TCliComputer& computer, const std::string& secret = "S3RVER");
    // Both computers set up and registered, ALPHA first.
    void PairCli();

    TCliComputer FAlpha{FSandbox.Root() / "alpha", "ALPHA"};
    TCliComputer FBravo{FSandbox.Root() / "bravo", "BRAVO"};
    TCliComputer FCharlie{FSandbox.Root() / "charlie", "CHARLIE"};
};

// The JSON a command printed (--json), with a test failure when it is none.
rapidjson::Document ParseJson(const std::string& text);

} // namespace kestrow::test
