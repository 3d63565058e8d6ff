#include "storage/S3Request.h"

#include "common/StepHook.h"
#include "storage/AwsSigV4.h"
#include "storage/S3Errors.h"
#include "storage/S3Xml.h"

#include <algorithm>
#include <random>
#include <thread>

namespace kestrow {

namespace {

const char* const EmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

} // namespace

std::string S3StatusError(long status, const std::string& reason) {
    return "HTTP " + std::to_string(status) + ": " + reason;
}

std::string S3RequestPath(const TStorageConfig& config, const TS3Address& address, const std::string& key) {
    return address.PathStyle
               ? "/" + PercentEncode(config.S3Bucket, false) + (key.empty() ? "" : "/" + PercentEncode(key, true))
               : "/" + PercentEncode(key, true);
}

namespace {

bool PerformOnce(const TStorageConfig& config, const TS3Address& address, const TS3Call& call, THttpRequest& http,
                 THttpResponse& response, std::string& error) {
    const std::string path = S3RequestPath(config, address, call.Key);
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
    credentials.Region = SigningRegionFor(config, address);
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
    // The user's limit, unless the caller gave this request its share of it.
    if (http.MaxSendBytesPerSecond == 0) {
        http.MaxSendBytesPerSecond = config.UploadLimit;
    }
    if (http.MaxReceiveBytesPerSecond == 0) {
        http.MaxReceiveBytesPerSecond = config.DownloadLimit;
    }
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

bool PerformS3At(const TStorageConfig& config, const TS3Address& address, const TS3Call& call, THttpRequest& http,
                 THttpResponse& response, std::string& error, const TPrepareAttempt& prepare,
                 const TRetryPolicy& policy) {
    bool regionAsked = false;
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
        // A request that changes the bucket is a step of the protocol.
        const bool changes = call.Method != "GET" && call.Method != "HEAD";
        const std::string step = changes ? call.Method + " " + call.Key : std::string();
        if (changes) {
            (void)PassStep("request", step, TStepMoment::smBefore);
        }
        bool answered = PerformOnce(config, address, attemptCall, http, response, error);
        if (changes && answered && PassStep("request", step, TStepMoment::smAfter) == TStepVerdict::svLoseAnswer) {
            // Applied by the server, its answer lost on the way back.
            response = THttpResponse();
            response.Transient = true;
            response.Failure = THttpFailure::hfCutOff;
            error = "Connection died, the answer was lost";
            answered = false;
        }
        // Signed for the region the server names, once, as the S3 SDKs do.
        const std::string region = answered ? S3ExpectedRegion(response) : std::string();
        if (!regionAsked && !region.empty() && region != SigningRegionFor(config, address)) {
            regionAsked = true;
            RememberSigningRegion(config, region);
            continue;
        }
        const bool passing = answered ? IsRetryableStatus(response.Status) : response.Transient;
        if (!passing || attempt >= policy.Attempts ||
            !WaitUnlessCancelled(RetryDelay(attempt, response, policy, UtcNow()), http.Observer)) {
            return answered;
        }
    }
}

bool PerformS3(const TStorageConfig& config, const TS3Call& call, THttpRequest& http, THttpResponse& response,
               std::string& error, const TPrepareAttempt& prepare, const TRetryPolicy& policy) {
    if (config.S3Bucket.empty()) {
        response = THttpResponse();
        error = S3NotConfiguredError();
        return false;
    }
    // One count of attempts across both forms, so that a body is rewound
    // before it is sent again.
    int attempts = 0;
    const TPrepareAttempt counted = [&](int, TS3Call& attemptCall, THttpRequest& attemptHttp) {
        ++attempts;
        if (prepare) {
            prepare(attempts, attemptCall, attemptHttp);
        }
    };
    const TS3Address address = AddressForRequests(config, http.Observer);
    bool answered = PerformS3At(config, address, call, http, response, error, counted, policy);
    const std::string namedBucket = answered ? XmlElementText(response.Body, "BucketName") : std::string();
    const bool formLost =
        answered ? S3ErrorCode(response) == "NoSuchBucket" || (!namedBucket.empty() && namedBucket != config.S3Bucket)
                 : response.Failure == THttpFailure::hfResolve && !address.PathStyle;
    if (formLost && !response.Cancelled && AddressingIsFound(config)) {
        TProbeLimits limits;
        limits.Observer = http.Observer;
        const TAddressProbe probe = ProbeAddressing(config, limits);
        if (probe.Found && probe.Address.PathStyle != address.PathStyle) {
            answered = PerformS3At(config, probe.Address, call, http, response, error, counted, policy);
        }
    }
    if (!answered) {
        error = S3TransportError(http, response, error);
    }
    return answered;
}

} // namespace kestrow
