#pragma once

#include "bundle/Inbox.h"
#include "pairing/DevicePairing.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kestrow {

// Who a bundle is for, and which of its sender's sends it is. Every bundle
// says so in the keys of its objects, never by a place in the registry: a
// lane of an inbox by its inbox and order ("inbox/<TARGET>/<SENDER>.<order>"),
// a bundle under its sender's key name by its archive key
// ("<SENDER>_upload-<order>-<TARGET>.zip"). So a computer that joins, leaves
// or is renamed while a bundle waits never takes one that was not sent to it.
struct TBundleAddress {
    std::string SenderKeyName;
    // The computer it was sent to. Empty for a bundle sent while its sender
    // was alone in the registry (a lane of its own inbox, or an archive key
    // without a target): it is for the first computer to join, the sender's
    // peer among the registry's first two. Bundles of an earlier version or
    // of another program name nobody either, and go where they always went.
    std::string TargetKeyName;
    // The sender's send sequence, which grows with each send: bundles of one
    // sender are placed in its order. None for a bundle of an earlier version
    // or of another program.
    std::optional<uint64_t> Sequence;
    bool operator==(const TBundleAddress&) const = default;
};

// The address of the bundle whose manifest stands at `place` (a key name or a
// lane) and names `archiveKey`. Nothing when a manifest there may not name
// that key: an archive of the place itself, or, under a key name, one of a
// lane of the same sender (a queued bundle moved there for a program that
// reads key names alone).
std::optional<TBundleAddress> AddressOfBundle(const std::string& place, const std::string& archiveKey);

// The address of a lane, from its name alone.
TBundleAddress AddressOfLane(const TInboxLane& lane);

// The computer a bundle of that address is for, by the registry as read: the
// one it names, or, naming none, its sender's peer among the registry's first
// two (empty when there is none yet).
std::string ReceiverOf(const TBundleAddress& address, const TDeviceList& devices);

// Whether the key name is this computer's: its own, or one it had before a
// rename that no other computer of the registry took since (FormerNames).
bool IsThisComputerNowOrBefore(const std::string& keyName, const TDeviceList& devices);

// Whether this computer is the one to place a bundle of that address, by the
// registry as read: it is the computer the bundle names (under this
// computer's name, or a former one), or, for one that names none, its sender
// is this computer's peer (PeerKeyNameIn).
bool IsForThisComputer(const TBundleAddress& address, const TDeviceList& devices);

// The key names of the registry's first two computers (by key name, once each).
std::vector<std::string> FirstTwoKeyNames(const TDeviceList& devices);

} // namespace kestrow
