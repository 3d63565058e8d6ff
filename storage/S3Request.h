#pragma once

#include "common/HttpTransport.h"
#include "common/UtcTime.h"
#include "storage/Addressing.h"
#include "storage/StorageConfig.h"

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestrow {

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
// HttpPerform returned for the last attempt; without an answer, error holds
// the user's words for the failure (S3TransportError). Settings without a
// bucket send nothing: false with S3NotConfiguredError.
//
// The bucket is addressed as AddressForRequests says; under the automatic
// setting, an answer showing that the form no longer reaches the bucket
// (NoSuchBucket, or another bucket named) has the form found again, and the
// call made once more in the new form. A server that refuses the signature's
// region and names its own is asked again, signed for that region, which is
// kept for the bucket's later requests.
[[nodiscard]] bool PerformS3(const TStorageConfig& config, const TS3Call& call, THttpRequest& http,
                             THttpResponse& response, std::string& error,
                             const TPrepareAttempt& prepare = TPrepareAttempt(),
                             const TRetryPolicy& policy = TRetryPolicy());

// The same at the given address, as it is: what the form finding uses.
// Without an answer, error holds the transport's own message.
[[nodiscard]] bool PerformS3At(const TStorageConfig& config, const TS3Address& address, const TS3Call& call,
                               THttpRequest& http, THttpResponse& response, std::string& error,
                               const TPrepareAttempt& prepare = TPrepareAttempt(),
                               const TRetryPolicy& policy = TRetryPolicy());

// The path of a request for the key (empty: the bucket) at the address,
// percent-encoded as sent and signed: "/<key>", or "/<bucket>/<key>" path-style.
std::string S3RequestPath(const TStorageConfig& config, const TS3Address& address, const std::string& key);

// "HTTP <code>: <reason>"
std::string S3StatusError(long status, const std::string& reason);

} // namespace kestrow
