/*
 * Routes all of the program's output through one mutex, so that lines from any thread never mix
 * with the progress bar. The bar is drawn in place with a carriage return and erase-to-end, and
 * every other writer clears it first. Out, Err, Prompt and ShowBar pass their text through
 * Printable before it reaches the screen; the prompt that ReadLine writes does not.
 * WatchInterrupts blocks the termination signals and handles them on a sigwait thread. The first
 * signal runs the installed TInterruptHandler callback; a second one, or a first with no handler,
 * ends the process after restoring any echo that ReadLine turned off.
 */
#include "cli/Console.h"

#include "cli/ExitCodes.h"
#include "i18n/Translations.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace kestrow::cli {

namespace {

// Every error line starts with the program's name, so that a script's log
// tells whose line it is.
const std::string ErrorPrefix = "kestrow-cli: ";

// Guards every write to stdout and stderr, and also BarShown, so a bar line and an ordinary line
// never interleave.
std::mutex OutputMutex;
bool BarShown = false; // under OutputMutex

// Atomic because RestoreEcho may run on the signal thread while ReadLine waits on another thread;
// SavedTerminal holds the settings from before echo was turned off.
std::atomic<bool> EchoTurnedOff{false};
termios SavedTerminal{};

// Set once, by the first signal; InterruptSignal records which signal it was.
std::atomic<bool> Interrupted{false};
std::atomic<int> InterruptSignal{0};
std::mutex HandlerMutex;
// Owned by the live TInterruptHandler; null when none is in place.
const std::function<void()>* Handler = nullptr; // under HandlerMutex

// Names and texts from the bucket and the server are outside input: their
// control characters could drive the terminal, so they are shown as "?".
std::string Printable(const std::string& text) {
    // Replaces C0 controls other than newline and tab, and also DEL and the two-byte UTF-8 forms
    // of U+0080 to U+009F (0xC2 followed by 0x80 to 0x9F), each with one '?'; for example
    // "a\x1b[2J" becomes "a?[2J".
    std::string shown;
    shown.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || c1) {
            shown += '?';
            // A C1 control takes two bytes, so its second byte is skipped as well.
            i += c1 ? 1 : 0;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

// The caller must hold OutputMutex; "\r\033[K" goes back to column 0 and erases the bar.
void ClearBarLocked() {
    if (BarShown) {
        std::fputs("\r\033[K", stdout);
        BarShown = false;
    }
}

void RestoreEcho() {
    // The exchange makes the restore happen at most once per time echo was turned off, even when
    // ReadLine and the signal thread both reach it.
    if (EchoTurnedOff.exchange(false)) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &SavedTerminal);
    }
}

// Loops over partial writes and gives up silently on an error or a zero-byte write, since nothing
// more can be done at this point.
void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Nothing of a transfer runs when this is called (or a second signal asks
// for it): no temporary file of ours stays behind.
[[noreturn]] void EndAtOnce() {
    // Echo comes back first, otherwise the shell would be left not echoing after an interrupted
    // hidden prompt; _exit then skips atexit handlers and stdio flushing.
    RestoreEcho();
    WriteAll(STDERR_FILENO, "\n" + ErrorPrefix + TranslateKey("MsgCliAnnule") + "\n");
    ::_exit(ecCancelled);
}

void OnSignal(int signal) {
    if (!Interrupted.exchange(true)) {
        // Stored before the handler runs, so InterruptedByUser already answers correctly inside
        // it.
        InterruptSignal = signal;
        // The handler runs under HandlerMutex, so TInterruptHandler's destructor waits for it and
        // never frees it while it runs.
        std::lock_guard lock(HandlerMutex);
        if (Handler) {
            (*Handler)();
            return;
        }
    }
    EndAtOnce();
}

} // namespace

bool IsTerminal(int fd) {
    return ::isatty(fd) == 1;
}

int TerminalColumns(int fd) {
    winsize size{};
    // Fails on a pipe or file, and a terminal may report zero columns; both fall back to 80.
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

size_t DisplayWidth(const std::string& text) {
    size_t width = 0;
    for (const char c : text) {
        // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" (two bytes)
        // counts as one.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++width;
        }
    }
    return width;
}

std::string PadToWidth(const std::string& text, size_t width) {
    const size_t shown = DisplayWidth(text);
    // Never truncates: a text already at or past the width comes back unchanged; "ab" padded to 5
    // gives "ab   ".
    return shown >= width ? text : text + std::string(width - shown, ' ');
}

