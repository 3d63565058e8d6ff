#include "services/AutoUpdate.h"

#include "common/FileBytes.h"
#include "common/FileDigest.h"
#include "common/FileNames.h"
#include "common/TempFolder.h"
#include "common/UrlDownload.h"
#include "services/Cabinet.h"
#include "services/FileVersion.h"
#include "services/ReleaseSignature.h"
#include "services/UpdateInf.h"
#include "services/UpdateScript.h"
#include "services/UserRegistry.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace kestrow {

namespace {

// The last release installed, by its SHA-256: the same release is never
// installed twice. It is recorded only once the new program runs: the check
// that hands a release to the script leaves it pending, with the SHA-256 the
// program file will have, and the next start compares its own file with it.
constexpr const char* kUpdateKey = "Software\\Vantrel\\Update";
constexpr const char* kLastInstalledValue = "LastInstalledSha256";
constexpr const char* kPendingValue = "PendingSha256";
constexpr const char* kPendingProgramValue = "PendingProgramSha256";

std::string ReadFileText(const std::filesystem::path& path) {
    std::string text;
    if (!ReadWholeFile(path, text)) {
        throw std::runtime_error("Cannot read " + path.string());
    }
    return text;
}

bool StoreUpdateValue(const char* name, const std::string& value) {
    return UpdateUserValue(kUpdateKey, name, [&](const std::optional<std::string>&) { return value; });
}

std::string FileSha256(const std::filesystem::path& path) {
    std::string sha256;
    std::string error;
    return DigestFile(path, nullptr, &sha256, error) ? sha256 : std::string();
}

// False when the last start handed a release over and the program that runs
// now is not it: the install failed and the old program was started again.
// This start then leaves the release alone, so that a failure that lasts (a
// full disk) cannot loop; the next start tries again.
bool ConfirmPendingInstall(const std::filesystem::path& program) {
    const std::string pending = ReadUserValue(kUpdateKey, kPendingValue).value_or("");
    if (pending.empty()) {
        return true;
    }
    const std::string expected = ReadUserValue(kUpdateKey, kPendingProgramValue).value_or("");
    const bool took = !expected.empty() && FileSha256(program) == expected;
    if (took && !StoreUpdateValue(kLastInstalledValue, pending)) {
        return false;
    }
    (void)StoreUpdateValue(kPendingValue, "");
    (void)StoreUpdateValue(kPendingProgramValue, "");
    return took;
}

void EndProcessNow() {
    std::fflush(nullptr);
    std::_Exit(0);
}

} // namespace

std::filesystem::path UpdateFolder() {
    return UserTempFolder() / "vntTempUpdatePrgm";
}

std::string UpdateInfUrl(const TUpdateServer& server) {
    return server.BaseUrl + "files/vntKestrow.inf";
}

