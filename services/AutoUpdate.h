#pragma once

#include "services/UpdateServer.h"

#include <filesystem>
#include <functional>
#include <string>

namespace kestrow {

// The update folder in the user's temporary folder.
std::filesystem::path UpdateFolder();

// How the check treats the running program; tests replace both.
struct TUpdateRun {
    std::filesystem::path ProgramPath; // empty: the running program's file
    std::function<void()> EndProcess;  // empty: end the process at once with exit code 0
};

// Why a check ended; CheckForUpdate itself reports nothing.
enum class TUpdateCheckResult {
    ucProgramNotWritable,
    ucNoPublicKey,
    ucInfNotDownloaded,
    ucNoUrl,
    ucUnsafeName,
    ucNotNewer,
    ucReleaseNotDownloaded,
    ucBadSignature,
    ucSizeMismatch,
    ucAlreadyInstalled,
    ucCabinetNotExpanded,
    ucProgramMissingFromCabinet,
    ucScriptNotStarted,
    ucPreviousInstallFailed, // the last start handed a release over, and it did not take
    ucInstallStarted,        // the script runs; the process ended unless a test kept it
    ucFailed,                // an exception
};

// The INF address on an update server: BaseUrl followed by files/vntKestrow.inf.
std::string UpdateInfUrl(const TUpdateServer& server);

// The whole check, one pass; see CheckForUpdate.
TUpdateCheckResult RunUpdateCheck(const std::string& AInfUrl, const TUpdateServer& server, const TUpdateRun& run);

// Asks the server whether a newer release exists; if so downloads and checks
// it, hands its installation to the update script and ends the process.
// Otherwise returns, silently, whatever went wrong.
void CheckForUpdate(const std::string& AInfUrl, const TUpdateServer& server, const TUpdateRun& run = {});

} // namespace kestrow
