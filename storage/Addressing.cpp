#include "storage/Addressing.h"

#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "storage/AwsSigV4.h"
#include "storage/BucketRecord.h"
#include "storage/S3Errors.h"
#include "storage/S3Request.h"
#include "storage/S3Xml.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <strings.h>

namespace kestrow {

namespace {

// The endpoint's scheme and host, without the bucket.
struct TEndpoint {
    std::string Scheme;
    std::string Host;
};

TEndpoint EndpointOf(const TStorageConfig& config) {
    TEndpoint endpoint{"https", config.S3Endpoint};
    std::string& host = endpoint.Host;
    auto startsWithNoCase = [&](const char* prefix) {
        const size_t n = std::strlen(prefix);
        return host.size() >= n && strncasecmp(host.c_str(), prefix, n) == 0;
    };
    if (startsWithNoCase("http://")) {
        endpoint.Scheme = "http";
        host.erase(0, 7);
    } else if (startsWithNoCase("https://")) {
        host.erase(0, 8);
    }
    while (!host.empty() && host.back() == '/') {
        host.pop_back();
    }
    return endpoint;
}

// "[::1]:9000" and "192.168.1.20:9000" are literals; "minio.lan:9000" is not.
bool IsIpLiteralHost(const std::string& hostAndPort) {
    if (!hostAndPort.empty() && hostAndPort.front() == '[') {
        const size_t close = hostAndPort.find(']');
        if (close == std::string::npos) {
            return false;
        }
        in6_addr address{};
        return ::inet_pton(AF_INET6, hostAndPort.substr(1, close - 1).c_str(), &address) == 1;
    }
    const std::string host = hostAndPort.substr(0, hostAndPort.find(':'));
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// What this run knows about the settings' bucket: the form that reached it,
// and the region its server asked for. Both are kept in the bucket's record
// too, so that a new run starts from them instead of asking again; an answer
// that shows one changed has it found again.
struct TLearnt {
    std::map<std::string, bool> PathStyle;
    std::map<std::string, std::string> Region;
    std::set<std::string> FromRecord; // the settings whose record was read
    std::mutex Mutex;
};

TLearnt& Learnt() {
    static TLearnt learnt;
    return learnt;
}

// The form depends on the server and the bucket; the key decides nothing
// about it, but a listing refused to one key may be answered to another.
std::string FormKey(const TStorageConfig& config) {
    const TEndpoint endpoint = EndpointOf(config);
    return endpoint.Scheme + "://" + endpoint.Host + "/" + config.S3Bucket + "\n" + config.S3AccessKey;
}

std::string RegionKey(const TStorageConfig& config) {
    const TEndpoint endpoint = EndpointOf(config);
    return endpoint.Scheme + "://" + endpoint.Host + "/" + config.S3Bucket;
}

bool AddressingIsFoundIn(const TStorageConfig& config);

// Takes what the bucket's record kept from an earlier run, once per run.
void ReadRecordLocked(TLearnt& learnt, const TStorageConfig& config) {
    if (!learnt.FromRecord.insert(FormKey(config)).second) {
        return;
    }
    const TBucketRecord record = BucketRecordOf(config);
    if (AddressingIsFoundIn(config) && (record.Addressing == "path" || record.Addressing == "virtual")) {
        learnt.PathStyle.emplace(FormKey(config), record.Addressing == "path");
    }
    if (!record.SigningRegion.empty()) {
        learnt.Region.emplace(RegionKey(config), record.SigningRegion);
    }
}

bool RememberedForm(const TStorageConfig& config, bool& pathStyle) {
    TLearnt& learnt = Learnt();
    std::lock_guard lock(learnt.Mutex);
    ReadRecordLocked(learnt, config);
    const auto it = learnt.PathStyle.find(FormKey(config));
    if (it == learnt.PathStyle.end()) {
        return false;
    }
    pathStyle = it->second;
    return true;
}

void RememberForm(const TStorageConfig& config, bool pathStyle) {
    {
        TLearnt& learnt = Learnt();
        std::lock_guard lock(learnt.Mutex);
        learnt.PathStyle[FormKey(config)] = pathStyle;
    }
    (void)UpdateBucketRecord(config,
                             [&](TBucketRecord& record) { record.Addressing = pathStyle ? "path" : "virtual"; });
}

// Forgets the form in this run, and in the record when the server's answers
// showed it no longer reaches the bucket (not when nothing answered).
void ForgetForm(const TStorageConfig& config, bool inRecord) {
    {
        TLearnt& learnt = Learnt();
        std::lock_guard lock(learnt.Mutex);
        learnt.PathStyle.erase(FormKey(config));
    }
    if (inRecord && AddressingIsFoundIn(config)) {
        (void)UpdateBucketRecord(config, [](TBucketRecord& record) { record.Addressing.clear(); });
    }
}

// The forms the setting allows, in the order they are tried.
std::vector<bool> FormsToTry(const TStorageConfig& config) {
    if (EndpointIsIpLiteral(config) || config.S3Addressing == TS3Addressing::saPathStyle) {
        return {true};
    }
    if (config.S3Addressing == TS3Addressing::saVirtualHosted) {
        return {false};
    }
    return {false, true};
}

bool IsListingOfBucket(const THttpResponse& response, const std::string& bucket) {
    return response.Status >= 200 && response.Status <= 299 &&
           response.Body.find("<ListBucketResult") != std::string::npos &&
           XmlElementText(response.Body, "Name") == bucket;
}

std::string Translated(const char* key, std::initializer_list<std::string> values = {}) {
    return FillText(TranslateKey(key), values);
}

// One listing of the bucket in one form. `final` tells that the failure is
// not the form's but the server's or the network's: another form would meet
// it too.
TAddressTry TryForm(const TStorageConfig& config, bool pathStyle, const TProbeLimits& limits,
                    std::chrono::steady_clock::time_point deadline, bool& cancelled, bool& final) {
    TAddressTry attempt;
    attempt.Address = S3AddressIn(config, pathStyle);
    TS3Call call;
    call.Method = "GET";
    call.Query = {{"max-keys", "1"}};
    THttpRequest http;
    http.Observer = limits.Observer;
    if (limits.TimeLimit.count() > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        http.TotalTimeoutMs = std::max<long>(1, static_cast<long>(left.count()));
        http.ConnectTimeoutMs = std::min(http.ConnectTimeoutMs, http.TotalTimeoutMs);
    }
    TRetryPolicy policy;
    // A later attempt could not keep to the time limit.
    policy.Attempts = limits.TimeLimit.count() > 0 ? 1 : limits.Attempts;
    THttpResponse response;
    std::string error;
    if (!PerformS3At(config, attempt.Address, call, http, response, error, TPrepareAttempt(), policy)) {
        cancelled = response.Cancelled;
        // A host name that does not resolve may be the bucket's sub-domain alone.
        final = response.Failure != THttpFailure::hfResolve;
        attempt.Error = S3TransportError(http, response, error);
        attempt.Outcome = error;
        return attempt;
    }
    if (IsListingOfBucket(response, config.S3Bucket)) {
        attempt.ReachedBucket = true;
        attempt.Outcome = Translated("MsgEssaiBucketRepond");
        return attempt;
    }
    attempt.Telling = 1;
    if (response.Status >= 200 && response.Status <= 299) {
        const bool buckets = response.Body.find("<ListAllMyBucketsResult") != std::string::npos;
        attempt.Outcome = Translated(buckets ? "MsgEssaiListeBuckets" : "MsgEssaiAutreReponse");
        attempt.Error = S3StatusError(response.Status, response.StatusText) + ". " + attempt.Outcome;
        return attempt;
    }
    final = IsRetryableStatus(response.Status);
    attempt.Error = S3AnswerError(config, http, response);
    const std::string code = S3ErrorCode(response);
    if (S3CodeHasWords(code)) {
        attempt.Telling = 2;
    }
    attempt.Outcome = S3StatusError(response.Status, response.StatusText) + (code.empty() ? "" : " (" + code + ")");
    return attempt;
}

} // namespace

bool EndpointIsIpLiteral(const TStorageConfig& config) {
    return IsIpLiteralHost(EndpointOf(config).Host);
}

TS3Address S3AddressIn(const TStorageConfig& config, bool pathStyle) {
    const TEndpoint endpoint = EndpointOf(config);
    TS3Address address;
    address.Scheme = endpoint.Scheme;
    address.PathStyle = pathStyle || IsIpLiteralHost(endpoint.Host);
    address.Host = address.PathStyle ? endpoint.Host : config.S3Bucket + "." + endpoint.Host;
    return address;
}

TS3Address S3AddressOf(const TStorageConfig& config) {
    bool pathStyle = config.S3Addressing == TS3Addressing::saPathStyle;
    if (config.S3Addressing == TS3Addressing::saAuto && !RememberedForm(config, pathStyle)) {
        pathStyle = false;
    }
    return S3AddressIn(config, pathStyle);
}

std::string S3BucketUrl(const TStorageConfig& config, const TS3Address& address) {
    return address.Scheme + "://" + address.Host + "/" + (address.PathStyle ? config.S3Bucket + "/" : std::string());
}

std::string S3BucketUrl(const TStorageConfig& config) {
    return S3BucketUrl(config, S3AddressOf(config));
}

bool StorageUsesPlainHttp(const TStorageConfig& config) {
    return EndpointOf(config).Scheme == "http";
}

bool AddressingIsFound(const TStorageConfig& config) {
    return AddressingIsFoundIn(config);
}

namespace {

bool AddressingIsFoundIn(const TStorageConfig& config) {
    return config.S3Addressing == TS3Addressing::saAuto && !EndpointIsIpLiteral(config);
}

} // namespace

TAddressProbe ProbeAddressing(const TStorageConfig& config, const TProbeLimits& limits) {
    TAddressProbe probe;
    const auto deadline = std::chrono::steady_clock::now() + limits.TimeLimit;
    for (const bool pathStyle : FormsToTry(config)) {
        if (limits.TimeLimit.count() > 0 && std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        bool final = false;
        probe.Tries.push_back(TryForm(config, pathStyle, limits, deadline, probe.Cancelled, final));
        if (probe.Cancelled) {
            return probe;
        }
        if (probe.Tries.back().ReachedBucket) {
            probe.Found = true;
            probe.Address = probe.Tries.back().Address;
            if (AddressingIsFound(config)) {
                RememberForm(config, probe.Address.PathStyle);
            }
            return probe;
        }
        if (final) {
            break;
        }
    }
    // A strict server's answer to the wrong form ("InvalidRequest") tells
    // less than its answer to the right one ("NoSuchBucket").
    for (size_t i = 0; i < probe.Tries.size(); ++i) {
        if (probe.Tries[i].Telling >= probe.Tries[probe.Headline].Telling) {
            probe.Headline = i;
        }
    }
    probe.Error = probe.Tries.empty() ? std::string() : probe.Tries[probe.Headline].Error;
    ForgetForm(config, !probe.Tries.empty() && probe.Tries[probe.Headline].Telling > 0);
    return probe;
}

std::string ConnectionTestText(const TStorageConfig& config, const TAddressProbe& probe) {
    if (probe.Found) {
        const std::string url = S3BucketUrl(config, probe.Address);
        const char* line = !probe.Address.PathStyle      ? "MsgAdressageVirtuel"
                           : EndpointIsIpLiteral(config) ? "MsgAdressageChemin"
                                                         : "MsgAdressageCheminTrouve";
        // The form that works is the news; those that did not, noise.
        return TranslateKey("MsgTestReussi") + "\n" + Translated(line, {url});
    }
    std::string text = TranslateKey("MsgTestEchec") + " " + probe.Error;
    for (const TAddressTry& attempt : probe.Tries) {
        // Said once: a try whose words the headline holds already (the
        // transport's own message) is not repeated.
        if (!attempt.Outcome.empty() && probe.Error.find(attempt.Outcome) != std::string::npos) {
            continue;
        }
        const char* line = attempt.Address.PathStyle ? "MsgEssaiChemin" : "MsgEssaiVirtuel";
        text += "\n" + Translated(line, {S3BucketUrl(config, attempt.Address), attempt.Outcome});
    }
    return text;
}

TS3Address AddressForRequests(const TStorageConfig& config, THttpObserver* observer) {
    bool pathStyle = false;
    if (!AddressingIsFound(config) || RememberedForm(config, pathStyle)) {
        return S3AddressOf(config);
    }
    TProbeLimits limits;
    limits.Observer = observer;
    const TAddressProbe probe = ProbeAddressing(config, limits);
    // Nothing reached the bucket: the request goes as most servers take it,
    // and its own answer says what is wrong.
    return probe.Found ? probe.Address : S3AddressIn(config, false);
}

void ForgetFoundAddressing(const TStorageConfig& config) {
    ForgetForm(config, true);
}

std::string SigningRegionFor(const TStorageConfig& config, const TS3Address& address) {
    {
        TLearnt& learnt = Learnt();
        std::lock_guard lock(learnt.Mutex);
        ReadRecordLocked(learnt, config);
        const auto it = learnt.Region.find(RegionKey(config));
        if (it != learnt.Region.end()) {
            return it->second;
        }
    }
    return SigningRegionForHost(address.Host);
}

void RememberSigningRegion(const TStorageConfig& config, const std::string& region) {
    {
        TLearnt& learnt = Learnt();
        std::lock_guard lock(learnt.Mutex);
        learnt.Region[RegionKey(config)] = region;
    }
    (void)UpdateBucketRecord(config, [&](TBucketRecord& record) { record.SigningRegion = region; });
}

} // namespace kestrow
