#pragma once

#include "bundle/ManifestSeal.h"
#include "common/UserLock.h"
#include "storage/StorageClient.h"
#include "storage/StorageConfig.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kestrow {

// The steps on a bundle's objects that several parties take: the sender
// committing and tending its bundle, the receiver cleaning up, the expiry.

// A manifest as read from the bucket, with the ETag that identifies it there,
// and opened with this computer's sealing key when it is sealed.
struct TManifestRead {
    TTextReadOutcome Outcome = TTextReadOutcome::trFailed;
    std::string Text; // as stored: the bundle's identity
    std::string ETag;
    TObjectStamp Stamp;     // trRead: its Last-Modified and the server's clock
    std::string ErrorText;  // trFailed
    TOpenedManifest Opened; // trRead: its JSON, when it opened
};

// The manifests a poller read last, with their ETags, so that its next read
// of the same manifest asks only whether it changed (If-None-Match): an
// answer 304 carries no body and stands for the copy kept here. Owned by one
// poller and used on one thread.
class TManifestCache {
public:
    const TManifestRead* Find(const TStorageConfig& config, const std::string& keyName) const;
    void Keep(const TStorageConfig& config, const std::string& keyName, const TManifestRead& read);
    void Forget(const TStorageConfig& config, const std::string& keyName);

private:
    std::map<std::string, TManifestRead> FReads; // by the bucket, the sealing key and the key name
};

// With a cache, a manifest read before is asked for only if it changed.
TManifestRead ReadBundleManifest(const TStorageConfig& config, const std::string& keyName,
                                 THttpObserver* observer = nullptr, TManifestCache* cache = nullptr);

// The identity a refusal note gives the bundle it refuses: the MD5 of the
// manifest's text as stored, which both computers can tell, whether or not
// they can open a sealed one. (A receiver remembers and refuses bundles by
// BundleIdentity, which for a sealed bundle is what its seal authenticates.)
std::string StoredManifestId(const TManifestRead& manifest);

// Deletes the key name's manifest only while it is still the text given:
// with If-Match on its ETag, and read again and compared before each attempt
// (every retry included), except the first where the bucket's record says
// the server honours If-Match on a delete.
// dlKept when another manifest stands there now.
[[nodiscard]] TDeleteOutcome DeleteManifestIfUnchanged(const TStorageConfig& config, const std::string& keyName,
                                                       const TManifestRead& manifest, THttpObserver* observer,
                                                       std::string& errorText);

// Deletes an archive of the key name. A fresh key is never written twice, so
// it simply goes; the fixed key of earlier versions may have been written
// again by a later send, so it goes only while its ETag is the one given
// (dlKept without one).
[[nodiscard]] TDeleteOutcome DeleteArchive(const TStorageConfig& config, const std::string& objectKey,
                                           const std::string& knownETag, THttpObserver* observer,
                                           std::string& errorText);

// How a withdrawal ended.
struct TWithdrawal {
    enum class TOutcome {
        wdWithdrawn,    // taken away: Manifest is what was withdrawn
        wdNothingWaits, // nothing waited, or another manifest stands there now (fetched meanwhile)
        wdFailed,       // the bucket did not answer: ErrorText
    } Outcome = TOutcome::wdFailed;
    TManifestRead Manifest;
    std::string ErrorText;
};

// Withdraws the bundle waiting under a key name or a lane while its
// manifest is still the one read now: the manifest first, then the archive
// it names (an archive of that place's own, or of the lane a bundle under a
// key name came from).
TWithdrawal WithdrawBundle(const TStorageConfig& config, const std::string& place);

// One sender of this computer's bundle at a time, across programs: a send
// holds it from its first byte to its commit, and the expiry and the tending
// of the bundle take it too. TakeSendLock waits (asking `cancelled`);
// TakeSendLockWithin gives nullptr once the time has passed: the short work
// of the expiry and the looks does not wait for a send.
std::unique_ptr<TUserLock> TakeSendLock(const std::function<bool()>& cancelled);
std::unique_ptr<TUserLock> TakeSendLockWithin(std::chrono::milliseconds patience);

} // namespace kestrow
