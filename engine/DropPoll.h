#pragma once

#include "engine/JobContext.h"
#include "engine/TransferEngine.h"
#include "storage/StorageConfig.h"

#include <optional>
#include <string>

namespace kestrow {

// The drops' part of a receive poll (share/DropReceive), as the engine
// reports it: files placed, or only refused, with more to poll for at once
// (the bundles). Nothing when the drops had nothing to tell; a look that
// failed is tried again at the next poll.
std::optional<TJobReport> ReceiveFromDrops(const TStorageConfig& config, const std::string& targetFolder,
                                           TJobContext& context);

} // namespace kestrow
