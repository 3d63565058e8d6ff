#include "transfer/SendJob.h"

#include "common/ScopeGuard.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "storage/S3Request.h"
#include "storage/StorageClient.h"
#include "transfer/ArchiveUpload.h"

namespace kestrow {

namespace fs = std::filesystem;

TJobOutcome SendBundle(const TStorageConfig& config, const std::vector<std::string>& paths, TJobContext& context,
                       std::string& errorText, int64_t maxBundleSize, TFileList* packed) {
    errorText.clear();
    if (paths.empty()) {
        return TJobOutcome::joNothingToDo;
    }
    const std::string keyName = ThisComputerKeyName();
    const std::string uploadKey = UploadObjectKey(keyName);
    const std::string manifestKey = ManifestObjectKey(keyName);

    // The archive goes up while it is being packed; whatever does not
    // complete is aborted when `upload` goes.
    TArchiveUpload upload(config, uploadKey, context);
    TFileList fileList;
    // Over plain HTTP each request's signature covers its body: the parts
    // hash their own bytes, and an archive of one part is hashed when it goes.
    TBundleDigests digests;
    TBundleOptions options;
    options.MaxArchiveSize = maxBundleSize;
    options.Context = &context;
    options.OnWritten = [&upload](const fs::path& archive, uint64_t written, uint64_t heldFrom, uint64_t heldTo) {
        upload.Written(archive, written, heldFrom, heldTo);
    };
    options.OnRestart = [&upload] { upload.Restart(); };
    fs::path archivePath;
    try {
        archivePath = BuildBundle(paths, fileList, &digests, options);
    } catch (const TBundleTooLarge&) {
        return TJobOutcome::joFailed;
    } catch (const TJobCancelled&) {
        return TJobOutcome::joCancelled;
    }
    const TTempFileGuard archive(archivePath);
    if (packed) {
        *packed = fileList;
    }
    const auto archiveSize = static_cast<int64_t>(fs::file_size(archive.Path()));
    if (archiveSize > maxBundleSize) {
        return TJobOutcome::joFailed;
    }
    // A manifest that receivers would refuse to read is not sent at all.
    if (static_cast<int64_t>(BuildManifest(uploadKey, digests.Md5Hex, fileList).size()) > MaxTextObjectBytes) {
        errorText = FillText(TranslateKey("MsgManifesteTropGrand"), {FormatByteSize(MaxTextObjectBytes)});
        return TJobOutcome::joFailed;
    }
    if (context.Cancelled()) {
        return TJobOutcome::joCancelled;
    }

    // The old manifest goes before the new archive is made, and the new one
    // only once its archive is complete: a receiver that finds a manifest
    // finds its archive.
    std::string ignored;
    const auto removeEarlierBundle = [&] {
        (void)StorageDeleteObject(config, uploadKey, ignored);
        (void)StorageDeleteObject(config, manifestKey, ignored);
    };
    const bool uploaded = upload.Finish(static_cast<uint64_t>(archiveSize), digests.Md5Hex, digests.Sha256Hex,
                                        removeEarlierBundle, errorText);
    if (context.Cancelled()) {
        // The object may have been made before the cancel reached it.
        (void)StorageDeleteObject(config, uploadKey, ignored);
        errorText.clear();
        return TJobOutcome::joCancelled;
    }
    if (!uploaded) {
        return TJobOutcome::joFailed;
    }
    const std::string manifest = BuildManifest(uploadKey, digests.Md5Hex, std::move(fileList));
    if (!StoragePutText(config, manifestKey, manifest, errorText)) {
        return TJobOutcome::joFailed;
    }
    context.FileDone();
    return TJobOutcome::joDone;
}

} // namespace kestrow
