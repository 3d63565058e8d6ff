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
    enum class TLastSent { lsNone, lsDelivered, lsExpired } LastSent = TLastSent::lsNone;
};

// Each other computer of the registry, in its order, with what waits each
// way: under the key names of the registry's first two, and in the inboxes.
// False with the storage client's text.
[[nodiscard]] bool ReadTraffic(const TStorageConfig& config, std::vector<TComputerTraffic>& traffic,
                               std::string& errorText);

// Takes a computer out of the registry (RemoveRegisteredDevice) and
// withdraws what waits for it: every bundle of its inbox, and, when the
// registry's first two change with it, the bundle that waited for it under
// the key name of the one that stays (which the next computer would
// otherwise take). `withdrawn` counts the bundles. False with the storage
// client's text.
[[nodiscard]] bool RemoveComputer(const TStorageConfig& config, const std::string& computerName, int& removed,
                                  int& withdrawn, std::string& errorText);

// Registers this computer as RegisterThisComputer does; when the user gave
// it the place of another computer, what waited for that one is withdrawn
// as RemoveComputer withdraws it.
[[nodiscard]] bool JoinRegistry(const TStorageConfig& config, std::string& message,
                                const TChooseDeviceToRemove& chooseDeviceToRemove);

} // namespace kestrow