TUpdateCheckResult RunUpdateCheck(const std::string& AInfUrl, const TUpdateServer& server, const TUpdateRun& run) {
    try {
        const std::filesystem::path program = run.ProgramPath.empty() ? RunningProgramPath() : run.ProgramPath;
        if (!program.empty() && !ConfirmPendingInstall(program)) {
            return TUpdateCheckResult::ucPreviousInstallFailed;
        }
        // A release that could not replace the program would be fetched and
        // "installed" at every start.
        if (program.empty() || ::access(program.c_str(), W_OK) != 0 ||
            ::access(program.parent_path().c_str(), W_OK | X_OK) != 0) {
            return TUpdateCheckResult::ucProgramNotWritable;
        }
        if (server.PublicKeyPem.empty()) {
            return TUpdateCheckResult::ucNoPublicKey;
        }
        const std::filesystem::path folder = UpdateFolder();
        std::filesystem::create_directories(folder);
        const std::string exeName = program.filename().string();

        const std::filesystem::path infPath = folder / ReplaceExtension(exeName, ".inf");
        TDownloadSettings infSettings;
        infSettings.CaFile = server.CaFile;
        infSettings.TotalTimeoutMs = server.Limits.InfTimeoutMs;
        infSettings.MaxBytes = server.Limits.MaxInfBytes;
        if (!DownloadUrlToFile(AInfUrl, infPath, infSettings)) {
            return TUpdateCheckResult::ucInfNotDownloaded;
        }
        const TUpdateInf inf = ParseUpdateInf(ReadFileText(infPath), exeName);
        if (inf.Url.empty()) {
            return TUpdateCheckResult::ucNoUrl;
        }
        if (!IsPlainFileName(inf.Url) || !IsPlainFileName(inf.LocalVersion)) {
            return TUpdateCheckResult::ucUnsafeName;
        }
        const std::string current = FileVersionString(program);
        if (!(inf.Unconditional != 0 || inf.NewVersion.empty() || IsNewerVersion(inf.NewVersion, current))) {
            return TUpdateCheckResult::ucNotNewer;
        }

        const std::filesystem::path release = folder / inf.Url;
        TDownloadSettings releaseSettings;
        releaseSettings.CaFile = server.CaFile;
        releaseSettings.TotalTimeoutMs = server.Limits.ReleaseTimeoutMs;
        // The release is read whole for its signature: no more than it
        // announces, and never more than the cap.
        releaseSettings.MaxBytes = server.Limits.MaxReleaseBytes;
        if (inf.FileSize > 0 && inf.FileSize < releaseSettings.MaxBytes) {
            releaseSettings.MaxBytes = inf.FileSize;
        }
        if (!DownloadUrlToFile(UrlFolder(AInfUrl) + inf.Url, release, releaseSettings)) {
            return TUpdateCheckResult::ucReleaseNotDownloaded;
        }
        // Nothing of the release is looked into before its signature holds.
        if (!VerifyReleaseSignature(release, inf.Signature, server.PublicKeyPem)) {
            return TUpdateCheckResult::ucBadSignature;
        }
        if (inf.FileSize > 0 && LocalFileSize(release) != inf.FileSize) {
            return TUpdateCheckResult::ucSizeMismatch;
        }
        const std::string sha256 = FileSha256(release);
        if (sha256.empty()) {
            return TUpdateCheckResult::ucFailed;
        }
        if (ReadUserValue(kUpdateKey, kLastInstalledValue) == sha256) {
            return TUpdateCheckResult::ucAlreadyInstalled;
        }

        std::filesystem::path source = release;
        // What the program file holds once the script is done: the release, the
        // file of the cabinet with the program's name, or the old program when
        // the cabinet has none.
        std::filesystem::path newProgram = release;
        const bool fromCabinet = inf.Compressed != 0;
        if (fromCabinet) {
            source = folder / "extracted";
            // Files left by an earlier release must not be installed with this one.
            std::filesystem::remove_all(source);
            if (!ExpandCabinet(release, source)) {
                return TUpdateCheckResult::ucCabinetNotExpanded;
            }
            if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(source / inf.LocalVersion))) {
                return TUpdateCheckResult::ucProgramMissingFromCabinet;
            }
            const bool replacesProgram =
                std::filesystem::is_regular_file(std::filesystem::symlink_status(source / exeName));
            newProgram = replacesProgram ? source / exeName : program;
        }
        // Without a pending record, a failed install would be tried again at
        // once by the old program it starts, and again, without end.
        const std::string newProgramSha256 = FileSha256(newProgram);
        if (newProgramSha256.empty() || !StoreUpdateValue(kPendingValue, sha256) ||
            !StoreUpdateValue(kPendingProgramValue, newProgramSha256)) {
            return TUpdateCheckResult::ucFailed;
        }
        if (!StartUpdateScript(program, source, folder, fromCabinet)) {
            (void)StoreUpdateValue(kPendingValue, "");
            return TUpdateCheckResult::ucScriptNotStarted;
        }
        if (run.EndProcess) {
            run.EndProcess();
        } else {
            EndProcessNow();
        }
        return TUpdateCheckResult::ucInstallStarted;
    } catch (...) {
        return TUpdateCheckResult::ucFailed;
    }
}

void CheckForUpdate(const std::string& AInfUrl, const TUpdateServer& server, const TUpdateRun& run) {
    (void)RunUpdateCheck(AInfUrl, server, run);
}

} // namespace kestrow
