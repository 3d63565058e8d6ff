#pragma once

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
// True for an archive key of the place (a key name or a lane), and, for a key
// name, for an archive of one of that computer's own lanes: the sender moves
// the oldest bundle of its queue under its key name once the place is free
// there, for a program that reads nothing but key names.
bool IsArchiveOfPlace(const std::string& place, const std::string& key);
// The computer a lane's bundles come from: the sender of an inbox lane, or
// the key name itself.
std::string SenderOfLane(const std::string& lane);

// The lanes whose manifests stand in the target's inbox, oldest first for
// each sender (senders in the order of their key names). False with the
// storage client's text.
[[nodiscard]] bool ListInbox(const TStorageConfig& config, const std::string& targetKeyName,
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

// What a poller remembers of its inbox between polls. Owned by one poller.
struct TInboxWatch {
    std::string BucketKey;    // the bucket and computer it was kept for
    std::string DoorbellETag; // as last read; empty for none
    bool FoundLanes = false;  // the last listing found bundles
    std::chrono::steady_clock::time_point NextListing{};
};

// The lanes of this computer's inbox, listed only when the watch says the
// inbox may have changed (always without a watch). False with the storage
// client's text.
[[nodiscard]] bool LookIntoInbox(const TStorageConfig& config, const std::string& targetKeyName, TInboxWatch* watch,
                                 std::vector<TInboxLane>& lanes, std::string& errorText);

// Every lane of the sender in any inbox that holds an object or an
// unfinished upload: its manifest, its archive, or both. False with the
// storage client's text.
[[nodiscard]] bool ListOwnLanes(const TStorageConfig& config, const std::string& senderKeyName,
                                std::vector<TInboxLane>& lanes, std::string& errorText);

} // namespace kestrow
