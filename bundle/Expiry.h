#pragma once

#include "common/UtcTime.h"
#include "storage/StorageConfig.h"

namespace kestrow {

// A bundle left unfetched is removed by its sender once more than 60 whole
// minutes old: its manifest (only while it is still the one judged expired),
// then the archive it names and the fixed archive key of earlier versions.
// Nothing is done while a send of this computer runs.
void PurgeExpiredBundles(const TStorageConfig& config);
// The same against a given current time (tests set the clock).
void PurgeExpiredBundles(const TStorageConfig& config, TUtcTime now);

// True when more than 60 whole minutes lie between the two times, in either
// direction: a time far in the future (a clock set back) counts too.
bool IsBundleExpired(TUtcTime uploadedAt, TUtcTime now);

// The first moment at which a bundle uploaded then counts as expired.
TUtcTime BundleExpiresAt(TUtcTime uploadedAt);

} // namespace kestrow
