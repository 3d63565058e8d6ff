/*
 * Builds, for each other computer of the registry, the bundles that wait each way between it and
 * this computer, and how the last bundle sent to it ended. ReadTraffic reads the registry and its
 * peer, lists this computer's inbox (and, with a peer, its unaddressed lanes) once, then for each
 * other computer lists that computer's inbox, gathers the places in both directions, reads their
 * manifests through ReadLanes, drops bundles addressed to someone else and attaches the ending
 * from LastEndedSends. ReadWhatWaits adds one nameless entry when no other computer is registered.
 * Any storage failure stops the read with errorText set.
 */
#include "bundle/Traffic.h"

#include "bundle/BundleAddress.h"
#include "bundle/BundleObjects.h"
#include "bundle/Inbox.h"
#include "bundle/Manifest.h"
#include "bundle/SentRecord.h"
#include "storage/BucketVersions.h"
#include "storage/StorageClient.h"

#include <algorithm>

namespace kestrow {

namespace {

// Reads each place's manifest in order and keeps only those that wait, so a missing manifest is
// simply skipped; the first read that fails returns false at once, leaving `bundles` with what was
// appended before it.
bool ReadLanes(const TStorageConfig& config, const std::vector<std::string>& lanes,
               std::vector<TWaitingBundle>& bundles, std::string& errorText) {
    for (const std::string& lane : lanes) {
        TWaitingBundle bundle;
        if (!ReadWaitingBundle(config, lane, bundle, errorText)) {
            return false;
        }
        if (bundle.Waiting) {
            bundles.push_back(std::move(bundle));
        }
    }
    return true;
}

} // namespace

// Withdrawn is checked before Expired, and delivered is what remains: a gone record with both
// flags set gives lsWithdrawn, one with neither gives lsDelivered.
TComputerTraffic::TLastSent EndOfSent(const TSentBundle& record) {
    if (!record.Gone) {
        return TComputerTraffic::TLastSent::lsNone;
    }
    return record.Withdrawn ? TComputerTraffic::TLastSent::lsWithdrawn
           : record.Expired ? TComputerTraffic::TLastSent::lsExpired
                            : TComputerTraffic::TLastSent::lsDelivered;
}

// Pools the lane records with the key name's own record and keeps, per target (compared with
// SameComputerName), the gone record with the latest UploadedAt: gone records uploaded at T1 and
// T2 > T1 for one computer leave the T2 one. A tie keeps the first seen, since only a strictly
// later time replaces.
std::vector<TSentBundle> LastEndedSends() {
    std::vector<TSentBundle> records = LoadLaneSentBundles();
    if (std::optional<TSentBundle> own = LoadSentBundle(ThisComputerKeyName())) {
        records.push_back(std::move(*own));
    }
    std::vector<TSentBundle> last;
    for (TSentBundle& record : records) {
        if (!record.Gone) {
            continue;
        }
        const auto known = std::find_if(last.begin(), last.end(), [&](const TSentBundle& kept) {
            return SameComputerName(kept.TargetKeyName, record.TargetKeyName);
        });
        if (known == last.end()) {
            last.push_back(std::move(record));
        } else if (known->UploadedAt < record.UploadedAt) {
            *known = std::move(record);
        }
    }
    return last;
}

bool ReadTraffic(const TStorageConfig& config, std::vector<TComputerTraffic>& traffic, std::string& errorText) {
    traffic.clear();
    TDeviceList devices;
    std::string peer;
    // The peer's key name is needed first: it decides which computer also gets the places under
    // the two key names and the unaddressed lanes.
    if (!ReadRegisteredDevices(config, devices, errorText) || !PeerKeyNameIn(devices, peer, errorText)) {
        return false;
    }
    const std::string thisKey = ThisComputerKeyName();
    std::vector<TInboxLane> mine;
    // This computer's inbox is listed once and split by sender inside the loop.
    if (!ListInbox(config, thisKey, mine, errorText)) {
        return false;
    }
    // What this computer queued while it was alone waits for its peer.
    std::vector<TInboxLane> unaddressed;
    // Unaddressed lanes are listed only when there is a peer, and only the peer's entry uses them.
    if (!peer.empty() && !ListUnaddressedLanes(config, thisKey, unaddressed, errorText)) {
        return false;
    }
    const std::vector<TSentBundle> ended = LastEndedSends();
    for (const TTargetComputer& computer : OtherComputers(devices)) {
        TComputerTraffic entry;
        entry.Computer = computer;
        const bool isPeer = SameComputerName(computer.KeyName, peer);
        std::vector<std::string> to;
        std::vector<std::string> from;
        // For the peer, the key-name places come first, so its ToIt and FromIt begin with those
        // bundles before any lane's.
        if (isPeer) {
            to.push_back(thisKey);
            from.push_back(computer.KeyName);
        }
        std::vector<TInboxLane> theirs;
        if (!ListInbox(config, computer.KeyName, theirs, errorText)) {
            return false;
        }
        for (const TInboxLane& lane : theirs) {
            // Of the other computer's inbox, only lanes this computer sent count as going to it.
            if (IsThisComputerKeyName(lane.SenderKeyName)) {
                to.push_back(lane.Lane);
            }
        }
        for (const TInboxLane& lane : mine) {
            if (SameComputerName(lane.SenderKeyName, computer.KeyName)) {
                from.push_back(lane.Lane);
            }
        }
        // What waits under a key name is for the computer its keys name.
        if (isPeer) {
            for (const TInboxLane& lane : unaddressed) {
                to.push_back(lane.Lane);
            }
        }
        // Both directions are read only once every place is gathered; a failure in either abandons
        // the whole result.
        if (!ReadLanes(config, to, entry.ToIt, errorText) || !ReadLanes(config, from, entry.FromIt, errorText)) {
            return false;
        }
        // A bundle whose manifest's object key resolves to an address naming another target is not
        // shown here: a bundle under this key name addressed to a third computer does not appear
        // as going to the peer. Bundles with no key, an unresolvable key or an empty target stay.
        const auto namesAnother = [&](const TWaitingBundle& bundle, const std::string& receiver) {
            const std::optional<std::string>& key = bundle.Manifest.ObjectKey;
            const std::optional<TBundleAddress> address =
                key && !key->empty() ? AddressOfBundle(bundle.KeyName, *key) : std::nullopt;
            return address && !address->TargetKeyName.empty() && !SameComputerName(address->TargetKeyName, receiver);
        };
        entry.ToIt.erase(std::remove_if(entry.ToIt.begin(), entry.ToIt.end(),
                                        [&](const TWaitingBundle& b) { return namesAnother(b, computer.KeyName); }),
                         entry.ToIt.end());
        entry.FromIt.erase(std::remove_if(entry.FromIt.begin(), entry.FromIt.end(),
                                          [&](const TWaitingBundle& b) { return namesAnother(b, thisKey); }),
                           entry.FromIt.end());
        // LastEndedSends keeps one record per computer by the same comparison, so at most one
        // record matches here.
        for (const TSentBundle& last : ended) {
            if (SameComputerName(last.TargetKeyName, computer.KeyName)) {
                entry.LastSent = EndOfSent(last);
            }
        }
        traffic.push_back(std::move(entry));
    }
    return true;
}

// When ReadTraffic finds no other computer, this computer's key name and its unaddressed lanes are
// read into one entry with an empty Computer, and it is added only if something waits, so an empty
// list still means nothing waits.
bool ReadWhatWaits(const TStorageConfig& config, std::vector<TComputerTraffic>& traffic, std::string& errorText) {
    if (!ReadTraffic(config, traffic, errorText)) {
        return false;
    }
    if (traffic.empty()) {
        // With what it queued behind it, for the first computer to join.
        TComputerTraffic alone;
        std::vector<std::string> places{ThisComputerKeyName()};
        std::vector<TInboxLane> unaddressed;
        if (!ListUnaddressedLanes(config, ThisComputerKeyName(), unaddressed, errorText)) {
            return false;
        }
        for (const TInboxLane& lane : unaddressed) {
            places.push_back(lane.Lane);
        }
        if (!ReadLanes(config, places, alone.ToIt, errorText)) {
            return false;
        }
        if (!alone.ToIt.empty()) {
            traffic.push_back(std::move(alone));
        }
    }
    return true;
}

} // namespace kestrow
