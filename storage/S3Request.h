#pragma once

#include "common/HttpTransport.h"
#include "common/UtcTime.h"
#include "storage/StorageConfig.h"

#include <chrono>
#include <functional>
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

// Which form of address reaches the bucket, for people to read:
// "Addressing: path-style, http://192.168.1.20:9000/bucket/ (...)".
std::string S3AddressingText(const TStorageConfig& config);

// True when the request for this settings record goes over plain HTTP, where
// the payload must be hashed (the endpoint was typed with "http://").
bool StorageUsesPlainHttp(const TStorageConfig& config);

// One signed request to the bucket. An empty key means the bucket itself.
struct TS3Call {
    std::string Method;
    std::string Key;
    std::vector<std::pair<std::string, std::string>> Query;
    std::vector<std::pair<std::string, std::string>> ExtraHeaders; // signed too; names in lower case
    // Sent but not signed: a proxy or server may drop or rewrite them (Range).
    std::vector<std::pair<std::string, std::string>> UnsignedHeaders;
    std::string PayloadHash; // empty: the empty body's hash
    // Asked before each attempt, the first included: false stops without
    // sending, and PerformS3 returns false with empty error text.
    std::function<bool()> StillWanted;
};

// How a request that met a passing fault is tried again: a 500, 502, 503,
// 504 or 429 answer, a connection cut off, a time-out. Every other answer,
// every other 4xx above all, is final. A server's Retry-After, in seconds or
// as an HTTP date, is honoured up to LongestRetryAfter.
struct TRetryPolicy {
    int Attempts = 4;                           // in all
    std::chrono::milliseconds FirstDelay{250};  // doubled at each attempt, with jitter
    std::chrono::seconds LongestRetryAfter{30}; // a server's Retry-After is honoured up to this
};

bool IsRetryableStatus(long status);

// How long to wait before the attempt after `attempt` (the first is 1): what
// the server asked for, within the policy's bound, else a growing delay with
// jitter. `now` is when the answer came, for a Retry-After given as a date.
std::chrono::milliseconds RetryDelay(int attempt, const THttpResponse& response, const TRetryPolicy& policy,
                                     TUtcTime now);

// Readies an attempt (the first is 1): rewinds the body's source, asks for
// the rest of a cut-off download. May change the call's extra headers.
using TPrepareAttempt = std::function<void(int attempt, TS3Call& call, THttpRequest& http)>;

// Signs the call and performs it with the body, observer and limits already
// set in http, trying again after a passing fault as the policy says, each
// attempt signed anew; fills http's method, URL and headers. Returns what
// HttpPerform returned for the last attempt.
[[nodiscard]] bool PerformS3(const TStorageConfig& config, const TS3Call& call, THttpRequest& http,
                             THttpResponse& response, std::string& error,
                             const TPrepareAttempt& prepare = TPrepareAttempt(),
                             const TRetryPolicy& policy = TRetryPolicy());

// "HTTP <code>: <reason>"
std::string S3StatusError(long status, const std::string& reason);

} // namespace kestrow
