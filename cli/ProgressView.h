#pragma once

#include "engine/ProgressText.h"
#include "engine/TransferEngine.h"

#include <map>
#include <mutex>

namespace kestrow::cli {

// Shows the engine's progress events of sends and receives on standard
// output: on a terminal a bar with the bytes, rate and time left, redrawn in
// place; elsewhere plain lines, one as each phase begins and one at each
// quarter of it, with no escape codes. A poll shows itself only once it has
// found something to fetch.
class TProgressView {
public:
    explicit TProgressView(bool terminal) : FTerminal(terminal) {}

    // Called on the engine's threads.
    void OnEvent(const TEngineEvent& event);

    // What the job's last event of that phase said (a send's packed files,
    // its archive's size).
    TJobProgress LastOf(TJobPhase phase) const;

private:
    std::string Text() const;

    const bool FTerminal;
    mutable std::mutex FMutex;
    TProgressMeter FMeter;
    int FQuarter = -1;
    std::map<TJobPhase, TJobProgress> FLast;
};

} // namespace kestrow::cli
