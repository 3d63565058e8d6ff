#pragma once

#include "common/FileNames.h"

#include "services/UpdateServer.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace kestrow {

// What the update and news INF files say. Names and values are read without
// regard to the letter case of names; absent keys keep these defaults.
struct TUpdateInf {
    int32_t Unconditional = 0; // [update] unconditional
    std::string Descr;         // [update] descr
    std::string Url;           // [file1] url
    std::string NewVersion;    // [file1] newversion
    std::string LocalVersion;  // [file1] localversion; the caller's default when absent
    int32_t Compressed = 0;    // [file1] compressed
    int32_t FileSize = 0;      // [file1] filesize
    std::string Signature;     // [file1] signature, base64 Ed25519 of the release file
    std::string RunBefore;     // [action] runbefore
};

// Reads an INF text (UTF-8, with or without a byte-order mark).
TUpdateInf ParseUpdateInf(const std::string& bytes, const std::string& defaultLocalVersion);

// How a download reaches its server.
struct TDownloadSettings {
    std::string CaFile;      // extra trusted authority (tests), empty for the system's
    long TotalTimeoutMs = 0; // 0: no overall limit (the stall rule still applies)
};

// One download over HTTPS (redirects only to HTTPS) into a file, which is
// replaced. True exactly when the server answered 2xx and the whole body was
// written; a failed download leaves the file as it was, or absent.
[[nodiscard]] bool FetchUrlToFile(const std::string& AUrl, const std::filesystem::path& AFileName,
                                  const TDownloadSettings& settings);

// As FetchUrlToFile, but the file goes first, and an empty body counts as a
// failure that leaves no file.
[[nodiscard]] bool DownloadUrlToFile(const std::string& AUrl, const std::filesystem::path& AFileName,
                                     const TDownloadSettings& settings);

// Size in bytes, or -1 when there is no such file.
int64_t LocalFileSize(const std::filesystem::path& AFileName);

// The URL up to and including its last "/"; one is appended when it has none.
std::string UrlFolder(const std::string& AUrl);

// Four components from a dotted text; missing or non-numeric pieces are 0.
using TVersionNumbers = std::array<int32_t, 4>;
TVersionNumbers ParseVersion(const std::string& AVersion);
bool IsNewerVersion(const std::string& ACandidate, const std::string& ACurrent);

// Extracts every file of a cabinet into the folder (created with its
// parents). Refuses absolute names, "..", links and special files. True
// exactly when every file was written.
[[nodiscard]] bool ExpandCabinet(const std::filesystem::path& ACabinet, const std::filesystem::path& ADestination);

// True when the file's bytes carry a valid Ed25519 signature (base64) by the
// key (PEM, or only its base64 body).
[[nodiscard]] bool VerifyReleaseSignature(const std::filesystem::path& AFileName, const std::string& signatureBase64,
                                          const std::string& publicKeyPem);

// The update folder in the user's temporary folder, and the script beside it.
std::filesystem::path UpdateFolder();
std::filesystem::path UpdateScriptPath();

// The text of the update script. It takes its paths as positional
// parameters: program path, source, update folder, and 1 when the source is
// a folder of extracted files (0 when it is the new program file itself).
std::string UpdateScriptText();

// Writes the update script and starts it detached from this process, with
// the program's path, the source, the update folder and the cabinet flag as
// its parameters. True when the script runs; the caller then ends the process.
[[nodiscard]] bool StartUpdateScript(const std::filesystem::path& AExePath, const std::filesystem::path& ASource,
                                     const std::filesystem::path& AUpdateFolder, bool AFromCabinet);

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
    ucInstallStarted, // the script runs; the process ended unless a test kept it
    ucFailed,         // an exception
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
