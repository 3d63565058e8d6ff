#pragma once

#include "bundle/BundleObjects.h"
#include "common/UtcTime.h"
#include "storage/StorageConfig.h"

namespace kestrow {

// A bundle left unfetched is removed by its sender once more than 60 whole
// minutes old: its manifest (only while it is still the one judged expired),
// then the archive it names and the fixed archive key of earlier versions.
// Its age is told by the server's clock: from when the manifest was first
// stored (its Last-Modified, or for a manifest written again, when the sent
// record first saw it stored) to the Date of the answer that read it, so that
// a step of this computer's clock neither removes a young bundle nor keeps an
// old one. Nothing is done while a send of this computer runs.
void PurgeExpiredBundles(const TStorageConfig& config);

// The same for the bundle of one key name or lane whose manifest was just
// read so (under the send lock): removed when it is past its time. True when
// it was.
bool RemoveWhenPastItsTime(const TStorageConfig& config, const std::string& keyName, const TManifestRead& manifest);

// A bundle first stored at `storedAt` is past its time at `now`, both by the
// server's clock: more than 60 whole minutes later.
bool IsPastItsTime(TUtcTime storedAt, TUtcTime now);

// True when more than 60 whole minutes lie between the two times, in either
// direction: a time far in the future (a clock set back) counts too.
bool IsBundleExpired(TUtcTime uploadedAt, TUtcTime now);

// The first moment at which a bundle uploaded then counts as expired: the
// one removal time that the notices, the tooltip and `kestrow-cli status` say.
TUtcTime BundleExpiresAt(TUtcTime uploadedAt);

} // namespace kestrow
