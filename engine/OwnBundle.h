#pragma once

#include "bundle/Tending.h"
#include "storage/StorageConfig.h"

namespace kestrow {

// This computer's look after its own bundle (TendOwnBundle), for every front
// end: a refusal that the look learns of is written to the history too, so
// that the send reads refused there from the first look that knows it.
TOwnBundleState LookAfterOwnBundle(const TStorageConfig& config, const TSweepOptions& options = TSweepOptions());

} // namespace kestrow
