#include "services/UpdateTestSupport.h"

#include "services/UpdateScript.h"

#include <chrono>
#include <thread>

namespace kestrow::test {

TUpdateBench::TUpdateBench()
    : Server(std::make_unique<THttpsTestServer>(Sandbox.Root())), Key(std::make_unique<TSigningKey>(Sandbox.Root())),
      ProgramFolder(Sandbox.Root() / "prog"), Program(ProgramFolder / "kupdtarget") {
    std::filesystem::create_directories(ProgramFolder);
    std::filesystem::copy_file(KESTROW_UPDATE_TARGET, Program);
    // The copy must be executable for an update to run and replace it.
    std::filesystem::permissions(Program, std::filesystem::perms(0755));
    std::filesystem::create_directories(Server->Root() / "files");
}

TUpdateBench::~TUpdateBench() {
    // A script still running must not outlive the sandbox's folders.
    (void)WaitForScriptToFinish(10);
}

TUpdateServer TUpdateBench::UpdateServer() const {
    TUpdateServer server;
    server.BaseUrl = Server->BaseUrl();
    server.PublicKeyPem = Key->PublicKeyPem();
    server.CaFile = Server->CaFile();
    server.Limits = Limits;
    return server;
}

std::filesystem::path TUpdateBench::Publish(const std::string& name, const std::string& bytes) const {
    const std::filesystem::path path = Server->Root() / "files" / name;
    WriteFileBytes(path, bytes);
    return path;
}

std::string TUpdateBench::NewReleaseBytes() {
    return ReadFileBytes(KESTROW_UPDATE_TARGET) + "\nrelease 2\n";
}

TUpdateCheckResult TUpdateBench::Check(bool* ended) const {
    TUpdateRun run;
    run.ProgramPath = Program;
    bool endAsked = false;
    // The flag records a request to end the process, in place of ending the test's own process.
    run.EndProcess = [&endAsked] { endAsked = true; };
    const TUpdateCheckResult result = RunUpdateCheck(InfUrl(), UpdateServer(), run);
    if (ended) {
        *ended = endAsked;
    }
    return result;
}

bool TUpdateBench::WaitForScriptToFinish(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Polls every 50 ms until the script file is gone; if it is already absent this returns true
    // at once.
    while (std::filesystem::exists(UpdateScriptPath())) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

} // namespace kestrow::test
