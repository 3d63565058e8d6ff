#pragma once

#include "transfer/JobContext.h"

#include <chrono>
#include <deque>
#include <string>

namespace kestrow {

// The rate of a phase, from its byte counts over the last few seconds.
class TRateMeter {
public:
    using TClock = std::chrono::steady_clock;
    void Reset() { FSamples.clear(); }
    void Add(TClock::time_point at, int64_t bytesDone);
    // Bytes per second, or 0 while too little time has been seen.
    double BytesPerSecond() const;

private:
    std::deque<std::pair<TClock::time_point, int64_t>> FSamples;
};

// 0 to 100, or -1 when the phase's total is not known.
int ProgressPercent(const TJobProgress& progress);

// Seconds until the phase ends at this rate, or -1 when not known.
int64_t SecondsLeft(const TJobProgress& progress, double bytesPerSecond);

// One line for a tooltip or a terminal, in the current language:
// "Sending 42% · 12.3 MB/s · 0:35 left". Parts that are not known are left out.
std::string ProgressLine(const TJobProgress& progress, double bytesPerSecond);

// The phase's name alone: "Sending", "Unpacking", "Waiting for the current transfer".
std::string PhaseName(TJobPhase phase);

} // namespace kestrow
