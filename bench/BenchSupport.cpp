#include "BenchSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef KESTROW_SOURCE_DIR
#error "KESTROW_SOURCE_DIR must be set by the build"
#endif

namespace kestrow::bench {

int StartS3rver(const std::string& stateDir) {
    const std::string command =
        std::string(KESTROW_SOURCE_DIR) + "/tests/s3rver.sh start '" + stateDir + "' >/dev/null";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("cannot start s3rver (run scripts/install-deps.sh first)");
    }
    std::ifstream in(stateDir + "/port");
    int port = 0;
    in >> port;
    return port;
}

void StopS3rver(const std::string& stateDir) {
    const std::string command = std::string(KESTROW_SOURCE_DIR) + "/tests/s3rver.sh stop '" + stateDir + "'";
    (void)std::system(command.c_str());
}

static TRunFigures WaitMeasured(pid_t pid, std::chrono::steady_clock::time_point start) {
    TRunFigures figures;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0) {
        return figures;
    }
    figures.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.PeakRssKiB = usage.ru_maxrss;
    figures.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return figures;
}

TRunFigures MeasureInChild(const std::function<bool()>& work) {
    std::fflush(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        bool ok = false;
        try {
            ok = work();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "error: %s\n", e.what());
        }
        std::fflush(nullptr);
        _exit(ok ? 0 : 1);
    }
    return WaitMeasured(pid, start);
}

TRunFigures MeasureCommand(const std::string& shellCommand) {
    std::fflush(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", shellCommand.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return WaitMeasured(pid, start);
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

long MedianLong(std::vector<long> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace kestrow::bench
