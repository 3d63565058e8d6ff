/*
 * Starts and stops the loopback S3 servers and the stunnel TLS front by running the repository's
 * shell scripts, then reads back the ports and keys those scripts leave in the state folder.
 * StartTlsFront fronts a port that a server start returned, and StopTlsFront reads the pid file
 * that StartTlsFront's shell line writes. MeasureInChild and MeasureCommand both fork, and
 * WaitMeasured reaps the child with wait4 so that its resource usage comes back with it. Median
 * and MedianLong pick the middle of a sorted copy.
 */
#include "BenchSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef KESTROW_SOURCE_DIR
#error "KESTROW_SOURCE_DIR must be set by the build"
#endif

namespace kestrow::bench {

// A failing script throws; the port is whatever the script wrote to stateDir/port, or 0 when that
// file is missing or unreadable.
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

// The script's status is discarded, so a stop never throws.
void StopS3rver(const std::string& stateDir) {
    const std::string command = std::string(KESTROW_SOURCE_DIR) + "/tests/s3rver.sh stop '" + stateDir + "'";
    (void)std::system(command.c_str());
}

// Returns 0 for a pid of 0 or less, an unreadable stat file, or a line without ')'.
static double OneProcessCpuSeconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (pid <= 0 || !std::getline(stat, line) || line.rfind(')') == std::string::npos) {
        return 0;
    }
    // After the command's name: state is field 3, utime 14, stime 15,
    // cutime 16, cstime 17.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    // Counting starts at 3 because the text begins two characters past the last ')' of the command
    // name, at the state field.
    std::string field;
    double ticks = 0;
    for (int number = 3; number <= 17 && fields >> field; ++number) {
        if (number >= 14) {
            ticks += std::stod(field);
        }
    }
    // Ticks become seconds through the clock rate: 250 ticks at 100 per second give 2.5 s.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Reads whitespace-separated ids until extraction fails; a missing file gives 0, and a process
// that is gone adds 0.
double ProcessCpuSeconds(const std::string& pidFile) {
    std::ifstream in(pidFile);
    double seconds = 0;
    for (int pid = 0; in >> pid;) {
        seconds += OneProcessCpuSeconds(pid);
    }
    return seconds;
}

TGateway StartRgw(const std::string& stateDir, const std::string& bucket) {
    // Room for the large file several times over: the gateway frees what a
    // send replaced only some seconds later.
    const std::string command = "RGW_MEMSTORE_BYTES=12884901888 " + std::string(KESTROW_SOURCE_DIR) +
                                "/tests/rgw.sh start '" + stateDir + "' >/dev/null";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("cannot start the RADOS Gateway (run scripts/install-deps.sh first)");
    }
    TGateway gateway;
    // A missing vhost-port file leaves the port at 0, which the check below turns into a failure.
    std::ifstream(stateDir + "/vhost-port") >> gateway.Port;
    std::ifstream(stateDir + "/keys") >> gateway.AccessKey >> gateway.SecretKey;
    // A signed PUT on the bucket's virtual-host URL makes the bucket; -f turns an HTTP error into
    // a nonzero status.
    const std::string make = "curl -sf -o /dev/null -X PUT --aws-sigv4 aws:amz:us-east-1:s3 -u '" + gateway.AccessKey +
                             ":" + gateway.SecretKey + "' -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' http://" +
                             bucket + ".s3.localhost:" + std::to_string(gateway.Port) + "/";
    if (gateway.Port == 0 || std::system(make.c_str()) != 0) {
        // The gateway is stopped before throwing, so a failed start leaves no gateway running.
        StopRgw(stateDir);
        throw std::runtime_error("cannot make the bucket " + bucket + " on the RADOS Gateway");
    }
    return gateway;
}

void StopRgw(const std::string& stateDir) {
    const std::string command = std::string(KESTROW_SOURCE_DIR) + "/tests/rgw.sh stop '" + stateDir + "'";
    (void)std::system(command.c_str());
}

// These two paths are where StartTlsFront's shell line writes the authority and the bundle.
std::string CaFile(const std::string& stateDir) {
    return stateDir + "/tls/ca.pem";
}

std::string CaBundle(const std::string& stateDir) {
    return stateDir + "/tls/bundle.pem";
}

// Binding loopback port 0 lets the kernel choose a port, and getsockname reads back which one; the
// socket is closed so that stunnel can bind the number afterwards.
static int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// Any nonzero status throws "cannot " followed by what.
static void Run(const std::string& command, const char* what) {
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error(std::string("cannot ") + what);
    }
}

