/*
 * Decides when an uploaded bundle is too old and deletes this computer's own archive and manifest
 * once it is.
 */
#include "transfer/BundleExpiry.h"

#include "pairing/DevicePairing.h"
#include "storage/StorageClient.h"
#include "transfer/WaitingBundle.h"

namespace kestrow {

bool IsBundleExpired(TUtcTime uploadedAt, TUtcTime now) {
    const int64_t milliseconds = (now - uploadedAt).count();
    // The absolute difference in whole minutes: 60 min 59 s is not expired, 61 min is, and a clock
    // skew in either direction counts alike.
    const int64_t wholeMinutes = (milliseconds < 0 ? -milliseconds : milliseconds) / 60000;
    return wholeMinutes > 60;
}

TUtcTime BundleExpiresAt(TUtcTime uploadedAt) {
    // 61 minutes is the first whole-minute count that IsBundleExpired treats as expired.
    return uploadedAt + std::chrono::minutes(61);
}

void PurgeExpiredBundles(const TStorageConfig& config) {
    PurgeExpiredBundles(config, UtcNow());
}

void PurgeExpiredBundles(const TStorageConfig& config, TUtcTime now) {
    const std::string keyName = ThisComputerKeyName();
    TWaitingBundle bundle;
    std::string ignored;
    // Without a readable waiting bundle, with no upload time or when still fresh, nothing is
    // deleted.
    if (!ReadWaitingBundle(config, keyName, bundle, ignored) || !bundle.UploadedAt ||
        !IsBundleExpired(*bundle.UploadedAt, now)) {
        return;
    }
    (void)StorageDeleteObject(config, UploadObjectKey(keyName), ignored);
    (void)StorageDeleteObject(config, ManifestObjectKey(keyName), ignored);
}

} // namespace kestrow
