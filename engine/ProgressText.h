#pragma once

#include "engine/JobContext.h"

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

// Follows one job's progress as its events arrive: where it stands, and its
// rate over the last seconds of the current phase, started afresh with each
// phase. The window's ring and tooltip and the terminal's bar all read their
// numbers from one.
class TProgressMeter {
public:
    // A new job.
    void Reset();
    void Add(const TJobProgress& progress, TRateMeter::TClock::time_point at = TRateMeter::TClock::now());
    const TJobProgress& Progress() const { return FProgress; }
    double BytesPerSecond() const { return FRate.BytesPerSecond(); }
    // "Sending 42% · 12.3 MB/s · 0:35 left"
    std::string Line() const;
    // "12.3 MB/s · 0:35 left", or empty text while the rate is not known.
    std::string RateLine() const;

private:
    TJobProgress FProgress;
    TRateMeter FRate;
};

// 0 to 100, or -1 when the phase's total is not known.
int ProgressPercent(const TJobProgress& progress);

// Seconds until the phase ends at this rate, or -1 when not known.
int64_t SecondsLeft(const TJobProgress& progress, double bytesPerSecond);

// One line for a tooltip or a terminal, in the current language:
// "Sending 42% · 12.3 MB/s · 0:35 left". Parts that are not known are left out.
std::string ProgressLine(const TJobProgress& progress, double bytesPerSecond);

// The rate and the time left alone: "12.3 MB/s · 0:35 left"; parts that are
// not known are left out.
std::string RateAndTimeLeft(const TJobProgress& progress, double bytesPerSecond);

// The phase's name alone: "Sending", "Unpacking", "Waiting for the current transfer".
std::string PhaseName(TJobPhase phase);

} // namespace kestrow