std::string CutToWidth(const std::string& text, size_t width) {
    size_t shown = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Cuts at the start of character number width+1: with "abc" and width 2, the byte at index
        // 2 is met when shown is already 2, giving "ab". Continuation bytes never match, so a
        // character is never split.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && shown++ == width) {
            return text.substr(0, i);
        }
    }
    return text;
}

void Out(const std::string& line) {
    std::lock_guard lock(OutputMutex);
    ClearBarLocked();
    std::fputs((Printable(line) + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void Err(const std::string& line) {
    std::string prefixed = ErrorPrefix;
    // The prefix is repeated after each newline, so "a\nb" becomes "kestrow-cli: a\nkestrow-cli:
    // b"; it is built before locking, to keep the lock short.
    for (const char c : Printable(line)) {
        prefixed += c;
        if (c == '\n') {
            prefixed += ErrorPrefix;
        }
    }
    std::lock_guard lock(OutputMutex);
    ClearBarLocked();
    // stdout is flushed before writing to stderr, so on a shared terminal both streams appear in
    // the order they were written.
    std::fflush(stdout);
    std::fputs((prefixed + "\n").c_str(), stderr);
    std::fflush(stderr);
}

void Prompt(const std::string& line) {
    std::lock_guard lock(OutputMutex);
    ClearBarLocked();
    std::fflush(stdout);
    std::fputs((Printable(line) + "\n").c_str(), stderr);
    std::fflush(stderr);
}

void ShowBar(const std::string& text) {
    std::lock_guard lock(OutputMutex);
    // No newline: the next ShowBar overwrites this one, and "\033[K" erases what a longer previous
    // bar left.
    std::fputs(("\r" + Printable(text) + "\033[K").c_str(), stdout);
    std::fflush(stdout);
    BarShown = true;
}

void ClearBar() {
    std::lock_guard lock(OutputMutex);
    ClearBarLocked();
    std::fflush(stdout);
}

bool ReadLine(const std::string& prompt, bool hidden, std::string& line) {
    const bool terminal = IsTerminal(STDIN_FILENO);
    if (terminal) {
        // The lock covers only the prompt; it is released before getline, so other threads can
        // write while the user types.
        std::lock_guard lock(OutputMutex);
        ClearBarLocked();
        std::fflush(stdout);
        std::fputs(prompt.c_str(), stderr);
        std::fflush(stderr);
        // Echo is turned off only when the current settings could be saved, and EchoTurnedOff is
        // true only if the change took effect.
        if (hidden && ::tcgetattr(STDIN_FILENO, &SavedTerminal) == 0) {
            termios quiet = SavedTerminal;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            EchoTurnedOff = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
        }
    }
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    if (terminal && hidden) {
        RestoreEcho();
        // The user's Enter was not echoed, so the line is ended here.
        std::fputs("\n", stderr);
    }
    // Drops the carriage return of a CRLF line end, for example from piped Windows text.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return read;
}

bool ReadSecretLine(const std::string& prompt, TSecret& line) {
    // Room for any passphrase at once, so that reading never moves it.
    std::string read;
    read.reserve(4096);
    const bool got = ReadLine(prompt, true, read);
    line = TSecret(read);
    WipeString(read);
    return got;
}

void WatchInterrupts() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&signals, signal);
    }
    // Blocked here, so every thread started later leaves them to sigwait.
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // The thread is started after the mask is set, so it also blocks these signals, which sigwait
    // requires; it is detached and runs for the life of the process.
    std::thread([signals] {
        for (;;) {
            int signal = 0;
            if (::sigwait(&signals, &signal) == 0) {
                OnSignal(signal);
            }
        }
    }).detach();
}

bool InterruptRequested() {
    return Interrupted;
}

bool InterruptedByUser() {
    // False before any signal, since InterruptSignal starts at 0.
    return InterruptSignal == SIGINT;
}

TInterruptHandler::TInterruptHandler(std::function<void()> handler) {
    std::lock_guard lock(HandlerMutex);
    Handler = new std::function<void()>(std::move(handler));
}

TInterruptHandler::~TInterruptHandler() {
    std::lock_guard lock(HandlerMutex);
    delete Handler;
    Handler = nullptr;
}

} // namespace kestrow::cli
