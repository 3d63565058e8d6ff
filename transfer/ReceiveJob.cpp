#include "transfer/ReceiveJob.h"

#include "common/FileDigest.h"
#include "common/FileNames.h"
#include "common/ScopeGuard.h"
#include "common/TempFolder.h"
#include "pairing/DevicePairing.h"
#include "storage/StorageClient.h"
#include "transfer/Manifest.h"

#include <algorithm>
#include <cctype>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

bool SameHexDigits(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

TReceiveResult Ended(TReceiveResult result, TJobOutcome outcome, std::string errorText = std::string()) {
    result.Outcome = outcome;
    result.ErrorText = std::move(errorText);
    return result;
}

TReceiveResult Receive(const TStorageConfig& config, const std::string& targetFolder, TJobContext& context,
                       const TBundleGate& gate, int64_t maxArchiveBytes, TReceiveResult& result) {
    result.PeerKeyName = PeerComputerKeyName(config);
    if (result.PeerKeyName.empty()) {
        return Ended(result, TJobOutcome::joNothingToDo);
    }
    const std::string manifestKey = ManifestObjectKey(result.PeerKeyName);
    std::string manifest;
    if (!StorageGetText(config, manifestKey, manifest)) {
        return Ended(result, TJobOutcome::joNothingToDo);
    }
    result.ManifestId = Md5Hex(manifest);
    if (gate && !gate(result.ManifestId)) {
        return Ended(result, TJobOutcome::joNothingToDo);
    }
    const TManifestView view = ReadManifest(manifest);
    if (!view.ObjectKey || !view.Md5) {
        return Ended(result, TJobOutcome::joRefused, "Manifeste illisible");
    }
    const std::string& objectKey = *view.ObjectKey;
    if (objectKey.empty()) {
        return Ended(result, TJobOutcome::joRefused, "Manifeste incomplet (ObjectKey manquant)");
    }
    // The download is named after the key: a key that is not a plain file
    // name could lead it out of the temporary folder. Every key this program
    // writes passes (key names hold only letters, digits, "-" and "_").
    if (!IsPlainFileName(objectKey)) {
        return Ended(result, TJobOutcome::joRefused, "Manifeste refuse (ObjectKey n'est pas un simple nom de fichier)");
    }

    const fs::path download = UserTempFolder() / objectKey;
    const TTempFileGuard removeDownload(download);
    context.BeginPhase(TJobPhase::jpDownloading, 0, 1);
    TDigest md5(TDigestKind::dkMd5);
    TJobHttpObserver observer(context, &md5);
    TObjectRequest get;
    get.Key = objectKey;
    get.LocalFile = download;
    get.MaxBytes = maxArchiveBytes;
    get.Observer = &observer;
    std::string error;
    if (!StorageGetFile(config, get, error)) {
        return Ended(result, context.Cancelled() ? TJobOutcome::joCancelled : TJobOutcome::joFailed,
                     context.Cancelled() ? std::string() : error);
    }
    context.BeginPhase(TJobPhase::jpChecking, 0);
    if (!SameHexDigits(md5.FinishHex(), *view.Md5)) {
        return Ended(result, TJobOutcome::joRefused, "MD5 incorrect - fichier non extrait, conserve dans le bucket");
    }
    try {
        if (!ExtractBundle(download, fs::path(targetFolder), error, &context, &result.Items)) {
            return Ended(result, TJobOutcome::joRefused, error);
        }
    } catch (const TJobCancelled&) {
        return Ended(result, TJobOutcome::joCancelled);
    } catch (const std::exception& e) {
        result.Error = std::current_exception();
        return Ended(result, TJobOutcome::joRefused, e.what());
    }

    // A send that replaced the bundle while it was being fetched must not be
    // deleted unseen: the objects go only while the manifest is the one read.
    context.BeginPhase(TJobPhase::jpCleaningUp, 0);
    std::string current;
    if (StorageGetText(config, manifestKey, current) && current == manifest) {
        (void)StorageDeleteObject(config, objectKey, error);
        (void)StorageDeleteObject(config, manifestKey, error);
    }
    return Ended(result, TJobOutcome::joDone);
}

} // namespace

TReceiveResult ReceiveBundle(const TStorageConfig& config, const std::string& targetFolder, TJobContext& context,
                             const TBundleGate& gate, int64_t maxArchiveBytes) {
    TReceiveResult result;
    try {
        return Receive(config, targetFolder, context, gate, maxArchiveBytes, result);
    } catch (const TJobCancelled&) {
        return Ended(result, TJobOutcome::joCancelled);
    } catch (const std::exception& e) {
        result.Error = std::current_exception();
        return Ended(result, TJobOutcome::joFailed, e.what());
    }
}

} // namespace kestrow
