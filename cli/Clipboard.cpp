#include "cli/Clipboard.h"

#include "common/Environment.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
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
constexpr auto ToolTimeLimit = std::chrono::seconds(5);

// Runs the tool with its output on a pipe; true when it ended with 0.
bool RunTool(const std::vector<std::string>& args, std::string& output) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        return false;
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
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (spawned != 0) {
        ::close(pipe[0]);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + ToolTimeLimit;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{pipe[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            ok = false; // a tool that hangs (no display to ask) is given up
            break;
        }
        const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        output.append(buffer, static_cast<size_t>(n));
        if (output.size() > MaxClipboardBytes) {
            ok = false;
            break;
        }
    }
    ::close(pipe[0]);
    if (!ok) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

bool ReadClipboardText(std::string& text, std::string& errorText) {
    std::vector<std::vector<std::string>> tools;
    if (!EnvText("WAYLAND_DISPLAY").empty()) {
        tools.push_back({"wl-paste", "--no-newline", "--type", "text/plain"});
    }
    if (!EnvText("DISPLAY").empty()) {
        tools.push_back({"xclip", "-selection", "clipboard", "-out", "-target", "UTF8_STRING"});
        tools.push_back({"xsel", "--clipboard", "--output"});
    }
    for (const std::vector<std::string>& tool : tools) {
        std::string output;
        if (RunTool(tool, output)) {
            text = std::move(output);
            return true;
        }
    }
    errorText = FillText(TranslateKey("MsgCliPressePapiersIllisible"), {TranslateKey("MsgCliPressePapiersSansOutil")});
    return false;
}

} // namespace kestrow::cli
