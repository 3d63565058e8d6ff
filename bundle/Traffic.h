#pragma once

#include "bundle/SentRecord.h"
#include "bundle/WaitingBundle.h"
#include "pairing/DevicePairing.h"
#include "storage/StorageConfig.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrow {

// What stands between this computer and one other computer of the registry.
struct TComputerTraffic {
    TTargetComputer Computer;
    std::vector<TWaitingBundle> ToIt;   // this computer's bundles waiting for it, oldest first
    std::vector<TWaitingBundle> FromIt; // its bundles waiting for this computer, oldest first
    // The last bundle sent to it that no longer waits: how it ended, and
    // when that was seen, where a look of this run saw it.
    enum class TLastSent { lsNone, lsDelivered, lsExpired, lsWithdrawn } LastSent = TLastSent::lsNone;
    std::optional<TUtcTime> LastSentAt;
};

// How a bundle that no longer waits ended, as its sent record tells.
TComputerTraffic::TLastSent EndOfSent(const TSentBundle& record);

// For each computer (by key name) that this computer's records know a
// bundle to that no longer waits: the newest such record.
std::vector<TSentBundle> LastEndedSends();

// Each other computer of the registry, in its order, with what waits each
// way: under the key names of the registry's first two, and in the inboxes.
// False with the storage client's text.
[[nodiscard]] bool ReadTraffic(const TStorageConfig& config, std::vector<TComputerTraffic>& traffic,
                               std::string& errorText);

// ReadTraffic for the views of what waits: alone in the registry (the others
// not set up yet, or removed), this computer's own bundle under its key name
// still waits, and is one entry for no computer (empty names).
[[nodiscard]] bool ReadWhatWaits(const TStorageConfig& config, std::vector<TComputerTraffic>& traffic,
                                 std::string& errorText);

} // namespace kestrow
