#pragma once

#include "bundle/BundleObjects.h"
#include "common/UtcTime.h"
#include "pairing/DevicePairing.h"
#include "storage/StorageConfig.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrow::cli {

// The steps that several commands take first. Each that can fail says why on
// standard error and returns the exit code, ecSuccess when it went through;
// an error raised on the way (a settings folder that cannot be made, a damaged
// registry) reaches main, which says it and ends with ecStorage.

// The saved settings, which must name a bucket.
int LoadConfiguredSettings(TStorageConfig& config);

// --limit-rate: RATE for both ways, or UP:DOWN, into the settings' limits.
// False, having said why on standard error, for text that is no rate.
[[nodiscard]] bool TakeRateLimit(const std::optional<std::string>& text, TStorageConfig& config);

// What a start learnt of the bucket, for the command that follows.
struct TBucketStart {
    TDeviceList Registry; // as read by the join
    // With the send lock held by the command: this computer's key name's
    // manifest as the look read it (TOwnBundleState::KeyNameStanding).
    std::optional<TManifestRead> KeyNameStanding;
};

// What the desktop program does with the bucket at each start: records this
// computer in the registry (a computer listed as it is reads the registry
// once and writes nothing) and, alongside, looks after this computer's
// corner of the bucket on its schedule (LookAfterBucketCorner). When two
// other computers hold the places, a terminal is asked which one to
// replace; without one, the command fails naming `devices --remove`. With
// `lockHeld`, the command holds the send lock already.
int JoinTheBucketOrSay(const TStorageConfig& config, TBucketStart* start = nullptr, bool lockHeld = false);

// The user's Downloads folder, or empty text when it cannot be told.
std::string DownloadsFolder();

// "2026-03-01 10:15:02" in local time.
std::string LocalTimeText(TUtcTime time);

// The registry as a table under the dialog's field names, this computer's
// entry marked.
std::vector<std::string> DeviceTable(const TDeviceList& devices);

} // namespace kestrow::cli
