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
// sweeps of every computer delete once it has. A plain share gives its bytes
// to whoever has the link, and to the provider. A sealed share is the file
// sealed here in chunks a browser opens (pages/ChunkStream) under a fresh key
// that only the link's fragment carries: share/<id>/sealed, and beside it the
// page that opens it, share/<id>/index.html, which the link renders.

// The largest file shared: what one upload request may carry.
inline constexpr uint64_t MaxShareSize = 5ull << 30;

struct TShare {
    std::string Id;   // 32 hex digits: what stops it
    std::string Name; // what the browser saves it as
    std::string Key;
    uint64_t Size = 0;
    TUtcTime ExpiresAt{};
    std::string Url; // a share just made: its link (a sealed one's with its key)
    bool Sealed = false;
};

struct TShareRequest {
    // One file goes as it is; a folder, or several paths, as one zip.
    std::vector<std::string> Paths;
    std::chrono::seconds Lifetime = std::chrono::hours(24);
    // The link's date; it lives from here for Lifetime (which the upload's
    // time takes from). Nothing: this computer's clock at the start.
    std::optional<TUtcTime> SignedAt;
    THttpObserver* Observer = nullptr; // the upload's bytes; may cancel
    // Sealed in chunks for a page that opens it; needs a bucket that serves
    // pages and an HTTPS endpoint (WebCrypto needs a secure context).
    bool Sealed = false;
};

// Uploads what the paths name under a new key and makes its link. False with
// the error text (the file system's words for a path that cannot be read).
[[nodiscard]] bool ShareFiles(const TStorageConfig& config, const TShareRequest& request, TShare& share,
                              std::string& errorText);

// A link to the share, good from signedAt until the share expires; empty text
// once it has, and for a sealed share, whose key is kept nowhere.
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

// Why a sealed link cannot be made for these settings, in the user's words:
// an endpoint without HTTPS (but loopback), or a bucket whose provider does
// not serve a page as a page (asked once, then kept in the bucket's record).
// Empty when it can.
std::string SealedShareProblem(const TStorageConfig& config);

// The words for a sealed link: what it protects, what the provider still sees
// and could do, that it needs HTTPS, and the most a phone's browser holds.
std::string SealedShareText();

// Whether the provider's links can be followed: a small probe object shared
// for a few minutes, HEAD on its presigned URL, and the probe deleted.
TPresignedCheck CheckSharedLinks(const TStorageConfig& config);

} // namespace kestrow
