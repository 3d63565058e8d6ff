#pragma once

// Shared pieces of the benchmarks: the loopback S3 servers (s3rver and Ceph's
// RADOS Gateway), child processes measured for wall time and peak memory,
// medians.

#include <functional>
#include <string>
#include <vector>

namespace kestrow::bench {

// Starts the loopback s3rver (tests/s3rver.sh) in stateDir; returns its port.
int StartS3rver(const std::string& stateDir);
void StopS3rver(const std::string& stateDir);

// The RADOS Gateway (tests/rgw.sh: one monitor, one OSD keeping its objects
// in memory) in stateDir, with `bucket` made for its user. The gateway's DNS
// name is s3.localhost, so <bucket>.s3.localhost is the bucket.
struct TGateway {
    int Port = 0;
    std::string AccessKey;
    std::string SecretKey;
};
TGateway StartRgw(const std::string& stateDir, const std::string& bucket);
void StopRgw(const std::string& stateDir);

// A TLS front (stunnel, from Debian) for the s3rver on `port`, with a
// certificate for s3.localhost and *.s3.localhost from a throw-away authority
// made in stateDir; returns its port. The authority is in CaFile(stateDir),
// and with the system's authorities in CaBundle(stateDir).
int StartTlsFront(const std::string& stateDir, int port);
void StopTlsFront(const std::string& stateDir);
std::string CaFile(const std::string& stateDir);
std::string CaBundle(const std::string& stateDir);
// A shell command prefix that runs what follows in a mount namespace of its
// own where the system's authority bundle is CaBundle(stateDir): the
// program's HTTP client trusts the system's bundle only.
std::string TrustingTlsFront(const std::string& stateDir);

// The CPU time processes and their waited-for children used so far, in
// seconds (0 for one that is gone); pidFile holds their process ids, one a
// line.
double ProcessCpuSeconds(const std::string& pidFile);

struct TRunFigures {
    double Seconds = 0;
    double CpuSeconds = 0; // user and system, the child's and its children's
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
