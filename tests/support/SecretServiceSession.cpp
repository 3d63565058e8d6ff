/*
 * Runs a throw-away D-Bus session for keyring tests. The constructor writes a bus configuration
 * into the folder, starts dbus-daemon with its stdout on a pipe, and reads the address the daemon
 * prints. It then points DBUS_SESSION_BUS_ADDRESS there and keeps the old value to restore at
 * destruction. StartKeyring launches gnome-keyring-daemon on that bus with the password on its
 * stdin, then polls until it owns the secrets name. FreezeKeyring and StopKeyring act on that same
 * process id, and the destructor ends the keyring before the bus.
 */
#include "support/SecretServiceSession.h"

#include "support/TestSupport.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The calling process's environment table, copied into each child's.
extern char** environ;

namespace kestrow::test {

namespace fs = std::filesystem;

namespace {

// Starts the program with its input and output on the given descriptors
// (-1: /dev/null) and the environment's extra variables.
pid_t Spawn(const std::vector<std::string>& args, int in, int out, const std::vector<std::string>& extra) {
    // Descriptor 2 always goes to /dev/null, so the children's messages never reach the test
    // output.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) {
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The extra entries come first, ahead of any inherited entry of the same name.
    std::vector<std::string> environment = extra;
    for (char** e = environ; *e; ++e) {
        environment.emplace_back(*e);
    }
    // argv and envp point into args and environment, which outlive the spawn.
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0]; any failure gives -1.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Ends a child and reaps it: SIGTERM, then up to 100 checks 50 ms apart (about 5 s), then SIGKILL
// and a blocking wait. pid is set to -1 afterwards, so a second call does nothing.
void End(pid_t& pid) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::kill(pid, SIGCONT); // a frozen one takes the signal too
        int status = 0;
        for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
    pid = -1;
}

// True once a name has an owner on the bus.
bool NameOwned(const std::string& address, const char* name) {
    GError* error = nullptr;
    // Opens a fresh connection per call, authenticated and registered with the bus. Any failure
    // counts as not owned.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    // Asks the bus itself and waits up to 5000 ms for the answer.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return owned;
}

} // namespace

std::string PrivateBusConfig(const fs::path& socket) {
    std::string config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    // Replaces the eight-character marker with the socket's path.
    config.replace(config.find("@SOCKET@"), 8, socket.string());
    return config;
}

TSecretServiceSession::TSecretServiceSession(const fs::path& folder) : FFolder(folder) {
    fs::create_directories(FFolder / "keyrings");
    const fs::path socket = FFolder / "bus";
    WriteFileBytes(FFolder / "bus.conf", PrivateBusConfig(socket));
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return;
    }
    // The daemon prints its address on descriptor 1, the pipe's write end. The parent closes its
    // own copy, so the read below reaches end of file if the daemon exits.
    FBus = Spawn({"dbus-daemon", "--nofork", "--nopidfile", "--print-address=1",
                  "--config-file=" + (FFolder / "bus.conf").string()},
                 -1, pipe[1], {});
    ::close(pipe[1]);
    std::string line;
    char c = 0;
    // Reads byte by byte up to the first newline, so only the address line is taken. When the
    // spawn failed, the loop does not run.
    while (FBus > 0 && ::read(pipe[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    ::close(pipe[0]);
    // On failure the environment keeps its old value and BusStarted reports false.
    if (FBus <= 0 || line.empty()) {
        ADD_FAILURE() << "dbus-daemon did not start";
        return;
    }
    FAddress = line;
    // The previous value, or its absence, is kept for the destructor.
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    FHadAddress = old != nullptr;
    FSavedAddress = old ? old : "";
    SetEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS", FAddress);
}

TSecretServiceSession::~TSecretServiceSession() {
    // The keyring ends first, while its bus still runs.
    StopKeyring();
    End(FBus);
    SetEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS",
                           FHadAddress ? std::optional<std::string>(FSavedAddress) : std::nullopt);
}

bool TSecretServiceSession::StartKeyring(bool unlock, const std::string& password) {
    // Any keyring from an earlier call is ended first, so at most one runs.
    StopKeyring();
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        return false;
    }
    std::vector<std::string> args = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    if (unlock) {
        args.emplace_back("--unlock");
    }
    // The keyrings live in the folder, whatever the sandbox's HOME.
    const fs::path data = FFolder / "data";
    // The pipe's read end becomes the daemon's stdin. The extra variables override the sandbox's
    // HOME and XDG paths for this child only.
    FKeyring = Spawn(args, pipe[0], -1,
                     {"DBUS_SESSION_BUS_ADDRESS=" + FAddress, "XDG_DATA_HOME=" + data.string(),
                      "HOME=" + FFolder.string(), "XDG_RUNTIME_DIR=" + FFolder.string()});
    ::close(pipe[0]);
    // The password is written only with unlock. Closing the write end marks the end of the
    // daemon's input.
    if (unlock) {
        (void)::write(pipe[1], password.data(), password.size());
    }
    ::close(pipe[1]);
    if (FKeyring <= 0) {
        return false;
    }
    // Polls up to 200 times, 50 ms apart. On timeout the daemon keeps running until StopKeyring or
    // the destructor.
    for (int i = 0; i < 200; ++i) {
        if (NameOwned(FAddress, "org.freedesktop.secrets")) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void TSecretServiceSession::StopKeyring() {
    End(FKeyring);
}

void TSecretServiceSession::FreezeKeyring() {
    // SIGSTOP cannot be caught. End sends SIGCONT after SIGTERM, so a frozen daemon can still
    // exit.
    if (FKeyring > 0) {
        ::kill(FKeyring, SIGSTOP);
    }
}

} // namespace kestrow::test
