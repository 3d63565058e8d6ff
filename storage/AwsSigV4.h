#pragma once

#include "common/Secret.h"
#include "common/UtcTime.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace kestrow {

// AWS Signature Version 4, as pure functions of the request and the time.

struct TSigV4Request {
    std::string Method;
    std::string CanonicalUri;                                 // the path as sent, already percent-encoded
    std::vector<std::pair<std::string, std::string>> Query;   // names and values before encoding
    std::vector<std::pair<std::string, std::string>> Headers; // every header to sign, "host" included
    std::string PayloadHash;                                  // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

struct TSigV4Credentials {
    std::string AccessKey;
    TSecret SecretKey;
    std::string Region;
    std::string Service = "s3";
};

struct TSigV4Signature {
    std::string CanonicalRequest;
    std::string StringToSign;
    std::string SignedHeaders;
    std::string Signature;
    std::string Authorization; // the Authorization header's value
};

// "20130524T000000Z"
std::string AmzDate(TUtcTime time);

TSigV4Signature SignV4(const TSigV4Request& request, const TSigV4Credentials& credentials, TUtcTime time);

// The longest life a presigned request may have: what the providers accept.
inline constexpr std::chrono::seconds MaxPresignedLifetime{7 * 24 * 3600};

// The query string of a presigned request (query-string signing): the
// request's own parameters, then the algorithm, credential, date, lifetime
// and signed headers, and last the signature. The body goes unsigned, and
// the request's headers (host at least) are signed. The lifetime is clamped
// to 1 s .. MaxPresignedLifetime.
std::string PresignV4(const TSigV4Request& request, const TSigV4Credentials& credentials, TUtcTime time,
                      std::chrono::seconds lifetime);

// The region of the credential scope for a request host (port ignored): an
// Amazon S3 host names it in the label before "amazonaws.com" ("s3-" and
// "s3-website-" dropped), Backblaze B2 and Wasabi hosts in the label after
// "s3."; Amazon's global host and every other host give "us-east-1".
std::string SigningRegionForHost(const std::string& host);

// The canonical query string: names and values percent-encoded, sorted.
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

} // namespace kestrow
