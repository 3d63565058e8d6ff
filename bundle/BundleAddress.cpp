/*
 * Works out who a bundle is for from the keys of its objects and the registry's device list, and
 * whether this computer is the one to place it. AddressOfBundle reads the place where a manifest
 * stands (a lane, a key name, or a key name holding a bundle moved from a lane) against the
 * archive key it names. AddressOfLane builds an address from a lane's name. ReceiverOf resolves an
 * address that names nobody through FirstTwoKeyNames. IsForThisComputer answers the same question
 * from this computer's side, counting names it had before.
 */
#include "bundle/BundleAddress.h"

#include "bundle/FormerNames.h"
#include "bundle/Manifest.h"

#include <algorithm>

namespace kestrow {

TBundleAddress AddressOfLane(const TInboxLane& lane) {
    TBundleAddress address;
    address.SenderKeyName = lane.SenderKeyName;
    // A lane of the sender's own inbox waits for whoever joins first.
    if (!SameComputerName(lane.TargetKeyName, lane.SenderKeyName)) {
        address.TargetKeyName = lane.TargetKeyName;
    }
    address.Sequence = lane.Order;
    return address;
}

std::optional<TBundleAddress> AddressOfBundle(const std::string& place, const std::string& archiveKey) {
    if (const std::optional<TInboxLane> lane = ParseInboxLane(place)) {
        // A lane names its own archive, and nothing else.
        const std::optional<TInboxLane> archiveLane = LaneOfArchiveKey(archiveKey);
        // An archive key that parses to no lane, or to another lane than the place, gives nothing,
        // so a lane's manifest cannot claim another lane's archive.
        if (!archiveLane || archiveLane->Lane != lane->Lane) {
            return std::nullopt;
        }
        return AddressOfLane(*lane);
    }
    // Here the place is the sender's key name; target and sequence come from the archive key as
    // ArchiveKeyPartsOf splits it against that place.
    if (const std::optional<TArchiveKeyParts> parts = ArchiveKeyPartsOf(place, archiveKey)) {
        TBundleAddress address;
        address.SenderKeyName = place;
        address.TargetKeyName = parts->TargetKeyName;
        address.Sequence = parts->Sequence;
        return address;
    }
    // Under the key name, a queued bundle moved there from a lane of the same
    // sender names the archive that stays in its lane.
    const std::optional<TInboxLane> moved = LaneOfArchiveKey(archiveKey);
    // The sender must equal the place exactly, by plain string comparison rather than
    // SameComputerName.
    if (moved && moved->SenderKeyName == place) {
        return AddressOfLane(*moved);
    }
    return std::nullopt;
}

std::vector<std::string> FirstTwoKeyNames(const TDeviceList& devices) {
    std::vector<std::string> keys;
    for (const TDeviceInfo& device : devices) {
        const std::string key = SanitizeKeyName(device.ComputerName);
        // Names that SameComputerName holds equal count once, in list order, so a list that names
        // one computer twice before another still yields two names.
        if (keys.size() < 2 &&
            std::none_of(keys.begin(), keys.end(), [&](const std::string& k) { return SameComputerName(k, key); })) {
            keys.push_back(key);
        }
    }
    return keys;
}

std::string ReceiverOf(const TBundleAddress& address, const TDeviceList& devices) {
    if (!address.TargetKeyName.empty()) {
        return address.TargetKeyName;
    }
    const std::vector<std::string> firstTwo = FirstTwoKeyNames(devices);
    // With fewer than two computers, or a sender that is neither of the first two, no receiver can
    // be told yet and the result is empty.
    if (firstTwo.size() == 2) {
        if (SameComputerName(firstTwo[0], address.SenderKeyName)) {
            return firstTwo[1];
        }
        if (SameComputerName(firstTwo[1], address.SenderKeyName)) {
            return firstTwo[0];
        }
    }
    return std::string();
}

bool IsThisComputerNowOrBefore(const std::string& keyName, const TDeviceList& devices) {
    if (IsThisComputerKeyName(keyName)) {
        return true;
    }
    const std::vector<std::string> former = FormerKeyNamesIn(devices);
    return std::any_of(former.begin(), former.end(),
                       [&](const std::string& name) { return SameComputerName(name, keyName); });
}

bool IsForThisComputer(const TBundleAddress& address, const TDeviceList& devices) {
    if (!address.TargetKeyName.empty()) {
        return IsThisComputerNowOrBefore(address.TargetKeyName, devices);
    }
    std::string peer;
    std::string ignored;
    // A failed PeerKeyNameIn or an empty peer means this computer takes no bundle that names
    // nobody; the error text is dropped.
    return PeerKeyNameIn(devices, peer, ignored) && !peer.empty() && SameComputerName(peer, address.SenderKeyName);
}

} // namespace kestrow
