#pragma once

// Shared pieces of the benchmarks: the loopback s3rver, child processes
// measured for wall time and peak memory, medians.

#include <functional>
#include <string>
#include <vector>

namespace kestrow::bench {

// Starts the loopback s3rver (tests/s3rver.sh) in stateDir; returns its port.
int StartS3rver(const std::string& stateDir);
void StopS3rver(const std::string& stateDir);

struct TRunFigures {
    double Seconds = 0;
    long PeakRssKiB = 0;
    bool Ok = false;
};

// Runs the work in a forked child and measures it from outside: wall time
// and the child's peak resident memory.
TRunFigures MeasureInChild(const std::function<bool()>& work);

// Runs a shell command the same way.
TRunFigures MeasureCommand(const std::string& shellCommand);

double Median(std::vector<double> values);
long MedianLong(std::vector<long> values);

} // namespace kestrow::bench
