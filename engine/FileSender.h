#pragma once

#include "bundle/Expiry.h"
#include "bundle/Manifest.h"
#include "bundle/Packing.h"
#include "bundle/Send.h"
#include "storage/StorageConfig.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrow {

// The three transfer operations as synchronous calls: each runs the same job
// as the transfer engine, on the calling thread, without progress or cancel.

// Packs the paths into one bundle and stores archive and manifest under this
// computer's keys. A path that cannot be packed throws (std::filesystem or
// std::runtime_error); no temporary archive is left on any path.
[[nodiscard]] bool SendFiles(const TStorageConfig& config, const std::vector<std::string>& paths,
                             std::string& errorText, int64_t maxBundleSize = MaxBundleSize,
                             const TSendTarget& target = TSendTarget());

// Fetches the peer's waiting bundle into the target folder. Throws when the
// archive cannot be extracted or the registry holds a damaged element.
[[nodiscard]] bool ReceiveBundles(const TStorageConfig& config, const std::string& targetFolder,
                                  std::string& errorText);

} // namespace kestrow
