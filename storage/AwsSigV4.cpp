#include "storage/AwsSigV4.h"

#include "common/FileDigest.h"
#include "common/HttpTransport.h"

#include <algorithm>
#include <cstdio>
#include <openssl/hmac.h>

namespace kestrow {

using namespace std::chrono;

namespace {

// The signing keys are derived from the secret and stay in guarded memory.
TSecret HmacSha256(const TSecret& key, const std::string& data) {
    TSecret out = TSecret::OfSize(32);
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out.Bytes(), &len);
    return out;
}

std::string Hex(const std::string& bytes) {
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += hex[c >> 4];
        text += hex[c & 15];
    }
    return text;
}

std::string Lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

// Header values are trimmed and inner runs of blanks folded to one.
std::string TrimValue(const std::string& v) {
    std::string out;
    bool blank = false;
    for (char c : v) {
        if (c == ' ' || c == '\t') {
            blank = !out.empty();
            continue;
        }
        if (blank) {
            out += ' ';
            blank = false;
        }
        out += c;
    }
    return out;
}

std::vector<std::string> Labels(const std::string& host) {
    std::vector<std::string> labels;
    size_t start = 0;
    for (;;) {
        size_t dot = host.find('.', start);
        labels.push_back(host.substr(start, dot - start));
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    return labels;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

std::string AmzDate(TUtcTime time) {
    const sys_days day = floor<days>(time);
    const year_month_day ymd(day);
    const hh_mm_ss<seconds> tod(floor<seconds>(time - day));
    char text[20];
    std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                  static_cast<int>(tod.seconds().count()));
    return text;
}

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
    std::vector<std::pair<std::string, std::string>> encoded;
    for (const auto& [name, value] : query) {
        encoded.emplace_back(PercentEncode(name, false), PercentEncode(value, false));
    }
    std::sort(encoded.begin(), encoded.end());
    std::string text;
    for (const auto& [name, value] : encoded) {
        if (!text.empty()) {
            text += '&';
        }
        text += name + "=" + value;
    }
    return text;
}

TSigV4Signature SignV4(const TSigV4Request& request, const TSigV4Credentials& credentials, TUtcTime time) {
    TSigV4Signature result;
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : request.Headers) {
        headers.emplace_back(Lower(name), TrimValue(value));
    }
    std::sort(headers.begin(), headers.end());
    std::string canonicalHeaders;
    for (const auto& [name, value] : headers) {
        canonicalHeaders += name + ":" + value + "\n";
        if (!result.SignedHeaders.empty()) {
            result.SignedHeaders += ';';
        }
        result.SignedHeaders += name;
    }
    result.CanonicalRequest = request.Method + "\n" + request.CanonicalUri + "\n" + CanonicalQuery(request.Query) +
                              "\n" + canonicalHeaders + "\n" + result.SignedHeaders + "\n" + request.PayloadHash;

    const std::string amzDate = AmzDate(time);
    const std::string date = amzDate.substr(0, 8);
    const std::string scope = date + "/" + credentials.Region + "/" + credentials.Service + "/aws4_request";
    result.StringToSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + Sha256Hex(result.CanonicalRequest);

    const TSecret kDate = HmacSha256(TSecret::Joined("AWS4", credentials.SecretKey.View()), date);
    const TSecret kRegion = HmacSha256(kDate, credentials.Region);
    const TSecret kService = HmacSha256(kRegion, credentials.Service);
    const TSecret kSigning = HmacSha256(kService, "aws4_request");
    result.Signature = Hex(std::string(HmacSha256(kSigning, result.StringToSign).View()));
    result.Authorization = "AWS4-HMAC-SHA256 Credential=" + credentials.AccessKey + "/" + scope +
                           ",SignedHeaders=" + result.SignedHeaders + ",Signature=" + result.Signature;
    return result;
}

std::string PresignV4(const TSigV4Request& request, const TSigV4Credentials& credentials, TUtcTime time,
                      std::chrono::seconds lifetime) {
    lifetime = std::clamp(lifetime, seconds(1), MaxPresignedLifetime);
    std::vector<std::string> names;
    for (const auto& header : request.Headers) {
        names.push_back(Lower(header.first));
    }
    std::sort(names.begin(), names.end());
    std::string signedHeaders;
    for (const std::string& name : names) {
        signedHeaders += (signedHeaders.empty() ? "" : ";") + name;
    }
    const std::string amzDate = AmzDate(time);
    TSigV4Request presigned = request;
    presigned.PayloadHash = "UNSIGNED-PAYLOAD";
    presigned.Query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
    presigned.Query.emplace_back("X-Amz-Credential", credentials.AccessKey + "/" + amzDate.substr(0, 8) + "/" +
                                                         credentials.Region + "/" + credentials.Service +
                                                         "/aws4_request");
    presigned.Query.emplace_back("X-Amz-Date", amzDate);
    presigned.Query.emplace_back("X-Amz-Expires", std::to_string(lifetime.count()));
    presigned.Query.emplace_back("X-Amz-SignedHeaders", signedHeaders);
    const TSigV4Signature signature = SignV4(presigned, credentials, time);
    // The signature goes last, outside the canonical order it was made from.
    return CanonicalQuery(presigned.Query) + "&X-Amz-Signature=" + signature.Signature;
}

std::string SigningRegionForHost(const std::string& hostAndPort) {
    std::string host = Lower(hostAndPort.substr(
        0, hostAndPort.rfind(':') == std::string::npos ? hostAndPort.size() : hostAndPort.rfind(':')));
    while (!host.empty() && host.back() == '.') {
        host.pop_back();
    }
    const std::vector<std::string> labels = Labels(host);
    const size_t n = labels.size();
    if (EndsWith(host, ".amazonaws.com") || EndsWith(host, ".amazonaws.com.cn")) {
        const size_t domainLabels = EndsWith(host, ".amazonaws.com.cn") ? 3 : 2;
        if (n > domainLabels) {
            std::string label = labels[n - domainLabels - 1];
            if (label.rfind("s3-website-", 0) == 0) {
                label.erase(0, 11);
            } else if (label.rfind("s3-", 0) == 0) {
                label.erase(0, 3);
            }
            // The global host (s3.amazonaws.com) and its external variant.
            if (label == "s3" || label.rfind("external-", 0) == 0 || label.empty()) {
                return "us-east-1";
            }
            return label;
        }
        return "us-east-1";
    }
    // s3.<region>.backblazeb2.com and s3.<region>.wasabisys.com, with or
    // without the bucket in front.
    if ((EndsWith(host, ".backblazeb2.com") || EndsWith(host, ".wasabisys.com")) && n >= 4 && labels[n - 4] == "s3") {
        return labels[n - 3];
    }
    return "us-east-1";
}

} // namespace kestrow
