// The fetch of one bundle that the receive took up: what it knows of the
// bundle, and the download, the checks and the placing of its archive.
#pragma once

#include "bundle/Manifest.h"
#include "bundle/PlacedSequences.h"
#include "bundle/Receive.h"
#include "bundle/ReceiveJournal.h"
#include "bundle/RefusalNote.h"
#include "bundle/SameNameFiles.h"
#include "bundle/SealedArchive.h"
#include "common/Secret.h"
#include "zip/ArchiveSource.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace kestrow {

inline TReceiveResult Ended(TReceiveResult result, TJobOutcome outcome, std::string errorText = std::string()) {
    result.Outcome = outcome;
    result.ErrorText = std::move(errorText);
    return result;
}

// A refusal, with the reason its sender is told (RefusalNote).
inline TReceiveResult Refused(TReceiveResult& result, TRefusalReason reason, std::string errorText) {
    result.Refusal = reason;
    return Ended(result, TJobOutcome::joRefused, std::move(errorText));
}

// A request that failed: cancelled by the user, or failed with its text.
inline TReceiveResult EndedByRequest(TReceiveResult result, const TTransferProgress& context,
                                     const std::string& error) {
    return context.Cancelled() ? Ended(std::move(result), TJobOutcome::joCancelled)
                               : Ended(std::move(result), TJobOutcome::joFailed, error);
}

// One bundle as the receive handles it.
struct TBundleAtHand {
    std::string PeerKeyName;
    TManifestRead Manifest;
    std::string ObjectKey;
    std::string Md5;
    std::string ArchiveETag;
    std::filesystem::path Download;
    std::filesystem::path Target;
    int64_t MaxArchiveBytes = 0;
    bool KeepDownload = true; // a download survives every failure while its bundle stays the same
    bool ArchiveMissing = false;
    // From a lane of this computer's peer among the registry's first two,
    // which moves its queue under its key name one bundle at a time.
    bool FromPeer = false;
    // Sealed: the key that opens it, and the archive once its size is known.
    bool IsSealed = false;
    TSecret SealingKey;
    std::shared_ptr<TSealedArchive> Sealed;

    // The words for a digest that differs: a sealed bundle was changed on its way.
    std::string DigestRefusal() const;
    TRefusalReason DigestReason() const { return IsSealed ? TRefusalReason::rrDamaged : TRefusalReason::rrDigest; }

    // Opens the sealed archive of this stored size; false when it cannot be.
    bool OpenSealed(uint64_t storedSize) {
        const TSealedManifestFields& fields = Manifest.Opened.Sealed;
        return TSealedArchive::Open(fields.ArchiveHeader, SealingKey, ObjectKey, fields.ArchiveSize, storedSize,
                                    Sealed) == TSealOpening::soOpened;
    }
    // Reads the plain archive from the download of a sealed one.
    TArrivingArchive::TBodyReader Reader() const {
        if (!Sealed) {
            return {};
        }
        return [sealed = Sealed](int fd, void* buffer, size_t size, uint64_t offset) {
            return sealed->ReadPlain(fd, buffer, size, offset);
        };
    }
};

// What a receive keeps of the bundles it placed: the journal, and the newest
// sealed bundle of each peer.
struct TPlacedRecords {
    TReceiveJournal& Journal;
    TPlacedSequences& Sequences;
};

// Fetches, checks and places the bundle. On return, result.Outcome says how.
TReceiveResult FetchAndPlace(const TStorageConfig& config, TBundleAtHand& bundle, TTransferProgress& context,
                             const TPlacedRecords& records, TSameNames sameNames, TReceiveResult& result);

} // namespace kestrow
