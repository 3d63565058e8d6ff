#pragma once

#include "storage/StorageConfig.h"

#include <string>

namespace kestrow {

// What became of the objects of the name this computer gave up.
struct TOldNameCleanup {
    bool Done = false;            // every step answered; else ErrorText says which did not
    bool BundleWithdrawn = false; // a bundle waited under the old name, undelivered, and was taken away
    int RegistryEntriesRemoved = 0;
    std::string ErrorText;
};

// Once this computer's name changed from `oldComputerName` to the one
// ThisComputerName gives now: its bundle under the old key name (manifest,
// archives, unfinished uploads, the fixed archive key of earlier versions and
// a refusal note) is withdrawn, since no receiver looks for it there and no
// expiry of ours would ever remove it, and the old name's registry entries
// are taken out, so that the old name is no other computer. A bundle is not
// moved: a sealed one is bound to its sender's key name. A change of letter
// case alone keeps the registry entries, which stand for this computer still.
// Nothing is done for a name whose key name is the current one.
TOldNameCleanup LeaveOldComputerName(const TStorageConfig& config, const std::string& oldComputerName);

// The words for the user: the bundle withdrawn (it was not delivered) and the
// registry entries removed, one sentence each; empty text for nothing done,
// and the failure's words when a step failed.
std::string OldNameCleanupText(const TOldNameCleanup& cleanup, const std::string& oldComputerName);

} // namespace kestrow
