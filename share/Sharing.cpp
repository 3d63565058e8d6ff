#include "share/Sharing.h"

#include "common/FileBytes.h"
#include "common/Guid.h"
#include "common/ScopeGuard.h"
#include "common/TempFolder.h"
#include "share/ShareArchive.h"
#include "share/ShareObjects.h"
#include "storage/AwsSigV4.h"
#include "storage/BucketListing.h"
#include "storage/BucketVersions.h"
#include "storage/StorageClient.h"

#include <algorithm>
#include <exception>
#include <system_error>

namespace kestrow {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// The longest a link can live, so the longest an object without its expiry
// can be of use.
constexpr auto LongestLife = MaxPresignedLifetime;

bool Upload(const TStorageConfig& config, const fs::path& file, const std::string& name, TUtcTime signedAt,
            seconds lifetime, THttpObserver* observer, TShare& share, std::string& errorText) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(file, ec);
    if (ec) {
        errorText = file.string() + ": " + ec.message();
        return false;
    }
    if (size > MaxShareSize) {
        errorText = "Too large to share: " + name;
        return false;
    }
    share = TShare();
    share.Id = NewShareId();
    share.Name = ShareFileName(name);
    share.Key = ShareKey(share.Id, share.Name);
    share.Size = size;
    share.ExpiresAt = floor<seconds>(signedAt) + std::clamp(lifetime, seconds(1), LongestLife);
    TObjectRequest request;
    request.Key = share.Key;
    request.LocalFile = file;
    request.Observer = observer;
    request.Metadata = {{ShareExpiryMetadata, ShareExpiryText(share.ExpiresAt)}};
    if (!StoragePutFile(config, request, errorText)) {
        return false;
    }
    share.Url = ShareLink(config, share, signedAt);
    return true;
}

} // namespace

bool ShareFiles(const TStorageConfig& config, const TShareRequest& request, TShare& share, std::string& errorText) {
    errorText.clear();
    const TUtcTime signedAt = request.SignedAt.value_or(UtcNow());
    TSharePayload payload;
    try {
        payload = PrepareSharePayload(request.Paths);
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
    TScopeGuard removeZip([&] {
        if (payload.Temporary) {
            std::error_code ignored;
            fs::remove(payload.File, ignored);
        }
    });
    return Upload(config, payload.File, payload.Name, signedAt, request.Lifetime, request.Observer, share, errorText);
}

std::string ShareLink(const TStorageConfig& config, const TShare& share, TUtcTime signedAt) {
    signedAt = floor<seconds>(signedAt);
    if (share.ExpiresAt <= signedAt) {
        return std::string();
    }
    TPresignRequest presign;
    presign.Key = share.Key;
    presign.Query = {{"response-content-disposition", ShareDisposition(share.Name)}};
    presign.SignedAt = signedAt;
    presign.Lifetime = std::min<seconds>(duration_cast<seconds>(share.ExpiresAt - signedAt), LongestLife);
    return PresignedUrl(config, presign);
}

std::string ShareLinkHost(const std::string& url) {
    const size_t start = url.find("://");
    if (start == std::string::npos) {
        return std::string();
    }
    const size_t end = url.find_first_of("/?", start + 3);
    return url.substr(start + 3, end == std::string::npos ? std::string::npos : end - start - 3);
}

bool ListShares(const TStorageConfig& config, std::vector<TShare>& shares, TUtcTime& serverNow,
                std::string& errorText) {
    shares.clear();
    std::vector<TListedObject> objects;
    if (!StorageListObjectsUnder(config, SharePrefix, objects, serverNow, errorText)) {
        return false;
    }
    for (const TListedObject& object : objects) {
        TShare share;
        if (!ParseShareKey(object.Key, share.Id, share.Name)) {
            continue; // not one of ours: left as it is
        }
        share.Key = object.Key;
        share.Size = object.Size;
        share.ExpiresAt = floor<seconds>(object.LastModified) + LongestLife;
        TObjectStamp stamp;
        if (!StorageHeadObject(config, object.Key, stamp, errorText)) {
            return false;
        }
        if (!stamp.Exists) {
            continue; // stopped meanwhile
        }
        const auto kept = stamp.Metadata.find(ShareExpiryMetadata);
        if (kept != stamp.Metadata.end()) {
            if (const auto expiresAt = ParseShareExpiry(kept->second)) {
                share.ExpiresAt = std::min(*expiresAt, share.ExpiresAt);
            }
        }
        shares.push_back(share);
    }
    std::stable_sort(shares.begin(), shares.end(),
                     [](const TShare& a, const TShare& b) { return a.ExpiresAt < b.ExpiresAt; });
    return true;
}

bool StopSharing(const TStorageConfig& config, const std::string& id, std::string& errorText) {
    errorText.clear();
    if (!IsShareId(id)) {
        errorText = "Not a share's id: " + id;
        return false;
    }
    std::vector<TListedObject> objects;
    TUtcTime serverNow{};
    if (!StorageListObjectsUnder(config, SharePrefix + id + "/", objects, serverNow, errorText)) {
        return false;
    }
    if (objects.empty()) {
        errorText = "No share has the id " + id;
        return false;
    }
    for (const TListedObject& object : objects) {
        if (!StorageDeleteObjectForGood(config, object.Key, errorText, true)) {
            return false;
        }
    }
    return true;
}

bool SweepExpiredShares(const TStorageConfig& config, int& removed, std::string& errorText) {
    removed = 0;
    std::vector<TShare> shares;
    TUtcTime serverNow{};
    if (!ListShares(config, shares, serverNow, errorText)) {
        return false;
    }
    for (const TShare& share : shares) {
        if (share.ExpiresAt > serverNow) {
            break; // sorted: the rest expire later
        }
        if (!StorageDeleteObjectForGood(config, share.Key, errorText, true)) {
            return false;
        }
        ++removed;
    }
    return true;
}

TPresignedCheck CheckSharedLinks(const TStorageConfig& config) {
    TPresignedCheck check;
    fs::path probe;
    try {
        probe = UserTempFolder() / (NewGuidText() + ".txt");
    } catch (const std::exception& e) {
        check.Words = e.what();
        return check;
    }
    TScopeGuard removeProbe([&] {
        std::error_code ignored;
        fs::remove(probe, ignored);
    });
    if (const int error = WriteFileDurably(probe, "Kestrow checks that this provider's links work.\n", 0600)) {
        check.Words = std::error_code(error, std::generic_category()).message();
        return check;
    }
    TShare share;
    // Shared for a few minutes: a probe that could not be deleted goes at a sweep.
    if (!Upload(config, probe, "kestrow-link-check.txt", UtcNow(), minutes(10), nullptr, share, check.Words)) {
        return check;
    }
    check = CheckPresignedHead(config, share.Key);
    std::string ignored;
    (void)StorageDeleteObjectForGood(config, share.Key, ignored, true);
    return check;
}

} // namespace kestrow
