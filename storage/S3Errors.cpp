#include "storage/S3Errors.h"

#include "common/UtcTime.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "storage/S3Request.h"
#include "storage/S3Xml.h"

#include <cctype>
#include <chrono>
#include <cmath>

namespace kestrow {

namespace {

// A server's own text, made safe to show: printable, on one line, short.
std::string Shown(const std::string& text, size_t longest = 300) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            c = ' ';
        }
        if (c == ' ' && (out.empty() || out.back() == ' ')) {
            continue;
        }
        out += static_cast<char>(c);
    }
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    if (out.size() > longest) {
        size_t cut = longest;
        // Not in the middle of a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        out = out.substr(0, cut) + "...";
    }
    return out;
}

// "host:port" of a URL, as the user's words name what cannot be reached.
std::string HostOf(const std::string& url) {
    const size_t start = url.find("://");
    const size_t from = start == std::string::npos ? 0 : start + 3;
    const size_t end = url.find_first_of("/?", from);
    return url.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

std::string PercentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The object key a request's URL names, in either form of address.
std::string KeyOf(const TStorageConfig& config, const std::string& url) {
    const std::string host = HostOf(url);
    const size_t pathStart = url.find(host) + host.size();
    std::string path = url.substr(pathStart, url.find('?', pathStart) - pathStart);
    const std::string bucketSegment = "/" + PercentEncode(config.S3Bucket, false);
    const bool pathStyle = host.rfind(config.S3Bucket + ".", 0) != 0;
    if (pathStyle && path.rfind(bucketSegment, 0) == 0) {
        path.erase(0, bucketSegment.size());
    }
    return PercentDecoded(path.empty() ? path : path.substr(1));
}

std::string RequestHeader(const THttpRequest& http, const std::string& lowerCaseName) {
    for (const std::string& header : http.Headers) {
        if (header.size() > lowerCaseName.size() && header[lowerCaseName.size()] == ':') {
            std::string name = header.substr(0, lowerCaseName.size());
            for (char& c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            if (name == lowerCaseName) {
                size_t value = lowerCaseName.size() + 1;
                while (value < header.size() && header[value] == ' ') {
                    ++value;
                }
                return header.substr(value);
            }
        }
    }
    return std::string();
}

// "20130524T000000Z"
bool ParseAmzDate(const std::string& text, TUtcTime& out) {
    if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') {
        return false;
    }
    const std::string iso = text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2) + "T" +
                            text.substr(9, 2) + ":" + text.substr(11, 2) + ":" + text.substr(13, 2) + "Z";
    return ParseIso8601Utc(iso, out);
}

// How far the request's date was from the server's, in whole minutes, or -1.
long SkewMinutes(const THttpRequest& http, const THttpResponse& response) {
    TUtcTime sent;
    TUtcTime server;
    if (!ParseAmzDate(RequestHeader(http, "x-amz-date"), sent) || !ParseHttpDate(response.Header("date"), server)) {
        return -1;
    }
    const double minutes = std::abs(std::chrono::duration<double>(sent - server).count()) / 60.0;
    return std::lround(minutes);
}

std::string Words(const char* key, std::initializer_list<std::string> values = {}) {
    return FillText(TranslateKey(key), values);
}

// What the code means and what to do, or empty text for a code without words.
std::string CodeWords(const std::string& code, const TStorageConfig& config, const THttpRequest& http,
                      const THttpResponse& response) {
    if (code == "SignatureDoesNotMatch") {
        return Words("MsgS3SignatureFausse");
    }
    if (code == "InvalidAccessKeyId") {
        return Words("MsgS3CleInconnue", {config.S3AccessKey});
    }
    if (code == "NoSuchBucket") {
        return Words("MsgS3BucketInexistant", {config.S3Bucket});
    }
    if (code == "AccessDenied") {
        return Words("MsgS3AccesRefuse", {config.S3Bucket});
    }
    if (code == "RequestTimeTooSkewed") {
        const long minutes = SkewMinutes(http, response);
        return minutes >= 0 ? Words("MsgS3HorlogeDecalee", {std::to_string(minutes)})
                            : Words("MsgS3HorlogeDecaleeSansEcart");
    }
    if (code == "AuthorizationHeaderMalformed") {
        const std::string region = S3ExpectedRegion(response);
        return region.empty() ? Words("MsgS3RegionRefusee") : Words("MsgS3RegionAttendue", {Shown(region, 64)});
    }
    if (code == "NoSuchKey") {
        std::string key = XmlElementText(response.Body, "Key");
        if (key.empty()) {
            key = KeyOf(config, http.Url);
        }
        return Words("MsgS3ObjetInexistant", {Shown(key, 200)});
    }
    if (code == "NoSuchUpload") {
        return Words("MsgS3EnvoiEnPartiesDisparu");
    }
    return std::string();
}

} // namespace

