#pragma once

#include "common/UtcTime.h"
#include "storage/StorageConfig.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace kestrow {

// A link to one object that any HTTP client may follow without the keys,
// until it expires: the request signed in its query (AwsSigV4's PresignV4).
struct TPresignRequest {
    std::string Method = "GET";
    std::string Key;
    // Parameters signed with it, e.g. response-content-disposition.
    std::vector<std::pair<std::string, std::string>> Query;
    // Headers signed besides the host (content-length, content-type): a
    // request that sends other values is refused.
    std::vector<std::pair<std::string, std::string>> Headers;
    TUtcTime SignedAt{};             // the link is good from here...
    std::chrono::seconds Lifetime{}; // ...for this long, at most MaxPresignedLifetime
};

// The URL at the address requests use for these settings (AddressForRequests).
// It carries the access key's id and a signature, never the secret.
std::string PresignedUrl(const TStorageConfig& config, const TPresignRequest& request);

// What a HEAD on a presigned URL of an existing object got: whether a browser
// can follow the provider's presigned links.
struct TPresignedCheck {
    bool Works = false;
    long Status = 0;   // of the answer; 0 when none came
    std::string Words; // the failure in the user's words, empty when it works
};

// HEADs a presigned URL of the object, which must exist: a 200 says links work.
TPresignedCheck CheckPresignedHead(const TStorageConfig& config, const std::string& key);

} // namespace kestrow
