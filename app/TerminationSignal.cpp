#include "app/TerminationSignal.h"

#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrow {

namespace {

// The handler may only write: the byte wakes the windows' thread.
int SignalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char byte = 1;
    (void)!::write(SignalPipe[0], &byte, 1);
}

constexpr int Signals[] = {SIGTERM, SIGINT, SIGHUP};

} // namespace

TTerminationSignal::TTerminationSignal(std::function<void()> quit, QObject* parent)
    : QObject(parent), FQuit(std::move(quit)) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, SignalPipe) != 0) {
        return;
    }
    FNotifier = new QSocketNotifier(SignalPipe[1], QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        (void)!::read(SignalPipe[1], bytes, sizeof bytes);
        FQuit();
    });
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : Signals) {
        ::sigaction(signal, &action, nullptr);
    }
}

TTerminationSignal::~TTerminationSignal() {
    for (const int signal : Signals) {
        std::signal(signal, SIG_DFL);
    }
    if (SignalPipe[0] >= 0) {
        ::close(SignalPipe[0]);
        ::close(SignalPipe[1]);
        SignalPipe[0] = SignalPipe[1] = -1;
    }
}

} // namespace kestrow
