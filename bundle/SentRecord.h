#pragma once

#include "common/UtcTime.h"

#include <optional>
#include <string>

namespace kestrow {

// What a computer remembers of the last bundle it committed to the bucket,
// so that it can tell where that bundle stands and write its manifest again
// when a receiver's clean-up took it without fetching the bundle. Kept in the
// private state folder, one record per key name; only the holder of the
// send lock writes it.
struct TSentBundle {
    std::string KeyName;
    std::string ObjectKey;
    std::string Manifest; // the text committed
    TUtcTime UploadedAt{};
    // By the server's clock: when a look first found the manifest gone while
    // its archive stayed, and when one first found the manifest there while
    // its archive was gone.
    std::optional<TUtcTime> ManifestGoneSince;
    std::optional<TUtcTime> ArchiveGoneSince;
    bool Gone = false; // both objects gone: fetched, or removed at expiry
};

// The record of the key name, or nothing (none, or unreadable).
std::optional<TSentBundle> LoadSentBundle(const std::string& keyName);

// Writes the record durably. Errors are ignored: the record only helps.
void SaveSentBundle(const TSentBundle& bundle);

} // namespace kestrow
