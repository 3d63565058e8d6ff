#pragma once

#include "common/UtcTime.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrow {

// What a computer remembers of the last bundle it committed to the bucket,
// so that it can tell where that bundle stands and write its manifest again
// when a receiver's clean-up took it without fetching the bundle. Kept in the
// private state folder, one record per key name; only the holder of the
// send lock writes it. A send writes it, pending, before its commit: from
// then on no bundle older than the one being committed is ever written again.
struct TSentBundle {
    std::string KeyName;
    std::string ObjectKey;
    std::string Manifest; // the text committed
    TUtcTime UploadedAt{};
    // Written before the commit, whose outcome is not known yet: such a
    // bundle is never written again by the tending (its send was not
    // reported sent), and its archive goes with the other leftovers.
    bool Pending = false;
    // By the server's clock: when its manifest was first seen stored (its
    // Last-Modified), which a manifest written again does not move.
    std::optional<TUtcTime> StoredAt;
    // By the server's clock: when a look first found the manifest gone while
    // its archive stayed, and when one first found the manifest there while
    // its archive was gone.
    std::optional<TUtcTime> ManifestGoneSince;
    std::optional<TUtcTime> ArchiveGoneSince;
    bool Gone = false;         // both objects gone: fetched, or removed at expiry
    bool Expired = false;      // gone at its expiry, not fetched
    std::string TargetKeyName; // the computer it was for, when known
    // Gone because the computer it was for was removed from the registry:
    // withdrawn, not fetched; by whom (a computer's name), when known.
    bool Withdrawn = false;
    std::string WithdrawnBy;
    // A replacing send: the bundles of this computer queued for the same
    // computer before it are still to be withdrawn (a withdrawal that failed,
    // or a send killed after its commit). The next look tries again.
    bool WithdrawOlder = false;
    // Its archive holds directory entries, which a program of the earlier
    // rules refuses: it is never moved under the key name.
    bool FolderEntries = false;
};

// The record of the key name, or nothing (none, or unreadable).
std::optional<TSentBundle> LoadSentBundle(const std::string& keyName);

// Writes the record durably. Returns 0, or the errno of the write that failed.
int SaveSentBundle(const TSentBundle& bundle);

// The records of this computer's bundles addressed to other computers'
// inboxes (one per lane), in the order of their lanes. Of the bundles that
// have gone, only the newest for each computer keeps its record; the others'
// records are removed here, so that their number stays bounded.
std::vector<TSentBundle> LoadLaneSentBundles();
// Where the record of the key name (or lane) is kept.
std::filesystem::path SentRecordPath(const std::string& keyName);

// Removes the record of the key name; false when it stays.
bool RemoveSentBundle(const std::string& keyName);

} // namespace kestrow
