/*
 * Starts kestrow-cli as a child process in an environment built for one test computer, then
 * collects its exit code and output. TCliComputer::Environment takes the test process's own
 * environment, drops the variables it replaces, and points the home and XDG folders below the
 * computer's root. Exec hands that environment to execve in each forked child. RunCli feeds input
 * through a pipe and reads both outputs; RunCliOnTerminal drives a pseudo-terminal and types one
 * answer; TCliProcess leaves the program running in the background with its outputs in files. All
 * three end in Reap, which kills a child that outlives its deadline, so a hung program gives -1
 * instead of a hung test.
 */
#include "CliTestSupport.h"

#include <algorithm>

#include "support/TestSupport.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The test process's own environment, which Environment copies as its base.
extern char** environ;

namespace kestrow::test {

namespace fs = std::filesystem;

namespace {

using TClock = std::chrono::steady_clock;
// One deadline per run covers both reading the output and reaping, so a run waits at most this
// long in total.
constexpr auto RunLimit = std::chrono::seconds(120);

// Compares only the part before '=', so "LC_ALL=C" gives "LC_ALL", which the prefix test below
// catches; an entry with no '=' is compared whole.
bool Overridden(const std::string& entry) {
    static const char* const names[] = {"HOME",          "APPDATA",        "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                        "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "COMPUTERNAME",
                                        "USERNAME",      "LANG",           "LANGUAGE",        "TERM"};
    const std::string name = entry.substr(0, entry.find('='));
    for (const char* overridden : names) {
        if (name == overridden) {
            return true;
        }
    }
    // A starts-with test, so every inherited LC_ variable is dropped and only LANG sets the
    // locale.
    return name.rfind("LC_", 0) == 0;
}

// Runs in the child: the program with the computer's environment.
[[noreturn]] void Exec(const TCliComputer& computer, const std::vector<std::string>& args) {
    // The pointers point into `environment`, which lives in this frame until execve replaces the
    // process; the casts only fit execve's char* signature.
    const std::vector<std::string> environment = computer.Environment();
    std::vector<char*> envp;
    for (const std::string& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    // argv[0] is the program path itself, and both arrays end in the null pointer execve needs;
    // execve returns only on failure, and the child then leaves with 127 through _exit.
    std::vector<char*> argv{const_cast<char*>(KESTROW_CLI_PROGRAM)};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    ::execve(KESTROW_CLI_PROGRAM, argv.data(), envp.data());
    ::_exit(127);
}

// A child ended by a signal gives -1, just as one killed at the deadline does.
int ExitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits for the child's end; kills it when the time is up.
int Reap(pid_t pid, TClock::time_point deadline) {
    int status = 0;
    // Polls with WNOHANG every 20 ms instead of blocking, so the deadline can be checked; waitpid
    // gives 0 while the child still runs.
    for (;;) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            return ExitCode(status);
        }
        // A pid that can't be waited on is reported like a run that did not exit by itself.
        if (ended < 0) {
            return -1;
        }
        // Past the deadline the child is killed, then waited for without WNOHANG, so no zombie is
        // left behind.
        if (TClock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Reads in binary, so bytes arrive unchanged; a file that can't be opened reads as empty text.
std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// Only home and run are created here; run is set to owner-only access, the mode expected of
// XDG_RUNTIME_DIR.
TCliComputer::TCliComputer(const fs::path& root, std::string name) : Name(std::move(name)), Root(root) {
    fs::create_directories(Root / "home");
    fs::create_directories(Root / "run");
    fs::permissions(Root / "run", fs::perms::owner_all, fs::perm_options::replace);
}

std::vector<std::string> TCliComputer::Environment() const {
    std::vector<std::string> environment;
    // Inherited entries pass through unless Overridden names them, so variables such as PATH still
    // reach the program.
    for (char** entry = environ; *entry; ++entry) {
        if (!Overridden(*entry)) {
            environment.emplace_back(*entry);
        }
    }
    // Each folder variable points below this computer's root, so two computers in one test never
    // share settings, cache or state.
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, fs::path>>{{"HOME", Root / "home"},
                                                       {"XDG_CONFIG_HOME", Root / "config"},
                                                       {"XDG_CACHE_HOME", Root / "cache"},
                                                       {"XDG_DATA_HOME", Root / "data"},
                                                       {"XDG_STATE_HOME", Root / StateFolder},
                                                       {"XDG_RUNTIME_DIR", Root / "run"}}) {
        environment.push_back(name + "=" + value.string());
    }
    // When off, COMPUTERNAME is absent altogether, because the inherited one was already dropped.
    if (NameInEnvironment) {
        environment.push_back("COMPUTERNAME=" + Name);
    }
    environment.push_back("USERNAME=ann");
    environment.push_back("LANG=" + Lang);
    environment.push_back("TERM=xterm");
    // Each extra replaces any entry of the same name: the name keeps its '=', so "TERM=dumb"
    // removes "TERM=xterm" but "LANG=x" leaves LANGUAGE alone.
    for (const std::string& extra : Extra) {
        const std::string name = extra.substr(0, extra.find('=') + 1);
        environment.erase(std::remove_if(environment.begin(), environment.end(),
                                         [&](const std::string& entry) { return entry.rfind(name, 0) == 0; }),
                          environment.end());
        environment.push_back(extra);
    }
    return environment;
}

// env -i clears the inherited environment, so the shell line passes the program the same entries
// Exec would; the prefix sits between those entries and the program path.
std::string CliCommandLine(const TCliComputer& computer, const std::vector<std::string>& args,
                           const std::string& prefix) {
    std::string line = "env -i";
    for (const std::string& entry : computer.Environment()) {
        line += " " + ShellQuote(entry);
    }
    line += " " + prefix + " " + ShellQuote(KESTROW_CLI_PROGRAM);
    for (const std::string& arg : args) {
        line += " " + ShellQuote(arg);
    }
    return line;
}

TCliRun RunCli(const TCliComputer& computer, const std::vector<std::string>& args, const std::string& input) {
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps these pipe ends from surviving exec; dup2's copies on 0, 1 and 2 do not
    // carry the flag, so only the standard streams reach the program.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        Exec(computer, args);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent closes the child's ends first, so each read end sees end-of-file once the program
    // exits. All input is written before any output is read, and closing in[1] then gives the
    // program end-of-file on its input.
    if (!input.empty() && ::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        throw std::runtime_error("cannot write the program's input");
    }
    ::close(in[1]);
    TCliRun run;
    const auto deadline = TClock::now() + RunLimit;
    // Both outputs are polled together, so neither pipe fills up while the other is being read.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&run.Out, &run.Err};
    // Counts the pipes not yet at end-of-file; the loop ends when both are closed or the deadline
    // passes.
    int open = 2;
    while (open > 0 && TClock::now() < deadline) {
        // The 200 ms time-out lets the deadline be rechecked; an interrupted poll is retried.
        if (::poll(fds, 2, 200) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP is included so a closed writer is noticed: read then gives 0, which closes
            // that pipe and lowers `open`.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    texts[i]->append(buffer, static_cast<size_t>(n));
                } else {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    // After a time-out, read ends still open are closed here.
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) {
            ::close(fd.fd);
        }
    }
    // Shares the reading deadline, so after a time-out Reap kills the child at once.
    run.Code = Reap(pid, deadline);
    return run;
}

TCliRun RunCliOnTerminal(const TCliComputer& computer, const std::vector<std::string>& args, const std::string& when,
                         const std::string& answer) {
    int master = -1;
    int slave = -1;
    // The program sees a fixed screen of 40 rows by 120 columns.
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 120;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        throw std::runtime_error("openpty: " + std::string(std::strerror(errno)));
    }
    const pid_t pid = ::fork();
    // A new session with the pseudo-terminal as its controlling terminal, so the program finds a
    // real terminal on its input and both outputs.
    if (pid == 0) {
        ::close(master);
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            ::dup2(slave, fd);
        }
        ::close(slave);
        Exec(computer, args);
    }
    ::close(slave);
    TCliRun run;
    // An empty answer counts as given, so nothing is typed.
    bool answered = answer.empty();
    const auto deadline = TClock::now() + RunLimit;
    while (TClock::now() < deadline) {
        pollfd fd{master, POLLIN, 0};
        // A time-out or a failed poll just loops back to check the deadline.
        if (::poll(&fd, 1, 200) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break; // the terminal's last holder is gone
        }
        // Standard output and error arrive mixed, as on a screen; Err stays empty.
        run.Out.append(buffer, static_cast<size_t>(n));
        // Searches all output so far, so a prompt split over two reads still matches. After a
        // short write `answered` stays false, and the whole answer is typed again after a later
        // read.
        if (!answered && run.Out.find(when) != std::string::npos) {
            answered = ::write(master, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
        }
    }
    ::close(master);
    run.Code = Reap(pid, deadline);
    return run;
}

TCliProcess::TCliProcess(const TCliComputer& computer, const std::vector<std::string>& args, int outFd) {
    // Numbers processes across this test binary, so each gets its own files below the root, e.g.
    // process-1.out, then process-2.out.
    static int counter = 0;
    const std::string stem = "process-" + std::to_string(++counter);
    FOut = computer.Root / (stem + ".out");
    FErr = computer.Root / (stem + ".err");
    // Input comes from /dev/null, so the program never waits on it.
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(FOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(FErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FPid = ::fork();
    if (FPid == 0) {
        ::dup2(in, STDIN_FILENO);
        ::dup2(outFd >= 0 ? outFd : out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        Exec(computer, args);
    }
    ::close(in);
    ::close(out);
    ::close(err);
}

// A process never waited for is killed and reaped here.
TCliProcess::~TCliProcess() {
    if (!FEnded && FPid > 0) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, nullptr, 0);
    }
}

// Rereads the whole output file every 50 ms until the text shows up.
bool TCliProcess::WaitForOutput(const std::string& text, int seconds) const {
    const auto deadline = TClock::now() + std::chrono::seconds(seconds);
    while (TClock::now() < deadline) {
        if (Out().find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void TCliProcess::Signal(int signal) const {
    ::kill(FPid, signal);
}

// FEnded is set even after a time-out, because Reap has then killed and reaped the child, so the
// destructor does not kill it again.
int TCliProcess::Wait(int seconds) {
    const int code = Reap(FPid, TClock::now() + std::chrono::seconds(seconds));
    FEnded = true;
    return code;
}

// Read from the file at each call, so it shows the output so far while the program still runs.
std::string TCliProcess::Out() const {
    return FileText(FOut);
}

std::string TCliProcess::Err() const {
    return FileText(FErr);
}

// The secret goes in on standard input, never on the command line; a failed ASSERT returns only
// from this helper and marks the test failed.
void TCliFixture::Configure(const TCliComputer& computer, const std::string& secret) {
    const TCliRun run = RunCli(computer,
                               {"config", "--endpoint", FConfig.S3Endpoint, "--access-key", FConfig.S3AccessKey,
                                "--bucket", FConfig.S3Bucket, "--secret-key-stdin"},
                               secret + "\n");
    ASSERT_EQ(run.Code, 0) << run.Err;
}

void TCliFixture::PairCli() {
    // ALPHA is configured and checked with status before BRAVO.
    for (const TCliComputer* computer : {&FAlpha, &FBravo}) {
        Configure(*computer);
        const TCliRun run = RunCli(*computer, {"status"});
        ASSERT_EQ(run.Code, 0) << run.Err;
    }
}

// Uses EXPECT, so a parse error marks the test failed and the document is still returned.
rapidjson::Document ParseJson(const std::string& text) {
    rapidjson::Document document;
    document.Parse(text.c_str(), text.size());
    EXPECT_FALSE(document.HasParseError()) << text;
    return document;
}

} // namespace kestrow::test
