#pragma once

#include "common/UtcTime.h"
#include "storage/StorageConfig.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrow {

// Bundles addressed to one computer wait in its inbox, each in a lane of its
// own: "inbox/<TARGET>/<SENDER>.<16 hex digits>", the digits growing with
// each send of the sender. A lane stands where a key name stands for a
// computer's own bundle: its manifest is "<lane>_manifest.json" and its
// archive "<lane>_upload-<12 hex digits>.zip". A lane is written once and
// never again, so nothing in it is ever replaced. No key name holds a "/",
// so no lane is ever a computer's own place, and none is a shared link's.
struct TInboxLane {
    std::string Lane;
    std::string TargetKeyName;
    std::string SenderKeyName;
    uint64_t Order = 0;
};

// "inbox/<TARGET>/": where a receiver lists what waits for it.
std::string InboxPrefix(const std::string& targetKeyName);
// "inbox/": every inbox, where a sender finds its own lanes.
std::string AllInboxesPrefix();
std::string InboxLane(const std::string& targetKeyName, const std::string& senderKeyName, uint64_t order);
// The parts of a lane of exactly that form; nothing for anything else (a
// computer's key name among them).
std::optional<TInboxLane> ParseInboxLane(const std::string& lane);
// The lane whose archive key this is, if any.
std::optional<TInboxLane> LaneOfArchiveKey(const std::string& key);
// The computer a lane's bundles come from: the sender of an inbox lane, or
// the key name itself.
std::string SenderOfLane(const std::string& lane);

// The lanes whose manifests stand in the target's inbox, oldest first for
// each sender (senders in the order of their key names). False with the
// storage client's text.
[[nodiscard]] bool ListInbox(const TStorageConfig& config, const std::string& targetKeyName,
                             std::vector<TInboxLane>& lanes, std::string& errorText);

// A computer alone in the registry queues what it sends behind the bundle
// under its key name in lanes of its own inbox ("inbox/<SENDER>/<SENDER>.<order>"):
// they wait for the first computer to join, its peer among the registry's
// first two, which takes them in order with the one under the key name. No
// computer receives from its own inbox, so no such lane is ever taken for a
// bundle sent to it.
std::string UnaddressedLanesPrefix(const std::string& senderKeyName);
bool IsUnaddressedLane(const TInboxLane& lane);
// The sender's unaddressed lanes whose manifests stand, oldest first. False
// with the storage client's text.
[[nodiscard]] bool ListUnaddressedLanes(const TStorageConfig& config, const std::string& senderKeyName,
                                        std::vector<TInboxLane>& lanes, std::string& errorText);

// Each inbox has a doorbell, "inbox/<TARGET>/doorbell": a sender rewrites it
// (a fresh random text) once a bundle of its own stands in the inbox, so that
// its receiver's poll asks only whether the doorbell changed (a read with
// If-None-Match, which a 304 answers) and lists its inbox only when it did,
// while the last listing found something, and every 10 minutes all the same
// (a ring lost to two senders at once, or a sender that could not ring).
std::string DoorbellKey(const std::string& targetKeyName);
// The sender's ring; a failure is no failure of the send.
void RingDoorbell(const TStorageConfig& config, const std::string& targetKeyName);

// A computer removed from the registry finds, in place of its doorbell's
// ring, a note of its removal: who removed it, when, and the files of what
// waited for it and was withdrawn. The sender of such a bundle tells it
// withdrawn, not delivered; the computer itself is told at its next start or
// poll. Compact ASCII JSON: {"RemovedBy":..,"RemovedAt":..,"Withdrawn":[..]}.
struct TRemovalNote {
    std::string RemovedBy; // the computer name of the one that removed it
    TUtcTime RemovedAt{};
    std::vector<std::string> Withdrawn; // names of the files withdrawn
    bool operator==(const TRemovalNote&) const = default;
};
std::string RemovalNoteText(const TRemovalNote& note);
// The note a doorbell's text holds; nothing for a ring.
std::optional<TRemovalNote> ReadRemovalNote(const std::string& doorbellText);
// Writes the note in the removed computer's doorbell. False with the storage
// client's text.
[[nodiscard]] bool LeaveRemovalNote(const TStorageConfig& config, const std::string& targetKeyName,
                                    const TRemovalNote& note, std::string& errorText);
// The note in the computer's doorbell, if one stands there. False with the
// storage client's text when the doorbell cannot be read.
[[nodiscard]] bool FindRemovalNote(const TStorageConfig& config, const std::string& targetKeyName,
                                   std::optional<TRemovalNote>& note, std::string& errorText);
// Takes the computer's doorbell away (its note told), and any marker a
// suspended bucket's versions would keep of it.
void RemoveDoorbell(const TStorageConfig& config, const std::string& targetKeyName);

// What a receiver remembers of its inbox between polls, and between runs:
// kept in the records' folder (one receiver runs at a time, holding the
// receiver lock), so that a new process asks only whether the doorbell
// changed instead of listing the inbox. Owned by one poller.
struct TInboxWatch {
    std::string BucketKey;    // the bucket and computer it was kept for
    std::string DoorbellETag; // as last read; empty for none
    bool FoundLanes = false;  // the last listing found bundles
    TUtcTime ListedAt{};      // of the last listing, by this computer's clock
    // The doorbell as last read holds a note of this computer's removal.
    std::optional<TRemovalNote> RemovalNote;
    // The peer among the registry's first two as last found: the receive
    // reads its manifest alongside the registry, and again only when the
    // registry names another.
    std::string Peer;
    bool operator==(const TInboxWatch&) const = default;
};

// The lanes of this computer's inbox, listed only when the watch says the
// inbox may have changed (always without a watch): its doorbell rang, the
// last listing found bundles, or 10 minutes passed since. False with the
// storage client's text.
[[nodiscard]] bool LookIntoInbox(const TStorageConfig& config, const std::string& targetKeyName, TInboxWatch* watch,
                                 std::vector<TInboxLane>& lanes, std::string& errorText);

// Makes the watch the one for the settings' bucket and this computer, unless
// it is already: the one kept in the records' folder, or an empty one when
// that was kept for another bucket or computer. And its keeping.
void TakeUpInboxWatch(const TStorageConfig& config, const std::string& targetKeyName, TInboxWatch& watch);
void KeepInboxWatch(const TInboxWatch& watch);

// Every lane of the sender in any inbox that holds an object or an
// unfinished upload: its manifest, its archive, or both. False with the
// storage client's text.
[[nodiscard]] bool ListOwnLanes(const TStorageConfig& config, const std::string& senderKeyName,
                                std::vector<TInboxLane>& lanes, std::string& errorText);

} // namespace kestrow
