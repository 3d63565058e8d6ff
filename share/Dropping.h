#pragma once

#include "common/Secret.h"
#include "common/UtcTime.h"
#include "storage/StorageConfig.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrow {

// A drop: a page in the bucket through which a phone, or any browser, sends
// files to this computer until the drop ends. Its link is a presigned GET of
// the page; what the page may upload (a link per object, each signed for its
// length and type) is in the ticket, whose link rides in the fragment of the
// page's address, with the key of a sealed drop. Whoever holds the link may
// upload, up to its limit, until it ends.

struct TDrop {
    std::string Id; // 32 hex digits: what stops it
    TUtcTime OpenedAt{};
    TUtcTime ExpiresAt{};
    uint64_t MaxBytes = 0;
    bool Sealed = false;      // the page seals each file with a key that only the link and this computer hold
    std::string SealingKeyId; // sealed: of the bucket key the drop's key comes from
    bool Stopped = false;     // stopped before its time: kept until then, to sweep what late uploads bring
    std::string BellETag;     // of the doorbell as last read
    std::string Url;          // a drop just opened: its link, key included
};

struct TDropRequest {
    std::chrono::seconds Lifetime = std::chrono::hours(1);
    uint64_t MaxBytes = 0;            // 0: DefaultDropMaxBytes
    std::string ComputerName;         // what the page says the files go to
    std::optional<TUtcTime> SignedAt; // the drop's start; nothing: now
};

// Opens a drop: checks that the bucket serves its page (asking it once, then
// from the bucket's record), writes the doorbell, the ticket and the page,
// and keeps the drop's record in the state folder. False with the words.
[[nodiscard]] bool OpenDrop(const TStorageConfig& config, const TDropRequest& request, TDrop& drop,
                            std::string& errorText);

// The link of one of this computer's drops, as it was given when it opened:
// its links are signed from the drop's start, and a sealed drop's key comes
// from the bucket key again.
std::string DropLink(const TStorageConfig& config, const TDrop& drop);

// Ends a drop now: everything under its prefix goes, and its page refuses
// any more files. A drop of this computer keeps its record until its time,
// when what its links still let through is swept. False with the words.
[[nodiscard]] bool StopDrop(const TStorageConfig& config, const std::string& id, std::string& errorText);

// This computer's drops as its records keep them (stopped ones too), the
// soonest to end first.
std::vector<TDrop> LoadDrops();
// Whether this computer has a drop to look after: a look at its records alone.
bool HasDrops();
void KeepDrop(const TDrop& drop);
void ForgetDrop(const std::string& id);

// Deletes every object under the drop's prefix, in every version, and its
// unfinished uploads. False with the words; a later sweep goes on.
[[nodiscard]] bool RemoveDropObjects(const TStorageConfig& config, const std::string& id, std::string& errorText);

// Removes the drops of the bucket, this computer's or another's, whose time
// ended an hour ago by the server's clock (the ticket keeps it), and the
// objects of a drop without a ticket once a day old: what a computer that was
// off, or a page's late upload, left. Counts the drops removed.
[[nodiscard]] bool SweepExpiredDrops(const TStorageConfig& config, int& removed, std::string& errorText);

// The key a sealed drop's page seals its files under (their own keys come
// from it): derived from the bucket key and the drop's id, so that it is
// kept nowhere; the link's fragment carries it.
TSecret DropSealingKey(const TStorageConfig& config, const std::string& id);

// The words beside the link and its QR code: who may upload, how much, until when.
std::string DropSafetyText(const TDrop& drop, const std::string& untilText);
// What a sealed drop still shows to the provider, and what a provider that
// serves the page could do.
std::string DropSealedText();

} // namespace kestrow
