#pragma once

#include "common/HttpTransport.h"
#include "common/UtcTime.h"
#include "storage/PresignedUrl.h"
#include "storage/StorageConfig.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrow {

// A file shared by a link: an object under share/ that any browser may
// download with its presigned URL until the link expires, and that the
// sweeps of every computer delete once it has. A shared file is never
// sealed: the link gives its bytes to whoever has it.

// The largest file shared: what one upload request may carry.
inline constexpr uint64_t MaxShareSize = 5ull << 30;

struct TShare {
    std::string Id;   // 32 hex digits: what stops it
    std::string Name; // what the browser saves it as
    std::string Key;
    uint64_t Size = 0;
    TUtcTime ExpiresAt{};
    std::string Url; // a share just made: its link
};

struct TShareRequest {
    // One file goes as it is; a folder, or several paths, as one zip.
    std::vector<std::string> Paths;
    std::chrono::seconds Lifetime = std::chrono::hours(24);
    // The link's date; it lives from here for Lifetime (which the upload's
    // time takes from). Nothing: this computer's clock at the start.
    std::optional<TUtcTime> SignedAt;
    THttpObserver* Observer = nullptr; // the upload's bytes; may cancel
};

// Uploads what the paths name under a new key and makes its link. False with
// the error text (the file system's words for a path that cannot be read).
[[nodiscard]] bool ShareFiles(const TStorageConfig& config, const TShareRequest& request, TShare& share,
                              std::string& errorText);

// A link to the share, good from signedAt until the share expires; empty text
// once it has.
std::string ShareLink(const TStorageConfig& config, const TShare& share, TUtcTime signedAt);

// The host a link names (the bucket's host, which some providers make from
// the account's id): what the user is told before sharing.
std::string ShareLinkHost(const std::string& url);

// The shares in the bucket, the soonest to expire first, and the server's
// clock. A share's expiry is read from its metadata; one without (a share
// whose object was changed by hand) counts as expiring seven days after it
// was written, the longest any link of it could live.
[[nodiscard]] bool ListShares(const TStorageConfig& config, std::vector<TShare>& shares, TUtcTime& serverNow,
                              std::string& errorText);

// Deletes the share's object: its link fails from then on. False with the
// error text, also for an id that names no share.
[[nodiscard]] bool StopSharing(const TStorageConfig& config, const std::string& id, std::string& errorText);

// Deletes every share whose link has expired by the server's clock, and
// nothing else. False with the error text when the bucket could not be read;
// removed counts what went.
[[nodiscard]] bool SweepExpiredShares(const TStorageConfig& config, int& removed, std::string& errorText);

// Whether the provider's links can be followed: a small probe object shared
// for a few minutes, HEAD on its presigned URL, and the probe deleted.
TPresignedCheck CheckSharedLinks(const TStorageConfig& config);

} // namespace kestrow
