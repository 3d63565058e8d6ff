#include "transfer/BundleExpiry.h"

#include "pairing/DevicePairing.h"
#include "storage/StorageClient.h"
#include "transfer/Manifest.h"

namespace kestrow {

bool IsBundleExpired(TUtcTime uploadedAt, TUtcTime now) {
    const int64_t milliseconds = (now - uploadedAt).count();
    const int64_t wholeMinutes = (milliseconds < 0 ? -milliseconds : milliseconds) / 60000;
    return wholeMinutes > 60;
}

TUtcTime BundleExpiresAt(TUtcTime uploadedAt) {
    return uploadedAt + std::chrono::minutes(61);
}

void PurgeExpiredBundles(const TStorageConfig& config) {
    PurgeExpiredBundles(config, UtcNow());
}

void PurgeExpiredBundles(const TStorageConfig& config, TUtcTime now) {
    const std::string keyName = ThisComputerKeyName();
    const std::string manifestKey = ManifestObjectKey(keyName);
    std::string manifest;
    if (!StorageGetText(config, manifestKey, manifest)) {
        return;
    }
    const TManifestView view = ReadManifest(manifest);
    TUtcTime uploadedAt{};
    if (!view.UploadedAt || view.UploadedAt->empty() || !ParseIso8601Utc(*view.UploadedAt, uploadedAt)) {
        return;
    }
    if (!IsBundleExpired(uploadedAt, now)) {
        return;
    }
    std::string ignored;
    (void)StorageDeleteObject(config, UploadObjectKey(keyName), ignored);
    (void)StorageDeleteObject(config, manifestKey, ignored);
}

} // namespace kestrow
