#include "storage/S3Request.h"

#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "storage/AwsSigV4.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <random>
#include <strings.h>
#include <thread>

namespace kestrow {

namespace {

const char* const EmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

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

} // namespace

TS3Address S3AddressOf(const TStorageConfig& config) {
    TS3Address address;
    address.Scheme = "https";
    std::string host = config.S3Endpoint;
    auto startsWithNoCase = [&](const char* prefix) {
        const size_t n = std::strlen(prefix);
        return host.size() >= n && strncasecmp(host.c_str(), prefix, n) == 0;
    };
    if (startsWithNoCase("http://")) {
        address.Scheme = "http";
        host.erase(0, 7);
    } else if (startsWithNoCase("https://")) {
        host.erase(0, 8);
    }
    while (!host.empty() && host.back() == '/') {
        host.pop_back();
    }
    address.PathStyle = IsIpLiteralHost(host);
    address.Host = address.PathStyle ? host : config.S3Bucket + "." + host;
    return address;
}

std::string S3BucketUrl(const TStorageConfig& config) {
    const TS3Address address = S3AddressOf(config);
    return address.Scheme + "://" + address.Host + "/" + (address.PathStyle ? config.S3Bucket + "/" : std::string());
}

std::string S3AddressingText(const TStorageConfig& config) {
    const char* key = S3AddressOf(config).PathStyle ? "MsgAdressageChemin" : "MsgAdressageVirtuel";
    return FillText(TranslateKey(key), {S3BucketUrl(config)});
}

bool StorageUsesPlainHttp(const TStorageConfig& config) {
    return S3AddressOf(config).Scheme == "http";
}

std::string S3StatusError(long status, const std::string& reason) {
    return "HTTP " + std::to_string(status) + ": " + reason;
}

namespace {

bool PerformOnce(const TStorageConfig& config, const TS3Call& call, THttpRequest& http, THttpResponse& response,
                 std::string& error) {
    const TS3Address address = S3AddressOf(config);
    const std::string path = address.PathStyle ? "/" + PercentEncode(config.S3Bucket, false) +
                                                     (call.Key.empty() ? "" : "/" + PercentEncode(call.Key, true))
                                               : "/" + PercentEncode(call.Key, true);
    const std::string payloadHash = call.PayloadHash.empty() ? EmptyPayloadHash : call.PayloadHash;

    TSigV4Request toSign;
    toSign.Method = call.Method;
    toSign.CanonicalUri = path;
    toSign.Query = call.Query;
    toSign.PayloadHash = payloadHash;
    // The signature must carry the same instant as the x-amz-date header.
    const TUtcTime signedAt = std::chrono::floor<std::chrono::seconds>(UtcNow());
    toSign.Headers = {{"host", address.Host}, {"x-amz-content-sha256", payloadHash}, {"x-amz-date", AmzDate(signedAt)}};
    for (const auto& header : call.ExtraHeaders) {
        toSign.Headers.push_back(header);
    }
    TSigV4Credentials credentials;
    credentials.AccessKey = config.S3AccessKey;
    credentials.SecretKey = config.S3SecretKey;
    credentials.Region = SigningRegionForHost(address.Host);
    const TSigV4Signature signature = SignV4(toSign, credentials, signedAt);

    http.Method = call.Method;
    http.Url = address.Scheme + "://" + address.Host + path;
    const std::string query = CanonicalQuery(call.Query);
    if (!query.empty()) {
        http.Url += "?" + query;
    }
    http.Headers.clear();
    for (const auto& [name, value] : toSign.Headers) {
        if (name != "host") {
            http.Headers.push_back(name + ": " + value);
        }
    }
    for (const auto& [name, value] : call.UnsignedHeaders) {
        http.Headers.push_back(name + ": " + value);
    }
    http.Headers.push_back("Authorization: " + signature.Authorization);
    return HttpPerform(http, response, error);
}

// Waits, giving up at once when the request's observer cancels.
bool WaitUnlessCancelled(std::chrono::milliseconds delay, THttpObserver* observer) {
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
        if (observer && observer->Cancelled()) {
            return false;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
    }
    return !(observer && observer->Cancelled());
}

} // namespace

bool IsRetryableStatus(long status) {
    return status == 500 || status == 502 || status == 503 || status == 504 || status == 429;
}

// Without a word from the server, an exponential delay with jitter, so that
// clients cut off together do not come back together.
std::chrono::milliseconds RetryDelay(int attempt, const THttpResponse& response, const TRetryPolicy& policy,
                                     TUtcTime now) {
    using std::chrono::milliseconds;
    const std::string retryAfter = response.Header("retry-after");
    if (!retryAfter.empty() && std::all_of(retryAfter.begin(), retryAfter.end(), ::isdigit) && retryAfter.size() < 7) {
        return std::min<milliseconds>(std::chrono::seconds(std::stol(retryAfter)), policy.LongestRetryAfter);
    }
    TUtcTime until{};
    if (ParseHttpDate(retryAfter, until)) {
        // A date is read against the server's own clock when it gave one,
        // so that a clock of ours set off does not stretch or skip the wait.
        TUtcTime serverNow{};
        const TUtcTime reference = ParseHttpDate(response.Header("date"), serverNow) ? serverNow : now;
        return std::clamp<milliseconds>(until - reference, milliseconds(0), policy.LongestRetryAfter);
    }
    thread_local std::mt19937 random(std::random_device{}());
    const auto ceiling = policy.FirstDelay.count() << (attempt - 1);
    std::uniform_int_distribution<long long> jitter(ceiling / 2, ceiling);
    return milliseconds(jitter(random));
}

bool PerformS3(const TStorageConfig& config, const TS3Call& call, THttpRequest& http, THttpResponse& response,
               std::string& error, const TPrepareAttempt& prepare, const TRetryPolicy& policy) {
    for (int attempt = 1;; ++attempt) {
        if (call.StillWanted && !call.StillWanted()) {
            response = THttpResponse();
            error.clear();
            return false;
        }
        TS3Call attemptCall = call;
        if (prepare) {
            prepare(attempt, attemptCall, http);
        }
        const bool answered = PerformOnce(config, attemptCall, http, response, error);
        const bool passing = answered ? IsRetryableStatus(response.Status) : response.Transient;
        if (!passing || attempt >= policy.Attempts ||
            !WaitUnlessCancelled(RetryDelay(attempt, response, policy, UtcNow()), http.Observer)) {
            return answered;
        }
    }
}

} // namespace kestrow