bool S3CodeHasWords(const std::string& code) {
    for (const char* worded : {"SignatureDoesNotMatch", "InvalidAccessKeyId", "NoSuchBucket", "AccessDenied",
                               "RequestTimeTooSkewed", "AuthorizationHeaderMalformed", "NoSuchKey", "NoSuchUpload"}) {
        if (code == worded) {
            return true;
        }
    }
    return false;
}

std::string S3ErrorCode(const THttpResponse& response) {
    if (response.Body.find("<Error>") == std::string::npos) {
        return std::string();
    }
    return Shown(XmlElementText(response.Body, "Code"), 64);
}

std::string S3AnswerError(const TStorageConfig& config, const THttpRequest& http, const THttpResponse& response) {
    std::string text = S3StatusError(response.Status, response.StatusText);
    const std::string code = S3ErrorCode(response);
    if (code.empty()) {
        return text;
    }
    // A server that reads the bucket from another part of the request than
    // the one it is in: the form of address does not suit it.
    const std::string namedBucket = Shown(XmlElementText(response.Body, "BucketName"), 200);
    if (!namedBucket.empty() && namedBucket != config.S3Bucket) {
        return text + ". " + Words("MsgS3AutreBucket", {namedBucket, config.S3Bucket, code});
    }
    std::string words = CodeWords(code, config, http, response);
    if (!words.empty()) {
        return text + ". " + words;
    }
    // A code without words of ours: the server's own explanation, if any.
    const std::string message = Shown(XmlElementText(response.Body, "Message"));
    return message.empty() ? text + " (" + code + ")" : text + ". " + message + " (" + code + ")";
}

std::string S3TransportError(const THttpRequest& http, const THttpResponse& response, const std::string& message) {
    const char* key = nullptr;
    switch (response.Failure) {
    case THttpFailure::hfResolve:
        key = "MsgReseauNomInconnu";
        break;
    case THttpFailure::hfConnect:
        key = "MsgReseauRefuse";
        break;
    case THttpFailure::hfTimeout:
        key = "MsgReseauDelai";
        break;
    case THttpFailure::hfPlainHttp:
        key = "MsgReseauHttpSimple";
        break;
    case THttpFailure::hfTls:
        key = "MsgReseauTls";
        break;
    case THttpFailure::hfCutOff:
        key = "MsgReseauCoupe";
        break;
    case THttpFailure::hfProxy:
        return response.ProxyStatus != 0
                   ? Words("MsgReseauProxyRefuse",
                           {response.Proxy, HostOf(http.Url),
                            S3StatusError(response.ProxyStatus, StandardReasonPhrase(response.ProxyStatus))})
                   : Words("MsgReseauProxyInconnu", {response.Proxy, message});
    default:
        return message;
    }
    return Words(key, {HostOf(http.Url), message});
}

std::string S3NotConfiguredError() {
    return S3StatusError(0, "") + TranslateKey("MsgNonConfigure");
}

std::string S3ExpectedRegion(const THttpResponse& response) {
    if (S3ErrorCode(response) != "AuthorizationHeaderMalformed") {
        return std::string();
    }
    std::string region = XmlElementText(response.Body, "Region");
    if (region.empty()) {
        region = response.Header("x-amz-bucket-region");
    }
    if (region.empty()) {
        // "... the region 'us-east-1' is wrong; expecting 'eu-central-1'"
        const std::string message = XmlElementText(response.Body, "Message");
        const size_t expecting = message.find("expecting '");
        if (expecting != std::string::npos) {
            const size_t start = expecting + 11;
            const size_t end = message.find('\'', start);
            if (end != std::string::npos) {
                region = message.substr(start, end - start);
            }
        }
    }
    // A region is a short name of letters, digits and dashes; anything else
    // is not signed for.
    for (char c : region) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
            return std::string();
        }
    }
    return region.size() <= 64 ? region : std::string();
}

} // namespace kestrow
