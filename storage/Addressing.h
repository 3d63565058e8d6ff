#pragma once

#include "common/HttpTransport.h"
#include "storage/StorageConfig.h"

#include <chrono>
#include <string>
#include <vector>

namespace kestrow {

// The two forms in which a request names the bucket, and how the one that
// reaches it is found.
//
// Virtual-hosted (<bucket>.<endpoint>/<key>) is what most providers serve;
// path-style (<endpoint>/<bucket>/<key>) is what a server on the user's own
// network often serves alone (a gateway without a DNS name, MinIO without its
// domain), and the only form an IP address allows. A server that does not
// take the bucket from the host name reads the first path segment as the
// bucket: a listing sent to the virtual host lists the user's buckets, a GET
// of devices.json looks for a bucket of that name, and a PUT tries to make
// one. So the automatic setting lists the bucket first, and takes a form
// only when the answer is the listing of the configured bucket itself.

// Where the requests for a settings record go.
struct TS3Address {
    std::string Scheme;     // "https" unless the endpoint was typed with http://
    std::string Host;       // the Host header: bucket, dot, endpoint host; or the endpoint host alone
    bool PathStyle = false; // the bucket is the path's first segment
};

// True when the endpoint's host is an IPv4 or IPv6 literal.
bool EndpointIsIpLiteral(const TStorageConfig& config);

// The address in one form, whatever the setting. An IP-literal endpoint is
// always path-style: no host name can be made from an address.
TS3Address S3AddressIn(const TStorageConfig& config, bool pathStyle);

// The address requests use now, without asking the server: the form the
// setting forces, path-style for an IP literal, else the form found for these
// settings in this run, else virtual-hosted.
TS3Address S3AddressOf(const TStorageConfig& config);

// The bucket's address, for people to read: "https://bucket.s3.example.com/"
// or "http://192.168.1.20:9000/bucket/".
std::string S3BucketUrl(const TStorageConfig& config, const TS3Address& address);
std::string S3BucketUrl(const TStorageConfig& config);

// True when the requests go over plain HTTP, where the payload must be
// hashed (the endpoint was typed with "http://").
bool StorageUsesPlainHttp(const TStorageConfig& config);

// One form tried by a listing of the bucket, and what came back.
struct TAddressTry {
    TS3Address Address;
    bool ReachedBucket = false; // the answer was the bucket's own listing
    std::string Outcome;        // what came back, in a few words
    std::string Error;          // the user's words for it, when it failed
    // How much the failure tells the user: 2 for a server's answer that has
    // words of Kestrow's (NoSuchBucket...), 1 for another answer, 0 for none.
    int Telling = 0;
};

struct TAddressProbe {
    bool Found = false;
    bool Cancelled = false;
    TS3Address Address; // the form that reached the bucket
    std::vector<TAddressTry> Tries;
    std::string Error;   // when none did: the words of the try that tells most (the last of equals)
    size_t Headline = 0; // that try's index
};

struct TProbeLimits {
    THttpObserver* Observer = nullptr;      // may cancel
    std::chrono::milliseconds TimeLimit{0}; // for all the forms together; 0: none. Each form is then asked once.
    int Attempts = 4;                       // of each listing, after passing faults
};

// Lists the bucket (at most one key) in each form the setting allows, in
// order (automatic: virtual-hosted, then path-style; an IP literal or a
// forced setting: that form alone), and stops at the first whose answer is a
// ListBucketResult naming the configured bucket, or at a failure that is not
// the form's (the server failing or not answering, no connection). The form found is
// remembered for the requests of these settings; when none is, the one
// remembered is forgotten.
[[nodiscard]] TAddressProbe ProbeAddressing(const TStorageConfig& config, const TProbeLimits& limits = TProbeLimits());

// The connection test's text: "Connection successful." and the form that
// reached the bucket; or "Connection failed: " and the error of the try that
// tells most, then a line for each other form tried with what it got.
std::string ConnectionTestText(const TStorageConfig& config, const TAddressProbe& probe);

// The address for the next request: as S3AddressOf, except that automatic
// settings with no form found yet are probed first.
TS3Address AddressForRequests(const TStorageConfig& config, THttpObserver* observer);

// True when the automatic setting applies to these settings (not an IP
// literal, nothing forced): the form may be found again.
bool AddressingIsFound(const TStorageConfig& config);

// Forgets the form found for these settings, after an answer that shows it
// no longer reaches the bucket.
void ForgetFoundAddressing(const TStorageConfig& config);

// The region requests to this bucket are signed for: the one its server
// asked for in this run, else the one its host name gives.
std::string SigningRegionFor(const TStorageConfig& config, const TS3Address& address);
void RememberSigningRegion(const TStorageConfig& config, const std::string& region);

} // namespace kestrow
