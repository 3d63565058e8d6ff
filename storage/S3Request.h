#pragma once

#include "common/HttpTransport.h"
#include "storage/StorageConfig.h"

#include <string>
#include <utility>
#include <vector>

namespace kestrow {

// Where the requests for a settings record go.
struct TS3Address {
    std::string Scheme;     // "https" unless the endpoint was typed with http://
    std::string Host;       // the Host header: bucket, dot, endpoint host; or the endpoint host alone
    bool PathStyle = false; // the bucket is the path's first segment
};

// Virtual-hosted addressing (<bucket>.<endpoint>), except for an endpoint whose
// host is an IPv4 or IPv6 literal: no host name can be made from an address,
// so the bucket goes into the path there (/<bucket>/<key>).
TS3Address S3AddressOf(const TStorageConfig& config);

// The bucket's address as the requests use it, for people to read:
// "https://bucket.s3.example.com/" or "http://192.168.1.20:9000/bucket/".
std::string S3BucketUrl(const TStorageConfig& config);

// True when the request for this settings record goes over plain HTTP, where
// the payload must be hashed (the endpoint was typed with "http://").
bool StorageUsesPlainHttp(const TStorageConfig& config);

// One signed request to the bucket. An empty key means the bucket itself.
struct TS3Call {
    std::string Method;
    std::string Key;
    std::vector<std::pair<std::string, std::string>> Query;
    std::vector<std::pair<std::string, std::string>> ExtraHeaders; // signed too; names in lower case
    std::string PayloadHash;                                       // empty: the empty body's hash
};

// Signs the call and performs it with the body, observer and limits already
// set in http; fills its method, URL and headers. Returns what HttpPerform does.
[[nodiscard]] bool PerformS3(const TStorageConfig& config, const TS3Call& call, THttpRequest& http,
                             THttpResponse& response, std::string& error);

// "HTTP <code>: <reason>"
std::string S3StatusError(long status, const std::string& reason);

} // namespace kestrow
