#pragma once

#include "bundle/BundleObjects.h"
#include "bundle/Packing.h"
#include "bundle/TransferProgress.h"
#include "pairing/DevicePairing.h"
#include "storage/StorageConfig.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrow {

// How a job ended.
enum class TJobOutcome {
    joDone,
    joNothingToDo, // nothing waited, or nothing was asked
    joFailed,      // a fault that the next attempt may not meet (the network, a full disk)
    joRefused,     // the bundle itself is at fault: damaged, refused by the checks, or its digest differs
    joCancelled,
};

// What the run that starts a send knows already, so that the send asks the
// bucket nothing twice.
struct TSendStart {
    // The registry, as the run read it a moment ago.
    std::optional<TDeviceList> Registry;
    // The run holds the send lock for the send (and took it before it read
    // anything below): the send does not take it again.
    bool LockHeld = false;
    // Under the lock: this computer's key name's manifest as read then, and
    // written by nobody of this computer since.
    std::optional<TManifestRead> Standing;
};

// Whom a send is for, and what it does to what already waits for them.
struct TSendTarget {
    TSendTarget() = default;
    TSendTarget(std::string keyName, bool replace) : KeyName(std::move(keyName)), Replace(replace) {}

    // The key name of the computer it is for. Empty: the peer of the
    // registry's first two, or the only other computer, as before computers
    // could be chosen (with none registered, this computer's own place).
    std::string KeyName;
    // Replace what of this computer's waits for the target, instead of
    // waiting behind it.
    bool Replace = false;
    TSendStart Start;
};

// Where a send went.
struct TSentTo {
    std::string Lane;          // the key name or inbox lane its objects are under
    std::string TargetKeyName; // the computer it waits for (empty: none registered)
    // The files of bundles it replaced while they still waited: their names.
    std::vector<std::string> ReplacedNames;
    // The files of bundles it was to replace that still wait (the bucket did
    // not answer): the next look withdraws them, unless they are fetched
    // first, in which case they arrive before this one.
    std::vector<std::string> NotReplacedNames;
    // Empty folders left out of the archive, which a program of the earlier
    // rules may read: such a program takes no folder entries.
    std::vector<std::string> LeftOutFolders;
};

// Packs the paths into one bundle and commits it to the bucket under this
// computer's key name, reporting progress through the context: the archive
// goes up under a key of its own, then the manifest that names it replaces
// the earlier one in one write (the commit), and then the earlier archive
// goes. Until the commit, the earlier bundle stays whole and receivable; a
// send that fails or is cancelled before it leaves nothing of its own.
// Returns joDone; joNothingToDo for an empty list; joRefused with its text for
// a bundle over the size limit (packing stops as soon as it is passed) or a
// file list too large to read; joFailed with the storage client's text for a
// failed upload; joCancelled when the context was cancelled before the
// commit. One send of this computer runs at a time, across programs: a send
// waits for another to end. A path that cannot be packed throws. `packed`,
// when given, receives the files of the bundle once it was packed.
//
// For the peer of the registry's first two (which may run a program that
// knows nothing of inboxes), the bundle goes under this computer's key name
// while nothing of this computer's waits for it; otherwise, and for every
// other computer, it goes into the target's inbox, in a lane of its own
// (Inbox.h): a send never replaces a waiting bundle unless asked to.
TJobOutcome SendBundle(const TStorageConfig& config, const std::vector<std::string>& paths, TTransferProgress& context,
                       std::string& errorText, int64_t maxBundleSize = MaxBundleSize, TFileList* packed = nullptr,
                       const TSendTarget& target = TSendTarget(), TSentTo* sentTo = nullptr);

// Where a send goes, as decided under the send lock.
struct TSendPlace {
    std::string Lane;          // this computer's key name, or a lane of an inbox
    std::string TargetKeyName; // the computer it is for; empty: none is registered yet
    uint64_t Sequence = 0;     // the send's sequence: in its archive key or lane, and in its seal
    // A program of the earlier rules may read it: it goes under the key name,
    // or into a queue that is moved there. Its archive then keeps the form
    // that program reads (no folder entries).
    bool EarlierRulesMayRead = false;
    TManifestRead Standing; // under the key name: the manifest that stood there when chosen
};

// Where a send to the target goes now (under the send lock). Under this
// computer's key name for its peer among the registry's first two, or, while
// no other computer is registered, for the first to join, while nothing of
// this computer's waits for that computer (or to replace what waits); in a
// lane of the target's inbox otherwise (of its own inbox while nobody is
// registered). False with the words when the target is not a computer of the
// registry, or the registry cannot be read. Throws when a sequence cannot be
// kept.
// With a sequence given, the send takes that one (a send cut short, taken
// up: the last sequence taken) instead of the next.
[[nodiscard]] bool ChooseSendPlace(const TStorageConfig& config, const TSendTarget& target, TSendPlace& place,
                                   std::string& errorText, std::optional<uint64_t> sequence = std::nullopt);

} // namespace kestrow
