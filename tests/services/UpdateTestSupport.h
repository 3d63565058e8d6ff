#pragma once

#include "services/AutoUpdate.h"
#include "services/HttpsTestServer.h"
#include "support/TestSupport.h"

#include <filesystem>
#include <memory>
#include <string>

namespace kestrow::test {

// A sandbox with an HTTPS update server, a signing key and a program folder
// holding a copy of the stand-in program "kupdtarget" (version 1.2.0.0).
class TUpdateBench {
public:
    TUpdateBench();
    ~TUpdateBench();

    TSandbox Sandbox;
    std::unique_ptr<THttpsTestServer> Server;
    std::unique_ptr<TSigningKey> Key;
    std::filesystem::path ProgramFolder;
    std::filesystem::path Program;
    TDownloadLimits Limits; // of the server UpdateServer() describes

    TUpdateServer UpdateServer() const;
    std::string InfUrl() const { return UpdateInfUrl(UpdateServer()); }
    // Writes a file into the server's files/ folder.
    std::filesystem::path Publish(const std::string& name, const std::string& bytes) const;
    // The stand-in program's bytes with a trailer, so it differs from the installed one.
    static std::string NewReleaseBytes();
    // Runs one check on Program; `ended` tells whether it asked to end the process.
    TUpdateCheckResult Check(bool* ended = nullptr) const;
    // Waits until the update script has removed itself; false after `seconds`.
    static bool WaitForScriptToFinish(double seconds);
};

} // namespace kestrow::test
