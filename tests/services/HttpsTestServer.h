#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrow::test {

// Runs a program with arguments and waits; returns its exit code (-1 when it
// could not run or was killed).
int RunProgram(const std::vector<std::string>& args);

// A loopback HTTPS server in a child process, serving the files of Root()
// with a certificate of a throw-away authority made for it (CaFile()).
// Requires a TSandbox or any writable folder for its files.
class THttpsTestServer {
public:
    explicit THttpsTestServer(const std::filesystem::path& workFolder);
    ~THttpsTestServer();
    THttpsTestServer(const THttpsTestServer&) = delete;
    THttpsTestServer& operator=(const THttpsTestServer&) = delete;

    const std::filesystem::path& Root() const { return FRoot; }
    std::string CaFile() const { return (FWork / "ca.pem").string(); }
    std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(FPort) + "/"; }

    struct TRequest {
        std::string Method;
        std::string Path;
        std::vector<std::pair<std::string, std::string>> Headers;
        std::string Body;
    };
    // Requests received so far, in order.
    std::vector<TRequest> Requests() const;
    // Waits up to `seconds` for at least `count` requests.
    std::vector<TRequest> WaitForRequests(size_t count, double seconds) const;

private:
    std::filesystem::path FWork;
    std::filesystem::path FRoot;
    pid_t FPid = -1;
    int FPort = 0;
};

// A throw-away Ed25519 key pair made with the openssl command, and signatures
// made the way a release is signed (README): pkeyutl -sign -rawin, base64.
class TSigningKey {
public:
    explicit TSigningKey(const std::filesystem::path& workFolder);
    std::string PublicKeyPem() const;
    std::string SignatureBase64(const std::filesystem::path& file) const;

private:
    std::filesystem::path FWork;
};

} // namespace kestrow::test