// An earlier front in the same stateDir is stopped first. The server certificate is signed by a
// fresh authority and names s3.localhost and its subdomains; the bundle is the system's
// authorities followed by that one.
int StartTlsFront(const std::string& stateDir, int port) {
    const std::string tls = stateDir + "/tls";
    StopTlsFront(stateDir);
    Run("mkdir -p '" + tls + "'", "make the TLS folder");
    Run("cd '" + tls + "' && " +
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca -keyout ca.key -out ca.pem "
            "2>/dev/null && "
            "openssl req -newkey rsa:2048 -nodes -subj /CN=s3.localhost -keyout server.key -out server.csr "
            "2>/dev/null && "
            "printf 'subjectAltName=DNS:s3.localhost,DNS:*.s3.localhost\n' > san.ext && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext "
            "-out server.pem 2>/dev/null && "
            "cat /etc/ssl/certs/ca-certificates.crt ca.pem > bundle.pem",
        "make the bench's certificates (openssl)");
    const int tlsPort = FreePort();
    std::ofstream(tls + "/stunnel.conf") << "foreground = yes\n"
                                         << "pid =\n"
                                         << "[s3]\n"
                                         << "accept = 127.0.0.1:" << tlsPort << "\n"
                                         << "connect = 127.0.0.1:" << port << "\n"
                                         << "cert = " << tls << "/server.pem\n"
                                         << "key = " << tls << "/server.key\n";
    // The shell records stunnel's pid itself, then polls up to 100 times, 0.1 s apart, until curl
    // completes a request trusting the new authority; on timeout it exits 1 and Run throws.
    Run("setsid stunnel '" + tls + "/stunnel.conf' >'" + tls + "/log' 2>&1 </dev/null & echo $! > '" + tls +
            "/pid'; i=0; until curl -s -o /dev/null --cacert '" + tls + "/ca.pem' https://s3.localhost:" +
            std::to_string(tlsPort) + "/; do i=$((i+1)); [ $i -gt 100 ] && exit 1; sleep 0.1; done",
        "start stunnel (run scripts/install-deps.sh first)");
    return tlsPort;
}

// Without a pid file nothing happens; otherwise TERM is sent, the exit is awaited for up to 100
// checks 0.1 s apart, and the pid file is removed.
void StopTlsFront(const std::string& stateDir) {
    const std::string pid = stateDir + "/tls/pid";
    (void)std::system(("[ -f '" + pid + "' ] || exit 0; p=$(cat '" + pid + "'); kill -TERM \"$p\" 2>/dev/null; " +
                       "i=0; while kill -0 \"$p\" 2>/dev/null && [ $i -lt 100 ]; do i=$((i+1)); sleep 0.1; done; " +
                       "rm -f '" + pid + "'")
                          .c_str());
}

// In sh -c, the bundle path passed after the script becomes $0 and the command appended after this
// prefix becomes $@, so the bind mount covers only that command's mount namespace.
std::string TrustingTlsFront(const std::string& stateDir) {
    return "unshare -m sh -c 'mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"' '" +
           CaBundle(stateDir) + "' ";
}

static TRunFigures WaitMeasured(pid_t pid, std::chrono::steady_clock::time_point start) {
    TRunFigures figures;
    int status = 0;
    rusage usage{};
    // If wait4 fails, the default figures come back with Ok false.
    if (wait4(pid, &status, 0, &usage) < 0) {
        return figures;
    }
    figures.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // On Linux, ru_maxrss is given in kilobytes.
    figures.PeakRssKiB = usage.ru_maxrss;
    // Seconds and microseconds are summed apart: 1 s 600000 us plus 0 s 700000 us gives 1 + 1.3 =
    // 2.3 s.
    figures.CpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // A child killed by a signal, or one exiting with a nonzero status, counts as failed.
    figures.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return figures;
}

TRunFigures MeasureInChild(const std::function<bool()>& work) {
    // Flushing before fork keeps buffered output from being printed by both the parent and the
    // child.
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
        // _exit does not flush stdio, so the child flushes first; _exit also skips the exit
        // handlers and destructors copied from the parent.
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
        // Reached only when exec fails; 127 is the shell's status for a command that cannot run.
        _exit(127);
    }
    return WaitMeasured(pid, start);
}

// Takes the upper middle for an even count: {1, 2, 3, 4} gives index 2, so 3. An empty list gives
// 0, and the caller's vector is left unsorted.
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
