#pragma once

#include "bundle/Inbox.h"
#include "bundle/Withdrawal.h"
#include "pairing/DevicePairing.h"
#include "storage/StorageConfig.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrow {

// A bundle waiting for a computer, from any sender: what its removal would
// withdraw.
struct TWaitingForComputer {
    std::string SenderKeyName;
    std::vector<std::string> Names; // its files' names; none for one this computer cannot open
};

// What waits for the computer of that name: the lanes of its inbox and a
// bundle under a key name that names it (or, when it is among the registry's
// first two, one there that names nobody). False with the storage client's
// text.
[[nodiscard]] bool ReadWaitingFor(const TStorageConfig& config, const std::string& computerName,
                                  std::vector<TWaitingForComputer>& waiting, std::string& errorText);

// Takes a computer out of the registry (RemoveRegisteredDevice) and
// withdraws what waits for it: every bundle of its inbox, every bundle under
// a key name that names it, and, when the registry's first two change with
// it, what the one that stays queued while it was alone, which names nobody
// (the next computer of the first two would take it). A note of the removal
// stands in its doorbell first: the senders of what was withdrawn then tell
// "withdrawn", and the computer is told at its next start. `removed` counts
// the registry entries taken out (none: nothing else is done). False with
// the storage client's text.
[[nodiscard]] bool RemoveComputer(const TStorageConfig& config, const std::string& computerName, int& removed,
                                  TWithdrawnBundles& withdrawn, std::string& errorText);

// Registers this computer as RegisterThisComputer does; when the user gave
// it the place of another computer, what waited for that one is withdrawn
// as RemoveComputer withdraws it. A computer that another one had removed
// from the registry gets the note of its removal in `wasRemoved` (and joins
// again: its start registers it, as every start does). A computer listed
// as it is asks the bucket nothing but the registry, once, and `registry`
// (when given) receives the registry as it stands after the join.
[[nodiscard]] bool JoinRegistry(const TStorageConfig& config, std::string& message,
                                const TChooseDeviceToRemove& chooseDeviceToRemove,
                                std::optional<TRemovalNote>* wasRemoved = nullptr, TDeviceList* registry = nullptr);

} // namespace kestrow
