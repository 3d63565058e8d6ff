#pragma once

#include "bundle/WaitingBundle.h"
#include "pairing/DevicePairing.h"
#include "storage/StorageConfig.h"

#include <string>
#include <vector>

namespace kestrow {

// What stands between this computer and one other computer of the registry.
struct TComputerTraffic {
    TTargetComputer Computer;
    std::vector<TWaitingBundle> ToIt;   // this computer's bundles waiting for it, oldest first
    std::vector<TWaitingBundle> FromIt; // its bundles waiting for this computer, oldest first
    // The last bundle sent to it that no longer waits: how it ended.
    // Withdrawn: the computer was removed from the registry before it fetched it.
    enum class TLastSent { lsNone, lsDelivered, lsExpired, lsWithdrawn } LastSent = TLastSent::lsNone;
};

// Each other computer of the registry, in its order, with what waits each
// way: under the key names of the registry's first two, and in the inboxes.
// False with the storage client's text.
[[nodiscard]] bool ReadTraffic(const TStorageConfig& config, std::vector<TComputerTraffic>& traffic,
                               std::string& errorText);

} // namespace kestrow
