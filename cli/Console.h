#pragma once

#include "common/Secret.h"

#include <functional>
#include <string>

namespace kestrow::cli {

// What the program writes, from every thread: lines on standard output and
// standard error, and on a terminal one progress bar line that is cleared
// before any other line is written.

bool IsTerminal(int fd);
// The terminal's width, 80 when it cannot be told.
int TerminalColumns(int fd);
// Characters on screen of UTF-8 text (one per character).
size_t DisplayWidth(const std::string& text);
// The text with blanks after it up to the width.
std::string PadToWidth(const std::string& text, size_t width);
// The text cut to the width, at a character's edge.
std::string CutToWidth(const std::string& text, size_t width);

void Out(const std::string& line);
// An error (or what ended a command) on standard error, each of its lines
// starting with "kestrow-cli: ".
void Err(const std::string& line);
// A line of a question asked on the terminal, on standard error as it is.
void Prompt(const std::string& line);
void ShowBar(const std::string& text);
void ClearBar();

// Reads one line from standard input, without its line end. On a terminal the
// prompt goes to standard error first and, when hidden, the typing is not
// echoed. False at the end of the input.
bool ReadLine(const std::string& prompt, bool hidden, std::string& line);
// The same for a secret, typed hidden: the line goes straight into guarded
// memory, and the ordinary copy it passed through is wiped.
bool ReadSecretLine(const std::string& prompt, TSecret& line);

// SIGINT, SIGTERM and SIGHUP are taken by a thread of their own, started here
// before any other thread. The first one calls the handler in place, which
// cancels what runs; with none in place the program ends at once with the
// cancelled code, as it does at a second signal. Either way a terminal whose
// echo was turned off gets it back.
void WatchInterrupts();
bool InterruptRequested();
// The signal was the user's interrupt (SIGINT, Ctrl-C), not the end of a
// session or the system's shutdown (SIGTERM, SIGHUP).
bool InterruptedByUser();

// Puts a handler in place for its lifetime.
class TInterruptHandler {
public:
    explicit TInterruptHandler(std::function<void()> handler);
    ~TInterruptHandler();
    TInterruptHandler(const TInterruptHandler&) = delete;
    TInterruptHandler& operator=(const TInterruptHandler&) = delete;
};

} // namespace kestrow::cli
