#pragma once

#include "common/UtcTime.h"
#include "zip/PackList.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrow {

// What a send keeps from before its archive's first byte goes up until its
// commit is recorded (the sent record, pending): a send killed, cut off by
// the network or stopped by a shutdown leaves it behind. The next start then
// knows that this computer left something in the bucket and looks for it,
// and a send of the same files takes the upload up from the parts the server
// holds instead of starting again. Kept in the private state folder; only the
// holder of the send lock writes it. One send of a computer runs at a time,
// so there is one record.
struct TUnfinishedSend {
    std::string Lane;       // the key name or inbox lane the bundle was going to
    std::string ArchiveKey; // the archive's key there
    std::string UploadId;   // its multipart upload, once made; empty before (or for a single PUT)
    uint64_t PartSize = 0;
    std::string TargetKeyName; // the computer it was for (empty: none registered yet)
    uint64_t Sequence = 0;     // the send's sequence (in its keys)
    std::string AskedTarget;   // whom it was asked for (empty: the peer, as a send without a target)
    bool Replace = false;
    bool FolderEntries = false; // its archive holds directory entries
    // The files as packed (SendFingerprint); empty for a send that cannot be
    // taken up: a sealed one draws fresh random values at each sealing.
    std::string Fingerprint;
    TUtcTime StartedAt{}; // by this computer's clock
};

// How long an upload that a record names is kept for a send of the same
// files to take up, by the server's clock: a day, for a laptop shut in the
// evening or a line that came back in the morning. Past it, the sweep
// aborts it like any other.
inline constexpr std::chrono::hours ResumableFor{24};

// The record, or nothing (none, or unreadable).
std::optional<TUnfinishedSend> LoadUnfinishedSend();
// Writes the record durably. Returns 0, or the errno of the write that failed.
int SaveUnfinishedSend(const TUnfinishedSend& send);
// Removes the record; false when it stays.
bool RemoveUnfinishedSend();

// What tells a packing of these items, with or without folder entries, from
// any other: every item's names, size and modification time. A file changed
// since (its size or its time) gives another.
std::string SendFingerprint(const std::vector<TPackItem>& items, bool folderEntries);

} // namespace kestrow
