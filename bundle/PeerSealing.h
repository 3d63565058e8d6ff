#pragma once

#include "storage/StorageConfig.h"

#include <string>

namespace kestrow {

// Whether the bucket says that the other computer seals its bundles: the
// bundle it has waiting there now is sealed. False when nothing says so (no
// other computer, no bundle waiting, or a read that failed). `peerKeyName`
// receives the other computer's key name when there is one.
bool PeerSealsItsBundles(const TStorageConfig& config, std::string& peerKeyName);

} // namespace kestrow
