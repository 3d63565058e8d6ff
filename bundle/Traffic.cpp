#include "bundle/Traffic.h"

#include "bundle/BundleObjects.h"
#include "bundle/Inbox.h"
#include "bundle/Manifest.h"
#include "bundle/SentRecord.h"
#include "storage/BucketVersions.h"
#include "storage/StorageClient.h"

#include <algorithm>

namespace kestrow {

namespace {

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

// The key names of the registry's first two computers.
std::vector<std::string> FirstTwo(const TDeviceList& devices) {
    std::vector<std::string> keys;
    for (const TDeviceInfo& device : devices) {
        const std::string key = SanitizeKeyName(device.ComputerName);
        if (keys.size() < 2 &&
            std::none_of(keys.begin(), keys.end(), [&](const std::string& k) { return SameComputerName(k, key); })) {
            keys.push_back(key);
        }
    }
    return keys;
}

} // namespace

TComputerTraffic::TLastSent EndOfSent(const TSentBundle& record) {
    if (!record.Gone) {
        return TComputerTraffic::TLastSent::lsNone;
    }
    return record.Expired ? TComputerTraffic::TLastSent::lsExpired : TComputerTraffic::TLastSent::lsDelivered;
}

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
    if (!ReadRegisteredDevices(config, devices, errorText) || !PeerKeyNameIn(devices, peer, errorText)) {
        return false;
    }
    const std::string thisKey = ThisComputerKeyName();
    std::vector<TInboxLane> mine;
    if (!ListInbox(config, thisKey, mine, errorText)) {
        return false;
    }
    const std::vector<TSentBundle> ended = LastEndedSends();
    for (const TTargetComputer& computer : OtherComputers(devices)) {
        TComputerTraffic entry;
        entry.Computer = computer;
        const bool isPeer = SameComputerName(computer.KeyName, peer);
        std::vector<std::string> to;
        std::vector<std::string> from;
        if (isPeer) {
            to.push_back(thisKey);
            from.push_back(computer.KeyName);
        }
        std::vector<TInboxLane> theirs;
        if (!ListInbox(config, computer.KeyName, theirs, errorText)) {
            return false;
        }
        for (const TInboxLane& lane : theirs) {
            if (IsThisComputerKeyName(lane.SenderKeyName)) {
                to.push_back(lane.Lane);
            }
        }
        for (const TInboxLane& lane : mine) {
            if (SameComputerName(lane.SenderKeyName, computer.KeyName)) {
                from.push_back(lane.Lane);
            }
        }
        if (!ReadLanes(config, to, entry.ToIt, errorText) || !ReadLanes(config, from, entry.FromIt, errorText)) {
            return false;
        }
        for (const TSentBundle& last : ended) {
            if (SameComputerName(last.TargetKeyName, computer.KeyName)) {
                entry.LastSent = EndOfSent(last);
            }
        }
        traffic.push_back(std::move(entry));
    }
    return true;
}

bool ReadWhatWaits(const TStorageConfig& config, std::vector<TComputerTraffic>& traffic, std::string& errorText) {
    if (!ReadTraffic(config, traffic, errorText)) {
        return false;
    }
    if (traffic.empty()) {
        TWaitingBundle own;
        if (!ReadWaitingBundle(config, ThisComputerKeyName(), own, errorText)) {
            return false;
        }
        if (own.Waiting) {
            traffic.emplace_back().ToIt.push_back(std::move(own));
        }
    }
    return true;
}

namespace {

// Withdraws what waits for a computer that left the registry: every bundle
// of its inbox, its doorbell, and, when the registry's first two changed with
// it, the bundle under the key name of the one that stays.
bool WithdrawFor(const TStorageConfig& config, const TDeviceList& before, const std::string& computerName,
                 int& withdrawn, std::string& errorText) {
    TDeviceList after;
    if (!ReadRegisteredDevices(config, after, errorText)) {
        return false;
    }
    const std::string key = SanitizeKeyName(computerName);
    std::vector<TInboxLane> lanes;
    if (!ListInbox(config, key, lanes, errorText)) {
        return false;
    }
    for (const TInboxLane& lane : lanes) {
        withdrawn += WithdrawBundle(config, lane.Lane) ? 1 : 0;
    }
    // Nobody rings for it any more.
    std::string ignored;
    (void)StorageDeleteObjectForGood(config, DoorbellKey(key), ignored);
    const std::vector<std::string> pairBefore = FirstTwo(before);
    const std::vector<std::string> pairAfter = FirstTwo(after);
    if (pairBefore != pairAfter && pairBefore.size() == 2) {
        for (const std::string& stays : pairBefore) {
            if (!SameComputerName(stays, key)) {
                withdrawn += WithdrawBundle(config, stays) ? 1 : 0;
            }
        }
    }
    return true;
}

} // namespace

bool RemoveComputer(const TStorageConfig& config, const std::string& computerName, int& removed, int& withdrawn,
                    std::string& errorText) {
    withdrawn = 0;
    TDeviceList before;
    if (!ReadRegisteredDevices(config, before, errorText) ||
        !RemoveRegisteredDevice(config, computerName, removed, errorText)) {
        return false;
    }
    return removed == 0 || WithdrawFor(config, before, computerName, withdrawn, errorText);
}

bool JoinRegistry(const TStorageConfig& config, std::string& message,
                  const TChooseDeviceToRemove& chooseDeviceToRemove) {
    TDeviceList before;
    std::optional<std::string> givenUp;
    const TChooseDeviceToRemove choose = [&](const TDeviceList& devices) {
        const int chosen = chooseDeviceToRemove ? chooseDeviceToRemove(devices) : -1;
        if (chosen >= 0 && static_cast<size_t>(chosen) < devices.size()) {
            before = devices;
            givenUp = devices[static_cast<size_t>(chosen)].ComputerName;
        }
        return chosen;
    };
    if (!RegisterThisComputer(config, message, chooseDeviceToRemove ? choose : TChooseDeviceToRemove())) {
        return false;
    }
    int withdrawn = 0;
    std::string ignored; // what could not be withdrawn leaves at its expiry
    if (givenUp) {
        (void)WithdrawFor(config, before, *givenUp, withdrawn, ignored);
    }
    return true;
}

} // namespace kestrow
