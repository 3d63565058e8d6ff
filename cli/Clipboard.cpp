/*
 * Reads the desktop clipboard by running an external tool, chosen from the display variables, and
 * capturing its standard output. ReadClipboardText lists the candidate commands and runs each
 * through RunTool in turn until one exits with code 0. If none does, it joins VariableText's
 * account of the two display variables with ToolRunText's reason for each tool's failure into one
 * translated error. RunTool starts the tool by PATH lookup with stdin and stderr on /dev/null. It
 * reads the tool's stdout under one time limit and one size limit, then reaps the child it started
 * before classifying how the run ended.
 */
#include "cli/Clipboard.h"

#include "common/Environment.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kestrow::cli {

namespace {

// A clipboard larger than a bundle could not be sent anyway.
constexpr size_t MaxClipboardBytes = 64 << 20;
// A deadline for the whole run, counted from the spawn, not a timeout per read. Its seconds (5)
// are also the number the timeout message states.
constexpr auto ToolTimeLimit = std::chrono::seconds(5);

// How a clipboard tool ended.
struct TToolRun {
    // RunTool sets teTimedOut and teTooLarge itself, after killing the tool. The other endings
    // come from the spawn result or the wait status.
    enum class TEnd { teDone, teNotFound, teExitCode, teSignal, teTimedOut, teTooLarge, teNoStart };
    // teNoStart is the default, so a run that fails before spawning (pipe2 failing) reports it
    // without setting End.
    TEnd End = TEnd::teNoStart;
    int Code = 0; // the exit code or the signal
};

// Runs the tool with its output on a pipe.
TToolRun RunTool(const std::vector<std::string>& args, std::string& output) {
    TToolRun run;
    int pipe[2];
    // O_CLOEXEC keeps both pipe ends out of the tool. The dup2 onto descriptor 1 makes a copy
    // without that flag, so only the tool's stdout stays open on the write end.
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0], so the tool is named bare. argv points into the
    // strings of args, which outlive the call.
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    // The parent's write end is closed by now, so the read below returns 0 once the tool closes
    // its stdout instead of waiting out the deadline. ENOENT means PATH has no such program; any
    // other spawn error is teNoStart.
    if (spawned != 0) {
        ::close(pipe[0]);
        run.End = spawned == ENOENT ? TToolRun::TEnd::teNotFound : TToolRun::TEnd::teNoStart;
        return run;
    }
    // Each poll waits only for the time left, so a tool that trickles output still stops 5 seconds
    // after it started.
    const auto deadline = std::chrono::steady_clock::now() + ToolTimeLimit;
    char buffer[65536];
    std::optional<TToolRun::TEnd> givenUp;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{pipe[0], POLLIN, 0};
        // A deadline already past, a poll result of 0 (time up) and a poll result below 0 all end
        // the run as teTimedOut.
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            givenUp = TToolRun::TEnd::teTimedOut; // a tool that hangs (no display to ask) is given up
            break;
        }
        const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
        // A read interrupted by a signal is retried. End of file or any other read error ends the
        // loop without giving up, so the wait status decides the outcome.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        output.append(buffer, static_cast<size_t>(n));
        // The check comes after appending, so output can exceed 64 << 20 = 67108864 bytes by up to
        // one 65536-byte buffer when the run is given up.
        if (output.size() > MaxClipboardBytes) {
            givenUp = TToolRun::TEnd::teTooLarge;
            break;
        }
    }
    ::close(pipe[0]);
    // Only a given-up tool is killed, with SIGKILL because it cannot be caught. Either way,
    // waitpid below reaps the child.
    if (givenUp) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    // The wait is retried on EINTR so the child is reaped even if a signal arrives during it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A given-up run reports why it was stopped, not the SIGKILL status that its own kill
    // produced.
    if (givenUp) {
        run.End = *givenUp;
    } else if (WIFEXITED(status)) {
        run.Code = WEXITSTATUS(status);
        run.End = run.Code == 0 ? TToolRun::TEnd::teDone : TToolRun::TEnd::teExitCode;
    } else {
        // A status that is neither an exit nor a signal leaves Code at 0.
        run.Code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        run.End = TToolRun::TEnd::teSignal;
    }
    return run;
}

// "xclip: ended with code 1", in the current language.
std::string ToolRunText(const std::string& tool, const TToolRun& run) {
    // teDone yields only the tool's name, having no failure to describe. ReadClipboardText asks
    // only about failed runs.
    switch (run.End) {
    case TToolRun::TEnd::teDone:
        break;
    case TToolRun::TEnd::teNotFound:
        return FillText(TranslateKey("MsgCliOutilIntrouvable"), {tool});
    case TToolRun::TEnd::teExitCode:
        return FillText(TranslateKey("MsgCliOutilCode"), {tool, std::to_string(run.Code)});
    case TToolRun::TEnd::teSignal:
        return FillText(TranslateKey("MsgCliOutilSignal"), {tool, std::to_string(run.Code)});
    case TToolRun::TEnd::teTimedOut:
        // The limits are shown in their units: ToolTimeLimit as 5 seconds, and MaxClipboardBytes
        // shifted back by 20 as 64 MiB.
        return FillText(TranslateKey("MsgCliOutilDelai"),
                        {tool, std::to_string(std::chrono::seconds(ToolTimeLimit).count())});
    case TToolRun::TEnd::teTooLarge:
        return FillText(TranslateKey("MsgCliOutilTropLong"), {tool, std::to_string(MaxClipboardBytes >> 20)});
    case TToolRun::TEnd::teNoStart:
        return FillText(TranslateKey("MsgCliOutilNonLance"), {tool});
    }
    return tool;
}

// "DISPLAY=:0" or "DISPLAY is not set".
std::string VariableText(const char* name) {
    // An empty variable reads the same as an unset one, the same test ReadClipboardText uses to
    // pick its tools.
    const std::string value = EnvText(name);
    return value.empty() ? FillText(TranslateKey("MsgCliVariableAbsente"), {name}) : std::string(name) + "=" + value;
}

} // namespace

bool ReadClipboardText(std::string& text, std::string& errorText) {
    std::vector<std::vector<std::string>> tools;
    // Tools are tried in list order. With both variables set, wl-paste goes first, and xclip and
    // then xsel are fallbacks.
    if (!EnvText("WAYLAND_DISPLAY").empty()) {
        tools.push_back({"wl-paste", "--no-newline", "--type", "text/plain"});
    }
    if (!EnvText("DISPLAY").empty()) {
        tools.push_back({"xclip", "-selection", "clipboard", "-out", "-target", "UTF8_STRING"});
        tools.push_back({"xsel", "--clipboard", "--output"});
    }
    // What was looked for, said when nothing gave the text.
    std::string tried = VariableText("WAYLAND_DISPLAY") + ", " + VariableText("DISPLAY");
    for (const std::vector<std::string>& tool : tools) {
        std::string output;
        // A tool that exits 0 wins even with empty output. Any other ending appends its reason and
        // moves on to the next tool.
        const TToolRun run = RunTool(tool, output);
        if (run.End == TToolRun::TEnd::teDone) {
            text = std::move(output);
            return true;
        }
        tried += "; " + ToolRunText(tool[0], run);
    }
    // With neither display variable set, no tool was tried, so the message says so instead of
    // listing the variables and each tool's reason.
    errorText = FillText(TranslateKey("MsgCliPressePapiersIllisible"),
                         {tools.empty() ? TranslateKey("MsgCliPressePapiersSansAffichage")
                                        : TranslateKey("MsgCliPressePapiersSansOutil") + ": " + tried});
    return false;
}

} // namespace kestrow::cli
