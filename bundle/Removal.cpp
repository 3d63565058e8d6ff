#include "bundle/Removal.h"

#include "bundle/BundleAddress.h"
#include "bundle/BundleObjects.h"
#include "bundle/Manifest.h"
#include "bundle/SentRecord.h"

#include <algorithm>

namespace kestrow {

namespace {

// The places where bundles for the computer wait: the lanes of its inbox,
// and the key name of its peer among the first two of `devices` when the
// bundle there names it, or names nobody and `unaddressedToo`. With
// `unaddressedToo`, also that peer's unaddressed lanes.
bool PlacesFor(const TStorageConfig& config, const TDeviceList& devices, const std::string& keyName,
               bool unaddressedToo, std::vector<std::string>& places, std::string& errorText) {
    places.clear();
    std::vector<TInboxLane> lanes;
    if (!ListInbox(config, keyName, lanes, errorText)) {
        return false;
    }
    for (const TInboxLane& lane : lanes) {
        places.push_back(lane.Lane);
    }
    const std::vector<std::string> firstTwo = FirstTwoKeyNames(devices);
    if (firstTwo.size() < 2 || std::none_of(firstTwo.begin(), firstTwo.end(),
                                            [&](const std::string& k) { return SameComputerName(k, keyName); })) {
        return true;
    }
    const std::string peer = SameComputerName(firstTwo[0], keyName) ? firstTwo[1] : firstTwo[0];
    const TManifestRead standing = ReadBundleManifest(config, peer);
    if (standing.Outcome == TTextReadOutcome::trFailed) {
        errorText = standing.ErrorText;
        return false;
    }
    if (standing.Outcome == TTextReadOutcome::trRead && standing.Opened.Readable()) {
        const std::optional<std::string> key = ReadManifest(standing.Opened.Json).ObjectKey;
        const std::optional<TBundleAddress> address = key ? AddressOfBundle(peer, *key) : std::nullopt;
        if (address &&
            (SameComputerName(address->TargetKeyName, keyName) || (unaddressedToo && address->TargetKeyName.empty()))) {
            places.push_back(peer);
        }
    }
    if (unaddressedToo) {
        if (!ListUnaddressedLanes(config, peer, lanes, errorText)) {
            return false;
        }
        for (const TInboxLane& lane : lanes) {
            places.push_back(lane.Lane);
        }
    }
    return true;
}

// Whether the registry's first two change when the computer leaves it.
bool FirstTwoChange(const TDeviceList& devices, const std::string& computerName) {
    TDeviceList after;
    for (const TDeviceInfo& device : devices) {
        if (!SameComputerName(device.ComputerName, computerName)) {
            after.push_back(device);
        }
    }
    return FirstTwoKeyNames(devices) != FirstTwoKeyNames(after) && FirstTwoKeyNames(devices).size() == 2;
}

// Withdraws what waits for a computer that left the registry, and leaves the
// note of its removal in its doorbell.
bool WithdrawFor(const TStorageConfig& config, const TDeviceList& before, const std::string& computerName,
                 TWithdrawnBundles& withdrawn, std::string& errorText) {
    const std::string key = SanitizeKeyName(computerName);
    std::vector<std::string> places;
    if (!PlacesFor(config, before, key, FirstTwoChange(before, computerName), places, errorText)) {
        return false;
    }
    for (const std::string& place : places) {
        WithdrawInto(config, place, withdrawn);
    }
    TRemovalNote note;
    note.RemovedBy = ThisComputerName();
    note.RemovedAt = UtcNow();
    note.Withdrawn = withdrawn.Names;
    std::string ignored; // the note is words only: what was withdrawn is gone all the same
    (void)LeaveRemovalNote(config, key, note, ignored);
    return true;
}

} // namespace

bool ReadWaitingFor(const TStorageConfig& config, const std::string& computerName,
                    std::vector<TWaitingForComputer>& waiting, std::string& errorText) {
    waiting.clear();
    TDeviceList devices;
    std::vector<std::string> places;
    if (!ReadRegisteredDevices(config, devices, errorText) ||
        !PlacesFor(config, devices, SanitizeKeyName(computerName), FirstTwoChange(devices, computerName), places,
                   errorText)) {
        return false;
    }
    for (const std::string& place : places) {
        const TManifestRead manifest = ReadBundleManifest(config, place);
        if (manifest.Outcome == TTextReadOutcome::trFailed) {
            errorText = manifest.ErrorText;
            return false;
        }
        if (manifest.Outcome == TTextReadOutcome::trMissing) {
            continue;
        }
        TWaitingForComputer bundle;
        bundle.SenderKeyName = SenderOfLane(place);
        AddFileNamesOf(manifest, bundle.Names);
        waiting.push_back(std::move(bundle));
    }
    return true;
}

bool RemoveComputer(const TStorageConfig& config, const std::string& computerName, int& removed,
                    TWithdrawnBundles& withdrawn, std::string& errorText) {
    withdrawn = TWithdrawnBundles();
    removed = 0;
    TDeviceList before;
    if (!ReadRegisteredDevices(config, before, errorText)) {
        return false;
    }
    if (std::none_of(before.begin(), before.end(),
                     [&](const TDeviceInfo& d) { return SameComputerName(d.ComputerName, computerName); })) {
        return true;
    }
    // The note stands before anything goes: a sender that finds its bundle
    // gone and its computer out of the registry reads it, and tells the
    // bundle withdrawn, never delivered.
    const std::string key = SanitizeKeyName(computerName);
    TRemovalNote note;
    note.RemovedBy = ThisComputerName();
    note.RemovedAt = UtcNow();
    if (!LeaveRemovalNote(config, key, note, errorText) ||
        !RemoveRegisteredDevice(config, computerName, removed, errorText)) {
        return false;
    }
    return removed == 0 || WithdrawFor(config, before, computerName, withdrawn, errorText);
}

bool JoinRegistry(const TStorageConfig& config, std::string& message, const TChooseDeviceToRemove& chooseDeviceToRemove,
                  std::optional<TRemovalNote>* wasRemoved, TDeviceList* registry) {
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
    // A computer that another removed finds the note in its doorbell, and
    // is told; its doorbell then goes, and is rung anew for it.
    std::optional<TRemovalNote> removal;
    TDeviceList now;
    std::string ignored;
    const bool readable = ReadRegisteredDevices(config, now, ignored);
    // Listed as it is: the read is the registry, and nothing is written.
    if (readable && IsThisComputerListedAsItIs(now)) {
        message.clear();
        NoteRegistration(config, now);
        if (registry) {
            *registry = std::move(now);
        }
        return true;
    }
    if (readable && !IsThisComputerListed(now) && FindRemovalNote(config, ThisComputerKeyName(), removal, ignored) &&
        removal && wasRemoved) {
        *wasRemoved = removal;
    }
    if (!RegisterThisComputer(config, message, chooseDeviceToRemove ? choose : TChooseDeviceToRemove())) {
        return false;
    }
    TDeviceList after;
    if (ReadRegisteredDevices(config, after, ignored)) {
        NoteRegistration(config, after);
    }
    if (registry) {
        *registry = std::move(after);
    }
    if (removal) {
        RemoveDoorbell(config, ThisComputerKeyName());
    }
    TWithdrawnBundles withdrawn;
    if (givenUp) {
        (void)WithdrawFor(config, before, *givenUp, withdrawn, ignored); // what stays leaves at its expiry
    }
    return true;
}

} // namespace kestrow
