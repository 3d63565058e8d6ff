#include "storage/PresignedUrl.h"

#include "common/HttpTransport.h"
#include "storage/Addressing.h"
#include "storage/AwsSigV4.h"
#include "storage/S3Errors.h"
#include "storage/S3Request.h"

namespace kestrow {

std::string PresignedUrl(const TStorageConfig& config, const TPresignRequest& request) {
    const TS3Address address = AddressForRequests(config, nullptr);
    const std::string path = S3RequestPath(config, address, request.Key);
    TSigV4Request toSign;
    toSign.Method = request.Method;
    toSign.CanonicalUri = path;
    toSign.Query = request.Query;
    toSign.Headers = {{"host", address.Host}};
    toSign.Headers.insert(toSign.Headers.end(), request.Headers.begin(), request.Headers.end());
    TSigV4Credentials credentials;
    credentials.AccessKey = config.S3AccessKey;
    credentials.SecretKey = config.S3SecretKey;
    credentials.Region = SigningRegionFor(config, address);
    const TUtcTime signedAt = std::chrono::floor<std::chrono::seconds>(request.SignedAt);
    return address.Scheme + "://" + address.Host + path + "?" +
           PresignV4(toSign, credentials, signedAt, request.Lifetime);
}

TPresignedCheck CheckPresignedHead(const TStorageConfig& config, const std::string& key) {
    TPresignRequest presign;
    presign.Method = "HEAD";
    presign.Key = key;
    presign.SignedAt = UtcNow();
    presign.Lifetime = std::chrono::minutes(5);
    THttpRequest http;
    http.Method = "HEAD";
    http.Url = PresignedUrl(config, presign);
    THttpResponse response;
    TPresignedCheck check;
    std::string error;
    if (!HttpPerform(http, response, error)) {
        check.Words = S3TransportError(http, response, error);
        return check;
    }
    check.Status = response.Status;
    check.Works = response.Status == 200;
    if (!check.Works) {
        check.Words = S3StatusError(response.Status, response.StatusText);
    }
    return check;
}

} // namespace kestrow
