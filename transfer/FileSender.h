#pragma once

#include "common/UtcTime.h"
#include "storage/StorageConfig.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrow {

// The largest archive that is sent (after compression), in bytes.
inline constexpr int64_t MaxBundleSize = 524288000;

std::string UploadObjectKey(const std::string& keyName);
std::string ManifestObjectKey(const std::string& keyName);

// Packs the paths into one bundle and stores archive and manifest under this
// computer's keys. A path that cannot be packed throws (std::filesystem or
// std::runtime_error); no temporary archive is left on any path.
[[nodiscard]] bool SendFiles(const TStorageConfig& config, const std::vector<std::string>& paths,
                             std::string& errorText, int64_t maxBundleSize = MaxBundleSize);

// Fetches the peer's waiting bundle into the target folder. Throws when the
// archive cannot be extracted or the registry holds a damaged element.
[[nodiscard]] bool ReceiveBundles(const TStorageConfig& config, const std::string& targetFolder,
                                  std::string& errorText);

// Removes this computer's own bundle once more than 60 whole minutes old.
void PurgeExpiredBundles(const TStorageConfig& config);
// The same against a given current time (tests set the clock).
void PurgeExpiredBundles(const TStorageConfig& config, TUtcTime now);

// True when more than 60 whole minutes lie between the two times, in either
// direction: a time far in the future (a clock set back) counts too.
bool IsBundleExpired(TUtcTime uploadedAt, TUtcTime now);

} // namespace kestrow
