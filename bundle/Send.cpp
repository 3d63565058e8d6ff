#include "bundle/Send.h"

#include "bundle/ArchiveSealer.h"
#include "bundle/ArchiveUpload.h"
#include "bundle/BundleObjects.h"
#include "bundle/SentRecord.h"
#include "common/ScopeGuard.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "seal/SealedStream.h"
#include "storage/S3Request.h"
#include "storage/StorageClient.h"

namespace kestrow {

namespace fs = std::filesystem;

namespace {

// The send's own archive, which no manifest names: gone on every way out of
// a send that did not commit. (One left by a kill goes at the next sweep.)
void DropArchive(const TStorageConfig& config, const std::string& archiveKey) {
    std::string ignored;
    (void)StorageDeleteObject(config, archiveKey, ignored);
}

} // namespace

TJobOutcome SendBundle(const TStorageConfig& config, const std::vector<std::string>& paths, TTransferProgress& context,
                       std::string& errorText, int64_t maxBundleSize, TFileList* packed) {
    errorText.clear();
    if (paths.empty()) {
        return TJobOutcome::joNothingToDo;
    }
    // Without its secrets nothing goes: above all, nothing unsealed.
    if (!config.SecretsProblem.empty() || SealingKeyMissing(config)) {
        errorText = !config.SecretsProblem.empty() ? config.SecretsProblem : TranslateKey("MsgCleScellementAbsente");
        return TJobOutcome::joFailed;
    }
    // One send of this computer's bundle at a time, whichever program runs it.
    const auto sendLock = TakeSendLock([&context] { return context.Cancelled(); });
    if (!sendLock) {
        return TJobOutcome::joCancelled;
    }
    const std::string keyName = ThisComputerKeyName();
    // Every bundle has an archive key of its own: nothing that a reader may be
    // fetching is ever overwritten, and the earlier bundle stays whole until
    // the new manifest names the new archive.
    const std::string archiveKey = NewArchiveObjectKey(keyName);

    // The archive goes up while it is being packed; whatever does not
    // complete is aborted when `upload` goes.
    TArchiveUpload upload(config, archiveKey, context);
    TFileList fileList;
    // The archive is checked by its receiver against the MD5 in the manifest,
    // whose request is signed with its body: the archive's own requests go
    // unsigned, and nothing but the MD5 is computed of it.
    TArchiveDigests digests;
    TBundleOptions options;
    options.MaxArchiveSize = maxBundleSize;
    options.Context = &context;
    options.OnWritten = [&upload](const fs::path& archive, uint64_t written, uint64_t heldFrom, uint64_t heldTo) {
        upload.Written(archive, written, heldFrom, heldTo);
    };
    options.OnRestart = [&upload] { upload.Restart(); };
    // Sealed, the bucket stores the sealed archive: what goes up, what the
    // manifest's digest and the size limit are of.
    std::unique_ptr<TArchiveSealer> sealer;
    if (!config.SealingKeyId.empty()) {
        sealer = std::make_unique<TArchiveSealer>(
            config.SealingKey, archiveKey, digests.WantSha256,
            [&upload](const fs::path& sealed, uint64_t written, uint64_t heldFrom, uint64_t heldTo) {
                upload.Written(sealed, written, heldFrom, heldTo);
            });
        options.MaxArchiveSize = static_cast<int64_t>(LargestPlainSizeWithin(static_cast<uint64_t>(maxBundleSize)));
        options.OnWritten = [&sealer](const fs::path& archive, uint64_t written, uint64_t heldFrom, uint64_t heldTo) {
            sealer->Written(archive, written, heldFrom, heldTo);
        };
        options.OnRestart = [&sealer, &upload] { sealer->Restart([&upload] { upload.Restart(); }); };
    }
    fs::path archivePath;
    const auto tooLarge = [&] {
        errorText = FillText(TranslateKey("MsgEnvoiTropGrand"), {FormatByteSize(maxBundleSize)});
        return TJobOutcome::joRefused;
    };
    try {
        archivePath = BuildBundle(paths, fileList, &digests, options);
    } catch (const TArchiveTooLarge&) {
        return tooLarge();
    } catch (const TCancelled&) {
        return TJobOutcome::joCancelled;
    }
    const TTempFileGuard archive(archivePath);
    if (packed) {
        *packed = fileList;
    }
    auto archiveSize = static_cast<int64_t>(fs::file_size(archive.Path()));
    std::string sealedHeader;
    if (sealer) {
        uint64_t sealedSize = 0;
        (void)sealer->Finish(static_cast<uint64_t>(archiveSize), digests, sealedSize);
        archiveSize = static_cast<int64_t>(sealedSize);
        sealedHeader = sealer->Header();
    }
    if (archiveSize > maxBundleSize) {
        return tooLarge();
    }
    // A manifest that receivers would refuse to read is not sent at all.
    if (static_cast<int64_t>(
            StoredManifestText(config, keyName, BuildManifest(archiveKey, digests.Md5Hex, fileList), sealedHeader)
                .size()) > MaxTextObjectBytes) {
        errorText = FillText(TranslateKey("MsgManifesteTropGrand"), {FormatByteSize(MaxTextObjectBytes)});
        return TJobOutcome::joRefused;
    }
    if (context.Cancelled()) {
        return TJobOutcome::joCancelled;
    }
    const bool uploaded = upload.Finish(static_cast<uint64_t>(archiveSize), digests.Md5Hex, errorText);
    if (context.Cancelled() || !uploaded) {
        // The object may have been made before the cancel or the failure
        // reached it.
        DropArchive(config, archiveKey);
        if (context.Cancelled()) {
            errorText.clear();
            return TJobOutcome::joCancelled;
        }
        return TJobOutcome::joFailed;
    }

    // The commit: the manifest that names the new archive replaces the old
    // one in one write. The earlier archive is learnt first and goes after.
    TJobHttpObserver cancelWithJob(context);
    const TManifestRead earlier = ReadBundleManifest(config, keyName, &cancelWithJob);
    const TUtcTime uploadedAt = UtcNow();
    const std::string manifest = StoredManifestText(
        config, keyName, BuildManifest(archiveKey, digests.Md5Hex, std::move(fileList), uploadedAt), sealedHeader);
    if (context.Cancelled()) {
        DropArchive(config, archiveKey);
        return TJobOutcome::joCancelled;
    }
    if (!StoragePutText(config, ManifestObjectKey(keyName), manifest, errorText)) {
        // Its answer may have been lost after the manifest landed: only a
        // manifest read back as another tells that the commit did not happen.
        const TManifestRead now = ReadBundleManifest(config, keyName);
        if (now.Outcome != TTextReadOutcome::trRead || now.Text != manifest) {
            if (now.Outcome == TTextReadOutcome::trRead || now.Outcome == TTextReadOutcome::trMissing) {
                DropArchive(config, archiveKey);
            }
            return TJobOutcome::joFailed;
        }
        errorText.clear();
    }
    TSentBundle sent;
    sent.KeyName = keyName;
    sent.ObjectKey = archiveKey;
    sent.Manifest = manifest;
    sent.UploadedAt = uploadedAt;
    SaveSentBundle(sent);
    // Committed: from here on a cancel changes nothing. The earlier archive,
    // which no manifest names now, goes (or, if this fails, at a later sweep).
    if (earlier.Outcome == TTextReadOutcome::trRead) {
        const std::optional<std::string> earlierKey = ReadManifest(earlier.Opened.Json).ObjectKey;
        if (earlierKey && *earlierKey != archiveKey && IsArchiveKeyOf(keyName, *earlierKey)) {
            std::string ignored;
            (void)DeleteArchive(config, *earlierKey, std::string(), nullptr, ignored);
        }
    }
    context.FileDone();
    return TJobOutcome::joDone;
}

} // namespace kestrow
