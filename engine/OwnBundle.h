#pragma once

#include "bundle/Tending.h"
#include "common/UtcTime.h"
#include "storage/StorageConfig.h"

#include <chrono>

namespace kestrow {

// This computer's look after its own bundle (TendOwnBundle), for every front
// end: a refusal that the look learns of is written to the history too, so
// that the send reads refused there from the first look that knows it.
TOwnBundleState LookAfterOwnBundle(const TStorageConfig& config, const TSweepOptions& options = TSweepOptions());

// How often a computer sweeps what dead transfers of its own left in the
// bucket (unfinished uploads, archives without their manifest, bundles past
// their time, expired shared links), whatever it knows.
inline constexpr std::chrono::hours SweepInterval{1};

// Whether the sweep is due: an hour after this computer's last (kept in the
// bucket's record), or at once when its records say it left something: a
// send whose commit was never known, a replacing send whose withdrawal is
// still to be done, a bundle of its own that has waited past its time, or
// a send cut short since the last sweep (UnfinishedSend).
bool SweepIsDue(const TStorageConfig& config, TUtcTime now);

// Whether a bundle of this computer may still wait in the bucket, by its
// sent records: then a start looks at it (a manifest to write again, a
// refusal to read), else it asks the bucket nothing.
bool OwnBundleMayWait();

// When a look reads this computer's own bundle between sweeps.
enum class TCornerLook {
    clWhenRecorded, // while its sent records say one may wait (a start of kestrow-cli)
    clAlways,       // always (the periodic look of a program that runs on)
};

// What a start of a front end, and the periodic look, do with this
// computer's corner of the bucket, on that schedule: the whole sweep when
// due (the bucket's versioning asked again first, before any delete); else
// the upload that a send cut short left, while its record stays
// (TendUnfinishedSend), and the look at a bundle of its own. A bundle of
// its own that either finds past its time by the server's clock goes, as
// its expiry would remove it. Shared links past their time go with the
// sweep. What the look found (the state of a look made; none when nothing
// was asked).
// The look's options beyond its schedule (the send lock held by the caller,
// the registry read alongside) come from `given`.
TOwnBundleState LookAfterBucketCorner(const TStorageConfig& config, TUtcTime now,
                                      TCornerLook look = TCornerLook::clWhenRecorded,
                                      const TSweepOptions& given = TSweepOptions());

} // namespace kestrow
