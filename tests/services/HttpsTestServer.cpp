#include "services/HttpsTestServer.h"

#include "support/TestSupport.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Passed to each child so it inherits the test's current environment, including variables the
// sandbox has set.
extern char** environ;

namespace kestrow::test {

namespace {

// The child's standard output goes to /dev/null; a spawn failure gives -1.
pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) {
        // posix_spawnp takes non-const pointers but does not change the strings, which must stay
        // alive until the call returns.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Decodes until the first character outside the alphabet, so '=' padding ends it. Example "TWE=":
// T=19 and W=22 give 12 bits, emitting 0x4D 'M' with 4 left; E=4 gives 10 bits, emitting 0x61 'a';
// '=' stops, giving "Ma".
std::string DecodeBase64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        const size_t v = alphabet.find(c);
        if (v == std::string::npos) {
            break;
        }
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

} // namespace

int RunProgram(const std::vector<std::string>& args) {
    const pid_t pid = Spawn(args);
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    // Retries while waitpid fails, such as when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // A child ended by a signal gives -1, the same as one that could not be spawned.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

THttpsTestServer::THttpsTestServer(const std::filesystem::path& workFolder)
    : FWork(workFolder / "https"), FRoot(workFolder / "https" / "www") {
    std::filesystem::create_directories(FRoot);
    const std::string w = FWork.string() + "/";
    WriteFileBytes(FWork / "server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    // The order matters: a self-signed authority, then the server key and request, then the
    // authority signing that request with server.ext, which reads files the first two steps wrote.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         w + "ca.key",
         "-out",
         w + "ca.pem",
         "-days",
         "2",
         "-subj",
         "/CN=Kestrow test authority",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         w + "server.key", "-out", w + "server.csr", "-subj", "/CN=127.0.0.1"},
        {"openssl", "x509", "-req", "-in", w + "server.csr", "-CA", w + "ca.pem", "-CAkey", w + "ca.key",
         "-CAcreateserial", "-out", w + "server.pem", "-days", "2", "-extfile", w + "server.ext"},
    };
    for (const auto& step : steps) {
        if (RunProgram(step) != 0) {
            throw std::runtime_error("openssl could not make the test certificates");
        }
    }
    const std::filesystem::path portFile = FWork / "port";
    FPid = Spawn({"python3", std::string(KESTROW_TEST_SOURCE_DIR) + "/services/https_server.py", FRoot.string(),
                  w + "server.pem", w + "server.key", portFile.string(), w + "requests.log"});
    if (FPid < 0) {
        throw std::runtime_error("The HTTPS test server could not start");
    }
    // Polls up to 200 times at 50 ms, about ten seconds; a missing or partly written port file
    // fails the read, so FPort is reset to 0 and the loop goes on.
    for (int i = 0; i < 200 && FPort == 0; ++i) {
        std::ifstream in(portFile);
        if (!(in >> FPort)) {
            FPort = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (FPort == 0) {
        throw std::runtime_error("The HTTPS test server did not start listening");
    }
}

THttpsTestServer::~THttpsTestServer() {
    if (FPid > 0) {
        ::kill(FPid, SIGTERM);
        int status = 0;
        ::waitpid(FPid, &status, 0);
    }
}

std::vector<THttpsTestServer::TRequest> THttpsTestServer::Requests() const {
    std::vector<TRequest> requests;
    // Rereads the whole log on each call, so the result holds every request since the server
    // started.
    std::ifstream in(FWork / "requests.log");
    std::string line;
    while (std::getline(in, line)) {
        rapidjson::Document d;
        d.Parse(line.c_str());
        if (d.HasParseError() || !d.IsObject()) {
            continue; // a line still being written
        }
        TRequest r;
        r.Method = d["method"].GetString();
        r.Path = d["path"].GetString();
        for (const auto& h : d["headers"].GetArray()) {
            r.Headers.emplace_back(h[0].GetString(), h[1].GetString());
        }
        r.Body = DecodeBase64(d["body"].GetString());
        requests.push_back(r);
    }
    return requests;
}

// Returns whatever it has when time runs out, possibly fewer than count; callers must check the
// size.
std::vector<THttpsTestServer::TRequest> THttpsTestServer::WaitForRequests(size_t count, double seconds) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<TRequest> requests = Requests();
    while (requests.size() < count && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        requests = Requests();
    }
    return requests;
}

TSigningKey::TSigningKey(const std::filesystem::path& workFolder) : FWork(workFolder / "signing") {
    std::filesystem::create_directories(FWork);
    // The public key is derived from release.key, so the second command runs only after the first
    // succeeds.
    if (RunProgram({"openssl", "genpkey", "-algorithm", "ed25519", "-out", (FWork / "release.key").string()}) != 0 ||
        RunProgram({"openssl", "pkey", "-in", (FWork / "release.key").string(), "-pubout", "-out",
                    (FWork / "release.pub").string()}) != 0) {
        throw std::runtime_error("openssl could not make a signing key");
    }
}

std::string TSigningKey::PublicKeyPem() const {
    return ReadFileBytes(FWork / "release.pub");
}

// Each call overwrites release.sig and release.sig.b64 in the work folder. -rawin signs the file's
// bytes themselves, and -A writes the base64 on one line.
std::string TSigningKey::SignatureBase64(const std::filesystem::path& file) const {
    const std::filesystem::path sig = FWork / "release.sig";
    const std::filesystem::path b64 = FWork / "release.sig.b64";
    if (RunProgram({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", (FWork / "release.key").string(), "-in",
                    file.string(), "-out", sig.string()}) != 0 ||
        RunProgram({"openssl", "base64", "-A", "-in", sig.string(), "-out", b64.string()}) != 0) {
        throw std::runtime_error("openssl could not sign " + file.string());
    }
    std::string text = ReadFileBytes(b64);
    // Strips the line ending that openssl base64 puts after its output.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

} // namespace kestrow::test
