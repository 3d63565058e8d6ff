#pragma once

#include "bundle/RefusalNote.h"
#include "bundle/Traffic.h"
#include "common/UtcTime.h"
#include "storage/StorageClient.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrow {

// What one look at this computer's bundles in the bucket found.
struct TOwnBundleLook {
    // The bucket answered; a look that failed tells nothing.
    bool Made = false;
    // A bundle of this computer's that waits, for one computer.
    struct TWaiting {
        std::string TargetKeyName; // empty when its record does not say (a bundle of an earlier version)
        std::optional<TUtcTime> UploadedAt;
        std::optional<TToldRefusal> Refusal; // refused by the computer it waits for
    };
    std::vector<TWaiting> Waiting; // oldest first
    // For each computer, the newest record of a bundle to it that no longer waits (LastEndedSends).
    std::vector<TSentBundle> Ended;
    std::string KeyName; // of the computer's name when it looked
    // The words for each send of this computer that the look found withdrawn
    // with the computer it was for (told once).
    std::vector<std::string> WithdrawnTexts;
};

// Looks at this computer's bundles (the caller's thread; never the window's):
// the one under its key name, and those in other computers' inboxes that its
// records know of. A bundle is gone only once its manifest and its archive
// both are; a manifest that a receiver's clean-up took from a bundle it
// never fetched is written again (TendOwnBundle).
TOwnBundleLook LookAtOwnBundle(const TStorageConfig& config);

// Follows this computer's bundles from look to look, for each computer they
// were sent to. Bundles that stop waiting were fetched, unless their records
// say otherwise (removed at their expiry, withdrawn), or they were past
// their expiry and a purge of ours may have removed them. After a rename
// (the looks' key name changes), what waited under the old name is no
// longer followed.
class TDeliveryWatch {
public:
    // One look, in the order the looks were made. `purgeMayHaveRun`: an expiry
    // purge of ours ran since the look that last found a bundle waiting. The
    // key names of the computers this look found to have fetched all that
    // waited for them: each is told once.
    std::vector<std::string> Observe(const TOwnBundleLook& look, TUtcTime now, bool purgeMayHaveRun);
    // A send of ours changed what waits: start afresh.
    void Forget() { FTraffic.clear(); }
    // Each computer a bundle went to (named by its key name) with what waits
    // for it and how its last bundle ended, in the order first seen.
    const std::vector<TComputerTraffic>& Traffic() const { return FTraffic; }
    // A refusal seen since the last call, once per bundle: its words.
    std::optional<std::string> TakeNewRefusal();

private:
    std::vector<TComputerTraffic> FTraffic;
    std::string FKeyName;
    std::vector<std::string> FToldRefusals; // the bundles whose refusals were told
};

// Whether the user wants to be told when the other computer fetched a bundle
// (kept in the per-user store; yes unless turned off), and the setting of it;
// false when the store cannot be written.
bool NotifyWhenDelivered();
[[nodiscard]] bool SetNotifyWhenDelivered(bool on);

} // namespace kestrow
