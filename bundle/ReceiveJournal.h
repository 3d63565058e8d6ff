#pragma once

#include "common/UtcTime.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kestrow {

// One bundle this computer placed, as the journal remembers it.
struct TReceivedBundle {
    std::string PeerKeyName;
    std::string ManifestId; // the MD5 of the manifest's text: one bundle, one id
    std::string ObjectKey;
    std::string ArchiveETag; // of the archive as it was downloaded
    TUtcTime PlacedAt{};
    bool CleanedUp = false; // its objects were removed from the bucket
};

// What the receiving computer remembers of the bundles it placed, so that a
// bundle still in the bucket after a failed clean-up is never placed again:
// it is only removed. Kept in the private state folder, written whole and
// flushed to disk at each change; only the holder of the receiver lock
// changes it. A bundle is remembered until a few days after it left the
// bucket: one whose clean-up never finished is remembered for good.
class TReceiveJournal {
public:
    // How long a bundle that left the bucket is remembered after its placing.
    static constexpr auto KeptFor = std::chrono::hours(24 * 7);

    // The journal as it stands on disk (empty when there is none, or when it
    // cannot be read), with what an earlier version's journal knows, without
    // the bundles cleaned up more than KeptFor ago.
    static TReceiveJournal Load(TUtcTime now = UtcNow());

    const TReceivedBundle* Find(const std::string& peerKeyName, const std::string& manifestId) const;
    const std::vector<TReceivedBundle>& Entries() const { return FEntries; }

    // Records the bundle as placed (or marks it cleaned up), then writes the
    // journal durably. Throws std::filesystem::filesystem_error when it cannot
    // be written: a placing that is not remembered must not count as done.
    void RecordPlaced(const TReceivedBundle& bundle);
    void RecordCleanedUp(const std::string& peerKeyName, const std::string& manifestId);

    static std::filesystem::path Path();

private:
    void Forget(TUtcTime now);
    void Save() const;
    std::vector<TReceivedBundle> FEntries;
};

} // namespace kestrow
